#include "gateway/planning/ranked_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/temp_dir.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/assembly/ranked_config.h"
#include "gateway/planning/planners.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::TempDir;
using namespace vastolin::gateway::testing;

class RankedChainTest : public rankedConfigTest {};

TEST_F(RankedChainTest, OrdersByClassPinPriceAndRank) {
  auto cfg = build(kTwoProviders, kListed);
  const CodingRanking r = pinnedRanking();

  rankedSplit all = chainsOf(*cfg).rankedAutoSplit(r, false, false);
  // The free model of the paid provider first, then the cheap provider's
  // routes by price, then the premium ones: the pin, then by family price
  // (a smaller tier just after its family), gamma-three capped at 10 x 0.2.
  // Unranked paid, non-chat and repeated models are not offered.
  EXPECT_THAT(routes(all.chain), ElementsAre("cloud/whale-nine:free", "cheapo/alpha-one", "cheapo/delta-four",
                                             "cloud/eps-five", "cloud/beta-two", "cloud/alpha-one",
                                             "cloud/alpha-one-mini", "cloud/delta-four"));
  EXPECT_THAT(all.dropped, IsEmpty());
  EXPECT_EQ(all.chain[1].Priority, 1);

  // A coding client keeps ranks 1 to 3 (smaller tiers included); pinned and
  // free routes stay whatever their rank.
  rankedSplit coding = chainsOf(*cfg).rankedAutoSplit(r, false, true);
  EXPECT_THAT(routes(coding.chain), ElementsAre("cloud/whale-nine:free", "cheapo/alpha-one", "cloud/eps-five",
                                                "cloud/beta-two", "cloud/alpha-one", "cloud/alpha-one-mini"));
  EXPECT_THAT(routes(coding.dropped), ElementsAre("cloud/delta-four", "cheapo/delta-four"));
}

TEST_F(RankedChainTest, TopNSetting) {
  auto none = build(kTwoProviders + "auto_top_models: 0\n", kListed);
  EXPECT_THAT(chainsOf(*none).rankedAutoSplit(pinnedRanking(), false, true).dropped, IsEmpty());

  auto one = build(kTwoProviders + "auto_top_models: 1\n", kListed);
  rankedSplit split = chainsOf(*one).rankedAutoSplit(pinnedRanking(), false, true);
  EXPECT_THAT(routes(split.chain), ElementsAre("cloud/whale-nine:free", "cheapo/alpha-one", "cloud/eps-five",
                                               "cloud/alpha-one", "cloud/alpha-one-mini"));
  EXPECT_THAT(routes(split.dropped),
              ElementsAre("cloud/gamma-three", "cloud/beta-two", "cloud/delta-four", "cheapo/delta-four"));
}

TEST_F(RankedChainTest, PriceCapOnlyWithAMultipleAndPerPlanRank) {
  std::string noCap = kPinnedRanking;
  noCap.erase(noCap.find("\"price_cap_multiple\": 10,"), std::string("\"price_cap_multiple\": 10,").size());
  auto cfg = build(kTwoProviders, kListed);
  EXPECT_THAT(routes(chainsOf(*cfg).rankedAutoSplit(pinnedRanking(noCap), false, false).chain),
              ::testing::Contains("cloud/gamma-three"));

  // beta-two at 0.2 sits on a free plan: it does not cap the paid routes,
  // whose own floor is alpha-one at 0.5.
  auto plans = build(R"(providers:
  - name: planned
    base_url: http://192.0.2.3/v1
    tier: free
    model: beta-two
    enabled: true
    free_plan_tokens: 1000000
    free_plan_start: "2026-01-01"
  - name: paid
    base_url: http://192.0.2.4/v1
    model: alpha-one
    priority: 1
    enabled: true
)",
                     {{"planned", {"beta-two"}}, {"paid", {"alpha-one", "gamma-three"}}});
  EXPECT_THAT(routes(chainsOf(*plans).rankedAutoSplit(pinnedRanking(), false, false).chain),
              ElementsAre("planned/beta-two", "paid/alpha-one", "paid/gamma-three"));
}

