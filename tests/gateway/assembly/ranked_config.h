// A configuration of two providers with pins, listed models and a coding
// ranking of five families, shared by the tests of the pins and of the
// ranked automatic chain.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "gateway/assembly/tier_catalog.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

// Ranks 1 to 5; "eps five" has no price, so it sorts after every priced
// family; the cap is 10 times the cheapest family of a plan rank.
inline const std::string kPinnedRanking = R"({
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

inline CodingRanking pinnedRanking(std::string text = kPinnedRanking) {
  auto r = ParseRanking(text);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(CodingRanking{});
}

class rankedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // A configuration built from the catalog text, whose providers then list
  // the given models live.
  std::shared_ptr<Config> build(const std::string& text, std::map<std::string, std::vector<std::string>> listed,
                                bool withRanking = true) {
    std::shared_ptr<Config> cfg = routedCatalog(text);
    EditCatalogLists(*cfg, [&](catalogLists& lists) {
      for (auto& [name, models] : listed) lists[name] = std::move(models);
    });
    if (withRanking) cfg->rankings->set(pinnedRanking());
    return cfg;
  }

  static std::vector<std::string> routes(const std::vector<ai::ChainEntry>& chain) {
    std::vector<std::string> out;
    for (const auto& e : chain) out.push_back(e.ProviderName + "/" + e.Model);
    return out;
  }

  bool oldStderr_ = true;
};

inline const std::string kTwoProviders = R"(providers:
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

inline const std::map<std::string, std::vector<std::string>> kListed = {
    {"cloud",
     {"gamma-three", "beta-two", "alpha-one", "alpha-one-mini", "eps-five", "unranked-model", "text-embedding-3",
      "Beta-Two", "beta-two", " ", "delta-four", "whale-nine:free"}},
    {"cheapo", {"alpha-one", "delta-four"}},
};

}  // namespace vastolin::gateway::testing
