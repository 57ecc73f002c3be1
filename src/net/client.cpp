#include "net/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "net/internal/plain_client.h"

namespace vastolin::net {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes held for the reader before the transfer is paused.
constexpr size_t kMaxBuffered = 1 << 20;
constexpr size_t kDefaultRead = 64 << 10;
// Upper bound of one wait in curl_multi_poll. Every event we wait for (data,
// a cancel, Close, our own limits) wakes the poll or shortens the wait, so
// this only bounds the damage of a lost wake-up.
constexpr auto kMaxPoll = std::chrono::seconds(30);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool ContainsIgnoreCase(std::string_view hay, std::string_view needle) {
  return base::ASCIIToLower(hay).find(base::ASCIIToLower(needle)) != std::string::npos;
}

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

// The origin of url ("scheme://host:port" as written, lower-cased): idle
// curl handles are kept by the origin whose connection they hold.
std::string curlOrigin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::string();
  std::string origin(u->scheme());
  origin += "://";
  origin += std::string_view(u->encoded_host_and_port().data(), u->encoded_host_and_port().size());
  return base::ASCIIToLower(origin);
}

// The first value of an environment variable that curl reads, which skips
// empty ones.
const char* curlEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Whether the no_proxy list names host, by the rules curl applies to it:
// "*" alone, or an entry equal to the host or (for names) to one of its
// parent domains, leading and trailing dots aside. Address ranges
// ("10.0.0.0/8") are not read here: such a host then stays with curl, which
// reads them itself.
bool noProxyNames(std::string_view list, std::string_view host, bool literal) {
  if (list == "*") return true;
  if (!literal && host.ends_with('.')) host.remove_suffix(1);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    size_t start = i;
    while (i < list.size() && list[i] != ' ' && list[i] != '\t' && list[i] != ',') ++i;
    std::string_view token = list.substr(start, i - start);
    if (token.empty()) continue;
    if (literal) {
      if (token.starts_with('[') && token.ends_with(']')) token = token.substr(1, token.size() - 2);
      if (EqualFold(token, host)) return true;
      continue;
    }
    if (token.ends_with('.')) token.remove_suffix(1);
    if (token.starts_with('.')) token.remove_prefix(1);
    if (token.empty()) continue;
    if (token.size() == host.size() && EqualFold(token, host)) return true;
    if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
        EqualFold(token, host.substr(host.size() - token.size())))
      return true;
  }
  return false;
}

// Whether curl would send a plain http request to host through a proxy of
// the environment (http_proxy, else all_proxy or ALL_PROXY, unless no_proxy
// or NO_PROXY names the host).
bool environmentProxies(std::string_view host, bool literal) {
  const char* proxy = curlEnv("http_proxy");
  if (!proxy) proxy = curlEnv("all_proxy");
  if (!proxy) proxy = curlEnv("ALL_PROXY");
  if (!proxy) return false;
  const char* no_proxy = curlEnv("no_proxy");
  if (!no_proxy) no_proxy = curlEnv("NO_PROXY");
  return !(no_proxy && noProxyNames(no_proxy, host, literal));
}

// The prefix of a request's errors.
std::string operationOf(const ClientRequest& req) {
  return base::ASCIIToLower(req.method) + " " + internal::RedactURL(req.url);
}

// The request parts that must never reach the wire as given. Neither the
// method nor the url is quoted back: they may hold line breaks meant to
// forge lines.
Error CheckRequest(const ClientRequest& req, const std::string& op) {
  if (!ValidHeaderName(req.method)) return Error::New("invalid http method");
  if (req.url.empty() || req.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos)
    return Errorf("{}: invalid url", base::ASCIIToLower(req.method));
  for (const auto& f : req.headers) {
    if (!ValidHeaderName(f.key)) return Errorf("{}: invalid header field name", op);
    if (!ValidHeaderValue(f.value)) return Errorf("{}: invalid header field value for {}", op, f.key);
  }
  return Error();
}

// One curl easy handle with the multi handle that drives it. The multi
// handle owns the connection cache, so the pair is pooled as one. A multi
// handle keeps a socket pair through which curl_multi_wakeup ends a
// curl_multi_poll early; curl makes it in curl_multi_init, whether or not
// it is ever used, and goes on without it when no descriptors are left.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return multi && easy; }
  // Whether the wake-up pair is there. Asking wakes the first poll at
  // once, which only costs one more round of curl_multi_perform.
  bool wakeable() const { return curl_multi_wakeup(multi) == CURLM_OK; }
};

