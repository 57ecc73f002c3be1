// Watches the server's connections and cancels a running request's context
// when its peer goes away (closes or resets the connection). It never reads
// from the sockets, so bytes of a pipelined next request stay where they
// are, and it asks only for hang-ups, never for readable data, so a request
// that arrives is no departure. Private to the server.
//
// A connection is registered once, for as long as it lives (Add, Remove:
// one epoll_ctl each); a request only arms and disarms its callback, which
// costs no system call. A departure is noticed once and kept: seen while no
// request runs (between requests, or while the server reads the next one),
// it ends the next request that arms, since its client is gone as well.
// The thread wakes only when a peer goes away or at stop.
//
// Thread safety: every method may be called from any thread. After Disarm
// returns, the monitor no longer calls that request's callback (one already
// running may still finish); after Remove returns it no longer acts on the
// connection, so the fd may be closed and its number reused.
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

  // Registers a connection's socket for its lifetime. A socket that cannot
  // be watched is simply not watched (the id is then 0 and the calls below
  // do nothing): its requests run to their end as with a peer that stays.
  std::uint64_t Add(int fd);
  // Forgets the connection; also ends an armed callback.
  void Remove(std::uint64_t id);

  // Calls onGone once when the connection's peer goes away before Disarm:
  // on the monitor thread, or at once on the calling thread when the peer
  // is gone already. One request at a time: arming again replaces the
  // callback.
  void Arm(std::uint64_t id, std::function<void()> onGone);
  void Disarm(std::uint64_t id);

 private:
  DisconnectMonitor(int epoll_fd, int stop_fd);
  void Loop();

  struct Entry {
    int fd;
    bool gone = false;             // the peer went away
    std::function<void()> onGone;  // the running request's, while armed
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
