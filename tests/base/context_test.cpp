/*
 * Checks how contexts end and how endings, deadlines and values pass from a parent to the contexts
 * derived from it. Cancellation and timeouts flow downwards, the first reason stays, and a child's
 * deadline is never later than its parent's. Tests of expiry move a FakeClock and use its Pending
 * count to see which contexts hold a timer. Where a second thread takes part, the tests wait for a
 * flag or an armed timer before they act, so that the order of events is fixed.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/eventually.h"

namespace vastolin::base {
namespace {

// The key's type argument fixes the type of the value, so Value returns a typed pointer without a
// cast, or null where no such value is set.
const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kCountKey{"count"};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // WaitFor tells whether the context ended within the span, while SleepContext returns an Error
  // that is empty when the whole span was slept.
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  EXPECT_FALSE(SleepContext(bg, milliseconds(1)));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  // Its own deadline is an hour away, so an end seen right after child.cancel() must have come
  // down from the child.
  auto grandchild = WithTimeout(child.ctx, hours(1));
  auto sibling = WithCancel(parent.ctx);

  child.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(child.ctx.Err().Is(ErrContextCanceled));
  EXPECT_EQ(child.ctx.Err().Message(), "context canceled");
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Err().Is(ErrContextCanceled));
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_FALSE(sibling.ctx.Done());

  parent.cancel();
  EXPECT_TRUE(sibling.ctx.Done());
  // A second cancel keeps the first reason.
  child.cancel();
  EXPECT_TRUE(child.ctx.Err().Is(ErrContextCanceled));
}

TEST(Context, DeadlineExpiresWithItsOwnError) {
  FakeClock clock;
  auto c = WithTimeout(Context::Background(), milliseconds(20), clock);
  ASSERT_TRUE(c.ctx.Deadline());
  EXPECT_EQ(*c.ctx.Deadline(), clock.Now() + milliseconds(20));
  clock.Advance(milliseconds(20) - nanoseconds(1));
  EXPECT_FALSE(c.ctx.Done());
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(c.ctx.Done());
  EXPECT_TRUE(c.ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(c.ctx.Err().Is(ErrContextCanceled));
  EXPECT_EQ(c.ctx.Err().Message(), "context deadline exceeded");
  // An expired context is not a timeout in the sense of IsTimeout; a caller that wants to treat
  // both alike has to test for ErrDeadlineExceeded as well.
  EXPECT_FALSE(IsTimeout(c.ctx.Err()));

  // A past deadline ends the context at once.
  auto past = WithDeadline(Context::Background(), Now() - seconds(1));
  EXPECT_TRUE(past.ctx.Done());
  EXPECT_TRUE(past.ctx.Err().Is(ErrDeadlineExceeded));
  // A deadline equal to the present time has already passed. Such a context is born ended and
  // leaves no timer on the clock, as the count of 0 shows.
  auto pastByClock = WithDeadline(Context::Background(), clock.Now(), clock);
  EXPECT_TRUE(pastByClock.ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, DeadlinesByAClockEndInOrderAndStopTheirTimers) {
  FakeClock clock;
  auto parent = WithTimeout(Context::Background(), seconds(10), clock);
  auto later = WithTimeout(parent.ctx, hours(1), clock);
  // The hour asked for is cut to the parent's 10 s.
  EXPECT_EQ(later.ctx.Deadline(), parent.ctx.Deadline());
  auto sooner = WithTimeout(parent.ctx, seconds(1), clock);
  auto cancelled = WithTimeout(parent.ctx, seconds(2), clock);
  cancelled.cancel();
  EXPECT_TRUE(cancelled.ctx.Err().Is(ErrContextCanceled));
  // The two left belong to parent (10 s) and sooner (1 s). The context called later needs no timer
  // of its own, because its parent ends it.
  EXPECT_EQ(clock.Pending(), 2u) << "cancelling stops the context's timer";

  clock.Advance(seconds(1));
  EXPECT_TRUE(sooner.ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_FALSE(later.ctx.Done());
  clock.Advance(seconds(9));
  EXPECT_TRUE(parent.ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(later.ctx.Err().Is(ErrDeadlineExceeded)) << "a child ends with its parent's reason";
  EXPECT_TRUE(cancelled.ctx.Err().Is(ErrContextCanceled)) << "the first reason stays";
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, ATimeoutBeyondTheEndOfTimeIsADeadlineThatNeverComes) {
  FakeClock clock;
  auto byClock = WithTimeout(Context::Background(), Duration::max(), clock);
  // The sum of now and Duration::max() is held at Time::max(), so the context does report a
  // deadline; a wrapped sum would lie in the past and end it at once.
  EXPECT_EQ(byClock.ctx.Deadline(), Time::max());
  clock.Advance(hours(24 * 365));
  EXPECT_FALSE(byClock.ctx.Done());
  auto bySystem = WithTimeout(Context::Background(), Duration::max());
  EXPECT_EQ(bySystem.ctx.Deadline(), Time::max());
  EXPECT_FALSE(bySystem.ctx.Done());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  // On the system clock: every deadline lies far beyond the test's end.
  auto parent = WithTimeout(Context::Background(), hours(2));
  auto later = WithTimeout(parent.ctx, hours(3));
  EXPECT_EQ(later.ctx.Deadline(), parent.ctx.Deadline());
  auto sooner = WithTimeout(parent.ctx, hours(1));
  EXPECT_LT(*sooner.ctx.Deadline(), *parent.ctx.Deadline());
  // Cancelling before the deadline gives "canceled", not "deadline".
  sooner.cancel();
  EXPECT_TRUE(sooner.ctx.Err().Is(ErrContextCanceled));
}

TEST(Context, ValuesAreTypedAndInherited) {
  Context c = WithValue(Context::Background(), kNameKey, std::string("alpha"));
  auto cc = WithCancel(c);
  // The lookup goes from a context up through its parents: cv finds the name set two levels above
  // it, while c does not see the count set below it.
  Context cv = WithValue(cc.ctx, kCountKey, 3);
  ASSERT_NE(cv.Value(kNameKey), nullptr);
  EXPECT_EQ(*cv.Value(kNameKey), "alpha");
  EXPECT_EQ(*cv.Value(kCountKey), 3);
  EXPECT_EQ(c.Value(kCountKey), nullptr);
  // A value node still ends with its cancellable parent.
  cc.cancel();
  EXPECT_TRUE(cv.Done());
  // WithoutCancel keeps values but never ends.
  Context detached = WithoutCancel(cv);
  // Its parent cv has already ended at this point, and that end does not pass into the detached
  // context.
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kCountKey), 3);
}

TEST(Context, WaitWakesEarlyOnCancel) {
  auto c = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = SleepContext(c.ctx, seconds(60));
  // Half of the 60 s asked for: enough room for a slow machine, and still proof that the cancel
  // cut the sleep short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  EXPECT_TRUE(err.Is(ErrContextCanceled));
  canceller.join();
}

TEST(Context, ASleepByAClockEndsWhenThatClockHasMovedOnOrTheContextEnds) {
  using vastolin::testing::Eventually;
  FakeClock clock;
  std::atomic<bool> woke{false};
  // Starts as an error, so the empty result checked below must have come from the sleep.
  Error slept = ErrContextCanceled;
  std::thread sleeper([&] {
    slept = SleepContext(Context::Background(), seconds(5), clock);
    woke = true;
  });
  // Waits until the sleeper has armed its timer. If the clock moved first, the 5 s would count
  // from the later time and the join below would never return.
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  clock.Advance(seconds(4));
  EXPECT_FALSE(woke) << "only the sleep's own span wakes it";
  clock.Advance(seconds(1));
  // The join also makes it valid to read slept, which is not atomic.
  sleeper.join();
  EXPECT_FALSE(slept);

  auto c = WithCancel(Context::Background());
  // Nobody moves the clock during this sleep, so the cancel is what ends it.
  std::thread cancelled([&] { slept = SleepContext(c.ctx, hours(1), clock); });
  ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }));
  c.cancel();
  cancelled.join();
  EXPECT_TRUE(slept.Is(ErrContextCanceled));
  EXPECT_EQ(clock.Pending(), 0u) << "an ended sleep stops its timer";
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  CancelCallback keep = c.ctx.OnDone([&] { ran++; });
  CancelCallback drop = c.ctx.OnDone([&] { removed++; });
  drop.Remove();
  c.cancel();
  c.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs at once.
  CancelCallback late = c.ctx.OnDone([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, RemoveWaitsForACallbackRunningElsewhere) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = std::make_unique<CancelCallback>(c.ctx.OnDone([&] {
    entered = true;
    // Keeps the callback running while the main thread calls Remove. Since finished is set after
    // the pause, a Remove that did not wait would return with it still false.
    std::this_thread::sleep_for(milliseconds(50));
    finished = true;
  }));
  std::thread t([&] { c.cancel(); });
  while (!entered) std::this_thread::yield();
  reg->Remove();
  EXPECT_TRUE(finished);  // Remove returned only after the callback did
  t.join();
}

TEST(Context, CallbackMayRemoveItselfAndCancelOthers) {
  auto a = WithCancel(Context::Background());
  auto b = WithCancel(Context::Background());
  // Declared before the registration so that the callback can refer to it; it is assigned by the
  // time a.cancel() runs the callback.
  CancelCallback reg;
  reg = a.ctx.OnDone([&] {
    // From inside its own callback Remove must not wait for that callback to return, or it would
    // wait for itself.
    reg.Remove();
    b.cancel();
  });
  a.cancel();
  EXPECT_TRUE(b.ctx.Done());
}

}  // namespace
}  // namespace vastolin::base
