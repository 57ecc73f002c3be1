#include "net/internal/plain_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "base/timer.h"
#include "net/headers.h"

namespace vastolin::net::internal {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

namespace beast = boost::beast;
using PlainSteady = std::chrono::steady_clock;

// Room of a connection's input buffer from the start, and the most it grows
// to while a body streams in (one receive fills at most that).
constexpr size_t kPlainInputRoom = 16 << 10;
constexpr size_t kPlainInputMax = 64 << 10;
constexpr size_t kPlainDefaultRead = 64 << 10;
// An idle connection older than this is dropped rather than reused, as curl
// does: a peer that went away without a word would only show on the next
// request.
constexpr auto kPlainMaxIdleAge = std::chrono::seconds(118);
// TCP keep-alive probes on upstream connections, as curl sends them.
constexpr int kPlainKeepAliveSeconds = 60;

bool plainOutOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

// Received bytes not yet parsed, kept with the connection so that a reused
// connection allocates nothing.
class PlainInput {
 public:
  std::string_view Data() const { return {buf_.get() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room after the data, at least some bytes: the data moves to the
  // front, or the buffer grows when it is full (a long head, or a body that
  // arrives faster than one buffer at a time).
  std::pair<char*, size_t> Room() {
    if (!buf_) {
      cap_ = kPlainInputRoom;
      buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    if (end_ == cap_ && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) {
      size_t grown = cap_ * 2;
      auto next = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(next.get(), buf_.get(), end_);
      buf_ = std::move(next);
      cap_ = grown;
    }
    return {buf_.get() + end_, cap_ - end_};
  }
  void Commit(size_t n) { end_ += n; }
  // A full receive that left a small buffer full: the next one may take more.
  void Widen() {
    if (!buf_ || cap_ >= kPlainInputMax || end_ != cap_) return;
    size_t grown = cap_ * 2;
    auto next = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(next.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(next);
    cap_ = grown;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// One upstream connection.
struct PlainConn {
  int fd = -1;
  std::string origin;
  long recv_timeout_ms = 0;  // SO_RCVTIMEO as set now; 0: none
  PlainSteady::time_point idle_since;
  PlainInput input;

  PlainConn() = default;
  ~PlainConn() {
    if (fd >= 0) ::close(fd);
  }
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;

  // Whether an idle connection can carry a request: it is not too old, and
  // a look at its input (which never blocks) finds nothing, neither the
  // peer's end nor bytes it sent unasked.
  bool StillIdle() const {
    if (PlainSteady::now() - idle_since > kPlainMaxIdleAge) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

class PlainPool {
 public:
  explicit PlainPool(size_t max_idle) : max_idle_(max_idle) {}

  // An idle connection to origin that can be used, or null. Connections
  // found closed are dropped on the way.
  std::unique_ptr<PlainConn> Take(const std::string& origin) {
    for (;;) {
      std::unique_ptr<PlainConn> c;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(origin);
        if (it == idle_.end()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
      }
      if (c->StillIdle()) return c;
    }
  }

  void Put(std::unique_ptr<PlainConn> c) {
    if (max_idle_ == 0) return;
    c->idle_since = PlainSteady::now();
    std::unique_ptr<PlainConn> dropped;  // closed after the lock is released
    std::lock_guard lock(mu_);
    auto& list = idle_[c->origin];
    if (list.size() >= max_idle_) {
      dropped = std::move(list.front());
      list.pop_front();
    }
    list.push_back(std::move(c));
  }

  size_t IdleCount(const std::string& origin) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    return it == idle_.end() ? 0 : it->second.size();
  }

 private:
  const size_t max_idle_;
  std::mutex mu_;
  // Oldest first; guarded by mu_.
  std::unordered_map<std::string, std::deque<std::unique_ptr<PlainConn>>> idle_;
};

std::shared_ptr<PlainPool> NewPlainPool(size_t max_idle) { return std::make_shared<PlainPool>(max_idle); }

size_t PlainIdleCount(PlainPool& pool, const std::string& origin) { return pool.IdleCount(origin); }

std::optional<PlainTarget> ParsePlainTarget(std::string_view url) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http || u.has_userinfo()) return std::nullopt;
  PlainTarget t;
  std::string_view written(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.literal = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.literal = true;
      break;
    case urls::host_type::name: {
      std::string_view name(u.encoded_host().data(), u.encoded_host().size());
      if (name.empty() || name.find('%') != std::string_view::npos) return std::nullopt;
      t.host = base::ASCIIToLower(name);
      break;
    }
    default:
      return std::nullopt;
  }
  std::string_view host_text = written;
  if (u.has_port()) {
    std::string_view port(u.port().data(), u.port().size());
    host_text = written.substr(0, written.size() - port.size() - 1);
    if (!port.empty()) {
      unsigned value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (value == 0) return std::nullopt;
      t.port = static_cast<uint16_t>(value);
    }
  }
  t.host_field = std::string(host_text);
  if (t.port != 80) t.host_field += ":" + std::to_string(t.port);
  t.origin = t.host + ":" + std::to_string(t.port);

  std::string_view path(u.encoded_path().data(), u.encoded_path().size());
  if (path.empty()) path = "/";
  if (path.front() != '/') return std::nullopt;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  t.target = std::string(path);
  if (u.has_query()) {
    t.target += '?';
    t.target.append(u.encoded_query().data(), u.encoded_query().size());
  }
  return t;
}

namespace {

// The response parser: the head's fields, and every body byte appended to
// the exchange's output.
class PlainParser final : public beast::http::basic_parser<false> {
 public:
  explicit PlainParser(std::string& out) : out_(out) {}

  int status = 0;
  bool head_done = false;
  Headers fields;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailers are not surfaced.
    if (!head_done) fields.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { head_done = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string& out_;
};

// A name lookup on a thread of its own, so that the exchange can stop
// waiting for it (a context that ends, a time limit) while the lookup runs
// on to its end and cleans up after itself.
struct PlainLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu, like the two below
  int rc = 0;
  addrinfo* res = nullptr;
  ~PlainLookup() {
    if (res) ::freeaddrinfo(res);
  }
};

void runPlainLookup(const std::shared_ptr<PlainLookup>& lookup, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  std::lock_guard lock(lookup->mu);
  lookup->rc = rc;
  lookup->res = res;
  lookup->done = true;
  lookup->cv.notify_all();
}

struct PlainAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

PlainAddress plainV4(const in_addr& a, uint16_t port) {
  PlainAddress out;
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr = a;
  out.len = sizeof(sockaddr_in);
  return out;
}

PlainAddress plainV6(const in6_addr& a, uint16_t port) {
  PlainAddress out;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = a;
  out.len = sizeof(sockaddr_in6);
  return out;
}

// How a step of the exchange ended.
struct PlainStep {
  Error err;
  // The request may go again on a fresh connection: the reused connection
  // failed to take it, or ended before the first byte of an answer.
  bool retry = false;
  // The exchange was stopped (closed, cancelled, out of time).
  bool stop = false;
};

// One request in flight and then its body. The I/O runs on the thread in
// Start or Read (under drive_mu_); others reach the socket only through
// Wake, under fd_mu_, which shuts it down.
class PlainExchange {
 public:
  PlainExchange(std::shared_ptr<PlainPool> pool, const ClientOptions& options, PlainTarget target, std::string op,
                std::string head, std::string body, bool head_request)
      : pool_(std::move(pool)),
        connect_timeout_(options.connect_timeout),
        max_header_bytes_(options.max_header_bytes),
        target_(std::move(target)),
        op_(std::move(op)),
        head_(std::move(head)),
        body_(std::move(body)),
        head_request_(head_request) {}

  ~PlainExchange() {
    // The callbacks first: after these no other thread touches this.
    timer_.reset();
    cancel_reg_.Remove();
    std::lock_guard lock(drive_mu_);
    Release(false);
  }

  PlainExchange(const PlainExchange&) = delete;
  PlainExchange& operator=(const PlainExchange&) = delete;

  // Sends the request and reads up to the final response head; the error
  // is final.
  Error Start(const base::Context& ctx, std::optional<base::Duration> timeout) {
    std::lock_guard lock(drive_mu_);
    ctx_ = ctx;
    cancel_reg_ = ctx.OnDone([this] {
      ctx_done_.store(true);
      Wake();
    });
    if (timeout) {
      timer_ = base::Timer::AfterFunc(*timeout, [this] {
        timed_out_.store(true);
        Wake();
      });
    }
    for (int attempt = 0;; ++attempt) {
      if (Error e = Interrupted()) return e;
      bool reused = false;
      if (attempt == 0) {
        conn_ = pool_->Take(target_.origin);
        reused = conn_ != nullptr;
      }
      if (reused) {
        Attach();
      } else if (Error e = Dial()) {
        return e;
      }
      PlainStep step = SendAndReadHead();
      if (!step.err) return Error();
      Release(false);
      if (!(reused && step.retry)) return step.err;
      // The idle connection had been closed by the peer as we took it.
      parser_.reset();
      out_.clear();
      head_bytes_ = 0;
    }
  }

  int Status() const { return parser_->status; }
  Headers TakeHeaders() { return std::move(parser_->fields); }

  Result<std::string> Read(size_t max, std::optional<base::Duration> idle) {
    if (max == 0) max = kPlainDefaultRead;
    std::optional<PlainSteady::time_point> until;
    if (idle) until = PlainSteady::now() + std::chrono::ceil<std::chrono::milliseconds>(*idle);
    std::lock_guard lock(drive_mu_);
    // Even a zero idle limit takes what has arrived.
    for (;;) {
      if (Error e = Interrupted()) return Fail(e);
      if (out_pos_ < out_.size()) return Take(max);
      if (finished_) {
        if (final_err_) return Fail(final_err_);
        return std::string();
      }
      int os_errno = 0;
      switch (Receive(until, os_errno)) {
        case Received::kData:
          if (Error e = Feed()) {
            Finish(e);
          } else if (parser_->is_done()) {
            Complete();
          }
          break;
        case Received::kIdle:
          return Fail(ErrReadIdleTimeout);
        case Received::kEnd:
          if (Error e = Interrupted()) return Fail(e);
          Finish(AtEnd());
          break;
        case Received::kFailed:
          if (Error e = Interrupted()) return Fail(e);
          Finish(ReceiveError(os_errno));
          break;
      }
    }
  }

  void Close() {
    closed_.store(true);
    Wake();
    std::lock_guard lock(drive_mu_);
    Release(false);
  }

 private:
  enum class Received { kData, kIdle, kEnd, kFailed };

  // Wakes the I/O of the exchange, for good: called with a reason set.
  void Wake() {
    std::lock_guard lock(fd_mu_);
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
    if (lookup_) {
      std::lock_guard l(lookup_->mu);
      lookup_->cv.notify_all();
    }
  }

  bool Stopping() const { return closed_.load() || ctx_done_.load() || timed_out_.load(); }

  // Makes conn_'s socket the one Wake shuts down, at once when a reason to
  // stop is already there.
  void Attach() {
    std::lock_guard lock(fd_mu_);
    live_fd_ = conn_->fd;
    if (Stopping()) ::shutdown(live_fd_, SHUT_RDWR);
  }

  // Hands conn_ back to the pool (reuse) or closes it.
  void Release(bool reuse) {
    if (!conn_) return;
    {
      std::lock_guard lock(fd_mu_);
      live_fd_ = -1;
      // A socket that was shut down, or might have been, is not reused.
      reuse = reuse && !Stopping();
    }
    if (reuse)
      pool_->Put(std::move(conn_));
    else
      conn_.reset();
  }

  // The reason to stop at once, if any: closed, the context ended, or the
  // time limit passed while the exchange was still running.
  Error Interrupted() {
    if (closed_.load()) return ErrBodyClosed;
    if (ctx_done_.load()) {
      Abort();
      return ctx_.Err();
    }
    if (timed_out_.load() && !finished_) {
      Abort();
      final_err_ = ErrTimeout;
      return ErrTimeout;
    }
    return Error();
  }

  void Abort() {
    finished_ = true;
    Release(false);
  }

  // Ends the body with err (none: its clean end), which every later read
  // returns once the bytes before it are read.
  void Finish(Error err) {
    if (err) {
      final_err_ = std::move(err);
      Abort();
      return;
    }
    Complete();
  }

  // The response is complete: the connection goes back to the pool when
  // the peer keeps it open and sent nothing more.
  void Complete() {
    finished_ = true;
    const bool reuse = parser_->keep_alive() && conn_ && conn_->input.Empty() && !partial_send_;
    if (timer_) timer_->Stop();
    Release(reuse);
  }

  Result<std::vector<PlainAddress>> Resolve() {
    std::vector<PlainAddress> out;
    if (target_.literal) {
      in_addr a4{};
      in6_addr a6{};
      if (::inet_pton(AF_INET, target_.host.c_str(), &a4) == 1) {
        out.push_back(plainV4(a4, target_.port));
      } else if (::inet_pton(AF_INET6, target_.host.c_str(), &a6) == 1) {
        out.push_back(plainV6(a6, target_.port));
      }
      if (!out.empty()) return out;
      return Fail(Errorf("{}: {}", op_, ErrNoSuchHost));
    }
    if (target_.host == "localhost" || target_.host.ends_with(".localhost")) {
      // Loopback without asking anyone, IPv6 first, as curl does.
      out.push_back(plainV6(in6addr_loopback, target_.port));
      in_addr lo{};
      lo.s_addr = htonl(INADDR_LOOPBACK);
      out.push_back(plainV4(lo, target_.port));
      return out;
    }
    const std::string port = std::to_string(target_.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;  // a numeric form ("2130706433") needs no lookup
    addrinfo* res = nullptr;
    if (::getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &res) == 0) {
      AddAll(res, out);
      ::freeaddrinfo(res);
      if (!out.empty()) return out;
    }
    auto lookup = std::make_shared<PlainLookup>();
    try {
      std::thread([lookup, host = target_.host, port] { runPlainLookup(lookup, host, port); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: look up on this one, beyond reach of a cancel.
      runPlainLookup(lookup, target_.host, port);
    }
    {
      std::lock_guard lock(fd_mu_);
      lookup_ = lookup;
    }
    const auto deadline = base::DeadlineAfter(PlainSteady::now(), connect_timeout_);
    bool timed_out = false;
    {
      std::unique_lock lock(lookup->mu);
      while (!lookup->done && !Stopping()) {
        if (lookup->cv.wait_until(lock, deadline) == std::cv_status::timeout && !lookup->done) {
          timed_out = true;
          break;
        }
      }
      if (lookup->done && lookup->rc == 0) AddAll(lookup->res, out);
    }
    {
      std::lock_guard lock(fd_mu_);
      lookup_.reset();
    }
    if (Error e = Interrupted()) return Fail(e);
    if (timed_out) return Fail(ErrTimeout);
    if (out.empty()) return Fail(Errorf("{}: {}", op_, ErrNoSuchHost));
    return out;
  }

  static void AddAll(const addrinfo* res, std::vector<PlainAddress>& out) {
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
        continue;
      PlainAddress a;
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = static_cast<socklen_t>(ai->ai_addrlen);
      out.push_back(a);
    }
  }

  // Opens a fresh connection into conn_, trying the addresses in turn
  // within the connect limit.
  Error Dial() {
    auto addrs = Resolve();
    if (!addrs) return addrs.error();
    const auto deadline = base::DeadlineAfter(PlainSteady::now(), connect_timeout_);
    Error last;
    for (const PlainAddress& a : *addrs) {
      if (Error e = Interrupted()) return e;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PlainSteady::now()).count();
      if (left <= 0) return ErrTimeout;
      int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        int e = errno;
        if (plainOutOfDescriptors(e)) return Errorf("{}: {}: {}", op_, ErrNoDescriptors, base::OSError("socket", e));
        last = Errorf("{}: {}", op_, base::OSError("socket", e));
        continue;
      }
      conn_ = std::make_unique<PlainConn>();
      conn_->fd = fd;
      conn_->origin = target_.origin;
      int one = 1;
      int keep = kPlainKeepAliveSeconds;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep, sizeof keep);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep, sizeof keep);
      // A blocking connect gives up at SO_SNDTIMEO (then EINPROGRESS); the
      // request's own limit and a cancel shut the socket down instead. Sends
      // never block (Send), so the limit means nothing after the connect.
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(left / 1000);
      tv.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Attach();
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
      } while (rc != 0 && errno == EINTR && !Stopping());
      if (rc == 0) return Error();
      int e = errno;
      Release(false);
      if (Error i = Interrupted()) return i;
      if (e == EINPROGRESS || e == EALREADY || e == EAGAIN) return ErrTimeout;
      last = e == ECONNREFUSED ? Errorf("{}: {}", op_, ErrConnectionRefused)
                               : Errorf("{}: {}", op_, base::OSError("connect", e));
    }
    return last ? last : Errorf("{}: {}", op_, ErrNoSuchHost);
  }

  PlainStep SendAndReadHead() {
    NewParser();
    got_any_ = false;
    partial_send_ = false;
    early_err_ = Error();
    PlainStep sent = Send();
    if (!sent.err) return ReadHead();
    if (sent.stop) return sent;
    // A peer may answer and stop reading before the body is all sent (a
    // refusal of a body too large): then its answer counts.
    PlainStep answer = ReadHead();
    if (!answer.err || answer.stop || !answer.retry) return answer;
    return sent;
  }

  // Reads up to the final response head.
  PlainStep ReadHead() {
    if (early_err_) return {early_err_};
    for (;;) {
      if (Error e = Interrupted()) return {e, false, true};
      if (!conn_->input.Empty()) {
        if (Error e = Feed()) return {e};
      }
      if (parser_->head_done) {
        if (parser_->is_done()) Complete();
        return {};
      }
      int os_errno = 0;
      switch (Receive(std::nullopt, os_errno)) {
        case Received::kData:
          got_any_ = true;
          break;
        case Received::kIdle:  // no idle limit here: only a stray wake-up
          break;
        case Received::kEnd:
          if (Error e = Interrupted()) return {e, false, true};
          return {Errorf("{}: {}", op_, ErrUnexpectedEOF), !got_any_};
        case Received::kFailed: {
          if (Error e = Interrupted()) return {e, false, true};
          Error err = ReceiveError(os_errno);
          return {err, !got_any_ && err.Is(ErrConnectionReset)};
        }
      }
    }
  }

  // Writes the head and the body, in one call when the socket takes them
  // all. When it takes no more for now, waits until it does or an answer
  // comes first: a final answer of 300 or more ends the sending there (a
  // refusal of the body, which the peer may never read; the connection is
  // then not reused), as curl does.
  PlainStep Send() {
    const size_t total = head_.size() + body_.size();
    size_t sent = 0;
    bool watch_input = true;
    while (sent < total) {
      iovec iov[2];
      int count = 0;
      if (sent < head_.size()) iov[count++] = {head_.data() + sent, head_.size() - sent};
      size_t body_from = sent > head_.size() ? sent - head_.size() : 0;
      if (body_from < body_.size()) iov[count++] = {body_.data() + body_from, body_.size() - body_from};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(conn_->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR && !Stopping()) continue;
      if ((e == EAGAIN || e == EWOULDBLOCK) && !Stopping()) {
        pollfd p{conn_->fd, static_cast<short>(POLLOUT | (watch_input ? POLLIN : 0)), 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) e = errno;
        else {
          if (!(p.revents & POLLIN) || Stopping()) continue;
          partial_send_ = true;
          switch (EarlyAnswer()) {
            case Early::kNone:
              partial_send_ = false;
              continue;
            case Early::kFinal:
              watch_input = false;
              partial_send_ = false;
              continue;
            case Early::kRefusal:
            case Early::kEnded:
              return {};
          }
        }
      }
      if (Error i = Interrupted()) return {i, false, true};
      return {SendError(e), true};
    }
    return {};
  }

  enum class Early {
    kNone,     // nothing final yet (an interim answer, a part of a head)
    kFinal,    // a final answer below 300: the body goes on
    kRefusal,  // a final answer of 300 or more: the sending ends
    kEnded,    // the peer ended the connection, or the answer is malformed
  };

  // Takes in what arrived while the request was being sent.
  Early EarlyAnswer() {
    auto [room, size] = conn_->input.Room();
    ssize_t n = ::recv(conn_->fd, room, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Early::kNone;
    if (n <= 0) return Early::kEnded;
    got_any_ = true;
    conn_->input.Commit(static_cast<size_t>(n));
    if (Error e = Feed()) {
      early_err_ = std::move(e);  // ReadHead reports it
      return Early::kEnded;
    }
    if (!parser_->head_done) return Early::kNone;
    return parser_->status >= 300 ? Early::kRefusal : Early::kFinal;
  }

  // Sets the receive limit of the socket when it differs from the one set.
  void RecvTimeout(long ms) {
    if (conn_->recv_timeout_ms == ms) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    if (::setsockopt(conn_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) conn_->recv_timeout_ms = ms;
  }

  // One receive into the input, waiting until `until` at most (none: until
  // data, the end or a wake-up).
  Received Receive(std::optional<PlainSteady::time_point> until, int& os_errno) {
    for (;;) {
      int flags = 0;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - PlainSteady::now()).count();
        if (left <= 0)
          flags = MSG_DONTWAIT;
        else
          RecvTimeout(static_cast<long>(left));
      } else {
        RecvTimeout(0);
      }
      auto [room, size] = conn_->input.Room();
      ssize_t n = ::recv(conn_->fd, room, size, flags);
      if (n > 0) {
        conn_->input.Commit(static_cast<size_t>(n));
        if (static_cast<size_t>(n) == size) conn_->input.Widen();
        return Received::kData;
      }
      if (n == 0) return Received::kEnd;
      int e = errno;
      if (e == EINTR) {
        if (Stopping()) return Received::kEnd;
        continue;
      }
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (Stopping()) return Received::kEnd;
        if (!until) continue;
        if (flags == MSG_DONTWAIT || PlainSteady::now() >= *until) return Received::kIdle;
        continue;
      }
      os_errno = e;
      return Received::kFailed;
    }
  }

  void NewParser() {
    parser_.emplace(out_);
    parser_->eager(true);
    parser_->body_limit(boost::none);
    size_t room = max_header_bytes_ > head_bytes_ ? max_header_bytes_ - head_bytes_ : 0;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(room, UINT32_MAX)));
    if (head_request_) parser_->skip(true);
  }

