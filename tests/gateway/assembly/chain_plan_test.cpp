#include "gateway/planning/chain_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/router.h"
#include "base/log.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/config.h"
#include "gateway/config/pinned_models.h"
#include "gateway/planning/planners.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Listing = std::map<std::string, std::vector<std::string>>;

class ChainPlanTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // The catalog text decoded and assembled, with no environment and an
  // in-memory capability store; listed replaces the catalog lists of the
  // providers it names.
  std::shared_ptr<Config> build(const std::string& text, const Listing& listed = {},
                                std::map<std::string, std::string> keys = {}) {
    auto got = ParseCatalog("/home/u/ai.yaml", text);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
    cfg->Keys = std::move(keys);
    cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
    cfg->toolCaps = std::make_shared<toolCapabilities>();
    EXPECT_FALSE(buildRouter(*cfg));
    testing::EditCatalogLists(*cfg, [&](catalogLists& lists) {
      for (const auto& [name, models] : listed) lists[name] = models;
    });
    return cfg;
  }

  static void cool(Config& cfg, std::string_view provider, std::string_view model, std::string_view reason) {
    cfg.Router->CoolRoute(provider, model, std::chrono::hours(1), reason);
  }

  static std::vector<std::string> routes(const std::vector<ai::ChainEntry>& chain) {
    std::vector<std::string> out;
    for (const auto& e : chain) out.push_back(e.ProviderName + "/" + e.Model);
    return out;
  }

  bool oldStderr_ = true;
};

// Every base URL is an address literal of the documentation range, so the
// acceptance fence never asks a resolver.
const std::string kTiers = R"(providers:
  - {name: local-a, base_url: "http://192.0.2.1/v1", tier: local, model: alt-local, enabled: true, priority: 1}
  - {name: free-a, base_url: "http://192.0.2.2/v1", tier: free, model: alt-one, enabled: true, priority: 2}
  - {name: free-b, base_url: "http://192.0.2.3/v1", tier: free, model: alt-two, enabled: true, priority: 3}
  - {name: off, base_url: "http://192.0.2.4/v1", tier: cheap, model: only-off, enabled: false}
  - {name: keyless, base_url: "http://192.0.2.5/v1", tier: cheap, api_key_env: MISSING_KEY, model: only-keyless,
     enabled: true}
  - {name: acceptance, base_url: "http://192.0.2.6/v1", tier: cheap, model: only-fenced, enabled: true}
  - {name: notools, base_url: "http://192.0.2.7/v1", tier: cheap, model: only-notools, enabled: true,
     supports_tools: false}
  - {name: quota, base_url: "http://192.0.2.8/v1", tier: cheap, model: only-quota, enabled: true}
  - {name: cool, base_url: "http://192.0.2.9/v1", tier: cheap, model: only-cool, enabled: true}
  - {name: stale, base_url: "http://192.0.2.10/v1", tier: cheap, model: stale-model, enabled: true}
  - {name: fine, base_url: "http://192.0.2.11/v1", tier: cheap, model: only-fine, enabled: true}
  - {name: dual-cheap, base_url: "http://192.0.2.12/v1", tier: cheap, model: dual, enabled: true}
  - {name: dual-prem, base_url: "http://192.0.2.13/v1", models: [dual, prem-only], enabled: true, priority: 9}
  - {name: twin-a, base_url: "http://192.0.2.14/v1", tier: cheap, model: twin-off, enabled: false}
  - {name: twin-b, base_url: "http://192.0.2.15/v1", tier: cheap, model: twin-off, enabled: false}
)";

