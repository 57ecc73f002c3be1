#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/time_format.h"
#include "net/accept_errors.h"
#include "net/address.h"
#include "net/disconnect_monitor.h"

namespace vastolin::net {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using Deadline = std::optional<Steady::time_point>;
using boost::system::error_code;

namespace {

// Bytes a reply holds back before it must start streaming (chunked).
constexpr std::size_t kWriteBuffer = 64 * 1024;
// Unread request body the server discards after a handler to keep the
// connection; beyond it the connection is closed instead.
constexpr std::size_t kMaxDiscard = 256 * 1024;
// Room a connection's read buffer has from the start.
constexpr std::size_t kReadRoom = 16 * 1024;
// Bounds of the lingering close that lets a reply reach a client which is
// still sending: how long and how much input to swallow.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

Deadline After(base::Duration d) {
  if (d <= base::Duration::zero()) return std::nullopt;
  return Steady::now() + d;
}

// A socket stream for Beast's synchronous algorithms whose reads and writes
// give up at a deadline. Other threads may ::shutdown the fd to wake it.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  // Bytes read from the socket so far.
  std::size_t Received() const { return received_; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  Deadline WriteDeadline() const { return write_deadline_; }

  // Waits until the fd is readable (or hung up); timed_out at the deadline.
  error_code WaitReadable(Deadline deadline) { return Wait(POLLIN, deadline); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return Recv(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[64];
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    while (true) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if ((ec = Wait(POLLOUT, write_deadline_))) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t Recv(char* p, std::size_t n, error_code& ec) {
    while (true) {
      ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (got > 0) {
        received_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if ((ec = Wait(POLLIN, read_deadline_))) return 0;
    }
  }

  error_code Wait(short events, Deadline deadline) {
    while (true) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
        if (left <= 0) return asio::error::timed_out;
        timeout = static_cast<int>(std::min<long long>(left, 60'000));
      }
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, timeout);
      if (n > 0) return {};  // ready, or hung up: the next call reports which
      if (n < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    }
  }

  int fd_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  std::size_t received_ = 0;
};

using Parser = http::request_parser<http::buffer_body>;

// Writes every byte of bufs, gathering as many buffers per system call as
// the stream takes. asio::write would hand over at most 16 at a time, which
// splits a reply's header from its first chunk into two sends. bufs is
// consumed.
void WriteGathered(FdStream& s, std::vector<asio::const_buffer>& bufs, error_code& ec) {
  ec = {};
  std::size_t first = 0;
  while (true) {
    while (first < bufs.size() && bufs[first].size() == 0) ++first;
    if (first == bufs.size()) return;
    const std::size_t n =
        s.write_some(std::span<const asio::const_buffer>(bufs.data() + first, bufs.size() - first), ec);
    if (ec) return;
    if (n == 0) {
      ec = asio::error::broken_pipe;  // nothing taken for a non-empty write: give up instead of spinning
      return;
    }
    std::size_t left = n;
    while (left > 0) {
      const std::size_t step = std::min(left, bufs[first].size());
      bufs[first] += step;
      left -= step;
      if (bufs[first].size() == 0) ++first;
    }
  }
}


std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Error WriteFailure(const error_code& ec) {
  if (ec == asio::error::timed_out) return Errorf("http: write reply: {}", base::TimeoutError("i/o timeout"));
  if (ec.category() == boost::system::system_category())
    return Errorf("http: write reply: {}", base::OSError("write", ec.value()));
  return Errorf("http: write reply: {}", ec.message());
}

Error ReadFailure(const error_code& ec) {
  if (ec == asio::error::timed_out)
    return Errorf("http: read request body: {}", base::TimeoutError("i/o timeout"));
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof)
    return Error::New("http: read request body: unexpected eof");
  if (ec.category() == boost::system::system_category())
    return Errorf("http: read request body: {}", base::OSError("read", ec.value()));
  return Errorf("http: read request body: malformed body: {}", ec.message());
}

// True when the request line is well formed apart from naming an HTTP
// version other than 1.x ("GET / HTTP/2.0").
bool OtherHttpVersion(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  auto eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
}

// Answers a connection accepted beyond the bound of held connections with
// 503 and "Connection: close", on the accepting thread. What the client has
// sent already is read and dropped first: closing with unread input would
// reset the connection and could destroy the reply. The reply is small and
// the socket's send buffer empty, so the write does not block.
void RefuseOverLimit(int fd) {
  char drop[16 * 1024];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  constexpr std::string_view body = "503 Service Unavailable: too many connections\n";
  const std::string reply = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      internal::DateHeader(base::Now()), body.size(), body);
  while (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  ::shutdown(fd, SHUT_WR);
}

// Gathers the buffers of several sequences for one write.
template <class Seq>
void Append(std::vector<asio::const_buffer>& out, const Seq& seq) {
  for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it)
    out.push_back(asio::const_buffer(*it));
}

}  // namespace

// One accepted connection.
struct Conn {
  std::uint64_t id = 0;
  tcp::socket socket;
  int fd = -1;
  std::string remote;
  std::uint64_t watch = 0;  // the connection's registration with the disconnect monitor
  // Guarded by ServerImpl::mu:
  bool active = false;        // reading a request or running its handler
  base::CancelFunc cancel;    // the running request's context
  bool forced = false;        // force-closed by Shutdown

  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
};

struct internal::ServerImpl {
  Handler handler;
  ServerSettings settings;