// What Get gives: a handle, or why there is none.
struct HandleOrError {
  std::unique_ptr<Handle> handle;
  bool no_descriptors = false;
};

}  // namespace

namespace internal {

struct ClientShared {
  ClientOptions options;
  // Every request through curl, plain http included (CurlOnlyClient).
  bool curl_only = false;
  std::shared_ptr<PlainPool> plain;

  std::mutex mu;
  // Idle curl handles by origin; guarded by mu.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Handle>>> idle;

  HandleOrError Get(const std::string& origin) {
    {
      std::lock_guard lock(mu);
      if (auto it = idle.find(origin); it != idle.end()) {
        auto h = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        return {std::move(h)};
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->ok()) return {};
    // Without its wake-up pair a transfer could not be cut short: a cancel
    // or a Close would wait for the next byte or the end of a whole poll,
    // on this transfer and on every later one that reused the handle.
    if (!h->wakeable()) return {nullptr, true};
    return {std::move(h)};
  }

  // Takes back a handle whose transfer to origin completed, keeping its
  // connection.
  void Put(const std::string& origin, std::unique_ptr<Handle> h) {
    curl_easy_reset(h->easy);
    std::lock_guard lock(mu);
    auto& list = idle[origin];
    if (list.size() < options.max_idle_handles) list.push_back(std::move(h));
    if (list.empty()) idle.erase(origin);
  }
};

Error TransportError(int curl_code, int os_errno, std::string_view detail) {
  auto code = static_cast<CURLcode>(curl_code);
  auto is_reset = [&] {
    return os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED ||
           ContainsIgnoreCase(detail, "connection reset") || ContainsIgnoreCase(detail, "broken pipe");
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrNoSuchHost;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED || os_errno == 0 || ContainsIgnoreCase(detail, "connection refused"))
        return ErrConnectionRefused;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrTimeout;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrUnexpectedEOF;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      if (is_reset()) return ErrConnectionReset;
      break;
    default:
      break;
  }
  return Error::New("curl: " + base::ASCIIToLower(curl_easy_strerror(code)));
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace internal

namespace {

using internal::ClientShared;

// One request in flight: the handle, the request data curl points into, and
// what the callbacks collected. Everything but the atomics and the wake-up
// target is touched only by the thread that holds drive_mu.
class Transfer {
 public:
  Transfer(std::shared_ptr<ClientShared> shared, const ClientRequest& req, std::string op, std::string body)
      : shared_(std::move(shared)),
        op_(std::move(op)),
        url_(req.url),
        origin_(curlOrigin(req.url)),
        body_(std::move(body)) {
    if (req.timeout) {
      // Whole milliseconds, as curl counts them; a limit too long for that
      // is held at the end of time.
      const base::Duration limit = *req.timeout < base::Duration::max() - std::chrono::milliseconds(1)
                                       ? base::Duration(std::chrono::ceil<std::chrono::milliseconds>(*req.timeout))
                                       : base::Duration::max();
      deadline_ = base::DeadlineAfter(Clock::now(), limit);
    }
  }

