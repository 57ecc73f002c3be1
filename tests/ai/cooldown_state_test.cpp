/*
 * Tests how the router holds routes and providers back for a time, how a request waits out such
 * holds, and how they are saved to and restored from a JSON file. CoolRoute or a run of breaker
 * failures creates a hold; RouteUsable, Acquire, Stats and awaitRoute then read it, and
 * SaveCooldownState and LoadCooldownState carry the deadlines from one router to another. The
 * fixtures run on a fake clock whose pause hook moves the time forward, so a wait of minutes ends
 * at once. Step order matters: a later hold can replace an earlier deadline or reason, and expiry
 * depends on when the clock is advanced.
 */
#include "ai/cooldown_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/failover.h"
#include "ai/fake_provider.h"
#include "base/log_capture.h"
#include "ai/router.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeProvider;

// GoogleTest builds a new fixture for each test, so holds, breakers and recorded pauses never leak
// between tests. Groq has two keys and one free model, Local is in the local tier, and Bare
// reports no keys.
class CooldownTable : public ::testing::Test {
 protected:
  CooldownTable() {
    groq = std::make_shared<FakeProvider>("Groq", "premium", 2);
    local = std::make_shared<FakeProvider>("Local", "local", 1);
    bare = std::make_shared<testing::BareProvider>("Bare", "cheap");
    router = std::make_unique<LLMRouter>(std::vector<std::shared_ptr<Provider>>{groq, local, bare});
    // The hook notes the requested pause before it looks at the context, so a cancelled wait can
    // still leave an entry in pauses. With a live context it advances the fake clock by the full
    // pause, which is what lets the awaited cooldown expire.
    router->SetClock(clock.Func(), [this](const base::Context& ctx, base::Duration d) {
      pauses.push_back(d);
      if (ctx.Done()) return ctx.Err();
      clock.Advance(d);
      return base::Error();
    });
    router->SetFreeAllowance(std::make_shared<testing::SetFreeAllowanceRule>(
        std::set<std::pair<std::string, std::string>>{{"Groq", "free-m"}}));
  }

  // Reports as many failures in a row as the threshold asks for, each with a 60 s hold. It records
  // no cooldown reason or route deadline, so tests can tell a breaker hold from a cooldown.
  void OpenBreaker(const std::string& provider) {
    for (int i = 0; i < cbFailureThreshold; ++i) Health().BreakerFailure(provider, seconds(60));
  }

  // These accessors return references into the router under test, so what is changed through them
  // is seen by its public methods and the other way round.
  RouteHealth& Health() { return partsOf(*router).health; }
  failureHandling& Failures() { return partsOf(*router).failures; }
  walkSteps& Steps() { return partsOf(*router).steps; }

  ProviderStats StatOf(const std::string& name) {
    for (auto& s : router->Stats())
      if (s.Provider == name) return s;
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with the
    // empty stats returned below.
    ADD_FAILURE() << "no stats for " << name;
    return {};
  }

  // Declared before the router and therefore destroyed after it, because the router keeps
  // callbacks that use the clock and the list of pauses.
  base::FakeClock clock;
  std::vector<base::Duration> pauses;
  std::shared_ptr<FakeProvider> groq, local;
  std::shared_ptr<testing::BareProvider> bare;
  std::unique_ptr<LLMRouter> router;
};

TEST_F(CooldownTable, CoolRouteHoldsTheRouteAndRecordsReasonForBoth) {
  // The stray spaces and mixed case are deliberate: the hold must be found again under other
  // spellings, so names are trimmed and compared without regard to case.
  router->CoolRoute(" GROQ ", "Llama-3 ", seconds(30), "timeout");
  EXPECT_FALSE(router->RouteUsable("groq", "llama-3"));
  EXPECT_EQ(router->RouteCooldownReason("Groq", "LLAMA-3"), "timeout");
  // Another model stays usable but now reads the provider's reason.
  EXPECT_TRUE(router->RouteUsable("Groq", "mixtral"));
  // The two readers differ here: RouteCooldownReason is empty for a route that is not held, while
  // CoolReason gives the recorded word whether or not a hold is running.
  EXPECT_EQ(router->RouteCooldownReason("Groq", "mixtral"), "");
  EXPECT_EQ(Health().CoolReason("Groq", "mixtral"), "timeout");

  // Advances exactly to the deadline. A route is usable again at that instant, not just after it.
  clock.Advance(seconds(30));
  EXPECT_TRUE(router->RouteUsable("Groq", "llama-3"));
  // Reasons outlive their deadlines.
  EXPECT_EQ(Health().CoolReason("Groq", "llama-3"), "timeout");
}

