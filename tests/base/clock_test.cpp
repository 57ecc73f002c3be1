/*
 * Moves a FakeClock by hand and checks that its time and its timers follow from those moves. A
 * test arms callbacks with AfterFunc, moves the clock with Advance or Set, then compares what the
 * callbacks recorded with the expected order and times. The callbacks run inside the move, on the
 * moving thread, so plain locals can hold the results; the test that stops a running callback
 * brings in a second thread and gates. DeadlineAfter is checked on its own for sums that leave the
 * range of time, and the last test runs briefly against the real system clock.
 */
#include "base/clock.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/gate.h"
#include "base/timer.h"

namespace vastolin::base {
namespace {

using ::testing::ElementsAre;
using vastolin::testing::Gate;

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  // The function reads the clock at each call and holds no copy of the time: the same function
  // gives t0 now and t0 + 90 s after the Advance.
  NowFunc now = clock.Func();
  Time t0 = now();
  EXPECT_EQ(now(), t0);
  clock.Advance(seconds(90));
  EXPECT_EQ(now() - t0, seconds(90));
  EXPECT_EQ(clock.Monotonic(), now().time_since_epoch());
  clock.Set(t0);
  EXPECT_EQ(now(), t0);
}

// What the callbacks of one test saw: the clock's time at each, by name.
struct Seen {
  std::vector<std::string> names;
  std::vector<Duration> at;  // since the test's start
};

TEST(FakeClock, TimersFireInDueOrderAtTheirOwnTime) {
  FakeClock clock;
  const Time t0 = clock.Now();
  Seen seen;
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> onOtherThread{false};
  // Builds a callback that records its name and the clock's time. The name is captured by value
  // because the parameter is gone once note returns; the rest is captured by reference and lives
  // until the test ends.
  auto note = [&](std::string name) {
    return [&, name] {
      if (std::this_thread::get_id() != self) onOtherThread = true;
      seen.names.push_back(name);
      seen.at.push_back(clock.Now() - t0);
    };
  };
  // Armed out of order; two with the same due time keep the order armed.
  auto late = clock.AfterFunc(seconds(30), note("late"));
  auto early = clock.AfterFunc(seconds(10), note("early"));
  auto tieA = clock.AfterFunc(seconds(20), note("tieA"));
  auto tieB = clock.AfterFunc(seconds(20), note("tieB"));
  // Due at 15 s, inside the later move to 25 s, so its absence from the names shows that Stop took
  // effect.
  auto stopped = clock.AfterFunc(seconds(15), note("stopped"));
  // Pending counts timers that have neither fired nor been stopped: 5 here, 1 after three fired
  // and one was stopped, 0 at the end.
  EXPECT_EQ(clock.Pending(), 5u);

  clock.Advance(seconds(10) - nanoseconds(1));
  EXPECT_TRUE(seen.names.empty()) << "not yet due";
  EXPECT_FALSE(early->Fired());
  EXPECT_TRUE(stopped->Stop());
  // Stop returns true when it kept the callback from running; the second call finds nothing left
  // to stop.
  EXPECT_FALSE(stopped->Stop());

  // One move passes three due times. While each callback runs the clock shows that timer's due
  // time (10 s, 20 s, 20 s), and it reaches 25 s after the last of them.
  clock.Set(t0 + seconds(25));  // up to the ties
  EXPECT_THAT(seen.names, ElementsAre("early", "tieA", "tieB"));
  EXPECT_THAT(seen.at, ElementsAre(seconds(10), seconds(20), seconds(20)));
  EXPECT_EQ(clock.Now() - t0, seconds(25)) << "the move ends where it was told to";
  EXPECT_TRUE(early->Fired());
  EXPECT_FALSE(early->Stop());
  EXPECT_FALSE(late->Fired());
  EXPECT_EQ(clock.Pending(), 1u);

  clock.Set(t0 + seconds(30));  // exactly due
  EXPECT_THAT(seen.names, ElementsAre("early", "tieA", "tieB", "late"));
  EXPECT_FALSE(onOtherThread.load()) << "callbacks run on the thread that moves the clock";
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, TimersDueAtOnceAndMovesBack) {
  FakeClock clock;
  const Time t0 = clock.Now();
  std::vector<std::string> fired;
  // Due at once: not inside AfterFunc (its caller may hold a lock the
  // callback takes), but at the next move, even one by nothing.
  auto now = clock.AfterFunc(Duration::zero(), [&] { fired.push_back("now"); });
  // Ranks as due at the present time, not 5 s earlier: otherwise it would fire before "now", which
  // was armed first.
  auto past = clock.AfterFunc(-seconds(5), [&] { fired.push_back("past"); });
  EXPECT_TRUE(fired.empty());
  clock.Advance(Duration::zero());
  EXPECT_THAT(fired, ElementsAre("now", "past"));
  EXPECT_EQ(clock.Now(), t0);

  // Moving back fires nothing and keeps the timers for later.
  auto ahead = clock.AfterFunc(seconds(10), [&] { fired.push_back("ahead"); });
  clock.Set(t0 - hours(1));
  // Due times are absolute. From t0 - 1 h this move reaches t0 + 9 s, one second short of the
  // timer, and the next Advance lands exactly on t0 + 10 s.
  clock.Advance(hours(1) + seconds(9));
  EXPECT_EQ(fired.size(), 2u);
  clock.Advance(seconds(1));
  EXPECT_THAT(fired, ElementsAre("now", "past", "ahead"));
}

TEST(DeadlineAfter, HoldsAtTheEndsOfTimeInsteadOfWrapping) {
  const Time t0 = Time(seconds(1'700'000'000));
  struct tc {
    const char* name;
    Time now;
    Duration d;
    Time want;
  };
  // The last nanosecond lands on the maximum without being held there. The case beyond the start
  // begins 1.7 billion seconds before the epoch, because Duration::min() added to a time at or
  // after the epoch would still fit.
  for (const tc& c : std::vector<tc>{
           {"near", t0, seconds(90), t0 + seconds(90)},
           {"back", t0, -seconds(90), t0 - seconds(90)},
           {"the last nanosecond", Time::max() - seconds(1), seconds(1), Time::max()},
           {"beyond the end", t0, Duration::max(), Time::max()},
           {"beyond the start", -t0.time_since_epoch() + Time(), Duration::min(), Time::min()},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeadlineAfter(c.now, c.d), c.want);
  }
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_EQ(DeadlineAfter(steady, Duration::max()), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(DeadlineAfter(steady, milliseconds(5)), steady + milliseconds(5));
}

TEST(FakeClock, ATimerBeyondTheEndOfTimeNeverFires) {
  FakeClock clock;
  bool fired = false;
  auto far = clock.AfterFunc(Duration::max(), [&] { fired = true; });
  clock.Advance(hours(24 * 365));
  EXPECT_FALSE(fired);
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(Duration::max());
  EXPECT_EQ(clock.Now(), Time::max());
}

TEST(FakeClock, CallbacksMayRearmStopAndArm) {
  FakeClock clock;
  const Time t0 = clock.Now();
  // A timer that re-arms itself every 3s fires again within one long move.
  std::vector<Duration> ticks;
  std::unique_ptr<Timer> tick;
  // A std::function, because the body passes onTick itself to the next timer, which a lambda held
  // by auto cannot do.
  std::function<void()> onTick = [&] {
    ticks.push_back(clock.Now() - t0);
    tick = clock.AfterFunc(seconds(3), onTick);  // replaces (destroys) the running timer
  };
  tick = clock.AfterFunc(seconds(3), onTick);
  // Each tick arms the next from its own due time, which gives 3, 6 and 9 s; the one for 12 s lies
  // past the end of the move and stays pending.
  clock.Advance(seconds(10));
  EXPECT_THAT(ticks, ElementsAre(seconds(3), seconds(6), seconds(9)));
  EXPECT_EQ(clock.Pending(), 1u);
  // Left armed, the timer would tick at 12 s and 15 s during the five-second move below.
  tick->Stop();

  // Stopping itself and a later timer from inside a callback does not wait.
  bool laterRan = false;
  // Both start as the opposite of what is expected, so a callback that never ran fails the test.
  bool stoppedSelf = true, stoppedLater = false;
  std::unique_ptr<Timer> self, later;
  later = clock.AfterFunc(seconds(2), [&] { laterRan = true; });
  self = clock.AfterFunc(seconds(1), [&] {
    stoppedSelf = self->Stop();
    stoppedLater = later->Stop();
  });
  clock.Advance(seconds(5));
  EXPECT_FALSE(stoppedSelf);
  EXPECT_TRUE(stoppedLater);
  EXPECT_FALSE(laterRan);
}

TEST(FakeClock, StopWaitsForACallbackRunningOnTheMovingThread) {
  FakeClock clock;
  Gate entered, release;
  std::atomic<bool> returned{false};
  auto t = clock.AfterFunc(seconds(1), [&] {
    entered.Open();
    release.Wait();
    returned = true;
  });
  std::thread mover([&] { clock.Advance(seconds(1)); });
  ASSERT_TRUE(entered.Wait());
  // A timer counts as fired from the moment its callback starts, not when it returns.
  EXPECT_TRUE(t->Fired());
  // The release must come from another thread, since this one is about to block in Stop. The 20 ms
  // give Stop time to begin its wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    release.Open();
  });
  EXPECT_FALSE(t->Stop());
  EXPECT_TRUE(returned.load()) << "Stop returned while the callback still ran";
  mover.join();
  releaser.join();
}

TEST(FakeClock, AThrowingCallbackCountsAsFiredAndEndsTheMove) {
  FakeClock clock;
  const Time t0 = clock.Now();
  bool after = false;
  auto thrower = clock.AfterFunc(seconds(1), [] { throw std::runtime_error("boom"); });
  auto next = clock.AfterFunc(seconds(2), [&] { after = true; });
  EXPECT_THROW(clock.Advance(seconds(5)), std::runtime_error);
  EXPECT_TRUE(thrower->Fired());
  EXPECT_FALSE(thrower->Stop());
  EXPECT_FALSE(after);
  EXPECT_EQ(clock.Now(), t0 + seconds(1)) << "the move stops at the timer that threw";
  // The clock stands at 1 s, so one more second reaches the timer at 2 s, which the broken-off
  // move left armed.
  clock.Advance(seconds(1));
  EXPECT_TRUE(after);
}

TEST(FakeClock, TimersMayOutliveTheClock) {
  auto held = std::make_shared<int>(0);
  std::unique_ptr<Timer> pending, fired;
  {
    FakeClock clock;
    fired = clock.AfterFunc(seconds(1), [] {});
    clock.Advance(seconds(1));
    pending = clock.AfterFunc(seconds(1), [held] { ++*held; });
    // One reference is held here and one by the callback, so a later count of 1 shows that the
    // callback was destroyed.
    EXPECT_EQ(held.use_count(), 2);
  }
  // The clock let go of what the pending callback held; it never runs.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(pending->Fired());
  // False although it never fired: once the clock is gone there is nothing left to prevent.
  EXPECT_FALSE(pending->Stop());
  EXPECT_TRUE(fired->Fired());
  pending.reset();
  fired.reset();
  EXPECT_EQ(*held, 0);
}

TEST(SystemClock, ReadsTheSystemAndRunsTheTimerService) {
  Clock& clock = SystemClock();
  EXPECT_EQ(&clock, &SystemClock());
  const Time before = Now();
  const Time now = clock.Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, Now());
  const Duration m0 = clock.Monotonic();
  EXPECT_LE(m0, clock.Monotonic());

  Gate ran;
  auto t = clock.AfterFunc(milliseconds(1), [&] { ran.Open(); });
  ASSERT_TRUE(ran.Wait());
  t->Stop();
  EXPECT_TRUE(t->Fired());
  auto stopped = clock.AfterFunc(hours(1), [] {});
  EXPECT_TRUE(stopped->Stop());
}

}  // namespace
}  // namespace vastolin::base
