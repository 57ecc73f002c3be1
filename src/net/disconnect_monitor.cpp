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
// One shot: a departure is final, so the first report is the only one
// needed, and a socket whose peer left while no request ran cannot wake
// the thread again and again.
constexpr std::uint32_t kWatchEvents = EPOLLRDHUP | EPOLLONESHOT;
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

std::uint64_t DisconnectMonitor::Add(int fd) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_;
  epoll_event ev{};
  ev.events = kWatchEvents;
  ev.data.u64 = id;
  // Under the lock, so the loop cannot see an event for an id that has no
  // entry yet.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  ++next_id_;
  entries_.emplace(id, Entry{.fd = fd, .gone = false, .onGone = {}});
  return id;
}

void DisconnectMonitor::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Before Remove returns, so the set never holds a socket that the server
  // is about to close.
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void DisconnectMonitor::Arm(std::uint64_t id, std::function<void()> onGone) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!it->second.gone) {
      it->second.onGone = std::move(onGone);
      return;
    }
  }
  onGone();
}

void DisconnectMonitor::Disarm(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) dropped.swap(it->second.onGone);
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
        // Removed meanwhile: the fd number may belong to another
        // connection now.
        if (it == entries_.end()) continue;
        it->second.gone = true;
        onGone.swap(it->second.onGone);
      }
      if (onGone) onGone();
    }
  }
}

}  // namespace vastolin::net::internal