TEST_F(ChainPlanTest, NamedModelsAndEveryRefusalReason) {
  // The upstream replaced stale's list with one that lacks its configured
  // model.
  auto cfg = build(kTiers, {{"stale", {"other-model"}}});
  cool(*cfg, "free-b", "alt-two", "rate-limited");
  cool(*cfg, "quota", "only-quota", "quota");
  cool(*cfg, "cool", "only-cool", "rate-limited");
  cool(*cfg, "dual-cheap", "dual", "rate-limited");

  using S = skippedRoute;
  // The cheap providers of the automatic chain that have a reason of their
  // own are listed after the holders, in chain order.
  const S quota{"vastolin/only-quota", "out_of_quota"};
  const S cooling{"vastolin/only-cool", "cooling"};
  const S dual{"vastolin/dual", "cooling"};
  const std::vector<std::string> cheaper = {"vastolin/alt-local", "vastolin/alt-one-free"};
  struct Case {
    std::string model;
    bool tools;
    std::vector<std::string> chain;
    std::string code;
    std::string reason;
    std::vector<S> skipped;
    std::vector<std::string> alternates;
  };
  const std::vector<Case> cases = {
      {"only-fine", false, {"fine/only-fine"}, "", "", {}, {}},
      {"Vendor/ONLY_FINE", true, {"fine/only-fine"}, "", "", {}, {}},
      {"only-notools", false, {"notools/only-notools"}, "", "", {}, {}},
      {"prem-only", false, {"dual-prem/prem-only"}, "", "", {}, {}},
      {"only-off", false, {}, "model_unavailable", "disabled",
       {{"vastolin/only-off", "disabled"}, quota, cooling, dual}, cheaper},
      {"only-keyless", false, {}, "model_unavailable", "no_key",
       {{"vastolin/only-keyless", "no_key"}, quota, cooling, dual}, cheaper},
      {"only-fenced", false, {}, "model_unavailable", "fenced",
       {{"vastolin/only-fenced", "fenced"}, quota, cooling, dual}, cheaper},
      {"only-notools", true, {}, "model_unavailable", "no_tool_support",
       {{"vastolin/only-notools", "no_tool_support"}, quota, cooling, dual}, cheaper},
      {"only-quota", false, {}, "model_unavailable", "out_of_quota", {quota, cooling, dual}, cheaper},
      {"only-cool", false, {}, "model_unavailable", "cooling", {cooling, quota, dual}, cheaper},
      // Offered by no list the provider has: held, but without a route.
      {"stale-model", false, {}, "model_unavailable", "tier", {{"vastolin/stale-model", "tier"}, quota, cooling, dual},
       cheaper},
      // The cheap holder cools; the premium one is dearer than the request
      // tier and is never used while the cheaper one exists.
      {"dual", false, {}, "model_unavailable", "cooling",
       {{"vastolin/dual", "cooling"}, {"vastolin/dual", "tier"}, quota, cooling}, cheaper},
      // Two holders with the same id and reason stand once.
      {"twin-off", false, {}, "model_unavailable", "disabled",
       {{"vastolin/twin-off", "disabled"}, quota, cooling, dual}, cheaper},
      // A free request: only the local route is cheaper.
      {"alt-two-free", false, {}, "model_unavailable", "cooling", {{"vastolin/alt-two-free", "cooling"}},
       {"vastolin/alt-local"}},
      {"alt-two", false, {}, "model_not_found", "", {}, {}},
      {"no-such-model", false, {}, "model_not_found", "", {}, {}},
      {":free", false, {}, "model_not_found", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + (c.tools ? " with tools" : ""));
    const chainPlan plan = chainsOf(*cfg).chainDetail(c.model, c.tools, false);
    EXPECT_THAT(routes(plan.chain), ElementsAreArray(c.chain));
    EXPECT_EQ(plan.code, c.code);
    EXPECT_EQ(plan.detail.Reason, c.reason);
    EXPECT_THAT(plan.detail.Skipped, ElementsAreArray(c.skipped));
    EXPECT_THAT(plan.detail.Alternates, ElementsAreArray(c.alternates));
  }
}

