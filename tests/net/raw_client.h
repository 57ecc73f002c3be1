// A raw-socket HTTP/1.1 client for server tests: it sends exactly the bytes
// a test gives and reads replies back with a small, bounded parser, so tests
// can send malformed, partial or pipelined requests and see the framing the
// server chose. Every read has a time-out; nothing blocks forever.
//
// Thread safety: one RawClient per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/headers.h"

namespace vastolin::net::servertest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
  std::vector<std::string> chunks;  // data of each chunk, for chunked replies
};

class RawClient {
 public:
  // Connects to "ip:port" or "[ip]:port". rcvbuf > 0 sets a small receive
  // buffer before connecting (to make the server's writes block sooner).
  explicit RawClient(const std::string& addr, int rcvbuf = 0) {
    std::string host;
    std::string port;
    if (addr.starts_with('[')) {
      auto close = addr.find(']');
      host = addr.substr(1, close - 1);
      port = addr.substr(close + 2);
    } else {
      auto colon = addr.rfind(':');
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
      family = AF_INET6;
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
      inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
      inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
      len = sizeof(sockaddr_in);
    }
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one reply. head: the request was HEAD, so no body follows.
  std::optional<RawResponse> ReadResponse(Millis timeout = 20s, bool head = false) {
    auto deadline = Clock::now() + timeout;
    auto end = ReadUntil("\r\n\r\n", deadline);
    if (!end) return std::nullopt;
    std::string head_text = pending_.substr(0, *end);
    pending_.erase(0, *end + 4);

    RawResponse r;
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.Add(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      while (true) {
        auto size_end = ReadUntil("\r\n", deadline);
        if (!size_end) return std::nullopt;
        size_t size = std::strtoul(pending_.substr(0, *size_end).c_str(), nullptr, 16);
        pending_.erase(0, *size_end + 2);
        if (size == 0) {
          auto trailer_end = ReadUntil("\r\n", deadline);  // no trailers expected
          if (!trailer_end) return std::nullopt;
          pending_.erase(0, *trailer_end + 2);
          return r;
        }
        if (!ReadAtLeast(size + 2, deadline)) return std::nullopt;
        r.chunks.push_back(pending_.substr(0, size));
        r.body += r.chunks.back();
        pending_.erase(0, size + 2);
      }
    }
    if (r.headers.Has("Content-Length")) {
      size_t n = std::strtoul(r.headers.Get("Content-Length").c_str(), nullptr, 10);
      if (!ReadAtLeast(n, deadline)) return std::nullopt;
      r.body = pending_.substr(0, n);
      pending_.erase(0, n);
      return r;
    }
    // Delimited by the close.
    while (Fill(deadline) > 0) {
    }
    r.body = std::move(pending_);
    pending_.clear();
    return r;
  }

  // Reads until at least n bytes are buffered or the time is up; gives them.
  std::string ReadRaw(size_t n, Millis timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    ReadAtLeast(n, deadline);
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }

  // Reads until the peer closes (true) or the time is up (false),
  // discarding what arrives.
  bool WaitClosed(Millis timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      int n = Fill(deadline);
      if (n < 0) return true;   // closed or reset
      if (n == 0) return false;  // time-out
      pending_.clear();
    }
  }

  int fd() const { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;

  // >0 bytes read, 0 time-out, -1 closed or error.
  int Fill(Clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      char buf[16 * 1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      pending_.append(buf, static_cast<size_t>(n));
      return static_cast<int>(n);
    }
  }

  std::optional<size_t> ReadUntil(std::string_view marker, Clock::time_point deadline) {
    while (true) {
      auto at = pending_.find(marker);
      if (at != std::string::npos) return at;
      if (pending_.size() > (8u << 20) || Fill(deadline) <= 0) return std::nullopt;
    }
  }

  bool ReadAtLeast(size_t n, Clock::time_point deadline) {
    while (pending_.size() < n)
      if (Fill(deadline) <= 0) return false;
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace vastolin::net::servertest