  // Hands the buffered input to the parser; skips interim (1xx) responses.
  // An error is final.
  Error Feed() {
    PlainInput& in = conn_->input;
    while (!in.Empty() && !parser_->is_done()) {
      std::string_view data = in.Data();
      beast::error_code ec;
      const bool in_head = !parser_->head_done;
      size_t n = parser_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
      in.Consume(n);
      // Exact for an interim head, which has no body; the final head's
      // count may take in the first body bytes, and is not used after it.
      if (in_head) head_bytes_ += n;
      if (ec == beast::http::error::need_more) {
        // What waits for more is a head (all of it counts against the cap)
        // or a chunk's framing, which a buffer or so must hold.
        const size_t waiting = in.Data().size();
        if (!parser_->head_done && head_bytes_ + waiting > max_header_bytes_)
          return Errorf("{}: {}", op_, ErrResponseHeadersTooLarge);
        if (parser_->head_done && waiting > max_header_bytes_ + kPlainInputMax)
          return Errorf("{}: http: malformed response: chunk framing too long", op_);
        return Error();
      }
      if (ec == beast::http::error::header_limit) return Errorf("{}: {}", op_, ErrResponseHeadersTooLarge);
      if (ec) return Errorf("{}: http: malformed response: {}", op_, ec.message());
      if (parser_->head_done && parser_->status / 100 == 1) {
        // An interim response: only the final one counts.
        if (head_bytes_ >= max_header_bytes_) return Errorf("{}: {}", op_, ErrResponseHeadersTooLarge);
        NewParser();
        continue;
      }
      if (n == 0) return Error();
    }
    return Error();
  }

