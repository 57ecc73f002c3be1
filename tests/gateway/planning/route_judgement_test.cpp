/*
 * Checks how a route, a provider name with a model, is judged against a configuration: its tier,
 * its kind from 0 to 3 with a level name, whether a free plan covers it, whether its provider
 * offers a model, and whether it stays in a chain. The judging functions take a view made by
 * routeViewOf, and the tests build a new one for each judgement or pass after changing providers,
 * ledger or cooling. Expected lists are compared in order, so they also pin that filtering keeps
 * the order of its input.
 */
#include "gateway/planning/route_judgement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "base/time_format.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/route_fixture.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/config/settings_edit.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ChainEntry = ai::ChainEntry;
using testing::Entry;
using testing::Names;
using testing::Route;
using vastolin::testing::TempDir;

// GoogleTest builds a new fixture object for each test, so providers, ledgers and cooling set up
// on cfg_ in one test are not meant to reach the next.
class RouteJudgementTest : public testing::routeFixture {};

TEST(TierTest, RanksAndEligibility) {
  EXPECT_EQ(tierRank("local"), 0);
  EXPECT_EQ(tierRank("free"), 1);
  EXPECT_EQ(tierRank("cheap"), 2);
  EXPECT_EQ(tierRank("premium"), 3);
  // A tier name outside the four known ones ranks as the dearest, so a misspelt tier is not taken
  // for a free one.
  EXPECT_EQ(tierRank("gold"), 3);

  Config cfg;
  testing::EditSettings(cfg, [](Settings& s) {
    for (std::string tier : {"local", "free", "cheap", "premium"}) s.Providers.push_back(Entry(tier + "-p", tier));
  });
  // Puts each provider through one of the two tier checks and returns the tiers that pass, in
  // settings order. The plain check treats the requested tier as a ceiling, the quality check as a
  // floor.
  auto keep = [&](std::string_view requestTier, bool quality) {
    const routeView view = routeViewOf(cfg);
    std::vector<std::string> out;
    for (const ProviderEntry& e : cfg.settings().Providers) {
      const ChainEntry r = Route(e.Name);
      if (quality ? qualityEligible(view, r, requestTier) : tierEligible(view, r, requestTier)) out.push_back(e.Tier);
    }
    return out;
  };
  EXPECT_THAT(keep("local", false), ElementsAre("local"));
  EXPECT_THAT(keep("free", false), ElementsAre("local", "free"));
  // cheap has rank 2, so the ceiling lets ranks 0 to 2 through; the floor for the same tier,
  // below, keeps ranks 2 and 3.
  EXPECT_THAT(keep("cheap", false), ElementsAre("local", "free", "cheap"));
  EXPECT_THAT(keep("premium", false), ElementsAre("local", "free", "cheap", "premium"));
  EXPECT_THAT(keep("cheap", true), ElementsAre("cheap", "premium"));
  EXPECT_THAT(keep("free", true), ElementsAre("free", "cheap", "premium"));

  // An unknown provider counts as premium.
  EXPECT_EQ(routeTier(routeViewOf(cfg), Route("nobody")), "premium");
  // Rank 3 is above cheap's 2, so the ceiling turns the unknown provider away, while it meets a
  // premium floor exactly.
  EXPECT_FALSE(tierEligible(routeViewOf(cfg), Route("nobody"), "cheap"));
  EXPECT_TRUE(qualityEligible(routeViewOf(cfg), Route("nobody"), "premium"));
}