TEST_F(CooldownTable, CoolRouteEdges) {
  // A zero or negative wait is ignored as a whole: it sets no deadline and its reason is not
  // stored either.
  router->CoolRoute("Groq", "m", seconds(0), "quota");
  router->CoolRoute("Groq", "m", seconds(-5), "quota");
  EXPECT_TRUE(router->RouteUsable("Groq", "m"));
  EXPECT_EQ(Health().CoolReason("Groq", "m"), "inconclusive");  // nothing recorded

  // The deadline and the reason follow different rules. The second call cuts the 60 s deadline to
  // 10 s, but its blank reason leaves "unusable" in place.
  router->CoolRoute("Groq", "m", seconds(60), "unusable");
  router->CoolRoute("Groq", "m", seconds(10), "  ");  // shorter, blank reason
  EXPECT_EQ(Health().CoolReason("Groq", "m"), "unusable");
  clock.Advance(seconds(10));
  EXPECT_TRUE(router->RouteUsable("Groq", "m"));  // the later call replaced the deadline

  // A blank model cools the whole provider.
  router->CoolRoute("Groq", " ", seconds(10), "rate-limited");
  EXPECT_FALSE(router->RouteUsable("Groq", "anything"));
  EXPECT_EQ(router->RouteCooldownReason("Groq", "anything"), "rate-limited");

  // A huge wait saturates instead of overflowing into the past.
  router->CoolRoute("Local", "m", base::Duration::max(), "timeout");
  // An overflowed deadline would lie in the past and free the route at once, so still being held a
  // year later shows that the sum was clamped.
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(router->RouteUsable("Local", "m"));
}

TEST_F(CooldownTable, ReasonsOutsideTheKnownWordsReadAsInconclusive) {
  // An open breaker holds the provider without recording any reason, so the reader falls back to
  // "inconclusive", the same word an unknown reason gives.
  OpenBreaker("Local");
  EXPECT_FALSE(router->RouteUsable("Local", "m"));
  EXPECT_EQ(router->RouteCooldownReason("Local", "m"), "inconclusive");

  router->CoolRoute("Groq", "m", seconds(5), "exploded");
  EXPECT_EQ(router->RouteCooldownReason("Groq", "m"), "inconclusive");

  // An unconfigured provider is never usable and reads its recorded reason.
  EXPECT_FALSE(router->RouteUsable("Nobody", "m"));
  // Cooldowns are recorded even for a name the router has no provider for, and the lookup in lower
  // case still finds this one.
  router->CoolRoute("Nobody", "", seconds(5), "quota");
  EXPECT_EQ(router->RouteCooldownReason("nobody", "m"), "quota");
}

TEST_F(CooldownTable, FreeModelsAreExemptOnlyFromProviderQuota) {
  // The exemption hangs on the recorded reason, not on the deadline. Under "quota" the free model
  // passes; the same 60 s recorded as "timeout" further down holds it too. RouteUsable and Acquire
  // must agree in both cases.
  router->CoolRoute("Groq", "", seconds(60), "quota");
  EXPECT_FALSE(router->RouteUsable("Groq", "paid"));
  EXPECT_TRUE(router->RouteUsable("Groq", "free-m"));
  EXPECT_TRUE(Health().Acquire("Groq", "free-m").admitted);
  EXPECT_FALSE(Health().Acquire("Groq", "paid").admitted);

  router->CoolRoute("Groq", "", seconds(60), "timeout");
  EXPECT_FALSE(router->RouteUsable("Groq", "free-m"));
  EXPECT_FALSE(Health().Acquire("Groq", "free-m").admitted);
}