  // The peer ended the connection while the body was being read.
  Error AtEnd() {
    if (parser_->need_eof()) {
      beast::error_code ec;
      parser_->put_eof(ec);
      if (!ec) return Error();
    }
    return Errorf("{}: {}", op_, ErrUnexpectedEOF);
  }

  Error ReceiveError(int e) {
    if (e == ECONNRESET || e == EPIPE || e == ECONNABORTED) return Errorf("{}: {}", op_, ErrConnectionReset);
    return Errorf("{}: {}", op_, base::OSError("recv", e));
  }

  Error SendError(int e) {
    if (e == ECONNRESET || e == EPIPE || e == ECONNABORTED) return Errorf("{}: {}", op_, ErrConnectionReset);
    return Errorf("{}: {}", op_, base::OSError("send", e));
  }

  std::string Take(size_t max) {
    size_t n = std::min(max, out_.size() - out_pos_);
    std::string out;
    if (out_pos_ == 0 && n == out_.size()) {
      out = std::move(out_);
      out_.clear();
    } else {
      out = out_.substr(out_pos_, n);
      out_pos_ += n;
      if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
      }
    }
    return out;
  }

  const std::shared_ptr<PlainPool> pool_;
  const base::Duration connect_timeout_;
  const size_t max_header_bytes_;
  const PlainTarget target_;
  const std::string op_;
  std::string head_;
  std::string body_;
  const bool head_request_;

  std::mutex drive_mu_;  // held while the exchange does I/O
  std::unique_ptr<PlainConn> conn_;
  std::optional<PlainParser> parser_;
  size_t head_bytes_ = 0;  // of the interim responses and the final head
  bool got_any_ = false;    // a byte of the answer came
  bool partial_send_ = false;  // the answer came before all of the request went
  Error early_err_;            // a malformed answer found while sending
  std::string out_;        // body bytes not yet read
  size_t out_pos_ = 0;
  bool finished_ = false;
  Error final_err_;

  std::mutex fd_mu_;
  int live_fd_ = -1;                     // guarded by fd_mu_: the socket Wake shuts down
  std::shared_ptr<PlainLookup> lookup_;  // guarded by fd_mu_: the lookup Wake interrupts
  std::atomic<bool> closed_{false};
  std::atomic<bool> ctx_done_{false};
  std::atomic<bool> timed_out_{false};
  base::Context ctx_;
  std::unique_ptr<base::Timer> timer_;
  base::CancelCallback cancel_reg_;
};

