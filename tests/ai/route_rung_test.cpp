/*
 * Checks the order in which the router tries the routes of a chain and the words it gives to
 * routes that did not serve. The Rungs fixture builds a router over fake providers and writes
 * health times straight into its counters, so ordering is tested without sending a request. The
 * remaining tests call the functions behind a walk directly: moving a failed provider back,
 * describing one failed result, composing the error of a whole chain and rounding a wait. Chains
 * are compared as text, and times come from a fake clock or a fixed instant.
 */
#include "ai/route_rung.h"
#include "ai/chain_results.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/fake_provider.h"
#include "ai/router.h"
#include "base/clock.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeProvider;
using testing::Chain;
using testing::E;

// Joins the routes as "provider/model" with one space between them and keeps names as the chain
// writes them. A provider written " a " therefore shows up as "B/1  a /2", where the second space
// belongs to the name.
std::string Names(const Chain& chain) {
  std::string out;
  for (const auto& e : chain) out += (out.empty() ? "" : " ") + e.ProviderName + "/" + e.Model;
  return out;
}

using testing::Failed;

// Five providers, one per tier, and a rule with one free model of the paid
// provider and a few spent allowances.
class Rungs : public ::testing::Test {
 protected:
  // The provider list has to be filled before Reset, which hands it to the router. Odd carries a
  // tier with no rung of its own, to show where such a provider lands.
  Rungs() {
    for (auto [name, tier] : std::vector<std::pair<std::string, std::string>>{{"Free", "free"},
                                                                              {"Free2", "free"},
                                                                              {"Local", "local"},
                                                                              {"Cheap", "cheap"},
                                                                              {"Paid", "premium"},
                                                                              {"Odd", "gold"}}) {
      router_providers.push_back(std::make_shared<FakeProvider>(name, tier));
    }
    Reset();
  }

  // A fresh router over the same providers: no counters, no cooldowns.
  void Reset() {
    router = std::make_unique<LLMRouter>(router_providers);
    // No pause function is given, because the tests on this fixture ask for rungs, orders and
    // skips and start no walk that could wait.
    router->SetClock(clock.Func(), nullptr);
    // The first set names free models, the second the pairs whose allowance is spent. Cheap/cf
    // stands in both, so a free model that is used up can be told from Paid/pf, which still has
    // allowance.
    router->SetFreeAllowance(std::make_shared<testing::SetFreeAllowanceRule>(
        std::set<std::pair<std::string, std::string>>{{"Paid", "pf"}, {"Cheap", "cf"}},
        std::set<std::pair<std::string, std::string>>{{"Free", "spent"}, {"Cheap", "cf"}, {"Local", "spent"}}));
  }

  // Stores the time as a raw tick count since the clock's epoch, ago before the fake present. Call
  // it after Reset, since the counters belong to the router that Reset replaces.
  void Succeeded(const std::string& provider, base::Duration ago) {
    partsOf(*router).health.CountersFor(provider).lastOK.store((clock.Now() - ago).time_since_epoch().count());
  }
  // The clock stands still within a case, so the same ago given here and to Succeeded stores equal
  // numbers; the tie case below depends on that.
  void FailedAt(const std::string& provider, base::Duration ago) {
    partsOf(*router).health.CountersFor(provider).lastFail.store((clock.Now() - ago).time_since_epoch().count());
  }

  // Declared before the router, which holds a function taken from it: members are destroyed in
  // reverse order, so the clock outlives its user.
  base::FakeClock clock;
  std::vector<std::shared_ptr<Provider>> router_providers;
  std::unique_ptr<LLMRouter> router;
};