// A route cooldown normally writes its reason to the provider as well. While the provider's own
// quota hold is running that must not happen: "inconclusive" in place of "quota" would end the
// free model's exemption and lock it out for the rest of the 60 s.
TEST_F(CooldownTable, RouteFailureKeepsTheProvidersRunningQuotaReason) {
  // A 402 on a paid model: the provider cools for quota.
  groq->Script({ProviderResult{
      .HTTPStatus = 402, .Err = base::Error::New("payment required"), .Failure = FailureClass::Quota}});
  // The failure is noted after the rotation has returned, so the provider cools on the final
  // result and not on the first key's refusal.
  ProviderResult res = Failures().sendWithKeyRotation(*groq, "paid", [&] { return groq->Send({}, "paid", ""); });
  Failures().noteFailedAttempt(*groq, "paid", res);
  ASSERT_EQ(Health().CoolReason("Groq", ""), "quota");

  // The free model, still admitted, then fails on its own: its route cools.
  ASSERT_TRUE(router->RouteUsable("Groq", "free-m"));
  ProviderResult down{.HTTPStatus = 503,
                      .Err = base::Error::New("ai provider unavailable: groq status 503"),
                      .Failure = FailureClass::ServerError};
  // The return value is the word recorded for the failure. A 503 reads as "inconclusive" and cools
  // this route for 20 s.
  EXPECT_EQ(Failures().noteFailedAttempt(*groq, "free-m", down), "inconclusive");
  EXPECT_FALSE(router->RouteUsable("Groq", "free-m"));
  EXPECT_EQ(router->RouteCooldownReason("Groq", "free-m"), "inconclusive");
  // Nor does a probe that cools another of its routes.
  router->CoolRoute("Groq", "other-free", seconds(5), "timeout");

  // The provider still cools for quota: once the route's own 20 s pass the
  // free model serves again, inside the provider's 60 s.
  EXPECT_EQ(Health().CoolReason("Groq", ""), "quota");
  // 21 s is past the free route's 20 s but inside the provider's 60 s, so the free model is back
  // while the paid one is still held.
  clock.Advance(seconds(21));
  EXPECT_TRUE(router->RouteUsable("Groq", "free-m"));
  EXPECT_FALSE(router->RouteUsable("Groq", "paid"));

  // And a successful probe still clears the quota cooldown.
  router->UncoolRoute("Groq", "paid");
  // The paid route had no deadline of its own; what held it was the provider's quota hold, and
  // clearing that is enough.
  EXPECT_TRUE(router->RouteUsable("Groq", "paid"));

  // Once the provider's cooldown has ended, route reasons replace it again.
  router->CoolRoute("Groq", "x", seconds(5), "timeout");
  // With no provider deadline running there is no quota reason left to protect, so the route's
  // word is written to the provider again.
  EXPECT_EQ(Health().CoolReason("Groq", ""), "timeout");
}

// What UncoolRoute clears depends on the recorded reasons. A successful probe disproves a spent
// quota, but it does not lift a hold recorded as a timeout.
TEST_F(CooldownTable, UncoolRouteClearsOnlyQuotaAndUnusable) {
  // After a quota cooldown: route and provider deadlines go, breaker closes.
  router->CoolRoute("Groq", "m", seconds(60), "quota");
  router->CoolRoute("Groq", "", seconds(60), "quota");
  OpenBreaker("Groq");
  router->UncoolRoute("Groq", "m");
  EXPECT_TRUE(router->RouteUsable("Groq", "m"));
  EXPECT_EQ(router->CircuitStateOf("Groq"), CircuitState::Closed);
  EXPECT_EQ(Health().CoolReason("Groq", "m"), "inconclusive");  // reasons removed too

  // After a "timeout" cooldown of provider and route: nothing moves.
  router->CoolRoute("Local", "m", seconds(60), "timeout");
  router->CoolRoute("Local", "", seconds(60), "timeout");
  OpenBreaker("Local");
  router->UncoolRoute("Local", "m");
  EXPECT_FALSE(router->RouteUsable("Local", "m"));
  EXPECT_EQ(router->CircuitStateOf("Local"), CircuitState::Open);
  // The provider's deadline must survive as well, since an open breaker alone would also make the
  // route unusable and hide its loss.
  EXPECT_FALSE(StatOf("Local").CooldownUntil == std::nullopt);

  // A route-only cooldown of a provider that never had its own deadline:
  // the route stays (its reason is "timeout") but the breaker closes.
  router->CoolRoute("Bare", "m", seconds(60), "timeout");
  // The difference from Local above is the missing provider deadline: the provider has nothing
  // that must be kept, so the breaker may close even though the route's timeout hold stays.
  OpenBreaker("Bare");
  router->UncoolRoute("Bare", "m");
  EXPECT_EQ(router->CircuitStateOf("Bare"), CircuitState::Closed);
  EXPECT_FALSE(router->RouteUsable("Bare", "m"));
}