TEST_F(ChainPlanTest, AlternatesAreCheaperUsableLiveRoutesOnce) {
  // A premium model that cools: every usable, live route of a cheaper tier
  // from the automatic chain is an alternate, once per id, in chain order.
  auto cfg = build(R"(providers:
  - {name: top, base_url: "http://192.0.2.1/v1", models: [big-model, side-model], enabled: true}
  - {name: cheap-a, base_url: "http://192.0.2.2/v1", tier: cheap, model: small, enabled: true, priority: 1}
  - {name: cheap-b, base_url: "http://192.0.2.3/v1", tier: cheap, model: Small, enabled: true, priority: 2}
  - {name: cheap-c, base_url: "http://192.0.2.4/v1", tier: cheap, model: other, enabled: true, priority: 3}
  - {name: lan, base_url: "http://192.0.2.5/v1", tier: local, model: tiny, enabled: true, priority: 4}
  - {name: parked, base_url: "http://192.0.2.6/v1", tier: free, model: parked-model, enabled: false}
)");
  cool(*cfg, "top", "side-model", "quota");
  cool(*cfg, "cheap-c", "other", "rate-limited");
  // The holder's other model cools too, but a holding provider is listed
  // for the requested model only.
  cool(*cfg, "top", "big-model", "rate-limited");
  const chainPlan plan = chainsOf(*cfg).chainDetail("side-model", false, false);
  EXPECT_EQ(plan.code, "model_unavailable");
  EXPECT_EQ(plan.detail.Reason, "out_of_quota");
  EXPECT_THAT(plan.detail.Alternates, ElementsAre("vastolin/tiny", "vastolin/small"));
  EXPECT_THAT(plan.detail.Skipped, ElementsAre(skippedRoute{"vastolin/side-model", "out_of_quota"}));
}

TEST_F(ChainPlanTest, SlugsDecideWhichProvidersHoldAModel) {
  auto cfg = build(R"(providers:
  - {name: paid, base_url: "http://192.0.2.1/v1", model: gpt-4o, enabled: true}
  - {name: gratis, base_url: "http://192.0.2.2/v1", tier: free, model: openai/gpt-4o, enabled: true}
)",
                   {{"paid", {"gpt-4o", "live-only"}}});
  // Every spelling of the slug plans the same chain; the free provider's
  // copy has a slug of its own.
  for (const std::string model : {"gpt-4o", "vastolin/gpt-4o", "openai/GPT-4o", "  GPT_4o "}) {
    SCOPED_TRACE(model);
    EXPECT_THAT(routes(chainsOf(*cfg).chainDetail(model, false, false).chain), ElementsAre("paid/gpt-4o"));
  }
  for (const std::string model : {"gpt-4o-free", "gpt-4o:free", "free/gpt-4o", "vastolin/gpt-4o-free"}) {
    SCOPED_TRACE(model);
    EXPECT_THAT(routes(chainsOf(*cfg).chainDetail(model, false, false).chain), ElementsAre("gratis/openai/gpt-4o"));
  }
  // A model that only the provider's live list names is held too.
  EXPECT_THAT(routes(chainsOf(*cfg).chainDetail("Live_Only", false, false).chain), ElementsAre("paid/live-only"));
}

TEST_F(ChainPlanTest, RequestTierCountsOnlyHoldersThatCouldServe) {
  // A cheap entry that holds the model but cannot serve it must not keep
  // a working premium entry from serving it; a cheap entry that only
  // cools still does, and the request is refused for the cooldown.
  const std::string ownURL = "base_url: \"http://192.0.2.1/v1\"";
  struct Case {
    std::string name;
    std::string cheapEntry;  // the cheap entry's other keys
    Listing listed;
    bool tools;
    bool coolCheap;
    std::vector<std::string> chain;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"disabled", ownURL + ", enabled: false", {}, false, false, {"premium/shared"}, ""},
      {"keyless", ownURL + ", enabled: true, api_key_env: NOT_SET", {}, false, false, {"premium/shared"}, ""},
      // On the acceptance provider's destination.
      {"fenced", "base_url: \"http://192.0.2.9/v1\", enabled: true", {}, false, false, {"premium/shared"}, ""},
      {"toolless with tools", ownURL + ", enabled: true, supports_tools: false", {}, true, false,
       {"premium/shared"}, ""},
      // Its live list lacks the configured model: held, but no route.
      {"not offered", ownURL + ", enabled: true", {{"cheap", {"elsewhere"}}}, false, false, {"premium/shared"}, ""},
      {"toolless without tools", ownURL + ", enabled: true, supports_tools: false", {}, false, false,
       {"cheap/shared"}, ""},
      {"working", ownURL + ", enabled: true", {}, false, false, {"cheap/shared"}, ""},
      {"cooling", ownURL + ", enabled: true", {}, false, true, {}, "cooling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = build("providers:\n  - {name: cheap, tier: cheap, model: shared, " + c.cheapEntry +
                         "}\n"
                         "  - {name: premium, base_url: \"http://192.0.2.2/v1\", model: shared, enabled: true, "
                         "priority: 1, supports_tools: true}\n"
                         "  - {name: acceptance, base_url: \"http://192.0.2.9/v1\", model: judge, enabled: true}\n",
                     c.listed);
    if (c.coolCheap) cool(*cfg, "cheap", "shared", "rate-limited");
    const chainPlan plan = chainsOf(*cfg).chainDetail("shared", c.tools, false);
    EXPECT_THAT(routes(plan.chain), ElementsAreArray(c.chain));
    EXPECT_EQ(plan.detail.Reason, c.reason);
    if (c.coolCheap) {
      EXPECT_THAT(plan.detail.Skipped,
                  ElementsAre(skippedRoute{"vastolin/shared", "cooling"}, skippedRoute{"vastolin/shared", "tier"}));
    }
  }
}

