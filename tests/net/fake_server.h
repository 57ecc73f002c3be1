// A raw-socket HTTP peer for client tests: it listens on 127.0.0.1 at an
// ephemeral port and runs a script per accepted connection, so a test can
// make an upstream that answers, stalls, trickles, closes early or resets
// exactly when it wants. Nothing here parses more than a test needs; every
// read is bounded and every wait ends when the server is destroyed.
//
// Thread safety: a script runs on its connection's own thread. Requests(),
// Connections() and the Gate are safe from any thread. The destructor wakes
// every blocked read, write and wait and joins all threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/gate.h"
#include "net/headers.h"

namespace vastolin::net::testing {

using namespace std::chrono_literals;
using FakeDuration = std::chrono::milliseconds;

using vastolin::testing::Gate;

// One request as the fake server read it.
struct FakeRequest {
  std::string head;  // request line and header lines, without the blank line
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// Response builders.
inline std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}
inline std::string LastChunk() { return "0\r\n\r\n"; }
// A complete response with Content-Length and the given extra header lines
// (each "Name: value", no CRLF).
inline std::string Response(int status, std::string_view body, std::vector<std::string> extra = {}) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& line : extra) out += line + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}
// The head of a chunked response; follow it with Chunk() pieces.
inline std::string ChunkedHead(int status = 200, std::vector<std::string> extra = {}) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nTransfer-Encoding: chunked\r\n", status);
  for (const auto& line : extra) out += line + "\r\n";
  return out + "\r\n";
}

class FakeServer;

// The accepted connection handed to a script.
class FakeConn {
 public:
  FakeConn(FakeServer& server, int fd) : server_(server), fd_(fd) {}
  ~FakeConn() { Close(); }
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  // Reads one request (head, then a Content-Length body). nullopt when the
  // peer closed, the data is malformed or too large, the wait passed
  // timeout, or the server is stopping.
  std::optional<FakeRequest> ReadRequest(FakeDuration timeout = 20s) { return Read(timeout, true); }
  // Reads the head of one request and none of its body; it is recorded
  // without one.
  std::optional<FakeRequest> ReadHead(FakeDuration timeout = 20s) { return Read(timeout, false); }

  // Writes all of data; false when the peer is gone, no progress was made
  // for timeout, or the server is stopping.
  bool Write(std::string_view data, FakeDuration timeout = 20s) {
    return WriteUntilBlocked(data, timeout) == data.size();
  }
  // Writes data until done or until no byte could be written for stall;
  // returns the number of bytes written.
  size_t WriteUntilBlocked(std::string_view data, FakeDuration stall);

  // Sleeps for d; false when the server began stopping meanwhile.
  bool Sleep(FakeDuration d);
  // Waits for gate; false on timeout or when the server is stopping.
  bool Wait(const Gate& gate, FakeDuration timeout = 20s);
  // True once the peer closed or reset its side within timeout (bytes it
  // sends meanwhile are discarded).
  bool WaitPeerClosed(FakeDuration timeout = 20s);

  // An end of sending (FIN) that still reads what the peer sends.
  void CloseWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // An orderly close (FIN).
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // An abortive close: the peer sees a reset (RST) instead of an end.
  void Reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  // Waits until fd_ is ready for events (or the stop pipe fires); 1 ready,
  // 0 time-out, -1 stopping or error.
  int PollFor(short events, FakeDuration timeout);
  std::optional<FakeRequest> Read(FakeDuration timeout, bool with_body);

  FakeServer& server_;
  int fd_;
  std::string pending_;  // bytes read past the last request
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConn&)>;

  explicit FakeServer(Script script) : script_(std::move(script)) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeServer() {
    stopping_.store(true);
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &b, 1);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(conn_threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Every request read so far, in order.
  std::vector<FakeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A script that answers every request on a connection with raw, until
  // the peer closes: a plain keep-alive upstream.
  static Script Reply(std::string raw) {
    return [raw = std::move(raw)](FakeConn& c) {
      while (c.ReadRequest()) {
        if (!c.Write(raw)) return;
      }
    };
  }

  bool Stopping() const { return stopping_.load(); }
  int StopFd() const { return stop_pipe_[0]; }
  void Record(FakeRequest r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

 private:
  void AcceptLoop() {
    while (!stopping_.load()) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      std::lock_guard lock(mu_);
      conn_threads_.emplace_back([this, fd] {
        FakeConn conn(*this, fd);
        script_(conn);
      });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conn_threads_;  // guarded by mu_
  std::vector<FakeRequest> requests_;      // guarded by mu_
};

inline int FakeConn::PollFor(short events, FakeDuration timeout) {
  if (fd_ < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (server_.Stopping()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd fds[2] = {{fd_, events, 0}, {server_.StopFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents) return -1;
    if (fds[0].revents) return 1;
  }
}

inline std::optional<FakeRequest> FakeConn::Read(FakeDuration timeout, bool with_body) {
  constexpr size_t kMaxHead = 1 << 20;
  constexpr size_t kMaxBody = 256 << 20;
  auto fill = [&]() -> bool {
    if (PollFor(POLLIN, timeout) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (pending_.size() > kMaxHead || !fill()) return std::nullopt;
  }
  FakeRequest req;
  req.head = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  size_t line_end = req.head.find("\r\n");
  std::string_view request_line = std::string_view(req.head).substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = line_end == std::string::npos ? req.head.size() : line_end + 2;
  while (pos < req.head.size()) {
    size_t next = req.head.find("\r\n", pos);
    if (next == std::string::npos) next = req.head.size();
    std::string_view line = std::string_view(req.head).substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      req.headers.Add(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  size_t length = 0;
  if (std::string cl = req.headers.Get("Content-Length"); with_body && !cl.empty()) {
    try {
      length = std::stoul(cl);
    } catch (...) {
      return std::nullopt;
    }
    if (length > kMaxBody) return std::nullopt;
  }
  while (pending_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  req.body = pending_.substr(0, length);
  pending_.erase(0, length);
  server_.Record(req);
  return req;
}

inline size_t FakeConn::WriteUntilBlocked(std::string_view data, FakeDuration stall) {
  size_t done = 0;
  while (done < data.size()) {
    if (PollFor(POLLOUT, stall) != 1) return done;
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

inline bool FakeConn::Sleep(FakeDuration d) {
  pollfd fd{server_.StopFd(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(d.count())) == 0;
}

inline bool FakeConn::Wait(const Gate& gate, FakeDuration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!server_.Stopping()) {
    if (gate.Wait(20ms)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

inline bool FakeConn::WaitPeerClosed(FakeDuration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<FakeDuration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || PollFor(POLLIN, left) != 1) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

// An address on 127.0.0.1 where nothing listens: bound to an ephemeral port
// and released again, so a connect there is refused.
inline std::string ClosedPortURL(std::string_view path = "/") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}{}", ntohs(addr.sin_port), path);
}

}  // namespace vastolin::net::testing