TEST_F(CooldownTable, StatsReportDeadlinesCausesAndKeys) {
  const base::Time start = clock.Now();
  // Three deadlines for one provider: 10 s on the provider itself, 40 s and 1 s on routes. Stats
  // reports the latest of them, start + 40 s.
  router->CoolRoute("Groq", "", seconds(10), "quota");
  router->CoolRoute("Groq", "m", seconds(40), "timeout");
  router->CoolRoute("Groq", "old", seconds(1), "timeout");
  OpenBreaker("Local");
  // Counters are found by the lower-case name too, so these three rotations show up in the stats
  // of "Groq".
  Health().CountersFor("groq").rotations.fetch_add(3);

  ProviderStats g = StatOf("Groq");
  ASSERT_TRUE(g.CooldownUntil.has_value());
  EXPECT_EQ(*g.CooldownUntil, start + seconds(40));
  EXPECT_EQ(g.CoolCause, "provider_window");
  EXPECT_EQ(g.KeyCount, 2);
  EXPECT_EQ(g.KeyIndex, 0);
  EXPECT_EQ(g.Rotations, 3);
  EXPECT_EQ(g.State, CircuitState::Closed);

  ProviderStats l = StatOf("Local");
  // A breaker hold shows as the cause "breaker" and not as a deadline, so a reader of the stats
  // must not take an empty CooldownUntil to mean that the provider is free.
  EXPECT_FALSE(l.CooldownUntil.has_value());
  EXPECT_EQ(l.CoolCause, "breaker");
  EXPECT_EQ(l.State, CircuitState::Open);

  ProviderStats b = StatOf("Bare");
  // An index of -1 marks a provider without key information, as distinct from index 0, the first
  // key.
  EXPECT_EQ(b.KeyIndex, -1);
  EXPECT_EQ(b.KeyCount, 0);
  EXPECT_EQ(b.CoolCause, "");

  // Only a route deadline: still the provider's window.
  clock.Advance(seconds(15));
  // At 15 s the provider's own 10 s are over and the route's 40 s still run, so the cause stays.
  // At 45 s both have passed and the cause is empty.
  g = StatOf("Groq");
  EXPECT_EQ(g.CoolCause, "provider_window");
  EXPECT_EQ(*g.CooldownUntil, start + seconds(40));
  clock.Advance(seconds(30));
  g = StatOf("Groq");
  EXPECT_EQ(g.CoolCause, "");
  EXPECT_FALSE(g.CooldownUntil.has_value());
  EXPECT_EQ(router->Stats().size(), 3u);
}

TEST_F(CooldownTable, CoolingCauseWithAModelLooksAtThatRouteOnly) {
  router->CoolRoute("Groq", "m", seconds(10), "timeout");
  EXPECT_EQ(Health().CoolingCause("Groq", "m"), "provider_window");
  EXPECT_EQ(Health().CoolingCause("Groq", "n"), "");
  // A blank model asks about the provider as a whole, so the hold on its route m counts here
  // although it did not for n.
  EXPECT_EQ(Health().CoolingCause("Groq", ""), "provider_window");
}

// ---------------------------------------------------------------------------
// The cooldown bypass of a request that named its model

TEST_F(CooldownTable, BypassDispatchesCoolingRoutesUnlessUnusableOrBreakerHeld) {
  // Collects what the observer is told. At the end it holds a single entry: neither the refusals
  // nor the calls made without the bypass may be reported.
  std::vector<std::string> heard;
  base::Context ctx = WithCooldownBypass(base::Context::Background(), [&](const std::string& p, const std::string& m) {
    // Runs on the admitting thread; reading the router must not deadlock.
    EXPECT_FALSE(router->RouteUsable(p, m));
    heard.push_back(p + "/" + m);
  });

  router->CoolRoute("Groq", "m", seconds(30), "timeout");
  EXPECT_FALSE(Health().Acquire("Groq", "m").admitted);
  // The bypass travels in the context. A plain background context gets the same refusal from
  // AcquireBypassing as from Acquire.
  EXPECT_FALSE(Health().AcquireBypassing(base::Context::Background(), "Groq", "m").admitted);
  EXPECT_TRUE(Health().AcquireBypassing(ctx, "Groq", "m").admitted);

  router->CoolRoute("Groq", "bad", seconds(30), "unusable");
  EXPECT_FALSE(Health().AcquireBypassing(ctx, "Groq", "bad").admitted);

  router->CoolRoute("Local", "m", seconds(30), "quota");
  OpenBreaker("Local");
  EXPECT_FALSE(Health().AcquireBypassing(ctx, "Local", "m").admitted);

  EXPECT_EQ(heard, std::vector<std::string>{"Groq/m"});
  // The cooldowns themselves are untouched.
  EXPECT_FALSE(router->RouteUsable("Groq", "m"));

  // Without an observer the bypass still works.
  base::Context quiet = WithCooldownBypass(base::Context::Background(), nullptr);
  EXPECT_TRUE(Health().AcquireBypassing(quiet, "Groq", "m").admitted);
}

