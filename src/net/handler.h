// The shape of an HTTP handler.
//
// Thread safety: the server calls a handler from many connection threads at
// once; a handler must be safe for that.
#pragma once

#include <functional>

#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::net {

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace vastolin::net