  asio::io_context ioc;  // owns the sockets; never run (all I/O is synchronous)
  std::optional<tcp::acceptor> acceptor;
  int wake[2] = {-1, -1};  // wakes the accept loop
  std::unique_ptr<internal::DisconnectMonitor> monitor;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string addr;
  bool serving = false;
  bool closing = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> finished;

  void Log(std::string line) const {
    if (!settings.error_log) return;
    try {
      settings.error_log(line);
    } catch (...) {
    }
  }

  bool Closing() const {
    std::lock_guard lock(mu);
    return closing;
  }

  void Wake() {
    char b = 1;
    while (::write(wake[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

  // Joins connection threads that have finished. Caller holds no lock.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (auto id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void RunConn(const std::shared_ptr<Conn>& c);
  bool ServeConn(Conn& c);  // true when unread input may remain
  bool ServeRequest(Conn& c, FdStream& s, beast::flat_buffer& buf, Parser& p, bool& unread);
  void WriteSimple(FdStream& s, int status, std::string_view body, const Headers& extra = {});
};

namespace {

// Per-request state shared by the writer and the body.
struct Exchange {
  Exchange(internal::ServerImpl& srv_, FdStream& stream_, beast::flat_buffer& buf_, Parser& parser_)
      : srv(srv_), stream(stream_), buf(buf_), parser(parser_) {}
  internal::ServerImpl& srv;
  FdStream& stream;
  beast::flat_buffer& buf;
  Parser& parser;
  bool head = false;
  int version = 11;
  bool keep_alive = true;
  bool expect_continue = false;
  bool continue_sent = false;
  bool header_on_wire = false;
  // Body state.
  bool body_done = false;
  bool body_failed = false;
  bool body_abandoned = false;
  Error body_err;
  Deadline read_deadline;
  // Once the body is read, the next bytes belong to the next request.
  bool BodyReusable() const { return body_done && !body_failed && !body_abandoned; }
};

// The body of one request, pulled from the connection as the handler asks.
class ConnBody : public BodySource {
 public:
  explicit ConnBody(Exchange& x) : x_(x) {}

  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (x_.body_failed) return Fail(x_.body_err);
    if (x_.body_done || n == 0) return std::size_t{0};
    if (x_.expect_continue && !x_.continue_sent) {
      x_.continue_sent = true;
      // After the final header only the body may follow; no interim reply.
      if (!x_.header_on_wire) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        asio::write(x_.stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) return Failed(WriteFailure(ec));
      }
    }
    x_.stream.SetReadDeadline(x_.read_deadline);
    while (true) {
      if (x_.parser.is_done()) {
        x_.body_done = true;
        return std::size_t{0};
      }
      auto& body = x_.parser.get().body();
      body.data = out;
      body.size = n;
      error_code ec;
      http::read_some(x_.stream, x_.buf, x_.parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (x_.parser.is_done()) x_.body_done = true;
      if (ec) {
        // Bytes already copied go out first; the error comes next call.
        x_.body_failed = true;
        x_.body_err = ReadFailure(ec);
        if (got > 0) return got;
        return Fail(x_.body_err);
      }
      if (got > 0 || x_.body_done) return got;
    }
  }

  void AbandonRest() override { x_.body_abandoned = true; }

  // Reads and drops what is left of the body, up to max bytes; true when the
  // body ended.
  bool Discard(std::size_t max) {
    char tmp[16 * 1024];
    std::size_t total = 0;
    while (total <= max) {
      auto got = Read(tmp, sizeof tmp);
      if (!got) return false;
      if (*got == 0) return true;
      total += *got;
    }
    return false;
  }

 private:
  Result<std::size_t> Failed(Error err) {
    x_.body_failed = true;
    x_.body_err = std::move(err);
    return Fail(x_.body_err);
  }
  Exchange& x_;
};

// The reply of one request: buffers small replies whole, streams the rest.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Exchange& x, ConnBody& body) : x_(x), body_(body) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) {
      x_.srv.Log(fmt::format("http: superfluous WriteHeader({}) call, status {} already set", status, status_));
      return;
    }
    if (status < 200 || status > 999) {
      x_.srv.Log(fmt::format("http: invalid WriteHeader status {}", status));
      return;
    }
    status_ = status;
    for (const auto& f : header_) {
      if (!ValidHeaderName(f.key) || !ValidHeaderValue(f.value)) continue;
      if (EqualFold(f.key, "Transfer-Encoding")) continue;  // framing is ours
      if (EqualFold(f.key, "Content-Length")) {
        std::int64_t v = -1;
        auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
        if (ec != std::errc() || end != f.value.data() + f.value.size() || v < 0 || declared_ >= 0) continue;
        declared_ = v;
      }
      if (EqualFold(f.key, "Connection")) {
        if (f.value.find("close") != std::string::npos) close_after_ = true;
        continue;
      }
      sent_.Add(f.key, f.value);
    }
  }

  Error Write(std::string_view data) override {
    if (failed_) return failed_;
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) return ErrContentLength;
    written_ += static_cast<std::int64_t>(data.size());
    if (x_.head) return {};
    buf_.append(data);
    if (buf_.size() >= kWriteBuffer) return Emit(false);
    return {};
  }