class PlainBody final : public ResponseBody {
 public:
  explicit PlainBody(std::unique_ptr<PlainExchange> x) : x_(std::move(x)) {}
  ~PlainBody() override { Close(); }
  Result<std::string> Read(size_t max, std::optional<base::Duration> idle) override { return x_->Read(max, idle); }
  void Close() override { x_->Close(); }

 private:
  std::unique_ptr<PlainExchange> x_;
};

// The request head as curl would write it for the same request: Host, the
// default User-Agent and Accept unless the caller set them, the caller's
// fields, and the length of a body.
std::string plainRequestHead(const ClientOptions& options, const ClientRequest& req, const PlainTarget& target,
                             bool with_length, size_t length) {
  bool has_host = false, has_user_agent = false, has_accept = false;
  for (const auto& f : req.headers) {
    has_host |= EqualFold(f.key, "Host");
    has_user_agent |= EqualFold(f.key, "User-Agent");
    has_accept |= EqualFold(f.key, "Accept");
  }
  std::string head;
  head.reserve(256 + target.target.size());
  head += req.method;
  head += ' ';
  head += target.target;
  head += " HTTP/1.1\r\n";
  if (!has_host) {
    head += "Host: ";
    head += target.host_field;
    head += "\r\n";
  }
  if (!has_user_agent && !options.user_agent.empty()) {
    head += "User-Agent: ";
    head += options.user_agent;
    head += "\r\n";
  }
  if (!has_accept) head += "Accept: */*\r\n";
  for (const auto& f : req.headers) {
    // The framing of the body is ours.
    if (EqualFold(f.key, "Content-Length") || EqualFold(f.key, "Transfer-Encoding")) continue;
    head += f.key;
    head += f.value.empty() ? ":" : ": ";
    head += f.value;
    head += "\r\n";
  }
  if (with_length) {
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

Result<ClientResponse> PlainDo(const std::shared_ptr<PlainPool>& pool, const ClientOptions& options,
                               const base::Context& ctx, ClientRequest&& req, PlainTarget target, std::string op) {
  const std::string& m = req.method;
  const bool head_request = m == "HEAD";
  // As curl frames them: HEAD and a plain GET carry nothing, a body or a
  // POST, PUT or PATCH carries its length, other methods without a body
  // carry neither.
  std::string body;
  bool with_length = false;
  if (!head_request && !(m == "GET" && req.body.empty()) &&
      (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH")) {
    with_length = true;
    body = std::move(req.body);
  }
  std::string head = plainRequestHead(options, req, target, with_length, body.size());
  auto x = std::make_unique<PlainExchange>(pool, options, std::move(target), std::move(op), std::move(head),
                                           std::move(body), head_request);
  if (Error e = x->Start(ctx, req.timeout)) return Fail(e);
  ClientResponse resp;
  resp.status = x->Status();
  resp.headers = x->TakeHeaders();
  resp.body = std::make_unique<PlainBody>(std::move(x));
  return resp;
}

}  // namespace vastolin::net::internal
