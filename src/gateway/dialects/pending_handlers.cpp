/*
 * Builds handlers that answer 501 with a text fixed at construction; the console kind first runs a
 * loopback check that writes its own 403.
 */
#include "gateway/dialects/pending_handlers.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/serving/reply.h"

namespace vastolin::gateway {

net::Handler pendingHandler(std::string route) {
  return [message = route + " is not available yet"](net::ResponseWriter& w, net::Request&) {
    writeResponseError(w, 501, "not_implemented", message);
  };
}

net::Handler pendingConsoleHandler(std::string route) {
  return [inner = pendingHandler(std::move(route))](net::ResponseWriter& w, net::Request& r) {
    // On false the 403 is already written, so nothing more may be sent.
    if (!loopbackOnly(w, r)) return;
    inner(w, r);
  };
}

bool loopbackOnly(net::ResponseWriter& w, const net::Request& r) {
  std::string host, port;
  // A peer address that does not split into host and port is refused like a remote one.
  if (net::SplitHostPort(r.RemoteAddr(), host, port) && net::IsLoopbackAddr(host)) return true;
  nlohmann::json body = {{"error",
                          {{"code", "vastolin_console_loopback_only"},
                           {"message", "The console is served on the loopback interface only."}}}};
  writeJSON(w, 403, body);
  return false;
}

}  // namespace vastolin::gateway
