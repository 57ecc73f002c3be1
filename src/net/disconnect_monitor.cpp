#include "net/disconnect_monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace vastolin::net::internal {

namespace {
// A peer's FIN shows as EPOLLRDHUP without waking on ordinary data; resets
// and hang-ups (EPOLLERR, EPOLLHUP) are reported whether asked for or not.
constexpr std::uint32_t kWatchEvents = EPOLLRDHUP;
constexpr std::uint32_t kGoneEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// The epoll data of the stop eventfd; registrations start at 1.
constexpr std::uint64_t kStopID = 0;
}  // namespace

base::Result<std::unique_ptr<DisconnectMonitor>> DisconnectMonitor::Start() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return base::Fail(base::OSError("epoll_create1", errno));
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int e = errno;
    ::close(ep);
    return base::Fail(base::OSError("eventfd", e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopID;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, stop, &ev) != 0) {
    const int e = errno;
    ::close(stop);
    ::close(ep);
    return base::Fail(base::OSError("epoll_ctl", e));
  }
  std::unique_ptr<DisconnectMonitor> m(new DisconnectMonitor(ep, stop));
  try {
    m->thread_ = std::thread([p = m.get()] { p->Loop(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::OSError("start disconnect monitor", e.code().value()));
  }
  return m;
}

DisconnectMonitor::DisconnectMonitor(int epoll_fd, int stop_fd) : epoll_fd_(epoll_fd), stop_fd_(stop_fd) {}

DisconnectMonitor::~DisconnectMonitor() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  ::close(stop_fd_);
  ::close(epoll_fd_);
}

std::uint64_t DisconnectMonitor::Watch(int fd, std::function<void()> onGone) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = kWatchEvents;
  ev.data.u64 = id;
  // Under the lock, so the loop cannot see an event for an id that has no
  // entry yet.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return id;
  entries_.emplace(id, Entry{fd, std::move(onGone)});
  return id;
}

void DisconnectMonitor::Unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // Gone already: the loop took it (and removed the fd from the set).
  if (it == entries_.end()) return;
  // Before Unwatch returns, so the set never holds a socket that the
  // server is about to close.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void DisconnectMonitor::Loop() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      // EINTR; anything else would repeat at once, so do not spin on it.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopID) return;
      if (!(events[i].events & kGoneEvents)) continue;
      std::function<void()> onGone;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(events[i].data.u64);
        // Unwatched meanwhile: the fd number may belong to another
        // connection now.
        if (it == entries_.end()) continue;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        onGone = std::move(it->second.onGone);
        entries_.erase(it);
      }
      onGone();
    }
  }
}

}  // namespace vastolin::net::internal
