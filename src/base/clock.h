// Time types and the replaceable clock. Code that makes time-dependent
// decisions takes a NowFunc (a plain field) instead of reading the system
// clock, so tests can drive it with a FakeClock.
//
// Thread safety: Now() is safe from any thread; FakeClock is internally
// locked and safe to share.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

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

using NowFunc = std::function<Time()>;

// A clock that moves only when told to.
class FakeClock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // A NowFunc reading this clock; the clock must outlive it.
  NowFunc Func() const {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  Time now_;  // guarded by mu_
};

}  // namespace vastolin::base
