// Request preparation: the step between reading a request body and decoding
// it, where a client's own compression policy or the prepare hook may
// shorten or rewrite the body. Every routed handler calls it with its kind
// ("chat", "anthropic" or "responses") and routes the body it returns; the
// sizes it reports become the preparation figures of the request's usage
// rows and of its X-Vastolin-Usage header.
//
// For now no preparation is made: the body passes through unchanged and the
// sizes stay 0, which is what an unchanged body reports anyway.
//
// Thread safety: reads only the configuration's settings; safe from any
// request task.
#pragma once

#include <string>
#include <string_view>

#include "gateway/accounting/request_accounting.h"

namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {
struct Config;
}  // namespace vastolin::gateway

namespace vastolin::gateway::internal {

// The body to route from here on and what preparation did to its size.
struct preparedBody {
  std::string body{};
  PrepareResult result{};
};

// Prepares body for a request of the given kind. Preparation never fails a
// request: whatever goes wrong, the incoming body is kept.
preparedBody prepareRequest(const Config& cfg, const net::Request& r, std::string_view kind, std::string body);

}  // namespace vastolin::gateway::internal
