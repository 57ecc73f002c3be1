#include "base/timer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/gate.h"
#include "base/log.h"
#include "base/log_capture.h"

namespace vastolin::base {
namespace {

using vastolin::testing::Gate;


TEST(Timer, FiresOnceUnlessStopped) {
  std::atomic<int> fired{0};
  Gate ran;
  auto t = Timer::AfterFunc(milliseconds(5), [&] {
    fired++;
    ran.Open();
  });
  auto stopped = Timer::AfterFunc(hours(1), [&] { fired += 100; });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  ASSERT_TRUE(ran.Wait());
  EXPECT_TRUE(t->Fired());
  t->Stop();  // waits for the callback to finish
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t->Stop());
}

// A delay beyond the end of the steady clock waits for ever: were it to
// wrap around it would be due before a timer armed after it.
TEST(Timer, ATimerBeyondTheEndOfTimeWaitsForEver) {
  std::atomic<bool> farFired{false};
  Gate soon;
  auto far = Timer::AfterFunc(Duration::max(), [&] { farFired = true; });
  auto t = Timer::AfterFunc(milliseconds(20), [&] { soon.Open(); });
  ASSERT_TRUE(soon.Wait());
  EXPECT_FALSE(farFired);
  EXPECT_TRUE(far->Stop());
}

// The timer thread sleeps until the earliest timer it knows of: a timer
// added later but due sooner must still fire long before the far one, and
// one stopped while the thread sleeps for it must not hold up those behind
// it.
TEST(Timer, EarlierTimersAddedLaterAndStoppedOnesKeepTheOrder) {
  Gate soon;
  auto far = Timer::AfterFunc(hours(1), [] {});
  auto t = Timer::AfterFunc(milliseconds(20), [&] { soon.Open(); });
  EXPECT_TRUE(soon.Wait());

  // The first timer must still be pending when it is stopped. A loaded
  // machine may keep this thread from the stop until it has fired; such a
  // round shows nothing and is tried again.
  bool stoppedInTime = false;
  for (int round = 0; round < 50 && !stoppedInTime; ++round) {
    Gate afterStopped;
    auto first = Timer::AfterFunc(milliseconds(30), [] {});
    auto second = Timer::AfterFunc(milliseconds(60), [&] { afterStopped.Open(); });
    stoppedInTime = first->Stop();
    EXPECT_TRUE(afterStopped.Wait());
  }
  EXPECT_TRUE(stoppedInTime);
  EXPECT_TRUE(far->Stop());
}

TEST(Timer, DestructionWaitsForARunningCallback) {
  struct Owner {
    std::atomic<int> touched{0};
    std::unique_ptr<Timer> timer;
  };
  Gate entered;
  auto owner = std::make_unique<Owner>();
  Owner* raw = owner.get();
  owner->timer = Timer::AfterFunc(Duration::zero(), [raw, &entered] {
    entered.Open();
    std::this_thread::sleep_for(milliseconds(30));
    raw->touched++;  // would be a use-after-free if the owner were gone
  });
  ASSERT_TRUE(entered.Wait());
  owner->timer.reset();
  EXPECT_EQ(owner->touched, 1);
  owner.reset();
}

TEST(Timer, StopFromInsideTheCallbackDoesNotDeadlock) {
  std::unique_ptr<Timer> t;
  std::atomic<bool> assigned{false};
  std::atomic<bool> stoppedInside{true};
  Gate done;
  t = Timer::AfterFunc(Duration::zero(), [&] {
    while (!assigned) std::this_thread::yield();
    stoppedInside = t->Stop();
    done.Open();
  });
  assigned = true;
  ASSERT_TRUE(done.Wait());
  EXPECT_FALSE(stoppedInside.load());
}

// A callback that throws is logged and counts as run; the service goes on.
TEST(Timer, ACallbackThatThrowsIsLoggedAndTheOthersStillFire) {
  vastolin::testing::LogCapture log;
  auto thrower = Timer::AfterFunc(Duration::zero(), [] { throw std::runtime_error("no route left"); });
  ASSERT_TRUE(log.WaitFor("timer: callback threw: no route left"));
  EXPECT_FALSE(thrower->Stop());
  EXPECT_TRUE(thrower->Fired());

  Gate next;
  auto t = Timer::AfterFunc(milliseconds(1), [&] { next.Open(); });
  EXPECT_TRUE(next.Wait());
}

// Callbacks that block keep their own threads; others still run meanwhile.
TEST(Timer, BlockedCallbacksDoNotHoldUpTheOthers) {
  constexpr int kBlocked = 4;
  Gate release;
  std::atomic<int> entered{0}, returned{0};
  std::vector<std::unique_ptr<Timer>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(Timer::AfterFunc(Duration::zero(), [&] {
      entered++;
      release.Wait(std::chrono::seconds(60));
      returned++;
    }));
  }
  Gate other;
  auto later = Timer::AfterFunc(milliseconds(5), [&] { other.Open(); });
  ASSERT_TRUE(other.Wait());
  EXPECT_EQ(returned.load(), 0);
  // All of them were running at once, each on its own thread.
  for (int i = 0; i < 2000 && entered.load() < kBlocked; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(entered.load(), kBlocked);
  release.Open();
  for (auto& t : blocked) t->Stop();  // waits for each to return
  EXPECT_EQ(returned.load(), kBlocked);
}

// With every callback thread taken, a due callback waits for one to come
// free; until it has started it can still be stopped, and then never runs.
TEST(Timer, WithEveryThreadTakenADueCallbackWaitsAndCanStillBeStopped) {
  Gate release;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::unique_ptr<Timer>> blocked;
  for (int i = 0; i < kMaxTimerCallbackThreads; ++i) {
    blocked.push_back(Timer::AfterFunc(Duration::zero(), [&] {
      {
        std::lock_guard lock(mu);
        ++entered;
        cv.notify_all();
      }
      release.Wait(std::chrono::seconds(60));
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered == kMaxTimerCallbackThreads; }));
  }
  std::atomic<bool> waitingRan{false};
  auto waiting = Timer::AfterFunc(Duration::zero(), [&] { waitingRan = true; });
  Gate queuedBehind;
  auto behind = Timer::AfterFunc(milliseconds(1), [&] { queuedBehind.Open(); });
  EXPECT_TRUE(waiting->Stop());
  EXPECT_FALSE(waiting->Fired());
  release.Open();
  ASSERT_TRUE(queuedBehind.Wait());
  for (auto& t : blocked) t->Stop();
  EXPECT_FALSE(waitingRan.load());
}

// Threads that cannot be started (the process may start no more) end
// neither the process nor the timers: the failure is logged, and the due
// callbacks run once a thread is free or can be started again. Run in a
// child process, which gives up its right to exceed the thread limit.
void runWithoutNewThreads() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::exit(1);
  };
  // The thread limit counts every process of the user, so the child takes a
  // user of its own: another run of this test at the same time (a second
  // build's tests on the same machine) would otherwise use up its threads.
  if (geteuid() == 0 && setuid(static_cast<uid_t>(200000 + getpid() % 100000)) != 0) fail("setuid");
  rlimit normal{};
  if (getrlimit(RLIMIT_NPROC, &normal) != 0) fail("getrlimit");
  rlimit none = normal;
  none.rlim_cur = 1;
  auto limit = [&](const rlimit& l) {
    if (setrlimit(RLIMIT_NPROC, &l) != 0) fail("setrlimit");
  };
  vastolin::testing::LogCapture log;

  // Not even the timer thread can start: the timer waits for a later one.
  limit(none);
  Gate first, second;
  auto t1 = Timer::AfterFunc(Duration::zero(), [&] { first.Open(); });
  if (!log.WaitFor("timer: cannot start a thread")) fail("no log line for the timer thread");
  limit(normal);
  auto t2 = Timer::AfterFunc(Duration::zero(), [&] { second.Open(); });
  if (!first.Wait() || !second.Wait()) fail("timers did not fire once threads could start");

  // Callbacks that block take every thread there is; the next one cannot
  // start a thread of its own (the start fails and is logged, or, where the
  // system lets threads start after all, the pool is at its cap), so it
  // waits for one to come free.
  constexpr std::string_view kCannotStart = "timer: cannot start a thread";
  Gate release;
  std::vector<std::unique_ptr<Timer>> blockers;
  std::vector<std::unique_ptr<std::atomic<bool>>> entered;
  limit(none);
  const int failuresBefore = log.Count(kCannotStart);
  for (;;) {
    if (blockers.size() > static_cast<size_t>(kMaxTimerCallbackThreads)) fail("more callbacks ran at once than the pool has threads");
    auto* in = entered.emplace_back(std::make_unique<std::atomic<bool>>(false)).get();
    blockers.push_back(Timer::AfterFunc(Duration::zero(), [in, &release] {
      *in = true;
      release.Wait(std::chrono::seconds(60));
    }));
    const bool atCap = blockers.size() > static_cast<size_t>(kMaxTimerCallbackThreads);
    // A minute: on a loaded machine the timer thread may wait long for a core.
    const auto giveUp = std::chrono::steady_clock::now() + (atCap ? std::chrono::seconds(1) : std::chrono::seconds(60));
    while (!*in && log.Count(kCannotStart) == failuresBefore && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(milliseconds(1));
    if (!*in && (atCap || log.Count(kCannotStart) > failuresBefore)) break;
    if (!*in) fail("a blocking callback neither ran nor failed to get a thread");
  }
  release.Open();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!*entered.back() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(1));
  if (!*entered.back()) fail("the waiting callback never ran");
  for (auto& b : blockers) b->Stop();
  limit(normal);
  std::fprintf(stderr, "timers survived\n");
  std::exit(0);
}

TEST(TimerDeathTest, ThreadsThatCannotStartAreLoggedAndTheTimersStillFire) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutNewThreads(), ::testing::ExitedWithCode(0), "timers survived");
}

}  // namespace
}  // namespace vastolin::base