TEST_F(Rungs, RungFollowsTierAllowanceAndFreeModels) {
  struct Case {
    std::string provider, model;
    std::string_view want;
  };
  // Provider names match whatever their case or outer spaces, as " FREE " shows. The tier "gold"
  // and the unconfigured provider Nobody both land on the paid rung, the last one, so a route of
  // unknown price is not tried ahead of cheaper ones.
  const Case cases[] = {
      {"Free", "m", kRungFreeProvider},
      {" FREE ", "m", kRungFreeProvider},
      {"Local", "m", kRungFreeProvider},
      // A spent allowance falls back to the tier's own rung.
      {"Free", "spent", kRungPaid},
      {"Local", "spent", kRungPaid},
      {"Paid", "pf", kRungFreeModelOfPaid},
      {"Paid", "other", kRungPaid},
      {"Cheap", "m", kRungCheap},
      {"Cheap", "cf", kRungCheap},  // free model, but spent
      {"Odd", "m", kRungPaid},
      {"Nobody", "m", kRungPaid},
  };
  for (const auto& c : cases) EXPECT_EQ(router->RouteRung(c.provider, c.model), c.want) << c.provider << "/" << c.model;
  // Turns a rung's word into its sort position, the lowest tried first. The comparison is
  // case-sensitive and an unknown word gets 3, the position of paid, as "Cheap" shows.
  EXPECT_EQ(rungOrder("free-provider"), 0);
  EXPECT_EQ(rungOrder("free-model-of-paid"), 1);
  EXPECT_EQ(rungOrder("cheap"), 2);
  EXPECT_EQ(rungOrder("paid"), 3);
  EXPECT_EQ(rungOrder("Cheap"), 3);
}

// The sort looks first at whether a route is held, then at its rung, then at health (last
// succeeded, never used, last failed), and leaves ties in chain order. Held routes skip the health
// step. Ghost and the cooling Paid/p both fall in the held group on the paid rung, so they stay in
// the order the chain gives them.
TEST_F(Rungs, OrderByRungThenHealthWithHeldRoutesLast) {
  struct Case {
    const char* name;
    Chain chain;
    std::function<void()> setup;
    std::string want;
    // When set, this model takes the place of the routes' own for ranking. With "pf", Paid ranks
    // as a free model of a paid provider (1) and goes ahead of Cheap (2); by its own model "p" it
    // would rank 3 and go behind. The returned entries still carry the chain's models.
    std::string reqModel = "";
  };
  const std::vector<Case> cases = {
      {"cheapest rung first", {E("Cheap", "c"), E("Free", "f"), E("Paid", "pf")}, [] {}, "Free/f Paid/pf Cheap/c"},
      {"never used before last failed",
       {E("Free", "a"), E("Free2", "b")},
       [&] { FailedAt("Free", seconds(5)); },
       "Free2/b Free/a"},
      {"both never used keep the chain order", {E("Free2", "b"), E("Free", "a")}, [] {}, "Free2/b Free/a"},
      {"last success before never used",
       {E("Free2", "b"), E("Free", "a")},
       [&] {
         // The later of the two times decides: a success 5 seconds ago outweighs a failure 10
         // seconds ago.
         FailedAt("Free", seconds(10));
         Succeeded("Free", seconds(5));
       },
       "Free/a Free2/b"},
      {"success and failure at the same time count as success",
       {E("Free2", "b"), E("Free", "a")},
       [&] {
         FailedAt("Free", seconds(5));
         Succeeded("Free", seconds(5));
       },
       "Free/a Free2/b"},
      {"a failed free route still beats a healthy paid one",
       {E("Paid", "p"), E("Free", "a")},
       [&] {
         // Rung is compared before health, so the recent failure cannot push the free route behind
         // a paid one that has just succeeded.
         FailedAt("Free", seconds(1));
         Succeeded("Paid", seconds(1));
       },
       "Free/a Paid/p"},
      {"cooling free route after a healthy paid one",
       {E("Free", "a"), E("Paid", "p")},
       [&] { router->CoolRoute("Free", "a", seconds(30), "timeout"); },
       "Paid/p Free/a"},
      {"cooling routes sort by rung alone",
       {E("Cheap", "c"), E("Free", "a"), E("Paid", "p")},
       [&] {
         // Paid/p goes first because it is the one route not held, although its rung is the last.
         // Behind it the free rung precedes cheap, although the chain names Cheap first.
         router->CoolRoute("Cheap", "c", seconds(30), "timeout");
         router->CoolRoute("Free", "a", seconds(30), "timeout");
         Succeeded("Cheap", seconds(1));
       },
       "Paid/p Free/a Cheap/c"},
      {"an open breaker holds the route back",
       {E("Local", "l"), E("Paid", "p")},
       [&] {
         // Reaching the failure threshold opens the breaker of the whole provider, so Local/l is
         // held without a cooldown of its own.
         for (int i = 0; i < cbFailureThreshold; ++i) partsOf(*router).health.BreakerFailure("Local", seconds(60));
       },
       "Paid/p Local/l"},
      {"unconfigured provider goes last, with the held paid route",
       {E("Ghost", "g"), E("Paid", "p"), E("Cheap", "c")},
       [&] { router->CoolRoute("Paid", "p", seconds(30), "quota"); },
       "Cheap/c Ghost/g Paid/p"},
      {"request model replaces every route's model", {E("Paid", "p"), E("Cheap", "c")}, [] {}, "Paid/p Cheap/c", "pf"},
  };
  for (const auto& c : cases) {
    // Each case on a router of its own, so counters and cooldowns of one
    // case never reach the next.
    Reset();
    // Has to follow Reset, or the counters and cooldowns it sets would be thrown away with the old
    // router.
    c.setup();
    // Ordering must return a new chain and leave the caller's as it was; this copy is what the
    // check after it compares with.
    const Chain before = c.chain;
    EXPECT_EQ(Names(partsOf(*router).steps.orderChain(c.chain, c.reqModel)), c.want) << c.name;
    EXPECT_EQ(c.chain, before) << c.name;
  }
}