// ---------------------------------------------------------------------------
// The cooling-chain wait

TEST_F(CooldownTable, NoWaitCapNeverPauses) {
  // A negative cap turns waiting off and reads back as zero.
  router->SetCooldownWait(milliseconds(-1));
  const base::Time start = clock.Now();
  router->CoolRoute("Groq", "m", seconds(30), "timeout");
  router->CoolRoute("Local", "m", seconds(10), "timeout");
  // The result has two layers. The outer one fails when the context ends; the inner one is empty
  // when a route is free and otherwise holds the earliest time at which one will be. Here that is
  // the 10 s of Local, not the 30 s of Groq.
  auto got = Steps().awaitRoute(base::Context::Background(), {{"Groq", "m"}, {"Local", "m"}}, "");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, start + seconds(10));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(router->cooldownWait(), base::Duration::zero());
}

TEST_F(CooldownTable, DefaultCapWaitsForTheEarliestRoute) {
  EXPECT_EQ(router->cooldownWait(), minutes(5));
  router->CoolRoute("Groq", "m", seconds(10), "timeout");
  router->CoolRoute("Local", "", seconds(90), "timeout");
  // Local's hold covers the whole provider, so its model x waits 90 s. Groq frees first although
  // it is listed second, and a single pause of 10 s is enough.
  auto got = Steps().awaitRoute(base::Context::Background(), {{"Local", "x"}, {"Groq", "m"}}, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(pauses, std::vector<base::Duration>{seconds(10)});
}

TEST_F(CooldownTable, WaitBeyondTheCapReturnsTheTimeWithoutPausing) {
  const base::Time start = clock.Now();
  // 6 minutes exceed the default cap of 5, so the caller gets the time back at once instead of a
  // shorter pause that could not help.
  router->CoolRoute("Groq", "m", minutes(6), "quota");
  auto got = Steps().awaitRoute(base::Context::Background(), {{"Groq", "m"}}, "");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, start + minutes(6));
  EXPECT_TRUE(pauses.empty());

  // A cap of 2 s: one 1 s pause fits, the next 2 s pause would not.
  router->SetCooldownWait(seconds(2));
  // The earliest end in the chain is 1 s away and fits the 2 s cap. After that pause route a is
  // free, so b's remaining 2 s are never waited for.
  router->CoolRoute("Local", "a", seconds(1), "timeout");
  router->CoolRoute("Local", "b", seconds(3), "timeout");
  // a frees first, and then the chain has a free route.
  got = Steps().awaitRoute(base::Context::Background(), {{"Local", "b"}, {"Local", "a"}}, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(pauses, std::vector<base::Duration>{seconds(1)});
}

TEST_F(CooldownTable, WaitCountsBreakersAndSkipsUnconfiguredProviders) {
  const base::Time start = clock.Now();
  OpenBreaker("Local");
  router->SetCooldownWait(milliseconds(-1));
  // The unconfigured provider adds no time, so the answer comes from Local's breaker alone: start
  // + 60 s, the hold that OpenBreaker sets.
  auto got = Steps().awaitRoute(base::Context::Background(), {{"Nobody", "m"}, {"Local", "m"}}, "");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, start + seconds(60));

  // One free route means no wait and no time at all.
  got = Steps().awaitRoute(base::Context::Background(), {{"Local", "m"}, {"Groq", "m"}}, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // A chain of unconfigured providers alone has nothing to wait for. The empty result means no
  // known end, not that a route can be used.
  got = Steps().awaitRoute(base::Context::Background(), {{"Nobody", "m"}}, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  // The request model replaces each entry's model.
  router->CoolRoute("Groq", "pinned", seconds(5), "timeout");
  // Groq's model m is not cooling, so a time can come back only if "pinned" took its place. The
  // clock has not moved since the start, hence start + 5 s.
  got = Steps().awaitRoute(base::Context::Background(), {{"Groq", "m"}}, "pinned");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, start + seconds(5));
}

TEST_F(CooldownTable, WaitEndsWithTheContextAndIsSkippedUnderBypass) {
  router->CoolRoute("Groq", "m", seconds(10), "timeout");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = Steps().awaitRoute(ctx, {{"Groq", "m"}}, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrContextCanceled));

  // The cancelled wait may have left an entry through the pause hook; without clearing it the
  // emptiness check below could fail for the wrong reason.
  pauses.clear();
  // Groq's route is still cooling, as the cancelled pause did not advance the clock. The empty
  // result therefore comes from the bypass.
  got = Steps().awaitRoute(WithCooldownBypass(base::Context::Background(), nullptr), {{"Groq", "m"}}, "");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(pauses.empty());
}