TEST_F(RankedChainTest, ToolSupportThenLatencyThenChainOrder) {
  TempDir dir;
  auto ledger = OpenUsageLedger(dir.Join("usage"));
  ASSERT_TRUE(ledger.has_value());
  auto cfg = build(R"(providers:
  - {name: p-a, base_url: "http://192.0.2.5/v1", model: beta-two, enabled: true}
  - {name: p-b, base_url: "http://192.0.2.6/v1", model: beta-two, enabled: true}
  - {name: p-c, base_url: "http://192.0.2.7/v1", model: beta-two, enabled: true, supports_tools: true}
  - {name: p-d, base_url: "http://192.0.2.8/v1", model: beta-two, enabled: true}
  - {name: p-e, base_url: "http://192.0.2.9/v1", model: beta-two, enabled: true}
  - {name: p-f, base_url: "http://192.0.2.10/v1", model: beta-two, enabled: true}
)",
                   {});
  cfg->usage->setLedger(*ledger, cfg->statsNow());
  auto row = [&](const std::string& provider, const std::string& outcome, int64_t latency) {
    UsageRow r;
    r.Provider = provider;
    r.Model = "beta-two";
    r.Outcome = outcome;
    r.LatencyMs = latency;
    (*ledger)->Append(r);
  };
  row("p-a", "ok", 900);
  row("p-b", "ok", 100);
  row("p-f", "ok", 900);
  for (int i = 0; i < 3; ++i) row("p-d", "quota", 5);  // demoted
  cfg->toolCaps->verdicts().markUnsupported("p-e", "beta-two");

  // Proven tools first, then the faster median, then chain order; the
  // demoted route last whatever its speed.
  EXPECT_THAT(routes(chainsOf(*cfg).rankedAutoSplit(pinnedRanking(), false, false).chain),
              ElementsAre("p-c/beta-two", "p-b/beta-two", "p-a/beta-two", "p-f/beta-two", "p-e/beta-two",
                          "p-d/beta-two"));
  // With tools a route whose model the store rejects is not offered.
  EXPECT_THAT(routes(chainsOf(*cfg).rankedAutoSplit(pinnedRanking(), true, false).chain),
              ElementsAre("p-c/beta-two", "p-b/beta-two", "p-a/beta-two", "p-f/beta-two", "p-d/beta-two"));
}

TEST_F(RankedChainTest, TopNCutAndFamilyPrice) {
  auto cfg = build(kTwoProviders, kListed);
  const chainPlanner plan = chainsOf(*cfg);
  EXPECT_FALSE(plan.outsideTopN(pinnedRanking(), {"cloud", "eps-five", 0}, 3));   // pinned
  EXPECT_TRUE(plan.outsideTopN(pinnedRanking(), {"cheapo", "eps-five", 0}, 3));   // rank 5
  EXPECT_FALSE(plan.outsideTopN(pinnedRanking(), {"cheapo", "eps-five", 0}, 0));  // no limit
  EXPECT_FALSE(plan.outsideTopN(pinnedRanking(), {"cheapo", "eps-five:free", 0}, 3));
  EXPECT_FALSE(plan.outsideTopN(pinnedRanking(), {"cheapo", "unranked", 0}, 1));
  const CodingRanking r = pinnedRanking();
  EXPECT_DOUBLE_EQ(rankedFamilyLow(&r, "beta-two"), 0.2);
  EXPECT_DOUBLE_EQ(rankedFamilyLow(&r, "eps-five"), 0);  // a peak price without a low one
  EXPECT_DOUBLE_EQ(rankedFamilyLow(nullptr, "beta-two"), 0);
}

TEST_F(RankedChainTest, ConfiguredModelsWithoutLists) {
  // Without a live or recorded list the configured models are offered.
  auto configured = build(kTwoProviders, {});
  testing::EditCatalogLists(*configured, [](catalogLists& lists) { lists.clear(); });
  EXPECT_THAT(routes(chainsOf(*configured).rankedAutoSplit(pinnedRanking(), false, false).chain),
              ElementsAre("cheapo/alpha-one", "cloud/alpha-one"));
}

}  // namespace
}  // namespace vastolin::gateway