  Error Flush() override {
    if (failed_) return failed_;
    if (status_ == 0) WriteHeader(200);
    if (!x_.header_on_wire || !buf_.empty()) return Emit(false);
    return {};
  }

  void SetWriteDeadline(base::Time t) override {
    if (t == base::Time{}) {
      x_.stream.SetWriteDeadline(std::nullopt);
      return;
    }
    x_.stream.SetWriteDeadline(Steady::now() + (t - base::Now()));
  }

  bool WroteHeader() const override { return status_ != 0; }
  int Status() const override { return status_; }
  std::int64_t Written() const override { return written_; }

  bool HeaderOnWire() const { return x_.header_on_wire; }
  bool Failed() const { return static_cast<bool>(failed_); }
  bool CloseAfter() const { return close_after_; }

  // Completes the reply after the handler returned.
  void Finish() {
    if (failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (!x_.header_on_wire) {
      SettleBody();
      (void)Emit(true);
      return;
    }
    (void)Emit(true);
    if (mode_ == Mode::kFixed && written_ < declared_) close_after_ = true;
  }

  // Writes a plain 500 in place of a reply the handler could not make.
  // Only possible while nothing has reached the wire.
  void FailInternal() {
    header_.Clear();
    sent_.Clear();
    buf_.clear();
    status_ = 0;
    declared_ = -1;
    written_ = 0;
    close_after_ = true;
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    header_.Set("X-Content-Type-Options", "nosniff");
    WriteHeader(500);
    (void)Write("500 Internal Server Error\n");
    (void)Emit(true);
  }

 private:
  enum class Mode { kUndecided, kFixed, kChunked, kUntilClose, kNoBody };

  // Before the final header: drop a small unread body so the connection can
  // carry the next request, or decide to close it.
  void SettleBody() {
    if (x_.body_done || x_.body_failed || x_.body_abandoned) return;
    if (x_.expect_continue && !x_.continue_sent) {
      // The client waits for our word before sending the body; it never came.
      close_after_ = true;
      return;
    }
    x_.read_deadline = After(x_.srv.settings.read_header_timeout);
    if (!body_.Discard(kMaxDiscard)) close_after_ = true;
  }

  bool MustClose() const {
    if (close_after_ || !x_.keep_alive || mode_ == Mode::kUntilClose) return true;
    if (x_.srv.Closing()) return true;
    // A body still unread when the header leaves will be dealt with after
    // the handler; one that failed or was abandoned ends the connection.
    return x_.body_failed || x_.body_abandoned;
  }

  Error Emit(bool final) {
    if (failed_) return failed_;
    // Kept from one send to the next: a stream's events need no allocation
    // for their buffer list.
    std::vector<asio::const_buffer>& out = out_;
    out.clear();
    std::optional<http::response<http::empty_body>> res;
    std::optional<http::fields::writer> fw;
    std::optional<http::chunk_body<asio::const_buffer>> chunk;
    const http::chunk_last<> last = http::make_chunk_last();
    asio::const_buffer data(buf_.data(), buf_.size());

    if (!x_.header_on_wire) {
      if (!BodyAllowed(status_) || x_.head) {
        mode_ = Mode::kNoBody;
      } else if (declared_ >= 0) {
        mode_ = Mode::kFixed;
      } else if (final) {
        mode_ = Mode::kFixed;
        declared_ = static_cast<std::int64_t>(buf_.size());
      } else if (x_.version >= 11) {
        mode_ = Mode::kChunked;
      } else {
        mode_ = Mode::kUntilClose;
      }
      res.emplace();
      res->version(11);
      res->result(static_cast<unsigned>(status_));
      if (http::int_to_status(static_cast<unsigned>(status_)) == http::status::unknown)
        res->reason(fmt::format("status code {}", status_));
      for (const auto& f : sent_) {
        if (EqualFold(f.key, "Content-Length")) continue;
        res->insert(f.key, f.value);
      }
      if (!sent_.Has("Date")) res->set(http::field::date, internal::DateHeader(base::Now()));
      if (written_ > 0 && !sent_.Has("Content-Type") && mode_ != Mode::kNoBody)
        res->set(http::field::content_type, "text/plain; charset=utf-8");
      switch (mode_) {
        case Mode::kFixed: res->set(http::field::content_length, std::to_string(declared_)); break;
        case Mode::kChunked: res->set(http::field::transfer_encoding, "chunked"); break;
        case Mode::kNoBody:
          if (declared_ >= 0 && status_ != 204 && status_ >= 200)
            res->set(http::field::content_length, std::to_string(declared_));
          else if (x_.head && final && written_ > 0)
            res->set(http::field::content_length, std::to_string(written_));
          break;
        default: break;
      }
      if (MustClose()) {
        close_after_ = true;
        res->set(http::field::connection, "close");
      } else if (x_.version == 10) {
        res->set(http::field::connection, "keep-alive");
      }
      fw.emplace(res->base(), res->version(), res->result_int());
      Append(out, fw->get());
    }

    switch (mode_) {
      case Mode::kChunked:
        if (data.size() > 0) {
          chunk.emplace(http::make_chunk(data));
          Append(out, *chunk);
        }
        if (final) Append(out, last);
        break;
      case Mode::kFixed:
      case Mode::kUntilClose:
        if (data.size() > 0) out.push_back(data);
        break;
      default: break;
    }

    error_code ec;
    WriteGathered(x_.stream, out, ec);
    x_.header_on_wire = true;
    buf_.clear();
    if (ec) {
      failed_ = WriteFailure(ec);
      close_after_ = true;
      return failed_;
    }
    return {};
  }

  Exchange& x_;
  ConnBody& body_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  std::vector<asio::const_buffer> out_;  // the buffers of one send
  Mode mode_ = Mode::kUndecided;
  Error failed_;
  bool close_after_ = false;
};

}  // namespace

Server::Server(Handler handler, ServerSettings settings) : impl_(std::make_unique<internal::ServerImpl>()) {
  impl_->handler = std::move(handler);
  impl_->settings = std::move(settings);
}

Server::~Server() {
  bool need_shutdown;
  {
    std::lock_guard lock(impl_->mu);
    need_shutdown = !impl_->closing;
  }
  if (need_shutdown) (void)Shutdown(base::Duration::zero());
  {
    // Force-closed connections end once their handlers return.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  }
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
    impl_->finished.clear();
  }
  for (auto& [id, t] : threads) t.join();
  impl_->monitor.reset();
  if (impl_->wake[0] >= 0) ::close(impl_->wake[0]);
  if (impl_->wake[1] >= 0) ::close(impl_->wake[1]);
}

Error Server::Listen(std::string_view address) {
  auto& d = *impl_;
  std::lock_guard lock(d.mu);
  if (d.closing) return ErrServerClosed;
  if (d.acceptor) return Error::New("http: already listening");
  auto split = SplitHostPort(address);
  if (!split) return Errorf("listen tcp {}: {}", address, split.error());
  std::string host = std::move(split->host);
  const std::string port = std::move(split->port);
  unsigned port_num = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || port_num > 65535)
    return Errorf("listen tcp {}: invalid port", address);

