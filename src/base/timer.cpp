#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vastolin::base {

namespace internal {

enum class TimerPhase { Pending, Running, Done, Stopped };

struct TimerState {
  std::function<void()> fn;
  // The fields below are guarded by the service's mutex.
  TimerPhase phase = TimerPhase::Pending;
  std::thread::id runner;
  std::optional<std::multimap<std::chrono::steady_clock::time_point,
                              std::shared_ptr<TimerState>>::iterator> queued;
};

}  // namespace internal

namespace {

using internal::TimerPhase;
using internal::TimerState;
using SteadyTime = std::chrono::steady_clock::time_point;

// One process-wide thread keeps the queue of pending timers in time order and
// starts each due callback on a thread of its own.
class TimerService {
 public:
  static TimerService& Get() {
    // Deliberately never destroyed: timers may be stopped from static
    // destructors and detached callback threads at exit.
    static TimerService* service = new TimerService();
    return *service;
  }

  void Add(SteadyTime when, const std::shared_ptr<TimerState>& st) {
    std::lock_guard lock(mu_);
    st->queued = queue_.emplace(when, st);
    // The loop wakes by itself at the time it sleeps until, and then looks
    // at the queue again; only an earlier timer needs it woken now. Most
    // timers are stopped long before they are due, so this spares a thread
    // switch on nearly every Add.
    if (when < sleeping_until_) {
      sleeping_until_ = when;
      wake_.notify_all();
    }
  }

  bool Stop(const std::shared_ptr<TimerState>& st) {
    std::unique_lock lock(mu_);
    if (st->phase == TimerPhase::Pending) {
      if (st->queued) queue_.erase(*st->queued);
      st->queued.reset();
      st->phase = TimerPhase::Stopped;
      st->fn = nullptr;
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
  TimerService() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleeping_until_ = SteadyTime::max();
        wake_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // Copy the due time: the entry may be erased while we wait.
      const SteadyTime due = first->first;
      if (due > std::chrono::steady_clock::now()) {
        sleeping_until_ = due;
        wake_.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<TimerState> st = first->second;
      queue_.erase(first);
      st->queued.reset();
      st->phase = TimerPhase::Running;
      std::thread runner([this, st] { Run(st); });
      st->runner = runner.get_id();
      runner.detach();
    }
  }

  void Run(const std::shared_ptr<TimerState>& st) {
    std::function<void()> fn;
    {
      // The runner's id is set by the loop right after the thread starts;
      // taking the lock here orders this thread after that assignment.
      std::lock_guard lock(mu_);
      fn = std::move(st->fn);
    }
    if (fn) fn();
    std::lock_guard lock(mu_);
    st->phase = TimerPhase::Done;
    finished_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::multimap<SteadyTime, std::shared_ptr<TimerState>> queue_;  // guarded by mu_
  // When the loop wakes next by itself; earlier timers must notify it.
  // Until the loop first runs it counts as asleep for ever.
  SteadyTime sleeping_until_ = SteadyTime::max();  // guarded by mu_
};

}  // namespace

std::unique_ptr<Timer> Timer::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<TimerState>();
  st->fn = std::move(fn);
  auto when = std::chrono::steady_clock::now() + std::max(d, Duration::zero());
  TimerService::Get().Add(std::chrono::time_point_cast<SteadyTime::duration>(when), st);
  return std::unique_ptr<Timer>(new Timer(std::move(st)));
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return TimerService::Get().Stop(state_); }

bool Timer::Fired() const { return TimerService::Get().Fired(state_); }

}  // namespace vastolin::base
