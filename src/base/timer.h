// One-shot timers. A timer runs its callback once, after a delay, unless
// stopped first.
//
// The timer service, which the system clock's timers use: one process-wide
// thread keeps the pending timers in time order and hands
// each due callback to a small pool of callback threads. The pool starts a
// thread only when a callback is due and no thread of it is free, up to
// kMaxTimerCallbackThreads; threads are started outside the service's lock,
// and one that has had nothing to do for a while ends (the last one stays).
// So a callback that is slow or blocks holds up only its own thread: the
// others run on, until that many callbacks block at once, and only then do
// due callbacks wait for one of them to return. A callback thread that
// cannot be started is logged and tried again a little later, while the
// threads already running take the due callbacks in turn; the timer thread
// itself, if it cannot be started, is tried again at the next AfterFunc. A
// callback that throws is logged, and counts as having run.
//
// Thread safety: Stop may be called from any thread, including from inside the
// callback. Stop (and so the destructor) returns only once the callback is not
// running on another thread, so an owner that stops its timer before it goes
// away can never be touched by a late callback.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"

namespace vastolin::base {

// The most timer callbacks that run at once.
inline constexpr int kMaxTimerCallbackThreads = 32;

// A one-shot timer: one of the timer service (Timer::AfterFunc, the system
// clock's) or of another Clock (a FakeClock's). Every kind keeps the
// contract above, and its destructor stops it.
class Timer {
 public:
  // Runs fn once after d on the timer service (as soon as a callback thread
  // is free when d <= 0).
  static std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  virtual ~Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Keeps the callback from running if it has not started; true when it did.
  // When the callback is running on another thread, waits for it to return.
  virtual bool Stop() = 0;

  // True once the callback has started (it may still be running).
  virtual bool Fired() const = 0;

 protected:
  Timer() = default;
};

}  // namespace vastolin::base
