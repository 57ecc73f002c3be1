// The outgoing HTTP client. Do returns as soon as the status line and the
// headers have arrived; the caller then pulls the body with Read (optionally
// under an idle limit), ReadAll (under a size limit) or drops it with Close.
// The transfer only moves while the caller is in Do or Read, so a slow reader
// holds the upstream back through TCP flow control instead of making us
// buffer an unbounded body. Redirects are never followed, TLS peers are
// verified, only http and https are spoken, and idle connections are reused
// across requests. A request ends early when its context ends (the error is
// then the context's own) or when its own time limit passes ("timeout").
//
// Two transports keep this one contract. Plain http straight to the origin
// (local model servers) goes over our own keep-alive HTTP/1.1 connections,
// one socket per request in flight (net/internal/plain_client.h); https,
// proxies (of the options or the environment, as curl reads it) and URLs
// only curl reads go through curl.
//
// Thread safety: HTTPClient is safe to use from many threads at once (copies
// share one connection pool). A ResponseBody is read by one thread at a time;
// Close may be called from any thread, also while a Read is in progress.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"

namespace vastolin::net {

// Stable transport failures, testable by identity (Is) and by text: the
// error that Do or Read returns wraps them as "<method> <url>: <text>".
inline const base::Error ErrConnectionRefused = base::Error::New("connection refused");
inline const base::Error ErrConnectionReset = base::Error::New("connection reset");
inline const base::Error ErrNoSuchHost = base::Error::New("no such host");
// The response ended before its head was complete, or before the declared
// length or the last chunk of its body.
inline const base::Error ErrUnexpectedEOF = base::Error::New("EOF");
// The request's own total time limit passed; returned as it is (the message
// is exactly "timeout") and IsTimeout holds.
inline const base::Error ErrTimeout = base::TimeoutError("timeout");
// No byte arrived within the idle limit of one Read. The body stays usable:
// a later Read may still get data.
inline const base::Error ErrReadIdleTimeout = base::TimeoutError("read idle timeout");
inline const base::Error ErrResponseTooLarge = base::Error::New("http: response body too large");
inline const base::Error ErrResponseHeadersTooLarge = base::Error::New("http: response headers too large");
inline const base::Error ErrBodyClosed = base::Error::New("http: read on closed response body");
// No file descriptor could be had for the exchange (the process or the
// system is out of them: EMFILE, ENFILE): for the socket, or for the pair
// that lets a curl transfer be woken while it waits. Says nothing about the
// peer, which was never reached.
inline const base::Error ErrNoDescriptors = base::Error::New("out of file descriptors");

struct ClientOptions {
  // Limit for establishing a connection (TCP and TLS); the request's own
  // total limit still applies when it is shorter.
  base::Duration connect_timeout = std::chrono::seconds(30);
  // Cap on the bytes of the status line and header lines of one response.
  size_t max_header_bytes = 1 << 20;
  // Idle connections kept for reuse, per origin (through curl: idle
  // transfer handles, each with its live connections).
  size_t max_idle_handles = 16;
  // Proxy: unset means curl's own reading of the environment (http_proxy,
  // https_proxy, no_proxy); an empty string means never use a proxy.
  std::optional<std::string> proxy;
  // User-Agent sent when the request sets none; empty sends none.
  std::string user_agent;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given and winning over the client's defaults; Content-Length and
  // Transfer-Encoding are computed from body and cannot be overridden.
  Headers headers;
  std::string body;
  // Total time limit for the whole exchange, body included; none = no limit
  // (streams rely on the context and on Read's idle limit instead).
  std::optional<base::Duration> timeout;
};

// A response body pulled by the caller. Destroying it closes it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;

  // Up to max bytes (max 0 is taken as 64 KiB). Waits for data at most idle
  // when set (then ErrReadIdleTimeout). At the clean end of the body it
  // returns an empty string and no error, again on every later call. A
  // transport error is returned once the bytes received before it are read,
  // and again on later calls.
  virtual base::Result<std::string> Read(size_t max, std::optional<base::Duration> idle = std::nullopt) = 0;

  // Aborts the transfer if it is still running (its connection is then not
  // reused) and releases it. Idempotent; later Reads return ErrBodyClosed.
  virtual void Close() = 0;

  // The whole rest of the body. More than limit bytes fail with
  // ErrResponseTooLarge and close the body; at most limit+1 bytes are read.
  base::Result<std::string> ReadAll(size_t limit);
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::unique_ptr<ResponseBody> body;  // never null on success
};

class HTTPClient;

namespace internal {
struct ClientShared;
// Whether a request to url goes over the client's own transport (plain http
// straight to the origin) rather than through curl (https, a proxy of the
// options or of the environment, a URL form that only curl reads).
bool OwnTransport(std::string_view url, const ClientOptions& options);
// A client that sends every request through curl, as https and proxied
// requests go, so that tests hold curl to the contract over plain http.
HTTPClient CurlOnlyClient(ClientOptions options);
// Idle connections of the own transport that the client keeps for url's
// origin.
size_t IdleConnections(const HTTPClient& client, std::string_view url);
// The stable error for a failed curl transfer: curl_code is a CURLcode,
// os_errno the errno curl saw (0 when none), detail curl's error buffer.
// Returns ErrConnectionRefused, ErrConnectionReset, ErrNoSuchHost,
// ErrUnexpectedEOF, ErrTimeout, or "curl: <curl's text, lower-cased>".
base::Error TransportError(int curl_code, int os_errno, std::string_view detail);
// url with the password of its user information replaced by "xxxxx", as it
// may be written into error messages and logs.
std::string RedactURL(std::string_view url);
}  // namespace internal

class HTTPClient {
 public:
  explicit HTTPClient(ClientOptions options = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = default;
  HTTPClient& operator=(const HTTPClient&) = default;

  // Sends req and waits for the response head. A 3xx comes back as it is,
  // Location included.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req) const;
  // The same, taking over the request's body instead of copying it.
  base::Result<ClientResponse> Do(const base::Context& ctx, ClientRequest&& req) const;

 private:
  friend HTTPClient internal::CurlOnlyClient(ClientOptions options);
  friend size_t internal::IdleConnections(const HTTPClient& client, std::string_view url);
  std::shared_ptr<internal::ClientShared> shared_;
};

}  // namespace vastolin::net
