#include "gateway/config/route_vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/fake_provider.h"
#include "ai/router.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "base/time_format.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/settings_edit.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ChainEntry = ai::ChainEntry;
using vastolin::testing::TempDir;

ProviderEntry Entry(std::string name, std::string tier, bool enabled = true) {
  ProviderEntry e;
  e.Name = std::move(name);
  // Address literals, one port per entry: the acceptance fence compares
  // destinations and must not need a name lookup here.
  static int port = 20000;
  e.BaseURL = "http://127.0.0.1:" + std::to_string(++port) + "/v1";
  e.Tier = std::move(tier);
  e.Enabled = enabled;
  e.Model = "vendor/m";
  return e;
}

ChainEntry Route(std::string provider, std::string model = "vendor/m") { return {std::move(provider), std::move(model), 0}; }

std::vector<std::string> Names(const std::vector<ChainEntry>& chain) {
  std::vector<std::string> out;
  for (const ChainEntry& r : chain) out.push_back(r.ProviderName + "/" + r.Model);
  return out;
}

class RouteVocabularyTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // A router over one fake provider per configured entry name.
  void WithRouter() {
    std::vector<std::shared_ptr<ai::Provider>> providers;
    for (const ProviderEntry& e : cfg_->settings().Providers)
      providers.push_back(std::make_shared<ai::testing::FakeProvider>(e.Name, parseTierFor(e)));
    cfg_->Router = ai::NewLLMRouter(std::move(providers), {});
  }
  static std::string parseTierFor(const ProviderEntry& e) { return e.Tier.empty() ? "premium" : e.Tier; }
  void Cool(std::string_view provider, std::string_view model, std::string_view reason) {
    cfg_->Router->CoolRoute(provider, model, std::chrono::hours(1), reason);
  }

  std::shared_ptr<Config> cfg_ = std::make_shared<Config>();
  bool oldStderr_ = true;
};

TEST(TierTest, RanksAndEligibility) {
  EXPECT_EQ(tierRank("local"), 0);
  EXPECT_EQ(tierRank("free"), 1);
  EXPECT_EQ(tierRank("cheap"), 2);
  EXPECT_EQ(tierRank("premium"), 3);
  EXPECT_EQ(tierRank("gold"), 3);

  Config cfg;
  testing::EditSettings(cfg, [](Settings& s) {
    for (std::string tier : {"local", "free", "cheap", "premium"}) s.Providers.push_back(Entry(tier + "-p", tier));
  });
  auto keep = [&](std::string_view requestTier, bool quality) {
    std::vector<std::string> out;
    for (const ProviderEntry& e : cfg.settings().Providers) {
      const ChainEntry r = Route(e.Name);
      if (quality ? cfg.qualityEligible(r, requestTier) : cfg.tierEligible(r, requestTier)) out.push_back(e.Tier);
    }
    return out;
  };
  EXPECT_THAT(keep("local", false), ElementsAre("local"));
  EXPECT_THAT(keep("free", false), ElementsAre("local", "free"));
  EXPECT_THAT(keep("cheap", false), ElementsAre("local", "free", "cheap"));
  EXPECT_THAT(keep("premium", false), ElementsAre("local", "free", "cheap", "premium"));
  EXPECT_THAT(keep("cheap", true), ElementsAre("cheap", "premium"));
  EXPECT_THAT(keep("free", true), ElementsAre("free", "cheap", "premium"));

  // An unknown provider counts as premium.
  EXPECT_EQ(cfg.routeTier(Route("nobody")), "premium");
  EXPECT_FALSE(cfg.tierEligible(Route("nobody"), "cheap"));
  EXPECT_TRUE(cfg.qualityEligible(Route("nobody"), "premium"));
}

TEST_F(RouteVocabularyTest, ProviderLookupIgnoresCaseButNotBlanks) {
  testing::SetProviders(*cfg_, {Entry("Alpha", "cheap"), Entry("alpha", "free"), Entry(" beta", "free")});
  ASSERT_NE(cfg_->provider("ALPHA"), nullptr);
  EXPECT_EQ(cfg_->provider("ALPHA")->Tier, "cheap");  // the first match
  EXPECT_EQ(cfg_->provider("beta"), nullptr);
  EXPECT_NE(cfg_->provider(" BETA"), nullptr);
}