  try {
    error_code ec;
    tcp::endpoint ep;
    if (host.empty()) host = "0.0.0.0";
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port_num));
    } else {
      tcp::resolver resolver(d.ioc);
      auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
      if (ec || results.empty()) return Errorf("listen tcp {}: lookup {}: {}", address, host, ec ? ec.message() : "no address");
      ep = results.begin()->endpoint();
    }
    if (d.wake[0] < 0 && ::pipe2(d.wake, O_NONBLOCK | O_CLOEXEC) != 0)
      return Errorf("listen tcp {}: {}", address, base::OSError("pipe", errno));
    tcp::acceptor acc(d.ioc);
    auto step = [&](std::string_view op) -> Error {
      if (!ec) return {};
      return Errorf("listen tcp {}: {}", address, base::OSError(op, ec.value()));
    };
    acc.open(ep.protocol(), ec);
    if (auto e = step("socket")) return e;
    ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (auto e = step("setsockopt")) return e;
    acc.bind(ep, ec);
    if (auto e = step("bind")) return e;
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (auto e = step("listen")) return e;
    acc.non_blocking(true, ec);
    if (auto e = step("fcntl")) return e;
    auto local = acc.local_endpoint(ec);
    if (auto e = step("getsockname")) return e;
    d.addr = FormatEndpoint(local);
    d.acceptor.emplace(std::move(acc));
  } catch (const std::exception& e) {
    return Errorf("listen tcp {}: {}", address, e.what());
  }
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