TEST_F(ChainPlanTest, ProvenToolSupportFirstWithTools) {
  auto cfg = build(R"(providers:
  - {name: unknown, base_url: "http://192.0.2.1/v1", model: m, enabled: true}
  - {name: declared, base_url: "http://192.0.2.2/v1", model: m, enabled: true, supports_tools: true}
  - {name: probed, base_url: "http://192.0.2.3/v1", model: m, enabled: true}
  - {name: rejected, base_url: "http://192.0.2.4/v1", model: m, enabled: true}
)");
  cfg->toolCaps->verdicts().markSupported("probed", "m");
  cfg->toolCaps->verdicts().markUnsupported("rejected", "m");
  EXPECT_THAT(routes(chainsOf(*cfg).chainDetail("m", false, false).chain),
              ElementsAre("unknown/m", "declared/m", "probed/m", "rejected/m"));
  EXPECT_THAT(routes(chainsOf(*cfg).chainDetail("m", true, false).chain), ElementsAre("declared/m", "probed/m", "unknown/m"));

  const std::vector<ai::ChainEntry> given = {{"unknown", "m", 0}, {"probed", "m", 0}, {"nobody", "m", 0}};
  EXPECT_EQ(chainsOf(*cfg).provenFirst(given, false), given);
  EXPECT_THAT(routes(chainsOf(*cfg).provenFirst(given, true)), ElementsAre("probed/m", "unknown/m", "nobody/m"));
}

TEST_F(ChainPlanTest, AcceptanceAndAutomaticNames) {
  auto cfg = build(R"(providers:
  - {name: one, base_url: "http://192.0.2.1/v1", model: m1, enabled: true}
  - {name: acceptance, base_url: "http://192.0.2.9/v1", model: judge, enabled: true}
)");
  for (const std::string model : {"acceptance", " Vastolin/Acceptance "}) {
    SCOPED_TRACE(model);
    const chainPlan plan = chainsOf(*cfg).chainDetail(model, false, false);
    EXPECT_THAT(plan.chain, IsEmpty());
    EXPECT_EQ(plan.code, "");
    EXPECT_TRUE(plan.detail.empty());
  }
  for (const std::string model : {"", "  ", "auto", "AUTO", " auto\t", "Vastolin/Auto"}) {
    SCOPED_TRACE(model);
    const chainPlan plan = chainsOf(*cfg).chainDetail(model, false, false);
    EXPECT_THAT(routes(plan.chain), ElementsAre("one/m1"));
    EXPECT_EQ(plan.code, "");
  }
  // The acceptance model is a model like any other once fenced away.
  EXPECT_EQ(chainsOf(*cfg).chainDetail("judge", false, false).detail.Reason, "fenced");
}

