/*
 * Checks which client-sent model names count as naming a model and which may be recorded or
 * logged. One test calls namesAModel alone. The other parses a catalog of three providers, builds
 * a router on it, adds a live model list, and sends each name through cleanRequestedModel and
 * loggedModel against one snapshot of the held models. Held names come out in a single normalised
 * form; a name that nothing holds comes out empty, with a fixed placeholder for the log.
 */
#include "gateway/config/requested_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {
namespace {

// Blanks around the name and letter case do not count, but the whole name must match: auto-model
// and vastolin/autox only begin like an automatic name and so are models.
TEST(NamesAModelTest, AutomaticNamesAreNotModels) {
  for (const std::string m : {"", "  ", "auto", " AUTO ", "vastolin/auto", "Vastolin/Auto"}) {
    EXPECT_FALSE(namesAModel(m)) << m;
  }
  for (const std::string m : {"gpt-4o", "acceptance", "vastolin/acceptance", "auto-model", "vastolin/autox"}) {
    EXPECT_TRUE(namesAModel(m)) << m;
  }
}

TEST(CleanRequestedModelTest, OnlyHeldModelsAndKnownNamesAreRecorded) {
  const bool oldStderr = base::SetLogToStderr(false);
  // Address literals only, so that the acceptance fence never resolves.
  auto got = ParseCatalog("/home/u/ai.yaml", R"(providers:
  - {name: paid, base_url: "http://192.0.2.1/v1", model: openai/GPT-4o, enabled: true}
  - {name: gratis, base_url: "http://192.0.2.2/v1", tier: free, model: llama-3, enabled: true}
  - {name: parked, base_url: "http://192.0.2.3/v1", models: [parked-model], enabled: false}
)");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::shared_ptr<Config> cfg = *got;
  // Environment lookups through this seam find nothing, so variables set on the machine cannot
  // change the result.
  cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
  cfg->toolCaps = std::make_shared<toolCapabilities>();
  ASSERT_FALSE(buildRouter(*cfg));
  // The name listed-live stands only in this list and not in the YAML, so its case passes only if
  // listed models count as held.
  testing::EditCatalogLists(*cfg, [](catalogLists& lists) { lists["paid"] = {"openai/GPT-4o", "listed-live"}; });

  struct Case {
    std::string requested;
    std::string model;
    // Tells an unknown name from a blank one, since both leave the model empty.
    bool unheld;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"", "", false, ""},
      {"   ", "", false, ""},
      {" AUTO ", "auto", false, "auto"},
      {"Vastolin/Auto", "vastolin/auto", false, "vastolin/auto"},
      {"Acceptance", "acceptance", false, "acceptance"},
      {"vastolin/ACCEPTANCE", "vastolin/acceptance", false, "vastolin/acceptance"},
      {"gpt-4o", "vastolin/gpt-4o", false, "vastolin/gpt-4o"},
      {"other/GPT_4o", "vastolin/gpt-4o", false, "vastolin/gpt-4o"},
      {"Listed-Live", "vastolin/listed-live", false, "vastolin/listed-live"},
      // A free provider's models carry the free suffix.
      {"llama-3:free", "vastolin/llama-3-free", false, "vastolin/llama-3-free"},
      {"llama-3", "", true, "(unheld)"},
      // A disabled provider still holds its models.
      {"parked-model", "vastolin/parked-model", false, "vastolin/parked-model"},
      // Anything else a client sends never reaches a log line.
      {"sk-live-0123456789abcdef", "", true, "(unheld)"},
      {":free", "", true, "(unheld)"},
      {"bad\nname\x01", "", true, "(unheld)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Kept in a local so that both calls below judge the name against the same snapshot.
    const heldSnapshot catalog = cfg->catalog->inUse(cfg->settings().Providers);
    EXPECT_EQ(cleanRequestedModel(*catalog, c.requested), (cleanedModel{c.model, c.unheld}));
    EXPECT_EQ(loggedModel(*catalog, c.requested), c.logged);
  }
  base::SetLogToStderr(oldStderr);
}

}  // namespace
}  // namespace vastolin::gateway