Error Server::Serve() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.closing) return ErrServerClosed;
    if (!d.acceptor) return Error::New("http: serve called before listen");
    if (d.serving) return Error::New("http: already serving");
    if (!d.monitor) {
      auto m = internal::DisconnectMonitor::Start();
      if (!m) return Errorf("http: serve: {}", m.error());
      d.monitor = std::move(*m);
    }
    d.serving = true;
  }
  Error result;
  auto backoff = std::chrono::milliseconds(0);
  bool starved = false;  // out of resources since the last accepted connection
  bool full = false;     // at the bound of connections since the last one held
  std::uint64_t refused = 0;
  const std::size_t bound = d.settings.max_connections;
  const int listen_fd = d.acceptor->native_handle();
  while (true) {
    d.Reap();
    if (backoff.count() > 0) {
      // Out of resources a moment ago: pause before accepting again, but
      // stay responsive to Shutdown.
      pollfd w{d.wake[0], POLLIN, 0};
      (void)::poll(&w, 1, static_cast<int>(backoff.count()));
    }
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) {
      result = Errorf("http: accept: {}", base::OSError("poll", errno));
      break;
    }
    if (d.Closing()) break;
    if (n <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    error_code ec;
    tcp::socket sock(d.ioc);
    d.acceptor->accept(sock, ec);
    if (ec) {
      const AcceptFailure failure = ClassifyAcceptError(ec.value());
      if (failure == AcceptFailure::kRetry) continue;
      if (failure == AcceptFailure::kBackOff) {
        // Out of resources: wait a little (longer each time) and go on.
        // Logged once an episode, not at every retry.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        if (!starved)
          d.Log(fmt::format("http: accept error: {}; retrying until a connection is accepted", ec.message()));
        starved = true;
        continue;
      }
      result = Errorf("http: accept: {}", base::OSError("accept", ec.value()));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    starved = false;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    {
      std::unique_lock lock(d.mu);
      if (d.closing) break;  // the socket closes with sock
      if (bound > 0 && d.conns.size() >= bound) {
        lock.unlock();
        // Logged once an episode, not for every refused connection.
        if (!full)
          d.Log(fmt::format("http: connection limit reached: {} connections held; new ones get 503 until one "
                            "closes",
                            bound));
        full = true;
        ++refused;
        RefuseOverLimit(sock.native_handle());
        sock.close(ec);
        continue;
      }
    }
    if (full) {
      d.Log(fmt::format("http: below the connection limit again; {} connections refused meanwhile", refused));
      full = false;
      refused = 0;
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    c->fd = c->socket.native_handle();
    int one = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto remote = c->socket.remote_endpoint(ec);
    c->remote = ec ? std::string() : FormatEndpoint(remote);

    std::lock_guard lock(d.mu);
    if (d.closing) break;  // the socket closes with c
    c->id = d.next_id++;
    d.conns.emplace(c->id, c);
    try {
      d.threads.emplace(c->id, std::thread([&d, c] { d.RunConn(c); }));
    } catch (const std::system_error& e) {
      d.conns.erase(c->id);
      d.Log(fmt::format("http: cannot start connection thread: {}", e.what()));
    }
  }
  std::lock_guard lock(d.mu);
  error_code ec;
  d.acceptor->close(ec);
  d.serving = false;
  d.cv.notify_all();
  if (d.closing) return ErrServerClosed;
  return result;
}

Error Server::Shutdown(base::Duration grace) {
  auto& d = *impl_;
  std::unique_lock lock(d.mu);
  d.closing = true;
  if (d.wake[1] >= 0) d.Wake();
  if (d.acceptor && !d.serving) {
    error_code ec;
    d.acceptor->close(ec);
  }
  d.cv.wait(lock, [&] { return !d.serving; });
  // Idle connections go at once; the others after their current reply.
  for (auto& [id, c] : d.conns)
    if (!c->active) ::shutdown(c->fd, SHUT_RDWR);
  auto deadline = Steady::now() + grace;
  if (d.cv.wait_until(lock, deadline, [&] { return d.conns.empty(); })) return {};
  // The fds are shut down under the lock: a connection leaves the map
  // before it closes its fd, so every fd in the map is still its own. The
  // contexts are cancelled outside the lock, since their callbacks run on
  // this thread and may take their own locks.
  std::vector<base::CancelFunc> cancels;
  for (auto& [id, c] : d.conns) {
    c->forced = true;
    cancels.push_back(c->cancel);
    ::shutdown(c->fd, SHUT_RDWR);
  }
  lock.unlock();
  for (auto& cancel : cancels) cancel();
  return ErrGraceExpired;
}

void internal::ServerImpl::RunConn(const std::shared_ptr<Conn>& c) {
  bool unread = true;
  // Watched for as long as the connection lives; each request only arms it.
  c->watch = monitor->Add(c->fd);
  try {
    unread = ServeConn(*c);
  } catch (const std::exception& e) {
    Log(fmt::format("http: connection {}: {}", c->remote, e.what()));
  } catch (...) {
    Log(fmt::format("http: connection {}: unknown exception", c->remote));
  }
  monitor->Remove(c->watch);
  bool forced;
  {
    std::lock_guard lock(mu);
    forced = c->forced;
  }
  // Half-close first so the reply is complete on the wire, then swallow what
  // the client still sends for a moment: closing with unread input would
  // reset the connection and could destroy the reply in flight.
  ::shutdown(c->fd, SHUT_WR);
  if (unread && !forced) {
    FdStream s(c->fd);
    s.SetReadDeadline(Steady::now() + kLingerTime);
    char tmp[16 * 1024];
    std::size_t total = 0;
    while (total < kLingerBytes) {
      error_code ec;
      std::size_t n = s.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      total += n;
    }
  }
  // Leave the table before closing: Shutdown shuts down every fd in it, and
  // once closed, the number may already belong to another socket or file.
  bool idle;
  {
    std::lock_guard lock(mu);
    conns.erase(c->id);
    finished.push_back(c->id);
    idle = conns.empty();
    cv.notify_all();
  }
  error_code ec;
  c->socket.close(ec);
  if (idle && settings.on_idle) settings.on_idle();
}

bool internal::ServerImpl::ServeConn(Conn& c) {
  FdStream s(c.fd);
  const std::size_t header_limit = std::clamp<std::size_t>(settings.max_header_bytes, 256, UINT32_MAX);
  beast::flat_buffer buf(header_limit + 64 * 1024);
  // Beast reads at most what the buffer has room for (512 bytes at the
  // least); room up front lets a header and a body arrive in few reads
  // instead of one system call per 512 bytes.
  buf.reserve(kReadRoom);
  bool first = true;
  const auto accepted = Steady::now();
  while (true) {
    if (buf.size() == 0) {
      Deadline wait = first ? (settings.read_header_timeout > base::Duration::zero()
                                   ? Deadline(accepted + settings.read_header_timeout)
                                   : std::nullopt)
                            : After(settings.idle_timeout);
      if (s.WaitReadable(wait)) return false;
    }
    {
      std::lock_guard lock(mu);
      if (closing) return buf.size() > 0;
      c.active = true;
    }
    const auto start = Steady::now();
    // A new connection's first header counts from the accept.
    s.SetReadDeadline(settings.read_header_timeout > base::Duration::zero()
                          ? Deadline((first ? accepted : start) + settings.read_header_timeout)
                          : std::nullopt);
    s.SetWriteDeadline(std::nullopt);
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(header_limit));
    p.body_limit(boost::none);
    // Bytes the parsers of this connection have taken: what was read less
    // what still waits in the buffer.
    const std::size_t taken = s.Received() - buf.size();
    error_code ec;
    try {
      http::read_header(s, buf, p, ec);
    } catch (const std::length_error&) {
      // Beast keeps a field's name and its value in 16 bits each and throws
      // for a longer one, far below our limit of the head: a header limit
      // all the same, answered as the others are.
      ec = http::error::header_limit;
    }
    // Beast bounds the request line and the fields each on its own; the
    // limit is of the two together.
    if (!ec && s.Received() - buf.size() - taken > header_limit) ec = http::error::header_limit;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        WriteSimple(s, 431, "431 Request Header Fields Too Large");
        return true;
      }
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
          ec == asio::error::timed_out || ec.category() == boost::system::system_category())
        return false;  // gone, cut off, or reset: nobody to answer
      if (ec == http::error::bad_version && OtherHttpVersion(buf)) {
        WriteSimple(s, 505, "505 HTTP Version Not Supported");
        return true;
      }
      WriteSimple(s, 400, "400 Bad Request");
      return true;
    }
    bool unread = false;
    Deadline read_deadline = settings.read_timeout > base::Duration::zero()
                                 ? Deadline(start + settings.read_timeout)
                                 : std::nullopt;
    s.SetReadDeadline(read_deadline);
    if (!ServeRequest(c, s, buf, p, unread)) return unread;
    {
      std::lock_guard lock(mu);
      c.active = false;
      if (closing) return false;
    }
    first = false;
  }
}

