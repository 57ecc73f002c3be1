#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/temp_dir.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/config.h"
#include "gateway/config/pinned_models.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using vastolin::testing::TempDir;

// Ranks 1 to 5; "eps five" has no price, so it sorts after every priced
// family; the cap is 10 times the cheapest family of a plan rank.
const std::string kPinnedRanking = R"({
  "version": 7,
  "price_cap_multiple": 10,
  "families": [
    {"name": "Alpha One", "match": "alpha one", "price": {"low": {"input": 0.5, "output": 1}}},
    {"name": "Beta Two", "match": "beta two", "price": {"low": {"input": 0.2, "output": 1}}},
    {"name": "Gamma Three", "match": "gamma three", "price": {"low": {"input": 3.0, "output": 9}}},
    {"name": "Delta Four", "match": "delta four", "price": {"low": {"input": 1.0, "output": 2}}},
    {"name": "Eps Five", "match": "eps five", "price": {"peak": {"input": 0.01, "output": 0.01}}}
  ]
})";

CodingRanking ranking(std::string text = kPinnedRanking) {
  auto r = ParseRanking(text);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(CodingRanking{});
}

class RankedChainTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // A configuration built from the catalog text, whose providers then list
  // the given models live.
  std::shared_ptr<Config> build(const std::string& text, std::map<std::string, std::vector<std::string>> listed,
                                bool withRanking = true) {
    auto got = ParseCatalog("/home/u/ai.yaml", text);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
    cfg->lookupEnv = [](const std::string&) { return std::string(); };
    cfg->toolCaps = std::make_shared<toolCapabilities>();
    EXPECT_FALSE(cfg->buildRouter());
    testing::EditCatalogLists(*cfg, [&](catalogLists& lists) {
      for (auto& [name, models] : listed) lists[name] = std::move(models);
    });
    if (withRanking) cfg->SetRanking(ranking());
    return cfg;
  }

  static std::vector<std::string> routes(const std::vector<ai::ChainEntry>& chain) {
    std::vector<std::string> out;
    for (const auto& e : chain) out.push_back(e.ProviderName + "/" + e.Model);
    return out;
  }

  bool oldStderr_ = true;
};

const std::string kTwoProviders = R"(providers:
  - name: cloud
    base_url: http://192.0.2.1/v1
    model: alpha-one
    enabled: true
  - name: cheapo
    base_url: http://192.0.2.2/v1
    tier: cheap
    model: alpha-one
    priority: 1
    enabled: true
pinned_models:
  - provider: CLOUD
    model: ~Eps_Five
  - provider: nobody
    model: alpha-one
)";

const std::map<std::string, std::vector<std::string>> kListed = {
    {"cloud",
     {"gamma-three", "beta-two", "alpha-one", "alpha-one-mini", "eps-five", "unranked-model", "text-embedding-3",
      "Beta-Two", "beta-two", " ", "delta-four", "whale-nine:free"}},
    {"cheapo", {"alpha-one", "delta-four"}},
};

TEST_F(RankedChainTest, OrdersByClassPinPriceAndRank) {
  auto cfg = build(kTwoProviders, kListed);
  const CodingRanking r = ranking();

  rankedSplit all = cfg->rankedAutoSplit(r, false, false);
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
  rankedSplit coding = cfg->rankedAutoSplit(r, false, true);
  EXPECT_THAT(routes(coding.chain), ElementsAre("cloud/whale-nine:free", "cheapo/alpha-one", "cloud/eps-five",
                                                "cloud/beta-two", "cloud/alpha-one", "cloud/alpha-one-mini"));
  EXPECT_THAT(routes(coding.dropped), ElementsAre("cloud/delta-four", "cheapo/delta-four"));
}

TEST_F(RankedChainTest, TopNSetting) {
  auto none = build(kTwoProviders + "auto_top_models: 0\n", kListed);
  EXPECT_THAT(none->rankedAutoSplit(ranking(), false, true).dropped, IsEmpty());

  auto one = build(kTwoProviders + "auto_top_models: 1\n", kListed);
  rankedSplit split = one->rankedAutoSplit(ranking(), false, true);
  EXPECT_THAT(routes(split.chain), ElementsAre("cloud/whale-nine:free", "cheapo/alpha-one", "cloud/eps-five",
                                               "cloud/alpha-one", "cloud/alpha-one-mini"));
  EXPECT_THAT(routes(split.dropped),
              ElementsAre("cloud/gamma-three", "cloud/beta-two", "cloud/delta-four", "cheapo/delta-four"));
}

