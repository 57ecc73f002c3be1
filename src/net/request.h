// An incoming HTTP request as a handler sees it: method, target, headers,
// remote address, path values from the mux, cookies, form values, the
// request context and a body that is read lazily, on demand, from its source
// (for a served request: the connection).
//
// Thread safety: a Request belongs to the one handler call that received it
// and must not be used after the handler returns or from two threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/headers.h"

namespace vastolin::net {

// ReadBody's answer when the body is longer than the caller's limit.
inline const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

// True when the context is (or derives from) a served request's context and
// that request's client has gone away (closed or reset its connection).
// Work cut short by the departure says nothing about whoever else took
// part in it, such as an upstream that was answering.
bool ClientGone(const base::Context& ctx);

namespace internal {
// The server's side of ClientGone: a context carrying the mark, and the
// mark itself, set before the request's context is cancelled.
struct clientGoneMark {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};
base::Context WithClientGoneMark(const base::Context& parent, const clientGoneMark& mark);
}  // namespace internal

// Where a request body comes from. The server implements it over the
// connection; StringBody serves tests and internal calls.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf; 0 at the end of the body (n is never 0).
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Told when a reader gave up on an over-long body, so the source can refuse
  // to reuse a connection that still holds the unread rest.
  virtual void AbandonRest() {}
};

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The parts a request is made of; Request::Make checks and parses them.
struct RequestInit {
  std::string method;
  std::string target;  // request-target as sent: "/a/b?x=1", an absolute URL, or "*"
  int version = 11;    // 10 or 11
  Headers headers;
  std::string remote_addr;     // "ip:port", IPv6 in brackets
  std::int64_t content_length = -1;  // -1 unknown (chunked)
  base::Context context;
  std::unique_ptr<BodySource> body;  // null: no body
};

class Request {
 public:
  // Fails with a message for a target that is not a valid origin form,
  // absolute URL or "*" (the latter only with OPTIONS), or an empty method.
  static base::Result<Request> Make(RequestInit init);

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& Method() const { return method_; }
  // The path, percent-decoded.
  const std::string& Path() const { return path_; }
  // The path as sent, still percent-encoded.
  const std::string& EscapedPath() const { return escaped_path_; }
  // The query as sent, without "?", still percent-encoded.
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of the query parameter name, decoded ("+" is a space);
  // empty when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> QueryOpt(std::string_view name) const;
  int Version() const { return version_; }

  const Headers& Header() const { return headers_; }
  Headers& Header() { return headers_; }
  // The host the request was sent to: the URL's authority for an absolute
  // target, else the Host header.
  const std::string& Host() const { return host_; }
  // The declared body length; -1 when unknown (chunked).
  std::int64_t ContentLength() const { return content_length_; }

  const std::string& RemoteAddr() const { return remote_addr_; }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  // True when the peer address is 127.0.0.0/8 or ::1 (also IPv4-mapped):
  // IsLoopbackAddr (net/address.h).
  bool IsLoopback() const;

  // The value the mux matched for {name}; empty when there is none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The value of the named cookie from the Cookie header(s).
  std::optional<std::string> Cookie(std::string_view name) const;

  // The request context: ends when the handler returns, when the client goes
  // away while it runs, or when the server force-closes at shutdown.
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // Reads the rest of the body. More than limit bytes: ErrBodyTooLarge, and
  // at most limit+1 bytes are taken from the source. Later calls give what
  // is left (nothing, after a full read) or the same error.
  base::Result<std::string> ReadBody(std::size_t limit);
  // Up to n bytes of the body; 0 at its end.
  base::Result<std::size_t> Read(char* buf, std::size_t n);

  // Parses an application/x-www-form-urlencoded body of a POST, PUT or PATCH
  // (at most limit bytes) into form values. Safe to call more than once;
  // the first call decides.
  base::Error ParseForm(std::size_t limit);
  // The first form value of name from the body, else from the query; empty
  // when absent. Parses the form with a 10 MiB limit when not done yet.
  std::string FormValue(std::string_view name);
  // The first value of name from the body alone (never the query); empty
  // when absent. Call ParseForm first.
  std::string PostFormValue(std::string_view name) const;
  // Every parsed body field and every query parameter, in order.
  const std::vector<std::pair<std::string, std::string>>& PostForm() const { return form_; }
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const { return query_; }

 private:
  Request() = default;

  std::string method_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string host_;
  std::int64_t content_length_ = -1;
  std::string remote_addr_;
  base::Context ctx_;
  std::unique_ptr<BodySource> body_;
  bool body_done_ = false;
  base::Error body_err_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> form_;
  bool form_parsed_ = false;
  base::Error form_err_;
};

}  // namespace vastolin::net