// Without a ranking the automatic chain is the default chain, checked
// against what each provider is known to list, and ordered by kind, plan
// and (with tools) proven tool support.
TEST_F(ChainPlanTest, SeededAutomaticChain) {
  auto cfg = build(R"(providers:
  - {name: paid, base_url: "http://192.0.2.1/v1", model: paid-model, enabled: true}
  - {name: probed, base_url: "http://192.0.2.2/v1", tier: cheap, model: gone-model, enabled: true}
  - {name: live, base_url: "http://192.0.2.3/v1", tier: cheap, model: gone-too, enabled: true}
  - {name: toolish, base_url: "http://192.0.2.4/v1", tier: cheap, model: t-model, enabled: true, priority: 5,
     supports_tools: true}
  - {name: freebie, base_url: "http://192.0.2.5/v1", tier: free, model: f-model, enabled: true, priority: 6}
  - {name: planned, base_url: "http://192.0.2.6/v1", tier: free, model: fp-model, enabled: true, priority: 7,
     free_plan_tokens: 1000000, free_plan_start: "2020-01-01"}
  - {name: paid-free, base_url: "http://192.0.2.7/v1", model: "x:free", enabled: true, priority: 8}
  - {name: embed, base_url: "http://192.0.2.8/v1", model: text-embedding-3, enabled: true, priority: 9}
)",
                   // An empty catalog list falls back to the probes' list,
                   // which is not live; a live list that lacks the model
                   // drops its route.
                   {{"probed", {}}, {"live", {"something-else"}}});
  cfg->toolCaps->probes().setListed("probed", {"p-one", "text-embedding-3", "p-two"});

  EXPECT_THAT(routes(chainsOf(*cfg).autoChain(false)),
              ElementsAre("planned/fp-model", "freebie/f-model", "paid-free/x:free", "probed/p-one", "probed/p-two",
                          "toolish/t-model", "paid/paid-model"));
  EXPECT_THAT(routes(chainsOf(*cfg).autoChain(true)),
              ElementsAre("planned/fp-model", "freebie/f-model", "paid-free/x:free", "toolish/t-model",
                          "probed/p-one", "probed/p-two", "paid/paid-model"));
  EXPECT_THAT(chainsOf(*cfg).autoChainSplit(false, true).dropped, IsEmpty());

  cfg->toolCaps->verdicts().markUnsupported("probed", "p-one");
  EXPECT_THAT(routes(chainsOf(*cfg).autoChain(true)),
              ElementsAre("planned/fp-model", "freebie/f-model", "paid-free/x:free", "toolish/t-model",
                          "probed/p-two", "paid/paid-model"));
  EXPECT_THAT(routes(chainsOf(*cfg).withToolBenched({{"lone", "m", 0}}, true, true, false)),
              ElementsAre("lone/m", "planned/fp-model", "freebie/f-model", "paid-free/x:free", "probed/p-one",
                          "probed/p-two", "toolish/t-model", "paid/paid-model"));
  for (auto [autoRouting, tools] : {std::pair{false, true}, std::pair{true, false}}) {
    EXPECT_THAT(routes(chainsOf(*cfg).withToolBenched({{"lone", "m", 0}}, autoRouting, tools, false)), ElementsAre("lone/m"));
  }
}

