// Watches connections whose handler is running and cancels the request's
// context when the peer goes away (closes or resets the connection). It
// never reads from the sockets, so bytes of a pipelined next request stay
// where they are. Private to the server.
//
// Watch and Unwatch register the socket with the monitor's epoll set
// directly, so a request costs two epoll_ctl calls and never wakes the
// monitor thread; the thread wakes only when a peer goes away or at stop.
//
// Thread safety: Watch and Unwatch may be called from any thread. After
// Unwatch returns the monitor no longer acts on that registration (the fd
// may then be closed and reused).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace vastolin::net::internal {

class DisconnectMonitor {
 public:
  // Starts the monitor thread.
  static base::Result<std::unique_ptr<DisconnectMonitor>> Start();
  ~DisconnectMonitor();
  DisconnectMonitor(const DisconnectMonitor&) = delete;
  DisconnectMonitor& operator=(const DisconnectMonitor&) = delete;

  // Calls onGone (once, on the monitor thread) when fd's peer disconnects.
  // A socket that cannot be watched is simply not watched: the request then
  // runs to its end as it would with a peer that stays.
  std::uint64_t Watch(int fd, std::function<void()> onGone);
  void Unwatch(std::uint64_t id);

 private:
  DisconnectMonitor(int epoll_fd, int stop_fd);
  void Loop();

  struct Entry {
    int fd;
    std::function<void()> onGone;
  };
  const int epoll_fd_;
  const int stop_fd_;  // an eventfd in the epoll set, written once at stop

  // The entries are keyed by a fresh id, never by fd: an event that was
  // fetched for a registration that has since gone finds no entry, even if
  // the fd number already belongs to another connection.
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                         // guarded by mu_

  std::thread thread_;
};

}  // namespace vastolin::net::internal
