#include "base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"

namespace vastolin::base {

namespace internal {

// Pending: in the time queue. Ready: due, waiting for a callback thread.
enum class TimerPhase { Pending, Ready, Running, Done, Stopped };

struct TimerState {
  // The fields below are guarded by the service's mutex.
  std::function<void()> fn;
  TimerPhase phase = TimerPhase::Pending;
  std::thread::id runner;
  std::optional<std::multimap<std::chrono::steady_clock::time_point,
                              std::shared_ptr<TimerState>>::iterator> queued;
  std::optional<std::list<std::shared_ptr<TimerState>>::iterator> ready;
};

}  // namespace internal

namespace {

using internal::TimerPhase;
using internal::TimerState;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kTimerThreadCap = kMaxTimerCallbackThreads;
// How long a callback thread beyond the first waits for work before it ends.
constexpr auto kTimerThreadIdle = std::chrono::seconds(10);
// Pauses before trying again to start a thread that could not be started.
constexpr auto kTimerStartRetryFirst = std::chrono::milliseconds(10);
constexpr auto kTimerStartRetryMax = std::chrono::seconds(1);

// Starts a detached thread running body; false (logged) when it cannot.
bool startTimerThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception& e) {
    try {
      Logf("timer: cannot start a thread: {}", e.what());
    } catch (...) {
    }
    return false;
  }
}

void runTimerCallback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      Logf("timer: callback threw: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      Logf("timer: callback threw a non-standard exception");
    } catch (...) {
    }
  }
}

// The queue of pending timers in time order, the thread that waits on it,
// and the pool of threads that run due callbacks (see timer.h).
class TimerService {
 public:
  static TimerService& Get() {
    // Deliberately never destroyed: timers may be stopped from static
    // destructors and from the detached threads at exit.
    static TimerService* service = new TimerService();
    return *service;
  }

  void Add(SteadyTime when, const std::shared_ptr<TimerState>& st) {
    bool startLoop = false;
    {
      std::lock_guard lock(mu_);
      st->queued = queue_.emplace(when, st);
      if (!loopRunning_ && !loopStarting_) {
        loopStarting_ = true;
        startLoop = true;
      } else if (when < sleeping_until_) {
        // The loop wakes by itself at the time it sleeps until, and then
        // looks at the queue again; only an earlier timer needs it woken
        // now. Most timers are stopped long before they are due, so this
        // spares a thread switch on nearly every Add.
        sleeping_until_ = when;
        wake_.notify_all();
      }
    }
    if (!startLoop) return;
    // Not started (a later Add tries again), the queue simply waits.
    const bool started = startTimerThread([this] { Loop(); });
    std::lock_guard lock(mu_);
    loopStarting_ = false;
    loopRunning_ = started;
  }

  bool Stop(const std::shared_ptr<TimerState>& st) {
    std::function<void()> dropped;  // destroyed after unlocking
    std::unique_lock lock(mu_);
    if (st->phase == TimerPhase::Pending || st->phase == TimerPhase::Ready) {
      if (st->queued) queue_.erase(*st->queued);
      st->queued.reset();
      if (st->ready) ready_.erase(*st->ready);
      st->ready.reset();
      st->phase = TimerPhase::Stopped;
      dropped = std::move(st->fn);
      st->fn = nullptr;
      lock.unlock();
      return true;
    }
    if (st->phase == TimerPhase::Running && st->runner != std::this_thread::get_id()) {
      finished_.wait(lock, [&] { return st->phase != TimerPhase::Running; });
    }
    return false;
  }

  bool Fired(const std::shared_ptr<TimerState>& st) {
    std::lock_guard lock(mu_);
    return st->phase == TimerPhase::Running || st->phase == TimerPhase::Done;
  }

 private:
  TimerService() = default;

