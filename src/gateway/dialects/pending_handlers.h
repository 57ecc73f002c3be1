// Stand-ins for the handlers of routes whose endpoints are not built yet.
// The route table puts each behind the same admission its real handler will
// have, so none of these routes is reachable without its check; the stand-in
// then answers 501 with a JSON error naming the route.
//
// Thread safety: the handlers hold only immutable text.
#pragma once

#include <string>

#include "net/handler.h"

namespace vastolin::gateway {

// Answers 501 {"error":{"message":"<route> is not available yet","type":"not_implemented"}}.
net::Handler pendingHandler(std::string route);

// A console stand-in: peers that are not on loopback get the console's 403
// refusal, loopback peers the answer of pendingHandler.
net::Handler pendingConsoleHandler(std::string route);

// Whether the peer is on loopback, after answering 403 when it is not.
bool loopbackOnly(net::ResponseWriter& w, const net::Request& r);

}  // namespace vastolin::gateway