  ~Transfer() {
    cancel_reg_.Remove();
    Release(false);
    if (headers_) curl_slist_free_all(headers_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up and starts the request (checked by CheckRequest);
  // the error is final.
  Error Start(const ClientRequest& req) {
    bool has_content_type = false, has_expect = false, has_user_agent = false;
    for (const auto& f : req.headers) {
      // The framing of the body is ours: a caller's length that disagreed with
      // the body would corrupt the connection.
      if (EqualFold(f.key, "Content-Length") || EqualFold(f.key, "Transfer-Encoding")) continue;
      has_content_type |= EqualFold(f.key, "Content-Type");
      has_expect |= EqualFold(f.key, "Expect");
      has_user_agent |= EqualFold(f.key, "User-Agent");
      // curl's syntax for a header with an empty value is "Name;".
      std::string line = f.value.empty() ? f.key + ";" : f.key + ": " + f.value;
      if (!Append(line)) return Errorf("{}: out of memory", op_);
    }
    // Without this curl waits for "100 Continue" before sending larger bodies.
    if (!has_expect && !Append("Expect:")) return Errorf("{}: out of memory", op_);
    // curl would label every posted body as a form otherwise.
    if (!has_content_type && !Append("Content-Type:")) return Errorf("{}: out of memory", op_);

    HandleOrError got = shared_->Get(origin_);
    if (got.no_descriptors) return Errorf("{}: {}: curl: no wake-up socket pair", op_, ErrNoDescriptors);
    handle_ = std::move(got.handle);
    if (!handle_) return Errorf("{}: curl: failed to create a handle", op_);
    CURL* e = handle_->easy;
    const ClientOptions& o = shared_->options;
    errbuf_[0] = '\0';
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // One request per connection at a time keeps pausing and reuse simple.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf_);
    // curl fails a connect at once under a limit of trillions of
    // milliseconds: its limits are held to what an int holds, 24 days, which
    // is as good as none.
    constexpr int64_t longestCurlLimitMs = std::numeric_limits<int>::max();
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(o.connect_timeout).count(), 1, longestCurlLimitMs)));
    if (deadline_) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(ms, 1, longestCurlLimitMs)));
    }
    if (o.proxy) set(CURLOPT_PROXY, o.proxy->c_str());
    if (!o.user_agent.empty() && !has_user_agent) set(CURLOPT_USERAGENT, o.user_agent.c_str());
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, this);

    const std::string& m = req.method;
    if (m == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && body_.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (!body_.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      set(CURLOPT_POSTFIELDS, body_.data());
      if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      set(CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (!ok) return Errorf("{}: curl: failed to set up the request", op_);
    if (CURLMcode mc = curl_multi_add_handle(handle_->multi, e); mc != CURLM_OK)
      return Errorf("{}: curl: {}", op_, base::ASCIIToLower(curl_multi_strerror(mc)));
    attached_ = true;
    {
      std::lock_guard lock(wake_mu_);
      wake_target_ = handle_->multi;
    }
    return Error();
  }

  // Ends the transfer on the context too; call once, after Start.
  void Watch(const base::Context& ctx) {
    ctx_ = ctx;
    cancel_reg_ = ctx.OnDone([this] {
      ctx_done_.store(true);
      Wake();
    });
  }

  // Drives the transfer until the final response head is in.
  Error WaitHead() {
    std::lock_guard lock(drive_mu_);
    for (;;) {
      if (Error e = Interrupted()) return e;
      if (head_done_) return Error();
      if (finished_) return final_err_ ? final_err_ : Errorf("{}: {}", op_, ErrUnexpectedEOF);
      if (Error e = Step(std::nullopt, true)) return e;
    }
  }

  int Status() const { return status_; }
  Headers TakeHeaders() { return std::move(head_); }

  Result<std::string> Read(size_t max, std::optional<base::Duration> idle) {
    if (max == 0) max = kDefaultRead;
    std::optional<Clock::time_point> idle_until;
    if (idle) idle_until = Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(*idle);
    std::lock_guard lock(drive_mu_);
    // Even a zero idle limit lets curl run once, to pick up what has arrived.
    for (bool stepped = false;; stepped = true) {
      if (Error e = Interrupted()) return Fail(e);
      if (buf_pos_ < buf_.size()) return Take(max);
      if (finished_) {
        if (final_err_) return Fail(final_err_);
        return std::string();
      }
      if (stepped && idle_until && Clock::now() >= *idle_until) return Fail(ErrReadIdleTimeout);
      if (Error e = Step(idle_until, false)) return Fail(e);
    }
  }

  void Close() {
    closed_.store(true);
    Wake();
    std::lock_guard lock(drive_mu_);
    Release(finished_ && !final_err_);
  }

 private:
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (!next) return false;
    headers_ = next;
    return true;
  }

  void Wake() {
    std::lock_guard lock(wake_mu_);
    if (wake_target_) curl_multi_wakeup(wake_target_);
  }

  // The reason to stop at once, if any: closed, the context ended, or the
  // total time limit passed while the transfer was still running.
  Error Interrupted() {
    if (closed_.load()) return ErrBodyClosed;
    if (ctx_done_.load()) {
      Abort();
      return ctx_.Err();
    }
    if (deadline_ && !finished_ && Clock::now() >= *deadline_) {
      Abort();
      final_err_ = ErrTimeout;
      return ErrTimeout;
    }
    return Error();
  }

  // Runs curl once and, unless that produced what the caller waits for (the
  // head, or body bytes), waits for activity, a wake-up or the nearest limit.
  // An error is final and already recorded.
  Error Step(std::optional<Clock::time_point> idle_until, bool want_head) {
    CURLM* multi = handle_->multi;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      Finish(Errorf("{}: curl: {}", op_, base::ASCIIToLower(curl_multi_strerror(mc))));
      return final_err_;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The only transfer of this multi handle; OnDone may release both.
      OnDone(msg->data.result);
      break;
    }
    if (finished_ || (want_head ? head_done_ : buf_pos_ < buf_.size())) return Error();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPoll);
    auto now = Clock::now();
    for (auto limit : {deadline_, idle_until}) {
      if (!limit) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    if (wait.count() > 0) {
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) {
        Finish(Errorf("{}: curl: {}", op_, base::ASCIIToLower(curl_multi_strerror(mc))));
        return final_err_;
      }
    }
    return Error();
  }

  void OnDone(CURLcode result) {
    if (result == CURLE_OK) {
      if (!head_done_) {
        Finish(Errorf("{}: {}", op_, ErrUnexpectedEOF));
        return;
      }
      finished_ = true;
      Release(true);
      return;
    }
    if (abort_err_) {
      Finish(Errorf("{}: {}", op_, abort_err_));
      return;
    }
    if (result == CURLE_COULDNT_CONNECT && outOfDescriptors(socket_errno_)) {
      // curl reports a socket it could not open as a plain failure to
      // connect, without the errno.
      Finish(Errorf("{}: {}: {}", op_, ErrNoDescriptors, base::OSError("socket", socket_errno_)));
      return;
    }
    long os_errno = 0;
    curl_easy_getinfo(handle_->easy, CURLINFO_OS_ERRNO, &os_errno);
    Error err = internal::TransportError(result, static_cast<int>(os_errno), errbuf_);
    Finish(err.SameAs(ErrTimeout) ? err : Errorf("{}: {}", op_, err));
  }

  // Ends the transfer with err, which every later read returns.
  void Finish(Error err) {
    Abort();
    final_err_ = std::move(err);
  }

  // Stops the transfer where it stands; the connection is not reused.
  void Abort() {
    finished_ = true;
    Release(false);
  }

  // Gives the handle back to the pool (reuse: the transfer completed) or
  // destroys it with its connections.
  void Release(bool reuse) {
    if (!handle_) return;
    {
      std::lock_guard lock(wake_mu_);
      wake_target_ = nullptr;
    }
    if (attached_) curl_multi_remove_handle(handle_->multi, handle_->easy);
    attached_ = false;
    if (reuse && !paused_)
      shared_->Put(origin_, std::move(handle_));
    else
      handle_.reset();
  }

  std::string Take(size_t max) {
    size_t n = std::min(max, buf_.size() - buf_pos_);
    std::string out = buf_.substr(buf_pos_, n);
    buf_pos_ += n;
    if (buf_pos_ == buf_.size()) {
      buf_.clear();
      buf_pos_ = 0;
    } else if (buf_pos_ > buf_.size() / 2) {
      buf_.erase(0, buf_pos_);
      buf_pos_ = 0;
    }
    if (paused_ && handle_ && buf_.size() - buf_pos_ < kMaxBuffered) {
      paused_ = false;
      // May deliver the held-back data through OnWrite right here.
      curl_easy_pause(handle_->easy, CURLPAUSE_CONT);
    }
    return out;
  }

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * nmemb;
    if (t->buf_.size() - t->buf_pos_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, n);
    return n;
  }

  // curl's own way of opening a socket, keeping the errno of a failure.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(self);
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd == CURL_SOCKET_BAD) t->socket_errno_ = errno;
    return fd;
  }

  static size_t OnHeader(char* data, size_t size, size_t nmemb, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * nmemb;
    t->header_bytes_ += n;
    if (t->header_bytes_ > t->shared_->options.max_header_bytes) {
      t->abort_err_ = ErrResponseHeadersTooLarge;
      return 0;  // anything but n aborts the transfer
    }
    if (t->head_done_) return n;  // trailers are not surfaced
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response came first, or this is
      // the first line. Either way only the last response's fields count.
      t->fields_.clear();
      t->status_ = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        bool digits = true;
        for (char c : line.substr(sp + 1, 3)) {
          if (c < '0' || c > '9') digits = false;
          code = code * 10 + (c - '0');
        }
        if (digits) t->status_ = code;
      }
      return n;
    }
    if (line.empty()) {
      if (t->status_ >= 200) {
        for (auto& [k, v] : t->fields_) t->head_.Add(k, v);
        t->fields_.clear();
        t->head_done_ = true;
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->fields_.empty()) {
      // A folded continuation of the previous field.
      std::string_view more = TrimSpace(line);
      if (!more.empty()) {
        auto& value = t->fields_.back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view key = line.substr(0, colon);
    if (!ValidHeaderName(key)) return n;
    t->fields_.emplace_back(std::string(key), std::string(TrimSpace(line.substr(colon + 1))));
    return n;
  }

  std::shared_ptr<ClientShared> shared_;
  std::string op_;  // "<method> <redacted url>", the prefix of our errors
  std::string url_;
  std::string origin_;  // the key of the handle's place among the idle ones
  std::string body_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::optional<Clock::time_point> deadline_;

  std::mutex drive_mu_;  // held while curl runs for this transfer
  std::unique_ptr<Handle> handle_;
  bool attached_ = false;
  bool finished_ = false;
  Error final_err_;
  Error abort_err_;  // why a callback stopped the transfer
  std::string buf_;
  size_t buf_pos_ = 0;
  bool paused_ = false;
  size_t header_bytes_ = 0;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  Headers head_;
  bool head_done_ = false;
  int socket_errno_ = 0;  // of the last socket that could not be opened

  std::mutex wake_mu_;
  CURLM* wake_target_ = nullptr;  // guarded by wake_mu_; null once released
  std::atomic<bool> closed_{false};
  std::atomic<bool> ctx_done_{false};
  base::Context ctx_;
  base::CancelCallback cancel_reg_;  // last: removed before the rest goes
};

class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { Close(); }
  Result<std::string> Read(size_t max, std::optional<base::Duration> idle) override { return t_->Read(max, idle); }
  void Close() override { t_->Close(); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

Result<std::string> ResponseBody::ReadAll(size_t limit) {
  std::string out;
  for (;;) {
    size_t want = std::min(kDefaultRead, limit - out.size() + 1);
    auto chunk = Read(want);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return out;
    out += *chunk;
    if (out.size() > limit) {
      Close();
      return Fail(ErrResponseTooLarge);
    }
  }
}

HTTPClient::HTTPClient(ClientOptions options) : shared_(std::make_shared<internal::ClientShared>()) {
  GlobalInit();
  shared_->options = std::move(options);
  shared_->plain = internal::NewPlainPool(shared_->options.max_idle_handles);
}

HTTPClient::~HTTPClient() = default;

namespace internal {

std::optional<PlainTarget> OwnTarget(std::string_view url, const ClientOptions& options) {
  if (options.proxy && !options.proxy->empty()) return std::nullopt;
  auto target = ParsePlainTarget(url);
  if (!target) return std::nullopt;
  if (!options.proxy && environmentProxies(target->host, target->literal)) return std::nullopt;
  return target;
}

bool OwnTransport(std::string_view url, const ClientOptions& options) {
  return OwnTarget(url, options).has_value();
}

HTTPClient CurlOnlyClient(ClientOptions options) {
  HTTPClient client(std::move(options));
  client.shared_->curl_only = true;
  return client;
}

size_t IdleConnections(const HTTPClient& client, std::string_view url) {
  auto target = ParsePlainTarget(url);
  if (!target) return 0;
  return PlainIdleCount(*client.shared_->plain, target->origin);
}

}  // namespace internal

Result<ClientResponse> HTTPClient::Do(const base::Context& ctx, const ClientRequest& req) const {
  ClientRequest copy = req;
  return Do(ctx, std::move(copy));
}

Result<ClientResponse> HTTPClient::Do(const base::Context& ctx, ClientRequest&& req) const {
  if (Error e = ctx.Err()) return Fail(e);
  std::string op = operationOf(req);
  if (Error e = CheckRequest(req, op)) return Fail(e);
  if (!shared_->curl_only) {
    if (auto target = internal::OwnTarget(req.url, shared_->options))
      return internal::PlainDo(shared_->plain, shared_->options, ctx, std::move(req), std::move(*target),
                               std::move(op));
  }
  auto t = std::make_unique<Transfer>(shared_, req, std::move(op), std::move(req.body));
  if (Error e = t->Start(req)) return Fail(e);
  t->Watch(ctx);
  if (Error e = t->WaitHead()) return Fail(e);
  ClientResponse resp;
  resp.status = t->Status();
  resp.headers = t->TakeHeaders();
  resp.body = std::make_unique<CurlBody>(std::move(t));
  return resp;
}

}  // namespace vastolin::net