// Runs without the fixture, on the real clock and the router's own pause, to show that the pause
// itself wakes up when the context ends.
TEST(CooldownWait, RealPauseReturnsTheContextErrorEarly) {
  auto p = std::make_shared<FakeProvider>("P", "premium");
  LLMRouter r({p});
  // The 4 minutes must stay below the default cap of 5. A longer cooldown would be returned as a
  // time without any pause, and the context would never come into play.
  r.CoolRoute("P", "m", minutes(4), "timeout");
  const auto began = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(50));
  auto got = partsOf(r).steps.awaitRoute(ctx, {{"P", "m"}}, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
  // It did pause (generous margin for timer rounding), and gave up long
  // before the 4 minutes of the cooldown.
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(40));
  cancel();
}

// ---------------------------------------------------------------------------
// cooldowns.json

class CooldownFile : public CooldownTable {
 protected:
  CooldownFile() {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vastolin-cooldowns-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/cooldowns.json";
  }
  ~CooldownFile() override { std::filesystem::remove_all(dir); }

  // Uses EXPECT because ASSERT macros can appear only in functions that return void. On a failed
  // read the test goes on with an empty string.
  std::string Read() {
    auto s = base::ReadFile(path, 1 << 20);
    EXPECT_TRUE(s.has_value());
    return s.value_or("");
  }
  // A failed ASSERT leaves this helper but not the calling test, which carries on with whatever
  // the file held before.
  void Write(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(path, text)); }

  std::string dir;
  std::string path;
};