TEST_F(ChainPlanTest, AutomaticRoutingRefusesOnlyForQuotaOrCooldown) {
  const std::string text = R"(providers:
  - {name: a, base_url: "http://192.0.2.1/v1", tier: cheap, model: ma, enabled: true}
  - {name: b, base_url: "http://192.0.2.2/v1", tier: cheap, model: mb, enabled: true, supports_tools: false}
  - {name: c, base_url: "http://192.0.2.3/v1", model: mc, enabled: true}
)";
  {
    // One live route keeps the cooling ones in the chain, in place.
    auto cfg = build(text);
    cool(*cfg, "a", "ma", "quota");
    EXPECT_THAT(routes(chainsOf(*cfg).chainDetail("auto", false, false).chain), ElementsAre("a/ma", "b/mb", "c/mc"));
  }
  {
    auto cfg = build(text);
    cool(*cfg, "a", "ma", "rate-limited");
    cool(*cfg, "b", "mb", "quota");
    cool(*cfg, "c", "mc", "rate-limited");
    const chainPlan plan = chainsOf(*cfg).chainDetail("auto", false, false);
    EXPECT_THAT(plan.chain, IsEmpty());
    EXPECT_EQ(plan.code, "model_unavailable");
    EXPECT_EQ(plan.detail.Reason, "out_of_quota");
    EXPECT_THAT(plan.detail.Skipped,
                ElementsAre(skippedRoute{"vastolin/ma", "cooling"}, skippedRoute{"vastolin/mb", "out_of_quota"},
                            skippedRoute{"vastolin/mc", "cooling"}));
    EXPECT_THAT(plan.detail.Alternates, IsEmpty());

    // With tools the routes benched for tools are reported beside the
    // cooling ones; a route in both chains with the same reason stands
    // once.
    const chainPlan tools = chainsOf(*cfg).chainDetail("auto", true, false);
    EXPECT_EQ(tools.detail.Reason, "cooling");
    EXPECT_THAT(tools.detail.Skipped,
                ElementsAre(skippedRoute{"vastolin/ma", "cooling"}, skippedRoute{"vastolin/mc", "cooling"},
                            skippedRoute{"vastolin/mb", "no_tool_support"}));
  }
  {
    // Nothing can carry tools and nothing cools: nothing to report.
    auto cfg = build(R"(providers:
  - {name: b, base_url: "http://192.0.2.2/v1", tier: cheap, model: mb, enabled: true, supports_tools: false}
)");
    const chainPlan plan = chainsOf(*cfg).chainDetail("auto", true, false);
    EXPECT_THAT(plan.chain, IsEmpty());
    EXPECT_EQ(plan.code, "");
    EXPECT_TRUE(plan.detail.empty());
    EXPECT_THAT(routes(chainsOf(*cfg).chainDetail("auto", false, false).chain), ElementsAre("b/mb"));
  }
}

const std::string kPlanRanking = R"({
  "version": 3,
  "families": [
    {"name": "Alpha One", "match": "alpha one"},
    {"name": "Beta Two", "match": "beta two"},
    {"name": "Gamma Three", "match": "gamma three"},
    {"name": "Delta Four", "match": "delta four"},
    {"name": "Eps Five", "match": "eps five"}
  ]
})";

