#include "net/disconnect_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

namespace vastolin::net::internal {

namespace {
// A peer's FIN shows as POLLRDHUP without waking on ordinary data; where the
// flag does not exist only resets and hang-ups are seen.
#ifdef POLLRDHUP
constexpr short kWatchEvents = POLLRDHUP;
#else
constexpr short kWatchEvents = 0;
#endif
constexpr short kGoneEvents = kWatchEvents | POLLHUP | POLLERR;
}  // namespace

base::Result<std::unique_ptr<DisconnectMonitor>> DisconnectMonitor::Start() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return base::Fail(base::OSError("pipe", errno));
  std::unique_ptr<DisconnectMonitor> m(new DisconnectMonitor(fds[0], fds[1]));
  try {
    m->thread_ = std::thread([p = m.get()] { p->Loop(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::OSError("start disconnect monitor", e.code().value()));
  }
  return m;
}

DisconnectMonitor::DisconnectMonitor(int wake_read, int wake_write)
    : wake_read_(wake_read), wake_write_(wake_write) {}

DisconnectMonitor::~DisconnectMonitor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  ::close(wake_read_);
  ::close(wake_write_);
}

void DisconnectMonitor::Wake() {
  char b = 1;
  // A full pipe already holds a wake-up; nothing to do then.
  while (::write(wake_write_, &b, 1) < 0 && errno == EINTR) {
  }
}

std::uint64_t DisconnectMonitor::Watch(int fd, base::CancelFunc cancel) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    entries_.emplace(id, Entry{fd, std::move(cancel)});
  }
  Wake();
  return id;
}

void DisconnectMonitor::Unwatch(std::uint64_t id) {
  bool erased;
  {
    std::lock_guard lock(mu_);
    erased = entries_.erase(id) > 0;
  }
  // Let the loop drop the fd from its poll set, so it holds no reference to
  // a socket that is about to be closed.
  if (erased) Wake();
}

void DisconnectMonitor::Loop() {
  std::vector<pollfd> pfds;
  std::vector<std::uint64_t> ids;
  while (true) {
    pfds.clear();
    ids.clear();
    pfds.push_back({wake_read_, POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (const auto& [id, e] : entries_) {
        pfds.push_back({e.fd, kWatchEvents, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0) {
      // EINTR; anything else would repeat at once, so do not spin on it.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (pfds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_read_, buf, sizeof buf) > 0) {
      }
    }
    for (std::size_t i = 1; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & kGoneEvents)) continue;
      base::CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(ids[i - 1]);
        // Gone already: the fd number may belong to another connection now.
        if (it == entries_.end()) continue;
        cancel = std::move(it->second.cancel);
        entries_.erase(it);
      }
      cancel();
    }
  }
}

}  // namespace vastolin::net::internal