TEST_F(RouteVocabularyTest, RouteKindsAndLevels) {
  testing::SetProviders(*cfg_, {Entry("loc", "local"), Entry("fre", "free"), Entry("chp", "cheap"), Entry("prm", ""),
                                Entry("prm2", "premium")});
  struct Case {
    ChainEntry route;
    int kind;
    std::string_view level;
  };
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
    EXPECT_EQ(cfg_->baseRouteKind(c.route), c.kind);
    EXPECT_EQ(cfg_->routeKind(c.route), c.kind);  // no plans, no ledger
    EXPECT_EQ(levelName(cfg_->routeKind(c.route)), c.level);
    EXPECT_EQ(cfg_->planRank(c.route), 1);
  }
  EXPECT_EQ(levelName(7), "");
  EXPECT_FALSE(cfg_->routeSupportsTools("nobody", "vendor/m"));
}

TEST_F(RouteVocabularyTest, SpentFreePlanMovesFreeRoutesToCheap) {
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
  cfg_->usage->setLedger(*ledger, cfg_->settings().Providers, cfg_->statsNow());
  auto spend = [&](std::string provider, int64_t tokens) {
    UsageRow r;
    r.Time = *base::ParseRFC3339("2031-02-01T00:00:00Z");
    r.Provider = std::move(provider);
    r.Model = "vendor/m";
    r.Outcome = "ok";
    r.InputTokens = tokens;
    (*ledger)->Append(r);
  };

  spend("planned", 999);
  EXPECT_EQ(cfg_->routeKind(Route("planned")), 0);
  EXPECT_EQ(cfg_->planRank(Route("planned")), 0);
  EXPECT_EQ(cfg_->planRank(Route("plain")), 1);  // no plan
  EXPECT_EQ(cfg_->planRank(Route("paid", "vendor/x:free")), 0);
  EXPECT_EQ(cfg_->planRank(Route("paid")), 1);  // a paid route is never covered

  spend("planned", 1);
  spend("paid", 1000);
  EXPECT_EQ(cfg_->baseRouteKind(Route("planned")), 0);
  EXPECT_EQ(cfg_->routeKind(Route("planned")), 2);
  EXPECT_EQ(levelName(cfg_->routeKind(Route("planned"))), "cheap");
  EXPECT_EQ(cfg_->planRank(Route("planned")), 1);
  EXPECT_EQ(cfg_->routeKind(Route("paid", "vendor/x:free")), 2);
  EXPECT_EQ(cfg_->routeKind(Route("paid")), 2);
  EXPECT_EQ(cfg_->routeKind(Route("plain")), 0);
}

TEST_F(RouteVocabularyTest, Usable) {
  ProviderEntry keyless = Entry("keyless", "free");
  ProviderEntry keyed = Entry("keyed", "cheap");
  keyed.APIKeyEnv = "KEYED_KEY";
  ProviderEntry missing = Entry("missing", "cheap");
  missing.APIKeyEnv = "MISSING_KEY";
  ProviderEntry off = Entry("off", "free", false);
  ProviderEntry acceptance = Entry("Acceptance", "free");
  cfg_->Keys = {{"KEYED_KEY", "k1"}};
  cfg_->seams.lookupEnv = [](const std::string&) { return std::string(); };
  testing::SetProviders(*cfg_, {keyless, keyed, missing, off, acceptance});

  EXPECT_TRUE(cfg_->usable(keyless));
  EXPECT_TRUE(cfg_->usable(keyed));
  EXPECT_FALSE(cfg_->usable(missing));
  EXPECT_FALSE(cfg_->usable(off));
  EXPECT_FALSE(cfg_->usable(acceptance));
  cfg_->allowCredentialless = true;
  EXPECT_TRUE(cfg_->usable(missing));
  EXPECT_FALSE(cfg_->usable(off));
  EXPECT_FALSE(cfg_->usable(acceptance));
}

