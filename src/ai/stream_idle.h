// The idle watchdog of one streamed upstream attempt. The guard owns a
// cancellable child of the caller's context; the attempt runs under it and
// reports progress whenever bytes arrive. When no progress comes for the
// idle limit, the watchdog marks itself timed out and cancels the context,
// which aborts the pending request or body read.
//
// The watchdog is a shared timer, not a thread of its own: it is armed for
// the last progress plus the limit, and when it comes due it looks again and
// re-arms for whatever remains, so progress itself touches no timer. Time
// and timer come from the clock the guard is given (the system clock unless
// a test drives a fake one).
//
// Thread safety: Progress, TimedOut and Context may be called from any
// thread at any time; Progress never blocks. Close (and the destructor) is
// called by the owner once, after the attempt; it returns only when no
// watchdog callback is running, so no watchdog outlives its attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/timer.h"

namespace vastolin::ai {

// The idle limit of a provider whose own limit was never set.
inline constexpr base::Duration DefaultStreamIdleTimeout = std::chrono::seconds(90);

class StreamIdleGuard {
 public:
  // Starts watching at once; a limit of 0 or less is DefaultStreamIdleTimeout.
  // The clock must outlive the guard.
  StreamIdleGuard(const base::Context& parent, base::Duration limit, base::Clock& clock = base::SystemClock());
  ~StreamIdleGuard();
  StreamIdleGuard(const StreamIdleGuard&) = delete;
  StreamIdleGuard& operator=(const StreamIdleGuard&) = delete;

  // The attempt's context: ends when the caller's context ends, at an
  // expiry, or at Close.
  const base::Context& Context() const { return ctx_; }
  // Restarts the idle limit from now. A burst of calls counts as one.
  void Progress();
  // True once the idle limit expired.
  bool TimedOut() const { return timed_out_.load(); }
  // Cancels the context and waits for a running watchdog callback to end.
  // Idempotent.
  void Close();

 private:
  void arm(int64_t leftNanos);
  void check();
  int64_t monotonicNanos() const;

  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Duration limit_;
  // The last progress as the clock's monotonic nanoseconds; a plain atomic
  // store, so the relay never waits on the watchdog.
  std::atomic<int64_t> last_progress_;
  std::atomic<bool> timed_out_{false};

  std::mutex mu_;
  bool closed_ = false;                // guarded by mu_
  std::unique_ptr<base::Timer> timer_;  // guarded by mu_
};

// The guard of one attempt, already watching.
std::unique_ptr<StreamIdleGuard> NewStreamIdleGuard(const base::Context& parent, base::Duration limit,
                                                    base::Clock& clock = base::SystemClock());

}  // namespace vastolin::ai