  // More due callbacks than free threads, room for another thread, and no
  // failed start too recent.
  bool needThreadLocked(SteadyTime now) const {
    return ready_.size() > idleThreads_ && threads_ < kTimerThreadCap && now >= retryStartAt_;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      const SteadyTime now = std::chrono::steady_clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        std::shared_ptr<TimerState> st = queue_.begin()->second;
        queue_.erase(queue_.begin());
        st->queued.reset();
        st->phase = TimerPhase::Ready;
        st->ready = ready_.insert(ready_.end(), st);
        work_.notify_one();
      }
      if (needThreadLocked(now)) {
        ++threads_;
        lock.unlock();
        const bool started = startTimerThread([this] { Work(); });
        lock.lock();
        if (started) {
          retryPause_ = SteadyTime::duration::zero();
        } else {
          --threads_;
          retryPause_ = std::clamp<SteadyTime::duration>(retryPause_ * 2, kTimerStartRetryFirst,
                                                         kTimerStartRetryMax);
          retryStartAt_ = std::chrono::steady_clock::now() + retryPause_;
        }
        continue;
      }
      SteadyTime until = queue_.empty() ? SteadyTime::max() : queue_.begin()->first;
      // A thread that could not be started is tried again in a while.
      if (ready_.size() > idleThreads_ && threads_ < kTimerThreadCap) until = std::min(until, retryStartAt_);
      sleeping_until_ = until;
      if (until == SteadyTime::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (ready_.empty()) {
        ++idleThreads_;
        const bool got = work_.wait_for(lock, kTimerThreadIdle, [&] { return !ready_.empty(); });
        --idleThreads_;
        if (!got) {
          // One thread always stays, so due callbacks run even when no
          // thread can be started.
          if (threads_ > 1) {
            --threads_;
            return;
          }
          continue;
        }
      }
      std::shared_ptr<TimerState> st = ready_.front();
      ready_.pop_front();
      st->ready.reset();
      st->phase = TimerPhase::Running;
      st->runner = std::this_thread::get_id();
      std::function<void()> fn = std::move(st->fn);
      st->fn = nullptr;
      lock.unlock();
      if (fn) runTimerCallback(fn);
      // What the callback holds goes before Stop may return.
      fn = nullptr;
      lock.lock();
      st->phase = TimerPhase::Done;
      st->runner = std::thread::id();
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;      // the loop: an earlier timer came
  std::condition_variable work_;      // callback threads: a callback is due
  std::condition_variable finished_;  // Stop: a callback returned
  // The fields below are guarded by mu_.
  std::multimap<SteadyTime, std::shared_ptr<TimerState>> queue_;
  std::list<std::shared_ptr<TimerState>> ready_;  // due, in the order they came due
  // When the loop wakes next by itself; earlier timers must notify it.
  // Until the loop first runs it counts as asleep for ever.
  SteadyTime sleeping_until_ = SteadyTime::max();
  bool loopRunning_ = false;
  bool loopStarting_ = false;
  size_t threads_ = 0;      // callback threads running or being started
  size_t idleThreads_ = 0;  // callback threads waiting for work
  SteadyTime retryStartAt_{};
  SteadyTime::duration retryPause_{};
};

// A timer of the service.
class serviceTimer final : public Timer {
 public:
  explicit serviceTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  ~serviceTimer() override { Stop(); }
  bool Stop() override { return TimerService::Get().Stop(state_); }
  bool Fired() const override { return TimerService::Get().Fired(state_); }

 private:
  std::shared_ptr<TimerState> state_;
};

class systemClock final : public Clock {
 public:
  Time Now() const override { return base::Now(); }
  Duration Monotonic() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return Timer::AfterFunc(d, std::move(fn));
  }
};

}  // namespace

std::unique_ptr<Timer> Timer::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<TimerState>();
  st->fn = std::move(fn);
  const auto when = DeadlineAfter(std::chrono::steady_clock::now(), std::max(d, Duration::zero()));
  TimerService::Get().Add(std::chrono::time_point_cast<SteadyTime::duration>(when), st);
  return std::make_unique<serviceTimer>(std::move(st));
}

Clock& SystemClock() {
  // Never destroyed, like the service: timers are armed and stopped from
  // static destructors and detached threads at exit.
  static Clock* clock = new systemClock();
  return *clock;
}

}  // namespace vastolin::base