TEST_F(RankedChainTest, PriceCapOnlyWithAMultipleAndPerPlanRank) {
  std::string noCap = kPinnedRanking;
  noCap.erase(noCap.find("\"price_cap_multiple\": 10,"), std::string("\"price_cap_multiple\": 10,").size());
  auto cfg = build(kTwoProviders, kListed);
  EXPECT_THAT(routes(cfg->rankedAutoSplit(ranking(noCap), false, false).chain),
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
  EXPECT_THAT(routes(plans->rankedAutoSplit(ranking(), false, false).chain),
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
  cfg->SetUsageLedger(*ledger);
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
  cfg->toolCaps->markUnsupported("p-e", "beta-two");

  // Proven tools first, then the faster median, then chain order; the
  // demoted route last whatever its speed.
  EXPECT_THAT(routes(cfg->rankedAutoSplit(ranking(), false, false).chain),
              ElementsAre("p-c/beta-two", "p-b/beta-two", "p-a/beta-two", "p-f/beta-two", "p-e/beta-two",
                          "p-d/beta-two"));
  // With tools a route whose model the store rejects is not offered.
  EXPECT_THAT(routes(cfg->rankedAutoSplit(ranking(), true, false).chain),
              ElementsAre("p-c/beta-two", "p-b/beta-two", "p-a/beta-two", "p-f/beta-two", "p-d/beta-two"));
}

TEST_F(RankedChainTest, CandidatesAndPins) {
  auto unranked = build(kTwoProviders, kListed, false);
  EXPECT_TRUE(unranked->isCandidate("cloud", "unranked-model"));

  auto cfg = build(kTwoProviders, kListed);
  EXPECT_FALSE(cfg->isCandidate("cloud", "unranked-model"));
  for (const std::string free : {"vendor/x:free", "x-free", "free/x"}) EXPECT_TRUE(cfg->isCandidate("cloud", free));
  EXPECT_TRUE(cfg->isCandidate("cloud", "beta-two"));
  EXPECT_TRUE(cfg->isCandidate("Cloud ", "eps_five"));  // pinned
  EXPECT_EQ(cfg->pinIndex(" cloud", "EPS-FIVE-"), 0);
  EXPECT_EQ(cfg->pinIndex("nobody", "Alpha_One"), 1);
  EXPECT_EQ(cfg->pinIndex("cheapo", "eps-five"), -1);
  EXPECT_FALSE(cfg->outsideTopN(ranking(), {"cloud", "eps-five", 0}, 3));    // pinned
  EXPECT_TRUE(cfg->outsideTopN(ranking(), {"cheapo", "eps-five", 0}, 3));    // rank 5
  EXPECT_FALSE(cfg->outsideTopN(ranking(), {"cheapo", "eps-five", 0}, 0));   // no limit
  EXPECT_FALSE(cfg->outsideTopN(ranking(), {"cheapo", "eps-five:free", 0}, 3));
  EXPECT_FALSE(cfg->outsideTopN(ranking(), {"cheapo", "unranked", 0}, 1));
  const CodingRanking r = ranking();
  EXPECT_DOUBLE_EQ(rankedFamilyLow(&r, "beta-two"), 0.2);
  EXPECT_DOUBLE_EQ(rankedFamilyLow(&r, "eps-five"), 0);  // a peak price without a low one
  EXPECT_DOUBLE_EQ(rankedFamilyLow(nullptr, "beta-two"), 0);
}

TEST_F(RankedChainTest, ListedModelsAndStalePins) {
  auto cfg = build(kTwoProviders, {{"cheapo", {}}});
  testing::EditCatalogLists(*cfg, [](catalogLists& lists) { lists["cloud"].clear(); });
  // Nothing live: the lists the probes recorded, else nothing.
  cfg->toolCaps->setListed("CLOUD", {"alpha-one", "Eps-Five"});
  EXPECT_THAT(cfg->providerListed("cloud"), ElementsAre("alpha-one", "Eps-Five"));
  EXPECT_THAT(cfg->providerListed("cheapo"), IsEmpty());
  EXPECT_THAT(cfg->StalePinned(), IsEmpty());

  testing::EditCatalogLists(*cfg, [](catalogLists& lists) {
    lists["cloud"] = {"alpha-one"};
    lists["nobody"] = {"beta-two"};
  });
  EXPECT_THAT(cfg->providerListed("cloud"), ElementsAre("alpha-one"));
  // The catalog is keyed by the name as configured; the pin's "CLOUD" reads
  // the recorded list, which no longer holds the pinned model either.
  cfg->toolCaps->setListed("cloud", {"alpha-one"});
  EXPECT_THAT(cfg->StalePinned(),
              ElementsAre(Pair("CLOUD", ElementsAre("~Eps_Five")), Pair("nobody", ElementsAre("alpha-one"))));

  // Without a live or recorded list the configured models are offered.
  auto configured = build(kTwoProviders, {});
  testing::EditCatalogLists(*configured, [](catalogLists& lists) { lists.clear(); });
  EXPECT_THAT(routes(configured->rankedAutoSplit(ranking(), false, false).chain),
              ElementsAre("cheapo/alpha-one", "cloud/alpha-one"));
}

}  // namespace
}  // namespace vastolin::gateway
