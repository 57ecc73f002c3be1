/*
 * Checks the idle watchdog of a stream on a fake clock, so that its limits are met to the
 * nanosecond without waiting for them. A guard takes a parent context, a limit and the clock, and
 * hands out a context of its own that ends on expiry, on Close or with the parent; TimedOut tells
 * the first from the other two. Real threads and gates come in where Close has to meet a watchdog
 * that is still running.
 */
#include "ai/stream_idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/gate.h"

namespace vastolin::ai {

namespace {

using namespace std::chrono_literals;
using vastolin::testing::Gate;

TEST(StreamIdleGuardTest, ExpiresWithoutProgress) {
  base::FakeClock clock;
  auto g = NewStreamIdleGuard(base::Context(), 100ms, clock);
  clock.Advance(100ms - 1ns);
  EXPECT_FALSE(g->TimedOut());
  EXPECT_FALSE(g->Context().Done());
  clock.Advance(1ns);
  EXPECT_TRUE(g->TimedOut());
  EXPECT_TRUE(g->Context().Err().Is(base::ErrContextCanceled));
  // An expiry that came first outlives Close: the guard still reports it afterwards.
  g->Close();
  EXPECT_TRUE(g->TimedOut());
}

TEST(StreamIdleGuardTest, ProgressRestartsTheLimit) {
  base::FakeClock clock;
  auto g = NewStreamIdleGuard(base::Context(), 1s, clock);
  // Steady progress for well over the limit keeps the attempt alive.
  for (int i = 0; i < 30; ++i) {
    // 30 steps of 50 ms make 1.5 s, past the 1 s limit, yet no single gap comes near it.
    clock.Advance(50ms);
    g->Progress();
  }
  EXPECT_FALSE(g->TimedOut());
  EXPECT_FALSE(g->Context().Done());
  // Once progress stops, the limit runs out: a whole limit after the last.
  clock.Advance(1s - 1ns);
  EXPECT_FALSE(g->TimedOut());
  clock.Advance(1ns);
  EXPECT_TRUE(g->TimedOut());
  EXPECT_TRUE(g->Context().Done());
}

TEST(StreamIdleGuardTest, CloseAndTheParentEndItWithoutATimeOut) {
  base::FakeClock clock;
  {
    auto [parent, cancel] = base::WithCancel(base::Context());
    auto g = NewStreamIdleGuard(parent, 0s, clock);  // the default limit
    g->Close();
    EXPECT_TRUE(g->Context().Done());
    EXPECT_FALSE(g->TimedOut());
    EXPECT_FALSE(parent.Done());
    EXPECT_EQ(clock.Pending(), 0u) << "Close stops the watchdog";
    clock.Advance(DefaultStreamIdleTimeout);
    EXPECT_FALSE(g->TimedOut());
    g->Close();  // idempotent
  }
  {
    auto [parent, cancel] = base::WithCancel(base::Context());
    auto g = NewStreamIdleGuard(parent, 60s, clock);
    cancel();
    ASSERT_TRUE(g->Context().WaitFor(20s));
    EXPECT_FALSE(g->TimedOut());
  }  // the destructor closes
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(StreamIdleGuardTest, CloseWaitsForARunningWatchdog) {
  base::FakeClock clock;
  auto g = NewStreamIdleGuard(base::Context(), 1s, clock);
  Gate entered, release;
  std::atomic<bool> returned{false};
  // The expiry's cancellation runs on the thread that moves the clock, inside
  // the watchdog's callback.
  base::CancelCallback reg = g->Context().OnDone([&] {
    entered.Open();
    release.Wait();
    returned = true;
  });
  std::thread mover([&] { clock.Advance(1s); });
  ASSERT_TRUE(entered.Wait());
  // Opens the gate 20 ms later, so a Close that did not wait for the callback would return with
  // the flag still false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.Open();
  });
  g->Close();
  EXPECT_TRUE(returned.load()) << "Close returned while the watchdog still ran";
  EXPECT_TRUE(g->TimedOut());
  mover.join();
  releaser.join();
}

}  // namespace
}  // namespace vastolin::ai