TEST_F(CooldownFile, SaveWritesTheExactFormat) {
  // The fake clock starts at 2023-11-14T22:13:20Z.
  router->CoolRoute("Groq", "", milliseconds(30500), "quota");
  // The model is written in lower case in the key, and the blank reason leaves the "reason" member
  // out. 90 s after 22:13:20 gives 22:14:50.
  router->CoolRoute("Groq", "M", seconds(90), "");
  router->CoolRoute("Local", "x", seconds(5), "timeout");
  clock.Advance(seconds(6));  // Local|x has passed and is left out
  ASSERT_FALSE(router->SaveCooldownState(path));
  EXPECT_EQ(Read(), R"({"version":1,"cooldowns":[)"
                    R"({"key":"groq","until":"2023-11-14T22:13:50.5Z","reason":"quota"},)"
                    R"({"key":"groq|m","until":"2023-11-14T22:14:50Z"}]})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 lets the owner alone read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CooldownFile, SaveWithNothingAheadWritesNull) {
  router->CoolRoute("Groq", "m", seconds(1), "timeout");
  // The deadline is now equal to the current time and counts as passed, so no record is left and
  // the list is written as null, which loading must accept as zero records.
  clock.Advance(seconds(1));
  ASSERT_FALSE(router->SaveCooldownState(path));
  EXPECT_EQ(Read(), R"({"version":1,"cooldowns":null})");
  auto n = router->LoadCooldownState(path);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

TEST_F(CooldownFile, SaveCreatesItsFolderOwnerOnly) {
  path = dir + "/a/b/cooldowns.json";
  ASSERT_FALSE(router->SaveCooldownState(path));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CooldownFile, RoundTripRestoresDeadlinesAndReasons) {
  router->CoolRoute("Groq", "", seconds(60), "quota");
  router->CoolRoute("Groq", "m", seconds(30), "rate-limited");
  router->CoolRoute("Local", "x", seconds(45), "");
  OpenBreaker("Bare");
  ASSERT_FALSE(router->SaveCooldownState(path));

  // A second router stands in for a restarted process. Its free models have to be set again
  // because the file carries deadlines and reasons but no allowance rule.
  LLMRouter fresh({groq, local, bare});
  fresh.SetClock(clock.Func(), nullptr);
  fresh.SetFreeAllowance(std::make_shared<testing::SetFreeAllowanceRule>(
      std::set<std::pair<std::string, std::string>>{{"Groq", "free-m"}}));
  // Time passes between saving and loading to show that deadlines are absolute. Local's 45 s end
  // 35 s after the load, when the quota hold of 60 s still has 15 s to go.
  clock.Advance(seconds(10));
  auto n = fresh.LoadCooldownState(path);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(fresh.RouteCooldownReason("Groq", "m"), "rate-limited");
  EXPECT_EQ(fresh.RouteCooldownReason("Groq", "paid"), "quota");
  EXPECT_TRUE(fresh.RouteUsable("Groq", "free-m"));  // the quota reason came back with it
  EXPECT_FALSE(fresh.RouteUsable("Local", "x"));
  // Breakers are not part of the file.
  EXPECT_EQ(fresh.CircuitStateOf("Bare"), CircuitState::Closed);
  clock.Advance(seconds(35));
  EXPECT_TRUE(fresh.RouteUsable("Local", "x"));
  EXPECT_FALSE(fresh.RouteUsable("Groq", "paid"));
}

TEST_F(CooldownFile, HandWrittenFileIsReadLeniently) {
  const base::Time start = clock.Now();
  Write(R"({
    "Version": 2,
    "comment": "written by hand",
    "COOLDOWNS": [
      {"key": "groq|m", "until": "2023-11-14T22:14:20Z", "reason": "unusable", "extra": [1, 2]},
      {"Key": "local", "UNTIL": "2023-11-14T23:13:20.123456789+01:00"},
      {"key": "bare", "until": "2023-11-14T22:13:19Z", "reason": "quota"},
      {"key": "", "until": "2030-01-01T00:00:00Z"},
      {"key": "bare|late", "reason": "timeout"},
      null
    ]
  })");
  auto n = router->LoadCooldownState(path);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // The count covers groq|m and local. The bare record ended one second before the clock's start,
  // and the others lack a key, lack an end or are null. Member names match in any case, unknown
  // members are skipped, and version 2 is accepted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(router->RouteCooldownReason("Groq", "m"), "unusable");
  EXPECT_FALSE(router->RouteUsable("Local", "any"));
  // 23:13:20.123456789 at +01:00 is 22:13:20.123456789 in UTC, the clock's start plus the
  // fraction. This checks both the offset and the nanoseconds.
  EXPECT_EQ(*StatOf("Local").CooldownUntil, start + milliseconds(123) + std::chrono::nanoseconds(456789));
  // Past records and records without a key or an end restore nothing.
  EXPECT_TRUE(router->RouteUsable("Bare", "late"));
  // A record that has passed is dropped with its reason, so its "quota" must not show up here.
  EXPECT_EQ(Health().CoolReason("Bare", ""), "inconclusive");
}

TEST_F(CooldownFile, RestoredDeadlinesEndWithinTheLongestRouterCooldown) {
  // The fake clock starts at 2023-11-14T22:13:20Z; the cap is a week.
  ASSERT_EQ(longestRouterCooldown, hours(24 * 7));
  const base::Time start = clock.Now();
  const base::Time cap = start + longestRouterCooldown;
  Write(R"({"version":1,"cooldowns":[)"
        R"({"key":"groq","until":"2262-04-11T23:47:16Z","reason":"quota"},)"
        R"({"key":"groq|m","until":"2023-11-21T22:13:20.000000001Z","reason":"rate-limited"},)"
        R"({"key":"groq|edge","until":"2023-11-21T22:13:20Z"},)"
        R"({"key":"local|x","until":"2023-11-14T22:14:20Z","reason":"timeout"},)"
        R"({"key":"bare\nline","until":"2100-01-01T00:00:00Z"},)"
        R"({"key":"far","until":"9999-12-31T23:59:59Z"}]})");
  // Has to exist before the load, since the lines it checks are logged during that call.
  vastolin::testing::LogCapture log;
  auto n = router->LoadCooldownState(path);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // Capped records count as restored. Of the six, four are shortened; groq|edge ends exactly on
  // the cap and local|x well before it, so neither is logged.
  EXPECT_EQ(*n, 6);

  // What the router now holds, read back through a save.
  ASSERT_FALSE(router->SaveCooldownState(path));
  auto saved = DecodeCooldownFile(Read());
  ASSERT_TRUE(saved.has_value());
  // The saved list is sorted by key, while the log lines below follow the order of the file.
  EXPECT_EQ(*saved, (std::vector<cooldownRecord>{
                        {"bare\nline", cap, ""},
                        {"far", cap, ""},
                        {"groq", cap, "quota"},
                        {"groq|edge", cap, ""},
                        {"groq|m", cap, "rate-limited"},
                        {"local|x", start + minutes(1), "timeout"},
                    }));

  // One line per corrected route, naming it and the cap.
  std::vector<std::string> capped;
  for (const std::string& line : log.Lines())
    if (line.find("cooldown restore capped") != std::string::npos) capped.push_back(line);
  ASSERT_EQ(capped.size(), 4u);
  EXPECT_TRUE(capped[0].ends_with("cooldown restore capped route=groq cap=168h0m0s")) << capped[0];
  EXPECT_TRUE(capped[1].ends_with("cooldown restore capped route=groq|m cap=168h0m0s")) << capped[1];
  // The line break in the key is logged as a question mark, so a key cannot split one log entry
  // into two.
  EXPECT_TRUE(capped[2].ends_with("cooldown restore capped route=bare?line cap=168h0m0s")) << capped[2];
  EXPECT_TRUE(capped[3].ends_with("cooldown restore capped route=far cap=168h0m0s")) << capped[3];

  // The capped routes come back when the cap has passed.
  clock.Advance(longestRouterCooldown);
  EXPECT_TRUE(router->RouteUsable("Groq", "m"));
  EXPECT_TRUE(router->RouteUsable("Groq", "paid"));
}

TEST_F(CooldownFile, UnreadableFilesRestoreNothing) {
  router->CoolRoute("Groq", "keep", seconds(30), "timeout");
  // Each text breaks the format in another way: no JSON, a wrong type for a member, a bad time, or
  // no object at the top. The one with a valid "local" record followed by a string shows that
  // loading is all or nothing.
  const char* bad[] = {
      "not json at all",
      R"({"version":1,"cooldowns":{"key":"groq"}})",
      R"({"version":"1","cooldowns":null})",
      R"({"version":1,"cooldowns":[{"key":"groq","until":"tomorrow"}]})",
      R"({"version":1,"cooldowns":[{"key":7,"until":"2030-01-01T00:00:00Z"}]})",
      R"({"version":1,"cooldowns":[{"key":"local","until":"2030-01-01T00:00:00Z"},"x"]})",
      R"([1,2])",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Write(text);
    auto n = router->LoadCooldownState(path);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Message().starts_with("cooldown state unreadable: ")) << n.error().Message();
    // The message must go on after the prefix, so that the log tells what was wrong.
    EXPECT_GT(n.error().Message().size(), std::string_view("cooldown state unreadable: ").size());
    EXPECT_TRUE(router->RouteUsable("Local", "x"));
  }
  // A failed load also leaves the holds already in the router as they were.
  EXPECT_FALSE(router->RouteUsable("Groq", "keep"));
}

