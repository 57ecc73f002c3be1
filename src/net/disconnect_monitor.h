// Watches connections whose handler is running and cancels the request's
// context when the peer goes away (closes or resets the connection). It
// never reads from the sockets, so bytes of a pipelined next request stay
// where they are. Private to the server.
//
// Thread safety: Watch and Unwatch may be called from any thread. After
// Unwatch returns the monitor no longer acts on that registration (the fd
// may then be closed and reused).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

  // Calls cancel (once, on the monitor thread) when fd's peer disconnects.
  std::uint64_t Watch(int fd, base::CancelFunc cancel);
  void Unwatch(std::uint64_t id);

 private:
  DisconnectMonitor(int wake_read, int wake_write);
  void Loop();
  void Wake();

  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };
  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
  std::uint64_t next_id_ = 1;               // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  int wake_read_;
  int wake_write_;
  std::thread thread_;
};

}  // namespace vastolin::net::internal
