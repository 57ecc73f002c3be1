// Stopping on a signal. A command that stops in order (serve, and install,
// which rolls back what it changed) blocks SIGINT and SIGTERM before it
// starts any thread (every thread inherits the mask), so neither can end
// the process behind its back; one thread then takes them with sigwait and
// cancels the stop context, and the orderly stop follows. Every other
// command ends on them as any command does.
// SIGPIPE is ignored: a client that goes away is a write error, not a
// process exit.
//
// Children started by this process inherit the blocked mask and the ignored
// SIGPIPE; a spawner resets both with resetChildSignals.
//
// Thread safety: blockStopSignals is called once from main before any
// thread starts. A stopSignalWatch is owned by one thread; its context may
// be shared with any thread.
#pragma once

#include <spawn.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace vastolin::cmd {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE.
base::Error blockStopSignals();
// Ignores SIGPIPE alone: for a command that ends on a stop signal the way
// any command does.
base::Error ignoreBrokenPipe();

// Gives a child the default SIGPIPE action and an empty signal mask.
base::Error resetChildSignals(posix_spawnattr_t& attr);

// Waits for SIGINT or SIGTERM in a thread of its own and cancels its
// context at the first one. The signals must be blocked in every thread
// (blockStopSignals) for the watch to receive them.
class stopSignalWatch {
 public:
  static base::Result<std::unique_ptr<stopSignalWatch>> Start(const base::Context& parent);
  ~stopSignalWatch();  // Release()
  stopSignalWatch(const stopSignalWatch&) = delete;
  stopSignalWatch& operator=(const stopSignalWatch&) = delete;

  // Cancelled by the first stop signal.
  const base::Context& ctx() const { return ctx_; }
  // Ends the watch; signals arriving later stay blocked and pending.
  void Release();

 private:
  stopSignalWatch() = default;
  void run();

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace vastolin::cmd