TEST_F(Rungs, LeadingCoolingRoutesAreReportedOnceUpToTheFirstFreeRoute) {
  router->CoolRoute("Paid", "p", seconds(30), "rate-limited");
  // A cooldown set without a reason is reported as "inconclusive", so the observer is not handed
  // an empty word.
  router->CoolRoute("Cheap", "c", seconds(30), "");
  router->CoolRoute("Free", "late", seconds(30), "timeout");
  std::vector<std::string> heard;
  CoolingSkipObserver on = [&](const std::string& p, const std::string& m, const std::string& reason) {
    heard.push_back(p + "/" + m + " " + reason);
    // Told outside the router's lock: reading the router here is fine.
    EXPECT_FALSE(router->RouteUsable(p, m));
  };
  // The scan goes in chain order. " paid /P " is cooling and reported under the configured name
  // and trimmed model; Ghost is not configured and is passed over; Paid/p is the same route again
  // and stays silent; Cheap/c is reported. Free/a can be used and ends the scan, so Free/late is
  // not mentioned although it is cooling.
  const Chain chain = {E(" paid ", "P "), E("Ghost", "x"), E("Paid", "p"),
                       E("Cheap", "c"),   E("Free", "a"),  E("Free", "late")};
  auto keys = partsOf(*router).steps.noteLeadingCoolingSkips(on, chain, "");
  EXPECT_EQ(heard, (std::vector<std::string>{"Paid/P rate-limited", "Cheap/c inconclusive"}));
  // The keys are the trimmed, lower-cased provider and model joined by a bar, which is why the two
  // spellings of the paid route leave one key.
  EXPECT_EQ(keys, (std::set<std::string>{"paid|p", "cheap|c"}));
  // Without an observer nothing has been told, so no route may be marked as reported.
  EXPECT_TRUE(partsOf(*router).steps.noteLeadingCoolingSkips(nullptr, chain, "").empty());
}

TEST(PreferOtherProvider, MovesTheFailedProvidersRoutesBehindTheOthers) {
  struct Case {
    Chain rest;
    std::string failed, want;
  };
  // The move is stable: with A failed, A/2 B/1 A/3 C/1 becomes B/1 C/1 and then A/2 A/3, both
  // groups in their old order. Names match without regard to case and outer spaces, and a list
  // that holds one provider alone, or nothing, stays as it is.
  const Case cases[] = {
      {{E("A", "2"), E("B", "1"), E("A", "3"), E("C", "1")}, "A", "B/1 C/1 A/2 A/3"},
      {{E(" a ", "2"), E("B", "1"), E("A", "3")}, "A ", "B/1  a /2 A/3"},
      {{E("B", "1"), E("C", "1")}, "A", "B/1 C/1"},
      {{E("A", "1"), E("A", "2")}, "a", "A/1 A/2"},
      {{}, "A", ""},
  };
  // Taken by value because the call reorders the chain in place and the table is const.
  for (auto c : cases) {
    preferOtherProvider(c.rest, c.failed);
    EXPECT_EQ(Names(c.rest), c.want);
  }
  // Only the rest moves: what the walk has visited stays where it is.
  Chain order = {E("A", "1"), E("A", "2"), E("B", "1")};
  // Passing the span from index 1 protects the visited A/1. Over the whole chain the result would
  // be B/1 A/1 A/2, with a visited route back among those still to come.
  preferOtherProvider(std::span<ChainEntry>(order).subspan(1), "A");
  EXPECT_EQ(Names(order), "A/1 B/1 A/2");
}