std::string_view internal::DateHeader(base::Time now) {
  // Each connection has a thread of its own, so a cache per thread needs no
  // lock; the date is formatted again only when the second changes.
  struct dateCache {
    std::chrono::sys_seconds second = std::chrono::sys_seconds::min();
    std::string text;
  };
  thread_local dateCache cache;
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  if (second != cache.second) {
    cache.text = base::FormatHTTPDate(now);
    cache.second = second;
  }
  return cache.text;
}

void internal::ServerImpl::WriteSimple(FdStream& s, int status, std::string_view body, const Headers& extra) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  for (const auto& f : extra) res.insert(f.key, f.value);
  res.set(http::field::date, internal::DateHeader(base::Now()));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(body) + "\n";
  res.prepare_payload();
  s.SetWriteDeadline(After(std::chrono::seconds(5)));
  error_code ec;
  http::write(s, res, ec);
}

bool internal::ServerImpl::ServeRequest(Conn& c, FdStream& s, beast::flat_buffer& buf, Parser& p, bool& unread) {
  auto& msg = p.get();
  unread = !p.is_done();
  const int version = static_cast<int>(msg.version());
  if (version != 10 && version != 11) {
    WriteSimple(s, 505, "505 HTTP Version Not Supported");
    return false;
  }
  Headers headers;
  for (const auto& f : msg) headers.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  const std::size_t hosts = headers.Count("Host");
  if ((version == 11 && hosts == 0) || hosts > 1) {
    WriteSimple(s, 400, "400 Bad Request: missing or repeated Host header");
    return false;
  }
  if (const std::size_t te = headers.Count("Transfer-Encoding"); te > 0) {
    if (te != 1 || !EqualFold(headers.Get("Transfer-Encoding"), "chunked")) {
      WriteSimple(s, 501, "501 Not Implemented: unsupported transfer encoding");
      return false;
    }
  }
  bool expect_continue = false;
  if (const std::size_t expect = headers.Count("Expect"); expect > 0) {
    if (version == 11 && expect == 1 && EqualFold(headers.Get("Expect"), "100-continue")) {
      expect_continue = !p.is_done();
    } else {
      WriteSimple(s, 417, "417 Expectation Failed");
      return false;
    }
  }
  std::int64_t content_length = 0;
  if (msg.chunked()) {
    content_length = -1;
  } else if (auto cl = p.content_length()) {
    content_length = static_cast<std::int64_t>(std::min<std::uint64_t>(*cl, INT64_MAX));
  }

  Exchange x(*this, s, buf, p);
  x.head = msg.method() == http::verb::head;
  x.version = version;
  x.keep_alive = msg.keep_alive();
  x.expect_continue = expect_continue;
  x.body_done = p.is_done();
  x.read_deadline = settings.read_timeout > base::Duration::zero()
                        ? After(settings.read_timeout)
                        : std::nullopt;

  const internal::clientGoneMark gone;
  auto [ctx, cancel] = base::WithCancel(internal::WithClientGoneMark(base::WithoutCancel(settings.base_context), gone));
  auto body = std::make_unique<ConnBody>(x);
  ConnBody& body_ref = *body;
  RequestInit init;
  init.method = std::string(msg.method_string());
  init.target = std::string(msg.target());
  init.version = version;
  init.headers = std::move(headers);
  init.remote_addr = c.remote;
  init.content_length = content_length;
  init.context = ctx;
  init.body = std::move(body);
  auto req = Request::Make(std::move(init));
  if (!req) {
    WriteSimple(s, 400, "400 Bad Request");
    return false;
  }
  bool forced;
  {
    std::lock_guard lock(mu);
    c.cancel = cancel;
    forced = c.forced;
  }
  if (forced) cancel();

  ConnWriter w(x, body_ref);
  bool threw = false;
  {
    monitor->Arm(c.watch, [mark = gone.gone, cancel] {
      mark->store(true);
      cancel();
    });
    try {
      handler(w, *req);
    } catch (const std::exception& e) {
      threw = true;
      Log(fmt::format("http: handler for {} {} from {} threw: {}", req->Method(), req->Path(), c.remote, e.what()));
    } catch (...) {
      threw = true;
      Log(fmt::format("http: handler for {} {} from {} threw a non-standard exception", req->Method(), req->Path(),
                      c.remote));
    }
    monitor->Disarm(c.watch);
  }
  bool keep = true;
  if (threw) {
    if (!w.HeaderOnWire()) w.FailInternal();
    keep = false;
  } else {
    w.Finish();
  }
  cancel();
  {
    std::lock_guard lock(mu);
    c.cancel = base::CancelFunc();
  }
  if (!x.body_done && !x.body_failed && !x.body_abandoned && !w.Failed() && !w.CloseAfter() &&
      !(x.expect_continue && !x.continue_sent)) {
    // The reply went out while the body was unread; drop a small rest.
    x.read_deadline = After(settings.read_header_timeout);
    if (!body_ref.Discard(kMaxDiscard)) keep = false;
  }
  unread = !x.BodyReusable();
  if (w.Failed() || w.CloseAfter() || !x.keep_alive || !x.BodyReusable()) keep = false;
  return keep;
}

}  // namespace vastolin::net
