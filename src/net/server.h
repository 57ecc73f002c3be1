// An HTTP/1.1 server with one thread per connection. Listen binds (and
// reports a bad address) before Serve starts accepting; Shutdown stops
// accepting, closes idle connections, lets in-flight requests finish within a
// grace period and then force-closes what is left.
//
// The connections held at once are bounded (ServerSettings::max_connections);
// one that comes beyond the bound is answered 503 with "Connection: close"
// on the accepting thread and closed at once, so a flood costs neither a
// thread nor memory per refused connection and the held ones go on.
//
// Each request runs the handler on its connection's thread with a context of
// its own: it ends when the handler returns, when the peer disconnects while
// the handler runs, or at a forced close. It is not tied to any stop context,
// so a graceful shutdown lets handlers finish.
//
// Replies: a body that fits the write buffer (64 KiB) and was never flushed
// goes out with Content-Length; otherwise it is chunked (or delimited by the
// connection close for an HTTP/1.0 client), unless the handler set
// Content-Length itself. HEAD replies carry no body. Requests may have a
// Content-Length or chunked body, read only when the handler asks.
//
// Thread safety: Listen, Serve, Shutdown and Addr may be called from any
// thread; Serve runs on the caller's thread until the server is shut down.
// The destructor force-closes and waits for every connection thread, so the
// handler (and what it refers to) must stay alive until then; destroy the
// server only after Serve has returned. A handler that ignores its context
// and never returns keeps the destructor waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/handler.h"

namespace vastolin::net {

namespace internal {
struct ServerImpl;

// The Date header of a reply sent at now: base::FormatHTTPDate(now), kept per
// thread and formatted again only when the second changes. The text stays
// valid until the same thread asks again.
std::string_view DateHeader(base::Time now);
}  // namespace internal

// What Serve returns once Shutdown was called.
inline const base::Error ErrServerClosed = base::Error::New("http: server closed");
// What Shutdown returns when it had to force-close connections.
inline const base::Error ErrGraceExpired = base::Error::New("shutdown: grace period expired");

// The longest name, and the longest value, of one header field a request may
// have, whatever max_header_bytes allows: the parser keeps each in 16 bits.
inline constexpr std::size_t kMaxHeaderFieldBytes = 65533;

struct ServerSettings {
  // From the first byte of a request to the end of its header (for a new
  // connection: from the accept to the end of the first header). A client
  // that is slower is cut off without a reply. Zero means none.
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // How long a keep-alive connection may wait for its next request. Zero
  // means none.
  base::Duration idle_timeout = std::chrono::seconds(90);
  // Limit for reading a whole request, body included, from its first byte;
  // zero means none.
  base::Duration read_timeout{0};
  // Request line plus header fields; beyond it the answer is 431, as it is
  // for one field whose name or value is longer than kMaxHeaderFieldBytes.
  std::size_t max_header_bytes = 1 << 20;
  // Connections held at once, each with its thread; beyond it a new one is
  // answered 503 and closed. Logged once when the bound is reached and once
  // when a connection is held again. Zero means none. The default is far
  // above what the clients of one machine open, and holds a flood to a few
  // hundred megabytes of threads, well within the usual limits of threads
  // and open files.
  std::size_t max_connections = 4096;
  // Receives one line per connection-level problem (bad requests are not
  // logged; handler exceptions and accept failures are). Null: discarded.
  std::function<void(std::string_view)> error_log;
  // Request contexts carry this context's values, never its cancellation.
  base::Context base_context;
  // Called on a connection's thread each time the last open connection has
  // closed, so a process can give back memory once a load is over. Null:
  // nothing is called.
  std::function<void()> on_idle;
};

class Server {
 public:
  explicit Server(Handler handler, ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a TCP address "host:port" ("127.0.0.1:0", "[::1]:0",
  // "localhost:8788"; an empty host means all IPv4 interfaces).
  base::Error Listen(std::string_view address);
  // The bound address as "ip:port" ("[ip]:port" for IPv6); empty before
  // Listen.
  std::string Addr() const;
  // Accepts connections until Shutdown; then returns ErrServerClosed. Any
  // other error means accepting failed for good.
  base::Error Serve();
  // Graceful stop; see the top of this file. Returns an error
  // ("shutdown: grace period expired") when it had to force-close.
  base::Error Shutdown(base::Duration grace);

 private:
  std::unique_ptr<internal::ServerImpl> impl_;
};

}  // namespace vastolin::net