TEST(DescribeFailure, FirstMatchWins) {
  struct Case {
    ProviderResult res;
    std::string want;
  };
  // The spending-cap words are looked for first, whatever their case, so that 402 does not read as
  // plain quota. Quota follows, known by status, by phrase (403 with insufficient_quota) or by the
  // result's class, and the status is added when there is one. After that comes any other HTTP
  // status, and a result without a status shows its own message.
  const Case cases[] = {
      {Failed(402, "Key spending LIMIT exceeded"), "key spending cap reached (raise the key's limit)"},
      {Failed(402, "payment required"), "out of quota (HTTP 402)"},
      {Failed(429, "slow down"), "out of quota (HTTP 429)"},
      {Failed(403, "insufficient_quota"), "out of quota (HTTP 403)"},
      {ProviderResult{.Err = base::Error::New("rate limit reached"), .Failure = FailureClass::RateLimited},
       "out of quota"},
      {Failed(500, "boom"), "refused with HTTP 500"},
      {Failed(400, "messages: invalid"), "refused with HTTP 400"},
      {Failed(0, "dial: connection refused"), "failed: dial: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeFailure(c.res), c.want) << c.res.Err.Message();
}

TEST(ChainError, HeadAndDetailAndCauses) {
  const base::Time now = base::Time(seconds(1'700'000'000));
  const base::Error e500 = base::Error::New("cloud status 500");
  const base::Error e429a = base::Error::New("cloud status 429 a");
  const base::Error e429b = base::Error::New("cloud status 429 b");
  auto tried = [](std::string p, std::string what, base::Error cause, bool quota) {
    return routeOutcome{
        .provider = std::move(p), .what = std::move(what), .cause = cause, .quota = quota, .tried = true};
  };
  // Leaves tried at its default, which marks a route that was passed over. Such outcomes appear in
  // the detail but do not decide whether the dispatched routes were all out of quota.
  auto skipped = [](std::string p, std::string what) {
    return routeOutcome{.provider = std::move(p), .what = std::move(what)};
  };
  const routeOutcome cooling = skipped("A", coolingSkipText("timeout"));

  struct Case {
    const char* name;
    std::vector<routeOutcome> outcomes;
    // When the first cooling route comes free, or nothing when no such time is known. It matters
    // for the text only if no route was tried and there are outcomes to tell of, as the last case
    // shows.
    std::optional<base::Time> until;
    // The longest wait allowed. Zero and negative values both mean that waiting is disabled; a
    // positive cap is named in the message.
    base::Duration cap;
    std::string want;
    std::vector<base::Error> is;
    std::vector<base::Error> isNot;
  };
  // The wait in the message is rounded to whole seconds: 44.6 s gives 45s, 90.499 s gives 1m30s,
  // 3602.5 s gives 1h0m3s and half a second in the past gives -1s. The quota head needs each tried
  // route to be out of quota, so one empty answer beside a 429 brings back the general head.
  const std::vector<Case> cases = {
      {"failure and empty answer",
       {tried("P1", "refused with HTTP 500", e500, false), tried("P2", std::string(kOutcomeEmptyResponse), {}, false)},
       std::nullopt,
       {},
       "ai provider unavailable: no provider returned a usable answer: P1 refused with HTTP 500; P2 returned an "
       "empty response",
       {ErrProviderUnavailable, e500},
       {ErrAllRoutesQuota, ErrAllRoutesCooling}},
      {"all cooling, waiting disabled",
       {cooling, skipped("B", coolingSkipText("quota"))},
       now + milliseconds(44'600),
       base::Duration::zero(),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 45s, and "
       "waiting is disabled: A skipped: in cooldown or circuit open (timeout); B skipped: in cooldown or circuit "
       "open (quota)",
       {ErrProviderUnavailable, ErrAllRoutesCooling},
       {ErrAllRoutesQuota}},
      {"all cooling beyond the cap",
       {cooling},
       now + seconds(90) + milliseconds(499),
       std::chrono::minutes(5),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 1m30s, "
       "beyond the 5m0s wait cap: A skipped: in cooldown or circuit open (timeout)",
       {ErrAllRoutesCooling},
       {}},
      {"a half second rounds away from zero",
       {cooling},
       now + seconds(2) + seconds(3600) + milliseconds(500),
       base::Duration(-1),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in 1h0m3s, "
       "and waiting is disabled: A skipped: in cooldown or circuit open (timeout)",
       {ErrAllRoutesCooling},
       {}},
      {"a time already past",
       {cooling},
       now - milliseconds(500),
       base::Duration::zero(),
       "ai provider unavailable: no provider was dispatched: every route is cooling, soonest available in -1s, and "
       "waiting is disabled: A skipped: in cooldown or circuit open (timeout)",
       {ErrAllRoutesCooling},
       {}},
      {"nothing dispatched, nothing cooling",
       {skipped("Ghost", std::string(kOutcomeNotConfigured)), skipped("B", std::string(kOutcomeNoToolSupport))},
       std::nullopt,
       {},
       "ai provider unavailable: no provider was dispatched: Ghost not configured; B skipped: no tool support",
       {ErrProviderUnavailable},
       {ErrAllRoutesCooling, ErrAllRoutesQuota}},
      {"every dispatched route out of quota, skips aside",
       {tried("A", "out of quota (HTTP 429)", e429a, true), skipped("C", std::string(kOutcomeNoCapacity)),
        tried("B", "out of quota (HTTP 429)", e429b, true)},
       std::nullopt,
       {},
       "ai provider unavailable: all attempted routes were rate-limited or out of quota: A out of quota (HTTP 429); "
       "C skipped: no capacity; B out of quota (HTTP 429)",
       {ErrProviderUnavailable, ErrAllRoutesQuota, e429a, e429b},
       {ErrAllRoutesCooling}},
      {"one quota, one empty",
       {tried("A", "out of quota (HTTP 429)", e429a, true), tried("B", std::string(kOutcomeEmptyResponse), {}, false)},
       std::nullopt,
       {},
       "ai provider unavailable: no provider returned a usable answer: A out of quota (HTTP 429); B returned an empty "
       "response",
       {ErrProviderUnavailable, e429a},
       {ErrAllRoutesQuota}},
      {"no outcomes at all",
       {},
       now + seconds(5),
       {},
       "ai provider unavailable: no usable provider found",
       {ErrProviderUnavailable},
       {ErrAllRoutesCooling}},
  };
  for (const auto& c : cases) {
    base::Error err = chainError(c.outcomes, c.until, c.cap, now);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Callers tell failures apart by these wrapped errors, not by the text, so the causes of the
    // tried routes have to be reachable beside the general ones.
    for (const auto& target : c.is) EXPECT_TRUE(err.Is(target)) << c.name << ": " << target.Message();
    for (const auto& target : c.isNot) EXPECT_FALSE(err.Is(target)) << c.name << ": " << target.Message();
  }
}

TEST(RoundToSecond, HalvesAwayFromZero) {
  EXPECT_EQ(roundToSecond(milliseconds(1499)), seconds(1));
  EXPECT_EQ(roundToSecond(milliseconds(1500)), seconds(2));
  EXPECT_EQ(roundToSecond(milliseconds(-1500)), seconds(-2));
  EXPECT_EQ(roundToSecond(milliseconds(-1499)), seconds(-1));
  // The largest duration comes back unchanged; adding half a second to it in order to round would
  // overflow.
  EXPECT_EQ(roundToSecond(base::Duration::max()), base::Duration::max());
}

}  // namespace
}  // namespace vastolin::ai
