// One-shot timers. A timer runs its callback once, on a thread of its own,
// after a delay, unless stopped first. Callbacks may block without holding up
// other timers.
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

namespace internal {
struct TimerState;
}

class Timer {
 public:
  // Runs fn once after d (at once when d <= 0, still on the timer's thread).
  static std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Keeps the callback from running if it has not started; true when it did.
  // When the callback is running on another thread, waits for it to return.
  bool Stop();

  // True once the callback has started (it may still be running).
  bool Fired() const;

 private:
  explicit Timer(std::shared_ptr<internal::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::TimerState> state_;
};

}  // namespace vastolin::base
