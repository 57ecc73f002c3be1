#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace vastolin::base {

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

namespace internal {

enum class FakeTimerPhase { Pending, Running, Done, Stopped };

struct FakeTimerState {
  // The fields below are guarded by the core's mutex.
  std::function<void()> fn;
  FakeTimerPhase phase = FakeTimerPhase::Pending;
  std::thread::id runner;
  std::optional<std::multimap<Time, std::shared_ptr<FakeTimerState>>::iterator> queued;
};

// Shared by the clock and its timers, so a timer may outlive the clock.
struct FakeClockCore {
  std::mutex mu;
  std::condition_variable finished;  // Stop: a callback returned
  // The fields below are guarded by mu.
  Time now;
  // Equal due times keep the order they were armed in.
  std::multimap<Time, std::shared_ptr<FakeTimerState>> queue;
};

}  // namespace internal

namespace {

using internal::FakeClockCore;
using internal::FakeTimerPhase;
using internal::FakeTimerState;

class fakeTimer final : public Timer {
 public:
  fakeTimer(std::shared_ptr<FakeClockCore> core, std::shared_ptr<FakeTimerState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  ~fakeTimer() override { Stop(); }

  bool Stop() override {
    std::function<void()> dropped;  // destroyed after unlocking
    std::unique_lock lock(core_->mu);
    if (st_->phase == FakeTimerPhase::Pending) {
      if (st_->queued) core_->queue.erase(*st_->queued);
      st_->queued.reset();
      st_->phase = FakeTimerPhase::Stopped;
      dropped = std::move(st_->fn);
      st_->fn = nullptr;
      lock.unlock();
      return true;
    }
    if (st_->phase == FakeTimerPhase::Running && st_->runner != std::this_thread::get_id())
      core_->finished.wait(lock, [&] { return st_->phase != FakeTimerPhase::Running; });
    return false;
  }

  bool Fired() const override {
    std::lock_guard lock(core_->mu);
    return st_->phase == FakeTimerPhase::Running || st_->phase == FakeTimerPhase::Done;
  }

 private:
  std::shared_ptr<FakeClockCore> core_;
  std::shared_ptr<FakeTimerState> st_;
};

// Marks a fake timer's callback as returned, also when it throws.
class fakeTimerRun {
 public:
  fakeTimerRun(FakeClockCore& core, std::shared_ptr<FakeTimerState> st) : core_(core), st_(std::move(st)) {}
  ~fakeTimerRun() {
    {
      std::lock_guard lock(core_.mu);
      st_->phase = FakeTimerPhase::Done;
      st_->runner = std::thread::id();
    }
    core_.finished.notify_all();
  }
  fakeTimerRun(const fakeTimerRun&) = delete;
  fakeTimerRun& operator=(const fakeTimerRun&) = delete;

 private:
  FakeClockCore& core_;
  std::shared_ptr<FakeTimerState> st_;
};

}  // namespace

FakeClock::FakeClock(Time start) : core_(std::make_shared<FakeClockCore>()) { core_->now = start; }

FakeClock::~FakeClock() {
  std::vector<std::function<void()>> dropped;  // destroyed after unlocking
  std::lock_guard lock(core_->mu);
  for (auto& [when, st] : core_->queue) {
    st->queued.reset();
    st->phase = FakeTimerPhase::Stopped;
    dropped.push_back(std::move(st->fn));
    st->fn = nullptr;
  }
  core_->queue.clear();
}

Time FakeClock::Now() const {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

Duration FakeClock::Monotonic() const { return Now().time_since_epoch(); }

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<FakeTimerState>();
  st->fn = std::move(fn);
  {
    std::lock_guard lock(core_->mu);
    st->queued = core_->queue.emplace(DeadlineAfter(core_->now, std::max(d, Duration::zero())), st);
  }
  return std::make_unique<fakeTimer>(core_, std::move(st));
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(core_->mu);
    target = DeadlineAfter(core_->now, d);
  }
  Set(target);
}

void FakeClock::Set(Time t) {
  std::unique_lock lock(core_->mu);
  if (t < core_->now) core_->now = t;
  for (;;) {
    auto next = core_->queue.begin();
    if (next == core_->queue.end() || next->first > t) break;
    // A callback reads its own due time; a callback that moved the clock
    // on itself is not moved back.
    core_->now = std::max(core_->now, next->first);
    std::shared_ptr<FakeTimerState> st = next->second;
    core_->queue.erase(next);
    st->queued.reset();
    st->phase = FakeTimerPhase::Running;
    st->runner = std::this_thread::get_id();
    std::function<void()> fn = std::move(st->fn);
    st->fn = nullptr;
    lock.unlock();
    {
      fakeTimerRun run(*core_, st);
      // What the callback holds goes before Stop may return.
      std::function<void()> held = std::move(fn);
      if (held) held();
    }
    lock.lock();
  }
  core_->now = std::max(core_->now, t);
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(core_->mu);
  return core_->queue.size();
}

}  // namespace vastolin::base