TEST_F(RouteVocabularyTest, SkipReasonsInTheirOrder) {
  ProviderEntry offFenced = Entry("acceptance", "free", false);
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
  Cool("quota", "vendor/m", "quota");
  Cool("limited", "vendor/m", "rate-limited");
  Cool("toolless", "vendor/m", "quota");  // tools are judged before cooldowns

  struct Case {
    const ProviderEntry* entry;
    bool tools;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&offFenced, true, "disabled"}, {&fenced, true, "fenced"},          {&noKey, false, "no_key"},
      {&noTools, true, "no_key"},     {&toolless, true, "no_tool_support"}, {&toolless, false, "out_of_quota"},
      {&quota, false, "out_of_quota"}, {&limited, true, "cooling"},        {&fine, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry->Name);
    EXPECT_EQ(cfg_->skipReason("vendor/m", c.tools, *c.entry), c.want);
  }
  // Another model of a cooled route's provider is free to serve.
  EXPECT_EQ(cfg_->skipReason("vendor/other", false, quota), "");
  // Without a router nothing cools.
  cfg_->Router.reset();
  EXPECT_EQ(cfg_->skipReason("vendor/m", false, quota), "");
}

TEST(ReasonPrecedenceTest, MostTellingFirst) {
  const std::vector<std::string_view> order = {"out_of_quota", "cooling", "tier",    "no_tool_support",
                                               "no_key",       "fenced",  "disabled"};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(reasonPrecedence(order[i]), static_cast<int>(i)) << order[i];
  EXPECT_GT(reasonPrecedence("out_of_top_n"), reasonPrecedence("disabled"));
  EXPECT_GT(reasonPrecedence(""), reasonPrecedence("disabled"));
}

TEST(ModelWordsTest, AutoModels) {
  for (std::string_view m : {"", "  ", "auto", "Auto", " VASTOLIN/AUTO ", "vastolin/auto"})
    EXPECT_TRUE(isAutoModel(m)) << m;
  for (std::string_view m : {"vastolin/auto-x", "autox", "auto/x", "vastolin/ auto"}) EXPECT_FALSE(isAutoModel(m)) << m;
}

TEST(ModelWordsTest, ChatModels) {
  for (std::string_view m :
       {"text-embedding-3-small", "whisper-1", "gpt-image-1", "gpt-4o-realtime-preview", "o3-deep-research",
        "vendor/model-tts", "gemini-2.0-flash.live", "model-live-001", "Rerank-v3", "dall-e-3", "veo-2",
        "ocr", "vendor/model_stt", "aqa", "asr-large", "moderation-latest", "Imagen-3", "lyria", "text-to-video",
        "transcribe-x", "speech-01", "x.ASR.y"}) {
    EXPECT_FALSE(isChatModel(m)) << m;
  }
  for (std::string_view m : {"gpt-4o", "liveliness-7b", "vendor/docOCRish", "deliver-1", "alive", "ttsx",
                             "claude-sonnet", "olive-oil", ""}) {
    EXPECT_TRUE(isChatModel(m)) << m;
  }
}

TEST_F(RouteVocabularyTest, ToolSupport) {
  ProviderEntry absent = Entry("absent", "cheap");
  ProviderEntry yes = Entry("yes", "cheap");
  yes.SupportsTools = true;
  ProviderEntry no = Entry("no", "cheap");
  no.SupportsTools = false;
  testing::SetProviders(*cfg_, {absent, yes, no});

  // Without a store an absent setting lets tools through but proves nothing.
  EXPECT_TRUE(cfg_->routeSupportsTools("absent", "vendor/m"));
  EXPECT_FALSE(cfg_->routeKnownTools("absent", "vendor/m"));
  EXPECT_TRUE(cfg_->routeKnownTools("YES", "vendor/m"));
  EXPECT_FALSE(cfg_->routeKnownTools("yes", "text-embedding-3"));  // not a chat model
  EXPECT_FALSE(cfg_->routeSupportsTools("no", "vendor/m"));
  EXPECT_FALSE(cfg_->routeKnownTools("no", "vendor/m"));

  cfg_->toolCaps = std::make_shared<toolCapabilities>();
  cfg_->toolCaps->markSupported("absent", "vendor/proven");
  cfg_->toolCaps->markUnsupported("absent", "vendor/m");
  cfg_->toolCaps->markUnsupported("yes", "vendor/m");
  EXPECT_FALSE(cfg_->routeSupportsTools("absent", "vendor/m"));
  EXPECT_TRUE(cfg_->routeSupportsTools("absent", "vendor/proven"));
  EXPECT_TRUE(cfg_->routeKnownTools("absent", "vendor/proven"));
  EXPECT_FALSE(cfg_->routeKnownTools("absent", "vendor/unknown"));
  // A live rejection outweighs the setting.
  EXPECT_FALSE(cfg_->routeSupportsTools("yes", "vendor/m"));
  EXPECT_FALSE(cfg_->routeKnownTools("yes", "vendor/m"));
  EXPECT_TRUE(cfg_->routeKnownTools("yes", "vendor/other"));
}

