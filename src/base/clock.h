// Time types and the replaceable clock. Code that only reads the time takes
// a NowFunc (a plain field); code that also waits for time to pass (timers,
// deadlines, watchdogs) takes a Clock. Tests drive both with a FakeClock.
//
// Thread safety: Now() and every Clock method are safe from any thread;
// FakeClock is internally locked and safe to share (see its contract for
// where its timers run).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vastolin::base {

using Duration = std::chrono::nanoseconds;
// Wall-clock time (UTC) with nanosecond resolution.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The system's wall clock.
Time Now();

// The longest span a setting holds, of ai.yaml or of the command line: ten
// years of 365 days. A longer one can only be a slip; it is held at this
// where it is decoded, and said so, so that no deadline or interval set
// from a setting comes near the end of a clock's range.
inline constexpr Duration kLongestSetting = hours(24 * 365 * 10);

// now + d, held at the longest (or the most negative) span a Duration
// holds instead of wrapping around: for a deadline kept as a monotonic
// reading (Clock::Monotonic).
constexpr Duration DeadlineAfter(Duration now, Duration d) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(now.count(), d.count(), &sum))
    return d > Duration::zero() ? Duration::max() : Duration::min();
  return Duration(sum);
}

// now + d, held at the latest (or the earliest) time its type can hold
// instead of wrapping around: a deadline set far ahead, by a setting or by
// a peer's answer, stays far ahead. For the wall clock (Time) and the
// steady clock alike.
template <class C>
std::chrono::time_point<C, Duration> DeadlineAfter(std::chrono::time_point<C, Duration> now, Duration d) {
  return std::chrono::time_point<C, Duration>(DeadlineAfter(now.time_since_epoch(), d));
}

using NowFunc = std::function<Time()>;

class Timer;  // base/timer.h

// The time and the one-shot timers of one clock.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time.
  virtual Time Now() const = 0;
  // A reading for measuring intervals, from an arbitrary origin: it never
  // jumps with the wall clock.
  virtual Duration Monotonic() const = 0;
  // Runs fn once after d unless the timer is stopped first; the returned
  // Timer keeps the contract of base/timer.h (Stop waits for a running
  // callback, the destructor stops).
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // A NowFunc reading this clock; the clock must outlive it.
  NowFunc Func() const {
    return [this] { return Now(); };
  }
};

// The process clock: base::Now, the steady clock and the shared timer
// service (Timer::AfterFunc). Never destroyed.
Clock& SystemClock();

namespace internal {
struct FakeClockCore;
}

// A clock that moves only when told to. Its timers fire when Advance or Set
// moves the time to or past their due time (a timer due at once, d <= 0,
// fires at the next Advance or Set, Advance(0) included): in due order, on
// the thread that moves the clock, before that call returns, outside the
// clock's lock. While they run the clock reads each one's due time, so a
// callback that re-arms for later fires again within the same move if that
// is still before its end. A callback may stop timers (its own included),
// arm new ones and read the clock; an exception it throws leaves the timer
// fired, ends the move at that timer's due time and comes out of Advance or
// Set. Moving the time back fires only timers due by the earlier time
// (those armed to fire at once).
// The clock is meant to be moved by one thread at a time. Timers may outlive
// the clock; pending ones then never fire.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  // The fake time itself, as a span since the epoch.
  Duration Monotonic() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time by d and fires the timers due by then.
  void Advance(Duration d);
  // Moves the time to t and fires the timers due by then.
  void Set(Time t);
  // Timers armed and neither fired nor stopped.
  size_t Pending() const;

 private:
  std::shared_ptr<internal::FakeClockCore> core_;
};

}  // namespace vastolin::base
