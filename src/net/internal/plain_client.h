// The client's own transport for plain http:// origins reached without a
// proxy (local model servers, test upstreams): keep-alive HTTP/1.1 on
// blocking sockets, one socket per exchange and nothing else, parsed with
// Beast. The thread that calls Do or Read does the I/O itself; a context
// that ends, the request's time limit (a timer) and Close from another
// thread all stop it by shutting the socket down, which wakes a blocked
// connect, send or receive at once. Connections whose body was read to its
// end are kept per origin for the next request. HTTPClient (net/client.h)
// picks this transport or curl per request and holds both to one contract.
//
// Thread safety: a PlainPool is safe from many threads. PlainDo may run on
// many threads at once; the body it returns follows ResponseBody's rule (one
// reader at a time, Close from any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace vastolin::net::internal {

// Where a plain http URL leads and what its request line needs.
struct PlainTarget {
  // Key of the idle pool: the host (names lower-cased, addresses in their
  // usual form) and the port.
  std::string origin;
  std::string host;  // the name or address to connect to, without brackets
  bool literal = false;  // host is an IP address
  uint16_t port = 80;
  std::string host_field;  // the Host field: the host as written, the port unless 80
  std::string target;      // path and query
};

// The target of url when this transport can take it: scheme http, no user
// information, a host name or IP address, and a path without "." or ".."
// segments (curl would rewrite those). Anything else is left to curl.
std::optional<PlainTarget> ParsePlainTarget(std::string_view url);

// The target of url when a request to it under options takes this
// transport: ParsePlainTarget accepts it and no proxy applies (neither one
// of the options nor, when they leave it to the environment, one that curl
// would read there).
std::optional<PlainTarget> OwnTarget(std::string_view url, const ClientOptions& options);

// Idle connections per origin, at most max_idle of each (the most recently
// used are kept). A connection is handed out again only while its peer has
// neither closed it nor sent anything unasked, and for a while only.
class PlainPool;
std::shared_ptr<PlainPool> NewPlainPool(size_t max_idle);
// Idle connections held for origin (for tests).
size_t PlainIdleCount(PlainPool& pool, const std::string& origin);

// One exchange: sends req (already checked by HTTPClient) to target and
// waits for the final response head. op ("<method> <redacted url>") prefixes
// the errors.
base::Result<ClientResponse> PlainDo(const std::shared_ptr<PlainPool>& pool, const ClientOptions& options,
                                     const base::Context& ctx, ClientRequest&& req, PlainTarget target,
                                     std::string op);

}  // namespace vastolin::net::internal