TEST_F(RouteVocabularyTest, OffersModel) {
  ProviderEntry e = Entry("p", "cheap");
  testing::SetProviders(*cfg_, {e});
  std::map<std::string, std::vector<std::string>> discovered;
  // Nothing known: every model is offered.
  EXPECT_TRUE(cfg_->offersModel("vendor/anything", discovered, e));

  cfg_->toolCaps = std::make_shared<toolCapabilities>();
  cfg_->toolCaps->setListed("P", {"other/model-x"});
  EXPECT_TRUE(cfg_->offersModel("vendor/Model_X", discovered, e));
  EXPECT_FALSE(cfg_->offersModel("vendor/model-y", discovered, e));
  EXPECT_THAT(cfg_->listedByProvider(" p "), ElementsAre("other/model-x"));

  // The catalog's list comes first, under the entry's exact name.
  discovered["p"] = {"model-y"};
  EXPECT_TRUE(cfg_->offersModel("vendor/model-y", discovered, e));
  EXPECT_FALSE(cfg_->offersModel("vendor/Model_X", discovered, e));
  discovered.clear();
  discovered["P"] = {"model-y"};
  EXPECT_FALSE(cfg_->offersModel("vendor/model-y", discovered, e));
  discovered["p"] = {};
  EXPECT_TRUE(cfg_->offersModel("vendor/Model_X", discovered, e));  // an empty list falls back

  // Slugs are compared on the entry: on a free tier both sides gain "-free".
  ProviderEntry free = Entry("f", "free");
  EXPECT_TRUE(providerAdvertisesModel("vendor/m", {"m:free"}, free));
  EXPECT_FALSE(providerAdvertisesModel(":free", {":free"}, free));  // an empty slug matches nothing
}

TEST_F(RouteVocabularyTest, EligibleRoutes) {
  ProviderEntry off = Entry("off", "free", false);
  ProviderEntry notools = Entry("notools", "free");
  notools.SupportsTools = false;
  testing::SetProviders(*cfg_, {Entry("a", "free"), Entry("b", "cheap"), Entry("c", "free"), off, notools,
                                Entry("acceptance", "free")});
  const std::vector<ChainEntry> chain = {Route("c"), Route("nobody"), Route("b"), Route("off"), Route("a"),
                                         Route("notools"), Route("acceptance")};
  EXPECT_THAT(Names(cfg_->eligibleRoutes(chain, "free", false)),
              ElementsAre("c/vendor/m", "a/vendor/m", "notools/vendor/m"));
  EXPECT_THAT(Names(cfg_->eligibleRoutes(chain, "free", true)), ElementsAre("c/vendor/m", "a/vendor/m"));
  EXPECT_THAT(Names(cfg_->eligibleRoutes(chain, "premium", true)),
              ElementsAre("c/vendor/m", "b/vendor/m", "a/vendor/m"));

  WithRouter();
  Cool("a", "vendor/m", "quota");
  // Cooling routes stay in while one route is live ...
  EXPECT_THAT(Names(cfg_->eligibleRoutes(chain, "free", true)), ElementsAre("c/vendor/m", "a/vendor/m"));
  // ... and none is returned when every eligible route cools.
  Cool("c", "vendor/m", "rate-limited");
  EXPECT_TRUE(cfg_->eligibleRoutes(chain, "free", true).empty());
  EXPECT_THAT(Names(cfg_->eligibleRoutes(chain, "cheap", true)),
              ElementsAre("c/vendor/m", "b/vendor/m", "a/vendor/m"));
}

}  // namespace
}  // namespace vastolin::gateway