net::Request clientRequest(const std::string& client) {
  net::RequestInit init;
  init.method = "POST";
  init.target = "/v1/chat/completions";
  init.headers.Set("X-Vastolin-Client", client);
  auto r = net::Request::Make(std::move(init));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST_F(ChainPlanTest, RankedChainForCodingClients) {
  auto cfg = build(R"(providers:
  - {name: cloud, base_url: "http://192.0.2.1/v1", model: alpha-one, enabled: true}
  - {name: spare, base_url: "http://192.0.2.2/v1", model: alpha-one, enabled: true, priority: 1}
)",
                   {{"cloud", {"alpha-one", "beta-two", "delta-four", "eps-five", "unranked"}}});
  auto ranking = ParseRanking(kPlanRanking);
  ASSERT_TRUE(ranking.has_value()) << ranking.error().Message();
  cfg->rankings->set(*ranking);

  // Ranked order for everyone; a coding client loses the families beyond
  // the top three.
  const std::vector<std::string> all = {"cloud/alpha-one", "spare/alpha-one", "cloud/beta-two", "cloud/delta-four",
                                        "cloud/eps-five"};
  EXPECT_THAT(routes(chainsOf(*cfg).requestChain(clientRequest("curl"), "auto", false).chain), ElementsAreArray(all));
  EXPECT_THAT(routes(chainsOf(*cfg).requestChain(clientRequest("opencode"), "auto", false).chain),
              ElementsAre("cloud/alpha-one", "spare/alpha-one", "cloud/beta-two"));
  const rankedSplit split = chainsOf(*cfg).autoChainSplit(false, true);
  EXPECT_THAT(routes(split.dropped), ElementsAre("cloud/delta-four", "cloud/eps-five"));

  // Every kept route cools while the cut ones would serve: the coding
  // client hears why, the cooling routes first; the others are still
  // served by the cut routes.
  cool(*cfg, "cloud", "alpha-one", "rate-limited");
  cool(*cfg, "spare", "alpha-one", "quota");
  cool(*cfg, "cloud", "beta-two", "rate-limited");
  const chainPlan coding = chainsOf(*cfg).requestChain(clientRequest("Claude"), "vastolin/auto", false);
  EXPECT_THAT(coding.chain, IsEmpty());
  EXPECT_EQ(coding.code, "model_unavailable");
  EXPECT_EQ(coding.detail.Reason, "out_of_top_n");
  EXPECT_THAT(coding.detail.Skipped,
              ElementsAre(skippedRoute{"vastolin/alpha-one", "cooling"},
                          skippedRoute{"vastolin/alpha-one", "out_of_quota"},
                          skippedRoute{"vastolin/beta-two", "cooling"},
                          skippedRoute{"vastolin/delta-four", "out_of_top_n"},
                          skippedRoute{"vastolin/eps-five", "out_of_top_n"}));
  EXPECT_THAT(routes(chainsOf(*cfg).requestChain(clientRequest("curl"), "auto", false).chain), ElementsAreArray(all));

  // Only cut routes and nothing kept: nothing to report, not a refusal.
  auto far = build(R"(providers:
  - {name: far, base_url: "http://192.0.2.3/v1", model: delta-four, enabled: true}
)");
  far->rankings->set(*ranking);
  const chainPlan cut = chainsOf(*far).chainDetail("auto", false, true);
  EXPECT_THAT(cut.chain, IsEmpty());
  EXPECT_EQ(cut.code, "");
  EXPECT_TRUE(cut.detail.empty());
  EXPECT_THAT(routes(chainsOf(*far).chainDetail("auto", false, false).chain), ElementsAre("far/delta-four"));

  // A named request for a cut family is not subject to the top-N rule.
  EXPECT_THAT(routes(chainsOf(*cfg).requestChain(clientRequest("opencode"), "delta-four", false).chain),
              ElementsAre("cloud/delta-four"));
}

TEST_F(ChainPlanTest, TopNDetailAndPausedDetailKeepEachPairOnce) {
  auto cfg = build(R"(providers:
  - {name: p, base_url: "http://192.0.2.1/v1", model: m, enabled: true}
  - {name: gone, base_url: "http://192.0.2.2/v1", model: g, enabled: false}
)");
  const refusalDetail given{.Reason = "cooling",
                            .Alternates = {"vastolin/alt"},
                            .Skipped = {{"vastolin/m", "cooling"}, {"vastolin/x", "out_of_top_n"}}};
  const refusalDetail topN = chainsOf(*cfg).topNDetail(given, {{"p", "m", 0}, {"P", "x", 0}, {"nobody", "y", 0}, {"p", "m", 0}});
  EXPECT_EQ(topN.Reason, "out_of_top_n");
  EXPECT_THAT(topN.Alternates, ElementsAre("vastolin/alt"));
  EXPECT_THAT(topN.Skipped,
              ElementsAre(skippedRoute{"vastolin/m", "cooling"}, skippedRoute{"vastolin/x", "out_of_top_n"},
                          skippedRoute{"vastolin/m", "out_of_top_n"}));

  // A disabled provider is the most telling reason here only if nothing
  // cools: automatic routing then has nothing to report.
  EXPECT_TRUE(chainsOf(*cfg).pausedDetail({{"gone", "g", 0}, {"p", "m", 0}, {"nobody", "n", 0}}, false).empty());
  cool(*cfg, "p", "m", "rate-limited");
  const refusalDetail paused = chainsOf(*cfg).pausedDetail({{"gone", "g", 0}, {"p", "m", 0}, {"P", "m", 0}}, false);
  EXPECT_EQ(paused.Reason, "cooling");
  EXPECT_THAT(paused.Skipped,
              ElementsAre(skippedRoute{"vastolin/g", "disabled"}, skippedRoute{"vastolin/m", "cooling"}));
  EXPECT_THAT(paused.Alternates, IsEmpty());
}

}  // namespace
}  // namespace vastolin::gateway