TEST_F(RouteJudgementTest, RouteKindsAndLevels) {
  testing::SetProviders(*cfg_, {Entry("loc", "local"), Entry("fre", "free"), Entry("chp", "cheap"), Entry("prm", ""),
                                Entry("prm2", "premium")});
  struct Case {
    ChainEntry route;
    int kind;
    std::string_view level;
  };
  // A local or free provider gives kind 0 whatever the model. A model marked free lifts a cheap or
  // paid provider to kind 1, but not an unknown provider, which stays at 3. Kinds 0 and 1 share
  // the level name "free", so the name alone does not tell them apart.
  const std::vector<Case> cases = {
      {Route("loc"), 0, "free"},
      {Route("fre", "vendor/x:free"), 0, "free"},
      {Route("fre"), 0, "free"},
      {Route("chp", "vendor/x:free"), 1, "free"},
      {Route("chp", "free/x"), 1, "free"},
      {Route("prm", "vendor/x-free"), 1, "free"},
      {Route("chp"), 2, "cheap"},
      {Route("prm"), 3, "paid"},
      {Route("PRM2"), 3, "paid"},
      {Route("nobody", "vendor/x:free"), 3, "paid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route.ProviderName + " " + c.route.Model);
    EXPECT_EQ(baseRouteKind(routeViewOf(*cfg_), c.route), c.kind);
    EXPECT_EQ(routeKind(routeViewOf(*cfg_), c.route), c.kind);  // no plans, no ledger
    EXPECT_EQ(levelName(routeKind(routeViewOf(*cfg_), c.route)), c.level);
    // Rank 1 means that no free plan covers the route, which holds here even for routes of kind 0.
    EXPECT_EQ(planRank(routeViewOf(*cfg_), c.route), 1);
  }
  EXPECT_EQ(levelName(7), "");
  EXPECT_FALSE(routeSupportsTools(routeViewOf(*cfg_), "nobody", "vendor/m"));
}

TEST_F(RouteJudgementTest, SpentFreePlanMovesFreeRoutesToCheap) {
  ProviderEntry planned = Entry("planned", "free");
  planned.FreePlanTokens = 1000;
  planned.FreePlanStart = "2031-01-01";
  ProviderEntry paid = Entry("paid", "cheap");
  paid.FreePlanTokens = 1000;
  paid.FreePlanStart = "2031-01-01";
  testing::SetProviders(*cfg_, {planned, paid, Entry("plain", "free")});
  TempDir dir;
  auto ledger = OpenUsageLedger(dir.Join("usage"));
  ASSERT_TRUE(ledger.has_value());
  cfg_->usage->setLedger(*ledger, cfg_->statsNow());
  // Writes one successful row dated a month after the plans start, so it falls within them. Only
  // input tokens are set, which makes the amount spent exactly the number passed.
  auto spend = [&](std::string provider, int64_t tokens) {
    UsageRow r;
    r.Time = *base::ParseRFC3339("2031-02-01T00:00:00Z");
    r.Provider = std::move(provider);
    r.Model = "vendor/m";
    r.Outcome = "ok";
    r.InputTokens = tokens;
    (*ledger)->Append(r);
  };

  // One token of the 1000 is left, and that is enough for the plan to go on covering its routes.
  spend("planned", 999);
  EXPECT_EQ(routeKind(routeViewOf(*cfg_), Route("planned")), 0);
  EXPECT_EQ(planRank(routeViewOf(*cfg_), Route("planned")), 0);
  EXPECT_EQ(planRank(routeViewOf(*cfg_), Route("plain")), 1);  // no plan
  EXPECT_EQ(planRank(routeViewOf(*cfg_), Route("paid", "vendor/x:free")), 0);
  EXPECT_EQ(planRank(routeViewOf(*cfg_), Route("paid")), 1);  // a paid route is never covered

  // 999 + 1 reaches 1000 exactly: a plan counts as spent when its total is met, not only when it
  // is passed.
  spend("planned", 1);
  spend("paid", 1000);
  // The base kind ignores spending; only routeKind moves the route, from 0 to 2.
  EXPECT_EQ(baseRouteKind(routeViewOf(*cfg_), Route("planned")), 0);
  EXPECT_EQ(routeKind(routeViewOf(*cfg_), Route("planned")), 2);
  EXPECT_EQ(levelName(routeKind(routeViewOf(*cfg_), Route("planned"))), "cheap");
  EXPECT_EQ(planRank(routeViewOf(*cfg_), Route("planned")), 1);
  // This route starts at kind 1 through its free model and also drops to 2, while the provider's
  // ordinary route was at 2 already.
  EXPECT_EQ(routeKind(routeViewOf(*cfg_), Route("paid", "vendor/x:free")), 2);
  EXPECT_EQ(routeKind(routeViewOf(*cfg_), Route("paid")), 2);
  EXPECT_EQ(routeKind(routeViewOf(*cfg_), Route("plain")), 0);
}

TEST_F(RouteJudgementTest, OffersModel) {
  ProviderEntry e = Entry("p", "cheap");
  testing::SetProviders(*cfg_, {e});
  std::map<std::string, std::vector<std::string>> discovered;
  // Nothing known: every model is offered.
  EXPECT_TRUE(offersModel(routeViewOf(*cfg_), "vendor/anything", discovered, e));

  cfg_->toolCaps = std::make_shared<toolCapabilities>();
  // Listed under "P" for a provider named "p": this lookup ignores case, and also the blanks
  // around " p " below. Model names match without their vendor part, with case and "_" against "-"
  // evened out, so vendor/Model_X finds other/model-x.
  cfg_->toolCaps->probes().setListed("P", {"other/model-x"});
  EXPECT_TRUE(offersModel(routeViewOf(*cfg_), "vendor/Model_X", discovered, e));
  EXPECT_FALSE(offersModel(routeViewOf(*cfg_), "vendor/model-y", discovered, e));
  EXPECT_THAT(listedByProvider(routeViewOf(*cfg_), " p "), ElementsAre("other/model-x"));

  // The catalog's list comes first, under the entry's exact name.
  discovered["p"] = {"model-y"};
  EXPECT_TRUE(offersModel(routeViewOf(*cfg_), "vendor/model-y", discovered, e));
  // The catalog's list replaces the probed one and is not merged with it, so a model that only the
  // probe listed is no longer offered.
  EXPECT_FALSE(offersModel(routeViewOf(*cfg_), "vendor/Model_X", discovered, e));
  discovered.clear();
  discovered["P"] = {"model-y"};
  // The key "P" is not the entry's exact name, so the probed list decides again, and it has no
  // model-y.
  EXPECT_FALSE(offersModel(routeViewOf(*cfg_), "vendor/model-y", discovered, e));
  discovered["p"] = {};
  EXPECT_TRUE(offersModel(routeViewOf(*cfg_), "vendor/Model_X", discovered, e));  // an empty list falls back

  // Slugs are compared on the entry: on a free tier both sides gain "-free".
  ProviderEntry free = Entry("f", "free");
  EXPECT_TRUE(providerAdvertisesModel("vendor/m", {"m:free"}, free));
  EXPECT_FALSE(providerAdvertisesModel(":free", {":free"}, free));  // an empty slug matches nothing
}

TEST_F(RouteJudgementTest, EligibleRoutes) {
  ProviderEntry off = Entry("off", "free", false);
  ProviderEntry notools = Entry("notools", "free");
  notools.SupportsTools = false;
  testing::SetProviders(*cfg_, {Entry("a", "free"), Entry("b", "cheap"), Entry("c", "free"), off, notools,
                                Entry("acceptance", "free")});
  // For a free request, b is left out as too dear and nobody because it counts as premium; off and
  // acceptance are left out although their tier is free.
  const std::vector<ChainEntry> chain = {Route("c"), Route("nobody"), Route("b"), Route("off"), Route("a"),
                                         Route("notools"), Route("acceptance")};
  EXPECT_THAT(Names(eligibleRoutes(routeViewOf(*cfg_), chain, "free", false)),
              ElementsAre("c/vendor/m", "a/vendor/m", "notools/vendor/m"));
  // The last argument asks for tool support, which drops notools and nothing else.
  EXPECT_THAT(Names(eligibleRoutes(routeViewOf(*cfg_), chain, "free", true)), ElementsAre("c/vendor/m", "a/vendor/m"));
  // A premium ceiling adds b, yet nobody stays out although its tier alone would now pass.
  EXPECT_THAT(Names(eligibleRoutes(routeViewOf(*cfg_), chain, "premium", true)),
              ElementsAre("c/vendor/m", "b/vendor/m", "a/vendor/m"));

  WithRouter();
  Cool("a", "vendor/m", "quota");
  // Cooling routes stay in while one route is live ...
  EXPECT_THAT(Names(eligibleRoutes(routeViewOf(*cfg_), chain, "free", true)), ElementsAre("c/vendor/m", "a/vendor/m"));
  // ... and none is returned when every eligible route cools.
  Cool("c", "vendor/m", "rate-limited");
  EXPECT_TRUE(eligibleRoutes(routeViewOf(*cfg_), chain, "free", true).empty());
  // With the ceiling at cheap, b joins as a live route, so the cooling c and a are returned again,
  // each in its place in the chain.
  EXPECT_THAT(Names(eligibleRoutes(routeViewOf(*cfg_), chain, "cheap", true)),
              ElementsAre("c/vendor/m", "b/vendor/m", "a/vendor/m"));
}

}  // namespace
}  // namespace vastolin::gateway
