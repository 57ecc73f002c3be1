/*
 * Checks which models a ranked configuration may use and which of its pins no longer match
 * anything a provider lists. The tests build a configuration, edit the live catalog or the lists
 * the probes recorded, and read both back through a route view taken anew for each question, so an
 * edit shows in the next check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gateway/capabilities/capabilities.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/config.h"
#include "gateway/config/pinned_models.h"
#include "gateway/assembly/ranked_config.h"
#include "gateway/config/route_view.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace vastolin::gateway::testing;

class PinnedModelsTest : public rankedConfigTest {};

TEST_F(PinnedModelsTest, CandidatesAndPins) {
  auto unranked = build(kTwoProviders, kListed, false);
  EXPECT_TRUE(isCandidate(routeViewOf(*unranked), "cloud", "unranked-model"));

  auto cfg = build(kTwoProviders, kListed);
  // Once a ranking is in use, a model needs a free name, a ranked family or a pin; without one the
  // same name passes above.
  EXPECT_FALSE(isCandidate(routeViewOf(*cfg), "cloud", "unranked-model"));
  for (const std::string free : {"vendor/x:free", "x-free", "free/x"})
    EXPECT_TRUE(isCandidate(routeViewOf(*cfg), "cloud", free));
  EXPECT_TRUE(isCandidate(routeViewOf(*cfg), "cloud", "beta-two"));
  EXPECT_TRUE(isCandidate(routeViewOf(*cfg), "Cloud ", "eps_five"));  // pinned
  // Case, outer spaces and separators do not count in a match, and the result is the pin's
  // position. The last lookup gives -1 because that model is pinned for another provider.
  EXPECT_EQ(pinIndex(cfg->settings().PinnedModels, " cloud", "EPS-FIVE-"), 0);
  EXPECT_EQ(pinIndex(cfg->settings().PinnedModels, "nobody", "Alpha_One"), 1);
  EXPECT_EQ(pinIndex(cfg->settings().PinnedModels, "cheapo", "eps-five"), -1);
}

TEST_F(PinnedModelsTest, ListedModelsAndStalePins) {
  auto cfg = build(kTwoProviders, {{"cheapo", {}}});
  testing::EditCatalogLists(*cfg, [](catalogLists& lists) { lists["cloud"].clear(); });
  // Nothing live: the lists the probes recorded, else nothing.
  cfg->toolCaps->probes().setListed("CLOUD", {"alpha-one", "Eps-Five"});
  EXPECT_THAT(providerListed(routeViewOf(*cfg), "cloud"), ElementsAre("alpha-one", "Eps-Five"));
  EXPECT_THAT(providerListed(routeViewOf(*cfg), "cheapo"), IsEmpty());
  // The recorded list still holds Eps-Five, and a provider with no known list gives no ground to
  // call its pin stale.
  EXPECT_THAT(StalePinned(routeViewOf(*cfg)), IsEmpty());

  testing::EditCatalogLists(*cfg, [](catalogLists& lists) {
    lists["cloud"] = {"alpha-one"};
    lists["nobody"] = {"beta-two"};
  });
  EXPECT_THAT(providerListed(routeViewOf(*cfg), "cloud"), ElementsAre("alpha-one"));
  // The catalog is keyed by the name as configured; the pin's "CLOUD" reads
  // the recorded list, which no longer holds the pinned model either.
  cfg->toolCaps->probes().setListed("cloud", {"alpha-one"});
  EXPECT_THAT(StalePinned(routeViewOf(*cfg)),
              ElementsAre(Pair("CLOUD", ElementsAre("~Eps_Five")), Pair("nobody", ElementsAre("alpha-one"))));
}

}  // namespace
}  // namespace vastolin::gateway
