/*
 * Checks the judgements that decide whether a provider entry or a route may serve: lookup by name,
 * usability, skip reasons and their rank, classes of model names, and tool support. The fixture
 * tests publish a provider list into the configuration, then put each question through a fresh
 * routeViewOf, so keys, flags, cooldowns and verdicts changed in between are seen. Where cooldowns
 * matter the order is fixed: WithRouter builds its fake providers from the published settings, so
 * it follows SetProviders, and Cool needs the router. The precedence and model-name tests need no
 * configuration.
 */
#include "gateway/config/route_vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/route_fixture.h"
#include "gateway/config/route_view.h"
#include "gateway/config/settings_edit.h"

namespace vastolin::gateway {
namespace {

using testing::Entry;

class RouteVocabularyTest : public testing::routeFixture {};

TEST_F(RouteVocabularyTest, ProviderLookupIgnoresCaseButNotBlanks) {
  // The tiers tell apart the two entries whose names differ only by case.
  testing::SetProviders(*cfg_, {Entry("Alpha", "cheap"), Entry("alpha", "free"), Entry(" beta", "free")});
  ASSERT_NE(cfg_->provider("ALPHA"), nullptr);
  EXPECT_EQ(cfg_->provider("ALPHA")->Tier, "cheap");  // the first match
  // The entry is stored as " beta" and neither side is trimmed, so "beta" misses while " BETA"
  // matches.
  EXPECT_EQ(cfg_->provider("beta"), nullptr);
  EXPECT_NE(cfg_->provider(" BETA"), nullptr);
}

TEST_F(RouteVocabularyTest, Usable) {
  ProviderEntry keyless = Entry("keyless", "free");
  ProviderEntry keyed = Entry("keyed", "cheap");
  keyed.APIKeyEnv = "KEYED_KEY";
  ProviderEntry missing = Entry("missing", "cheap");
  missing.APIKeyEnv = "MISSING_KEY";
  ProviderEntry off = Entry("off", "free", false);
  // Enabled and without a key variable, like "keyless", so the name alone causes its refusal, in
  // any case of letters.
  ProviderEntry acceptance = Entry("Acceptance", "free");
  cfg_->Keys = {{"KEYED_KEY", "k1"}};
  // Every environment lookup answers empty, so KEYED_KEY can come only from Keys, and MISSING_KEY
  // counts as absent whatever the machine has set.
  cfg_->seams.lookupEnv = [](const std::string&) { return std::string(); };
  testing::SetProviders(*cfg_, {keyless, keyed, missing, off, acceptance});

  EXPECT_TRUE(usable(routeViewOf(*cfg_), keyless));
  EXPECT_TRUE(usable(routeViewOf(*cfg_), keyed));
  EXPECT_FALSE(usable(routeViewOf(*cfg_), missing));
  EXPECT_FALSE(usable(routeViewOf(*cfg_), off));
  EXPECT_FALSE(usable(routeViewOf(*cfg_), acceptance));
  // This lifts the key requirement alone: a disabled or fenced entry stays unusable.
  cfg_->allowCredentialless = true;
  EXPECT_TRUE(usable(routeViewOf(*cfg_), missing));
  EXPECT_FALSE(usable(routeViewOf(*cfg_), off));
  EXPECT_FALSE(usable(routeViewOf(*cfg_), acceptance));
}

TEST_F(RouteVocabularyTest, SkipReasonsInTheirOrder) {
  ProviderEntry offFenced = Entry("acceptance", "free", false);
  // Left out of the published list: skipReason judges the entry it is handed, not the disabled one
  // listed under the same name.
  ProviderEntry fenced = Entry("acceptance", "free");
  ProviderEntry noKey = Entry("nokey", "cheap");
  noKey.APIKeyEnv = "NOKEY_KEY";
  ProviderEntry noTools = Entry("notools", "cheap");
  noTools.SupportsTools = false;
  noTools.APIKeyEnv = "NOKEY_KEY";  // a missing key is reported before the tools
  ProviderEntry toolless = Entry("toolless", "cheap");
  toolless.SupportsTools = false;
  ProviderEntry quota = Entry("quota", "cheap");
  ProviderEntry limited = Entry("limited", "cheap");
  ProviderEntry fine = Entry("fine", "cheap");
  cfg_->seams.lookupEnv = [](const std::string&) { return std::string(); };
  testing::SetProviders(*cfg_, {offFenced, noKey, noTools, toolless, quota, limited, fine});
  WithRouter();
  // The reason text picks the answer: "quota" yields out_of_quota, "rate-limited" yields cooling.
  Cool("quota", "vendor/m", "quota");
  Cool("limited", "vendor/m", "rate-limited");
  Cool("toolless", "vendor/m", "quota");  // tools are judged before cooldowns

  struct Case {
    const ProviderEntry* entry;
    bool tools;
    std::string want;
  };
  // Entries with two obstacles pin the order. For example, toolless is also cooled for quota:
  // asked with tools it gives no_tool_support, without them out_of_quota. An empty text means the
  // route may serve.
  const std::vector<Case> cases = {
      {&offFenced, true, "disabled"}, {&fenced, true, "fenced"},          {&noKey, false, "no_key"},
      {&noTools, true, "no_key"},     {&toolless, true, "no_tool_support"}, {&toolless, false, "out_of_quota"},
      {&quota, false, "out_of_quota"}, {&limited, true, "cooling"},        {&fine, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry->Name);
    EXPECT_EQ(skipReason(routeViewOf(*cfg_), "vendor/m", c.tools, *c.entry), c.want);
  }
  // Another model of a cooled route's provider is free to serve.
  EXPECT_EQ(skipReason(routeViewOf(*cfg_), "vendor/other", false, quota), "");
  // Without a router nothing cools.
  cfg_->Router.reset();
  EXPECT_EQ(skipReason(routeViewOf(*cfg_), "vendor/m", false, quota), "");
}

TEST(ReasonPrecedenceTest, MostTellingFirst) {
  const std::vector<std::string_view> order = {"out_of_quota", "cooling", "tier",    "no_tool_support",
                                               "no_key",       "fenced",  "disabled"};
  // A reason's rank is its place in the list, from 0 for out_of_quota to 6 for disabled, so a
  // reason inserted in the middle shifts those after it.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(reasonPrecedence(order[i]), static_cast<int>(i)) << order[i];
  // Reasons outside the list, the empty one included, rank behind all seven.
  EXPECT_GT(reasonPrecedence("out_of_top_n"), reasonPrecedence("disabled"));
  EXPECT_GT(reasonPrecedence(""), reasonPrecedence("disabled"));
}

TEST(ModelWordsTest, AutoModels) {
  for (std::string_view m : {"", "  ", "auto", "Auto", " VASTOLIN/AUTO ", "vastolin/auto"})
    EXPECT_TRUE(isAutoModel(m)) << m;
  // Only outer blanks are trimmed and the whole name must match, so a blank after the slash or an
  // added suffix makes it an ordinary model.
  for (std::string_view m : {"vastolin/auto-x", "autox", "auto/x", "vastolin/ auto"}) EXPECT_FALSE(isAutoModel(m)) << m;
}

TEST(ModelWordsTest, ChatModels) {
  // Markers count in any case as whole words between separators such as "/", "-", "_" and ".":
  // "x.ASR.y" is caught by its middle part.
  for (std::string_view m :
       {"text-embedding-3-small", "whisper-1", "gpt-image-1", "gpt-4o-realtime-preview", "o3-deep-research",
        "vendor/model-tts", "gemini-2.0-flash.live", "model-live-001", "Rerank-v3", "dall-e-3", "veo-2",
        "ocr", "vendor/model_stt", "aqa", "asr-large", "moderation-latest", "Imagen-3", "lyria", "text-to-video",
        "transcribe-x", "speech-01", "x.ASR.y"}) {
    EXPECT_FALSE(isChatModel(m)) << m;
  }
  // A marker inside a longer word does not count: "olive-oil" and "deliver-1" contain "live",
  // "docOCRish" contains "ocr". An empty name passes too.
  for (std::string_view m : {"gpt-4o", "liveliness-7b", "vendor/docOCRish", "deliver-1", "alive", "ttsx",
                             "claude-sonnet", "olive-oil", ""}) {
    EXPECT_TRUE(isChatModel(m)) << m;
  }
}

TEST_F(RouteVocabularyTest, ToolSupport) {
  // SupportsTools stays unset here, a third state beside true and false.
  ProviderEntry absent = Entry("absent", "cheap");
  ProviderEntry yes = Entry("yes", "cheap");
  yes.SupportsTools = true;
  ProviderEntry no = Entry("no", "cheap");
  no.SupportsTools = false;
  testing::SetProviders(*cfg_, {absent, yes, no});

  // Without a store an absent setting lets tools through but proves nothing.
  EXPECT_TRUE(routeSupportsTools(routeViewOf(*cfg_), "absent", "vendor/m"));
  EXPECT_FALSE(routeKnownTools(routeViewOf(*cfg_), "absent", "vendor/m"));
  EXPECT_TRUE(routeKnownTools(routeViewOf(*cfg_), "YES", "vendor/m"));
  EXPECT_FALSE(routeKnownTools(routeViewOf(*cfg_), "yes", "text-embedding-3"));  // not a chat model
  EXPECT_FALSE(routeSupportsTools(routeViewOf(*cfg_), "no", "vendor/m"));
  EXPECT_FALSE(routeKnownTools(routeViewOf(*cfg_), "no", "vendor/m"));

  cfg_->toolCaps = std::make_shared<toolCapabilities>();
  cfg_->toolCaps->verdicts().markSupported("absent", "vendor/proven");
  // The same route passed routeSupportsTools above while no store existed; this verdict turns the
  // answer.
  cfg_->toolCaps->verdicts().markUnsupported("absent", "vendor/m");
  cfg_->toolCaps->verdicts().markUnsupported("yes", "vendor/m");
  EXPECT_FALSE(routeSupportsTools(routeViewOf(*cfg_), "absent", "vendor/m"));
  EXPECT_TRUE(routeSupportsTools(routeViewOf(*cfg_), "absent", "vendor/proven"));
  EXPECT_TRUE(routeKnownTools(routeViewOf(*cfg_), "absent", "vendor/proven"));
  // A model without a verdict stays unproven, even though another model of its provider is proven.
  EXPECT_FALSE(routeKnownTools(routeViewOf(*cfg_), "absent", "vendor/unknown"));
  // A live rejection outweighs the setting.
  EXPECT_FALSE(routeSupportsTools(routeViewOf(*cfg_), "yes", "vendor/m"));
  EXPECT_FALSE(routeKnownTools(routeViewOf(*cfg_), "yes", "vendor/m"));
  // The rejection binds one model only, so this one still goes by the provider's setting.
  EXPECT_TRUE(routeKnownTools(routeViewOf(*cfg_), "yes", "vendor/other"));
}

}  // namespace
}  // namespace vastolin::gateway
