/*
 * Checks how model ids as written by users and providers fold into slugs, and how those slugs feed
 * the rest of the configuration. Normalisation comes first; the free tier then adds a "-free"
 * suffix to its result, the provider count compares the suffixed forms, and the public id puts a
 * prefix on a slug. The expectations are plain values with no state shared between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/config/model_slugs.h"
#include "gateway/config/settings.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;

TEST(NormalizeModel, Slugs) {
  // The vendor part goes only when something follows the slash, so "a/b/" stays whole. The free
  // marks collapse into one trailing "-free": "free/x-free" gives "x-free", while a bare mark such
  // as ":free" leaves nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai/GPT-4o_mini", "gpt-4o-mini"},
      {"~vendor/model x", "model-x"},
      {"~~a", "~a"},
      {"free/glm-5.3-flash", "glm-5.3-flash-free"},
      {"qwen/qwen3.7-plus:free", "qwen3.7-plus-free"},
      {"vendor/free-llama", "llama-free"},
      {"free/x-free", "x-free"},
      {"free-x:free", "x:free-free"},
      {":free", ""},
      {"free", "free"},
      {"free-", ""},
      {"-free", ""},
      {"free/", "free/-free"},
      {"a/b/", "a/b/"},
      {"  Vendor/Model_Name  ", "model-name"},
      {"-_model_-", "model"},
      {"org/model-FREE", "model-free"},
      {"model-free-free", "model-free-free"},
      {"vendor/:free", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeModel(in), want) << in;
}

TEST(CanonicalModelSlug, FreeTierAddsTheSuffixOnce) {
  EXPECT_EQ(canonicalModelSlug("gpt-4o", "free"), "gpt-4o-free");
  EXPECT_EQ(canonicalModelSlug("gpt-4o", "cheap"), "gpt-4o");
  EXPECT_EQ(canonicalModelSlug("model-free", "free"), "model-free");
  EXPECT_EQ(canonicalModelSlug("vendor/m:free", "free"), "m-free");
  EXPECT_EQ(canonicalModelSlug(":free", "free"), "");
  // Only the exact tier word counts; entries go through parseTier first.
  EXPECT_EQ(canonicalModelSlug("gpt-4o", "Free"), "gpt-4o");

  ProviderEntry e;
  e.Tier = " FREE ";
  EXPECT_EQ(providerModelSlug("gpt-4o", e), "gpt-4o-free");
  e.Tier = "";
  EXPECT_EQ(providerModelSlug("gpt-4o", e), "gpt-4o");
}

TEST(ModelNames, ConfiguredModelsInOrder) {
  ProviderEntry e;
  e.Model = " a/X ";
  e.Models = {"x", " X ", "", "  ", "a/X"};
  // Entries are trimmed and blank ones dropped, but repeats stay: "a/X" comes once from Model and
  // once from Models.
  EXPECT_THAT(modelNames(e), ElementsAre("a/X", "x", "X", "a/X"));
  e.Model = "";
  e.Models = {};
  EXPECT_TRUE(modelNames(e).empty());
}

TEST(ConfiguredProviderModelCount, CountsDistinctSlugs) {
  ProviderEntry e;
  e.Tier = "cheap";
  e.Model = "a/X";
  e.Models = {"x", " X ", ""};
  EXPECT_EQ(configuredProviderModelCount(e), 1u);

  // On the free tier a model and its free variant are one slug; an id that
  // folds to nothing is not counted.
  e.Tier = "free";
  e.Model = "m";
  e.Models = {"m:free", "free/m", ":free", "n"};
  // The first three ids all become "m-free", ":free" becomes empty, and "n" becomes "n-free",
  // which leaves two.
  EXPECT_EQ(configuredProviderModelCount(e), 2u);
}

TEST(PublicModelID, PrefixAndAuto) {
  EXPECT_EQ(publicModelID(normalizeModel("openai/GPT-4o")), "vastolin/gpt-4o");
  EXPECT_EQ(publicModelID(""), "");
  EXPECT_EQ(kAutoModelID, "vastolin/auto");
}

}  // namespace
}  // namespace vastolin::gateway