TEST_F(CooldownFile, MissingFileIsNoErrorOtherReadFailuresAre) {
  auto n = router->LoadCooldownState(dir + "/absent.json");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);

  // A directory cannot be read: that error comes back as it is.
  n = router->LoadCooldownState(dir);
  ASSERT_FALSE(n.has_value());
  // The prefix is kept for content that cannot be decoded, so callers can tell a damaged file from
  // one that could not be read.
  EXPECT_FALSE(n.error().Message().starts_with("cooldown state unreadable"));
}

TEST_F(CooldownFile, ConcurrentSavesAlwaysLeaveOneWholeFile) {
  for (int i = 0; i < 20; ++i) router->CoolRoute("Groq", "model-" + std::to_string(i), minutes(5), "timeout");
  // This first save makes the file exist before the reader starts, as the reader counts a failed
  // read as torn. The fake clock stands still, so every later save writes the same text and any
  // difference means a partial file.
  ASSERT_FALSE(router->SaveCooldownState(path));
  const std::string whole = Read();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (router->SaveCooldownState(path)) failures.fetch_add(1);
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = base::ReadFile(path, 1 << 20);
      if (!s || *s != whole) torn.fetch_add(1);
    }
  });
  for (auto& t : savers) t.join();
  // Set only after the savers have been joined, so the reader keeps checking for as long as files
  // are being replaced.
  stop.store(true);
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Read(), whole);
  // No temporary file is left behind.
  auto names = base::ListFiles(dir, "*");
  ASSERT_TRUE(names.has_value());
  // A single name in the folder shows that each save either renamed or removed its temporary file.
  EXPECT_EQ(*names, std::vector<std::string>{"cooldowns.json"});
}

TEST(CooldownFileFormat, DecodeKeepsRecordsAsWritten) {
  auto recs = DecodeCooldownFile(R"({"cooldowns":[{"key":"Groq|M","until":"2030-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 1u);
  // Decoding does not fold case; the key comes out as written, so code that uses the records
  // directly must normalise the names itself.
  EXPECT_EQ((*recs)[0].key, "Groq|M");
  EXPECT_EQ(base::FormatRFC3339((*recs)[0].until.value()), "2030-01-01T00:00:00Z");
  EXPECT_TRUE(DecodeCooldownFile("null").has_value());
  EXPECT_EQ(EncodeCooldownFile({}), R"({"version":1,"cooldowns":null})");
}

}  // namespace
}  // namespace vastolin::ai
