#include "ai/circuit.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ai/fake_provider.h"
#include "ai/router.h"
#include "base/clock.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using std::chrono::seconds;

// The breaker as the router drives it: admissions, failures, successes and
// probe tickets, on a clock far from the system's.
class Breaker : public ::testing::Test {
 protected:
  Breaker() : clock(base::Time(std::chrono::seconds(946'684'800))) {  // 2000-01-01
    router = std::make_unique<LLMRouter>(
        std::vector<std::shared_ptr<Provider>>{std::make_shared<testing::FakeProvider>("P", "local")});
    router->SetClock(clock.Func(), nullptr);
  }

  void Fail(int times, base::Duration openFor = seconds(20)) {
    for (int i = 0; i < times; ++i) partsOf(*router).health.BreakerFailure("P", openFor);
  }
  routeAdmission Admit() { return partsOf(*router).health.Acquire("P", "m"); }

  base::FakeClock clock;
  std::unique_ptr<LLMRouter> router;
};

TEST_F(Breaker, OpensAfterThreeFailuresOnTheRoutersClock) {
  Fail(2);
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Closed);
  EXPECT_TRUE(Admit().admitted);
  Fail(1);
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Open);
  EXPECT_FALSE(Admit().admitted);
  EXPECT_FALSE(router->RouteUsable("P", "m"));

  // The window is measured on the router's clock: 20 s of it free the
  // probe, however far the system clock is from it.
  clock.Advance(seconds(19));
  EXPECT_FALSE(Admit().admitted);
  clock.Advance(seconds(1));
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::HalfOpen);
  EXPECT_TRUE(router->RouteUsable("P", "m"));  // the next admission takes its probe
  routeAdmission probe = Admit();
  EXPECT_TRUE(probe.admitted);
  EXPECT_TRUE(probe.ticket.has_value());
}

TEST_F(Breaker, DefaultWindowWhenNoneIsGiven) {
  Fail(3, seconds(0));
  clock.Advance(seconds(59));
  EXPECT_FALSE(Admit().admitted);
  clock.Advance(seconds(1));
  EXPECT_TRUE(Admit().admitted);
}

TEST_F(Breaker, FailureWhileOpenRestartsTheWindow) {
  Fail(3);
  clock.Advance(seconds(15));
  Fail(1);
  clock.Advance(seconds(15));
  EXPECT_FALSE(Admit().admitted);
  clock.Advance(seconds(5));
  EXPECT_TRUE(Admit().admitted);
}

TEST_F(Breaker, OneProbeAtATimeAndItsOutcomeDecides) {
  Fail(3);
  clock.Advance(seconds(20));
  routeAdmission first = Admit();
  ASSERT_TRUE(first.admitted && first.ticket);
  // A concurrent second request is refused while the probe is out.
  routeAdmission second = Admit();
  EXPECT_FALSE(second.admitted);
  EXPECT_FALSE(second.ticket.has_value());
  EXPECT_FALSE(router->RouteUsable("P", "m"));
  EXPECT_EQ(partsOf(*router).health.CoolingCause("P", ""), "breaker");

  // Its failure reopens at once: one failure suffices.
  Fail(1);
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Open);
  EXPECT_FALSE(Admit().admitted);

  clock.Advance(seconds(20));
  routeAdmission again = Admit();
  ASSERT_TRUE(again.admitted && again.ticket);
  partsOf(*router).health.BreakerSuccess("P");
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Closed);
  // A closed breaker hands out no tickets; releasing the old one changes nothing.
  routeAdmission closed = Admit();
  EXPECT_TRUE(closed.admitted);
  EXPECT_FALSE(closed.ticket.has_value());
  again.ticket->release();
  first.ticket->release();
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Closed);

  // After a success, failures count from zero again.
  Fail(2);
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Closed);
}

TEST_F(Breaker, ReleaseFreesTheProbeButAStaleTicketFreesNothing) {
  Fail(3);
  clock.Advance(seconds(20));
  routeAdmission probe = Admit();
  ASSERT_TRUE(probe.ticket);
  // The attempt ended without success or breaker failure (say, a route
  // cooldown): the release lets another request probe.
  probe.ticket->release();
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::HalfOpen);
  routeAdmission next = Admit();
  ASSERT_TRUE(next.admitted && next.ticket);
  EXPECT_GT(next.ticket->gen(), probe.ticket->gen());

  // A ticket of an earlier generation frees nothing.
  probeTicket stale(&partsOf(*router).health, "P", probe.ticket->gen());
  stale.release();
  EXPECT_FALSE(Admit().admitted);
  // Releasing twice is harmless, too.
  next.ticket->release();
  next.ticket->release();
  routeAdmission third = Admit();
  EXPECT_TRUE(third.admitted);
}

TEST_F(Breaker, DroppedTicketReleasesItsProbe) {
  Fail(3);
  clock.Advance(seconds(20));
  {
    routeAdmission probe = Admit();
    ASSERT_TRUE(probe.ticket);
    routeAdmission moved = std::move(probe);  // moving keeps one live ticket
    EXPECT_FALSE(Admit().admitted);
  }
  EXPECT_TRUE(Admit().admitted);
}

TEST_F(Breaker, UncoolRouteResetsABreakerWithoutProviderDeadline) {
  Fail(3);
  router->UncoolRoute("P", "m");
  EXPECT_EQ(router->CircuitStateOf("P"), CircuitState::Closed);
  EXPECT_TRUE(Admit().admitted);
}

TEST_F(Breaker, BypassStillNeedsTheBreaker) {
  Fail(3);
  base::Context ctx = WithCooldownBypass(base::Context::Background(), nullptr);
  EXPECT_FALSE(partsOf(*router).health.AcquireBypassing(ctx, "P", "m").admitted);
  clock.Advance(seconds(20));
  routeAdmission probe = partsOf(*router).health.AcquireBypassing(ctx, "P", "m");
  EXPECT_TRUE(probe.admitted);
  EXPECT_TRUE(probe.ticket.has_value());
  EXPECT_FALSE(partsOf(*router).health.AcquireBypassing(ctx, "P", "m").admitted);
}

}  // namespace
}  // namespace vastolin::ai
