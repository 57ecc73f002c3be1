/*
 * Checks how the gateway answers a request for a model it cannot serve, from the echoed id to the
 * wait it tells the client. A failed walk's error and the router's cooldowns give a refusalDetail,
 * with a main reason and a list of skipped routes; that detail then shapes the status, message,
 * JSON body and Retry-After header. The body tests build details by hand, while the fixture tests
 * derive them from a real router built out of a small catalog. Cooldowns are state held in that
 * router, so each test sets them before the call that reads them.
 */
#include "ai/chain_results.h"
#include "gateway/serving/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/router.h"
#include "base/clock.h"
#include "base/log.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/planning/level_walk.h"
#include "gateway/planning/walk_refusals.h"
#include "gateway/planning/planners.h"
#include "net/headers.h"
#include "net/recorder.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using S = skippedRoute;

// ---------------------------------------------------------------------------
// Echo, status and message

TEST(EchoModelIDTest, TrimmedAndCutToOneHundredCodePoints) {
  const std::string ascii150(150, 'a');
  std::string accented150;
  // Each letter takes two bytes, so the input is 300 bytes long. A cut at 100 bytes would leave
  // only 50 letters, while the expected result is 200 bytes.
  for (int i = 0; i < 150; ++i) accented150 += "\xc3\xa9";  // é
  std::string accented100;
  for (int i = 0; i < 100; ++i) accented100 += "\xc3\xa9";
  EXPECT_EQ(echoModelID("  vastolin/m \n"), "vastolin/m");
  EXPECT_EQ(echoModelID(""), "");
  EXPECT_EQ(echoModelID(ascii150), std::string(100, 'a'));
  // Trimming comes before the cut: cutting these 102 characters first would spend one place on the
  // leading space and keep only 99 letters.
  EXPECT_EQ(echoModelID(" " + std::string(100, 'b') + " "), std::string(100, 'b'));
  // Cut by code points, never inside one.
  EXPECT_EQ(echoModelID(accented150), accented100);
}

// The code alone fixes the status: 404 for model_not_found, 503 for model_unavailable. The
// not-found message ignores the detail, the out_of_top_n message names no model and ignores
// alternates, and with the cooling reason an alternate adds a second sentence.
TEST(ModelRefusalTest, StatusAndMessageOfEachCodeAndReason) {
  const std::string sentence = "The model \"vastolin/m\" is unavailable right now and no alternate of its tier can "
                               "serve the request.";
  struct Case {
    std::string code;
    refusalDetail detail;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"model_not_found", {}, 404, "The model \"vastolin/m\" is not held by any configured provider."},
      {"model_not_found", {.Reason = "cooling", .Alternates = {"vastolin/x"}}, 404,
       "The model \"vastolin/m\" is not held by any configured provider."},
      {"model_unavailable", {.Reason = "cooling"}, 503, sentence},
      {"model_unavailable", {.Reason = "cooling", .Alternates = {"vastolin/x"}}, 503,
       sentence + " A cheaper alternate exists but is not used for a request of this tier."},
      {"model_unavailable", {.Reason = "out_of_top_n"}, 503,
       "The models the ranking puts first for this client are unavailable right now."},
      {"model_unavailable", {.Reason = "out_of_top_n", .Alternates = {"vastolin/x"}}, 503,
       "The models the ranking puts first for this client are unavailable right now."},
  };
  for (const Case& c : cases) {
    // The id is passed with spaces around it, yet the expected messages quote it without them, so
    // modelRefusal must clean the id itself.
    const refusalStatus got = modelRefusal(c.code, " vastolin/m ", c.detail);
    EXPECT_EQ(got.status, c.status) << c.code << " " << c.detail.Reason;
    EXPECT_EQ(got.message, c.message) << c.code << " " << c.detail.Reason;
  }
  // The message has the same limit of 100 code points as the echoed id, so a client cannot make
  // the answer grow by sending a long model name.
  const std::string longModel(150, 'q');
  EXPECT_EQ(modelRefusal("model_not_found", longModel, {}).message,
            "The model \"" + std::string(100, 'q') + "\" is not held by any configured provider.");
}

// ---------------------------------------------------------------------------
// Bodies

TEST(ChatRefusalTest, WritesEveryMemberInSortedOrder) {
  net::ResponseRecorder w;
  // The skipped list is given out of alphabetical order and must stay so: only the members of an
  // object are sorted, not the entries of the array. The angle brackets show that HTML characters
  // are escaped inside nested values too.
  const refusalDetail detail{
      .Reason = "out_of_quota",
      .Alternates = {"vastolin/m-one"},
      .Skipped = {{"vastolin/m-beta", "out_of_quota"}, {"vastolin/<x>", "cooling"}},
  };
  writeChatRefusal(w, "model_unavailable", "  vastolin/m-beta ", detail);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            R"({"error":{"cheaper_alternates":["vastolin/m-one"],"code":"model_unavailable",)"
            R"("message":"The model \"vastolin/m-beta\" is unavailable right now and no alternate of its tier )"
            R"(can serve the request. A cheaper alternate exists but is not used for a request of this tier.",)"
            R"("model":"vastolin/m-beta","reason":"out_of_quota",)"
            R"("skipped":[{"model":"vastolin/m-beta","reason":"out_of_quota"},)"
            R"({"model":"vastolin/\u003cx\u003e","reason":"cooling"}],"type":"invalid_request_error"}})"
            "\n");
}

// Empty parts of the detail leave no trace: there is no null reason and no empty array for
// alternates or skipped routes, so a client can test for the member's presence.
TEST(ChatRefusalTest, ANotFoundModelWithoutDetailHasOnlyItsModel) {
  net::ResponseRecorder w;
  writeChatRefusal(w, "model_not_found", " no-such-model ", {});
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(),
            R"({"error":{"code":"model_not_found","message":"The model \"no-such-model\" is not held by any )"
            R"(configured provider.","model":"no-such-model","type":"invalid_request_error"}})"
            "\n");
}

// An id over the limit drops its whole entry instead of being cut, since a shortened id would name
// a route that does not exist. When no entry is left, the member itself is absent.
TEST(RefusalBodyTest, LeavesOutSkippedRoutesTooLongToEcho) {
  const std::string tooLong = "vastolin/" + std::string(92, 'x');  // 101 code points
  const std::string longest = "vastolin/" + std::string(91, 'x');  // 100
  struct Case {
    std::vector<S> skipped;
    nlohmann::json want;  // the "skipped" member, null: absent
  };
  const std::vector<Case> cases = {
      {{{tooLong, "cooling"}, {longest, "tier"}}, nlohmann::json::array({{{"model", longest}, {"reason", "tier"}}})},
      {{{tooLong, "cooling"}}, nullptr},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    nlohmann::json fields;
    refusalBody(fields, "m", refusalDetail{.Reason = "cooling", .Skipped = c.skipped});
    // Presence is tested before the value is read, because operator[] on a mutable JSON object
    // would insert a null member under a missing key.
    EXPECT_EQ(fields.contains("skipped"), !c.want.is_null()) << fields.dump();
    if (!c.want.is_null()) {
      EXPECT_EQ(fields["skipped"], c.want);
    }
  }
}

// refusalBody merges into an object that a caller has already begun, so an API dialect with its
// own error shape keeps its type and message and gains the model and reason.
TEST(RefusalBodyTest, AddsToTheDialectsOwnObject) {
  nlohmann::json fields = {{"type", "not_found_error"}, {"message", "kept"}};
  nlohmann::json& out = refusalBody(fields, std::string(150, 'm'), refusalDetail{.Reason = "tier"});
  // The returned reference is the caller's own object, not a copy, so further members can be added
  // through either name.
  EXPECT_EQ(&out, &fields);
  EXPECT_EQ(fields, (nlohmann::json{{"type", "not_found_error"},
                                    {"message", "kept"},
                                    {"model", std::string(100, 'm')},
                                    {"reason", "tier"}}));
}

// ---------------------------------------------------------------------------
// Failed walks

// Every base URL is an address literal of the documentation range, so the
// acceptance fence never asks a resolver.
const std::string kCatalog = R"(providers:
  - {name: alpha, base_url: "http://192.0.2.1/v1", tier: cheap, model: m-one, models: [m-two, m-three], enabled: true,
     priority: 1}
  - {name: beta, base_url: "http://192.0.2.2/v1", tier: cheap, model: m-beta, enabled: true, priority: 2}
  - {name: gamma, base_url: "http://192.0.2.3/v1", tier: cheap, model: m-gamma, enabled: true, priority: 3,
     supports_tools: false}
  - {name: delta, base_url: "http://192.0.2.4/v1", tier: free, model: "vendor/Delta_Model:free", enabled: true,
     priority: 4}
  - {name: off, base_url: "http://192.0.2.5/v1", tier: cheap, model: m-off, enabled: false, priority: 5}
)";

// Gives each test its own config and router, so cooldowns set in one test never reach another.
// Routes in the tests must match the catalog above, apart from the ghost provider, which is left
// out of it on purpose.
class WalkRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old setting is saved before the first assertion: TearDown runs even when SetUp fails,
    // and must have the right value to restore.
    oldStderr_ = base::SetLogToStderr(false);
    auto got = ParseCatalog("/home/u/ai.yaml", kCatalog);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    cfg = *got;
    // Environment lookups give an empty string, so the result does not depend on variables set on
    // the machine that runs the tests. The seam is set before the router is built.
    cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
    cfg->toolCaps = std::make_shared<toolCapabilities>();
    // buildRouter returns an error that is false on success, so this asserts that the router was
    // built.
    ASSERT_FALSE(buildRouter(*cfg));
  }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // An hour outlasts any test run on the real clock. The reason text decides how the route is
  // later reported: "quota" becomes out_of_quota and "rate-limited" becomes cooling.
  void cool(std::string_view provider, std::string_view model, std::string_view reason) {
    cfg->Router->CoolRoute(provider, model, std::chrono::hours(1), reason);
  }

  static ai::ChainEntry route(std::string provider, std::string model) {
    return ai::ChainEntry{.ProviderName = std::move(provider), .Model = std::move(model)};
  }

  // The walk-refused error of a walk over chain in which the providers of
  // notes refused with the given statuses.
  static base::Error refusedErr(std::vector<ai::ChainEntry> chain,
                                const std::vector<std::pair<std::string, int>>& notes,
                                base::Error last = base::Errorf("chain failed: {}", ai::ErrProviderUnavailable)) {
    // Notes are kept per provider and not per model, so one status given for alpha speaks for each
    // alpha route in the chain.
    auto refusals = std::make_shared<walkRefusals>();
    for (const auto& [provider, status] : notes) refusals->note(provider, ai::testing::ClassOf(status), status);
    walkRefusedErr detail;
    detail.err = std::move(last);
    detail.chain = std::move(chain);
    detail.refusals = std::move(refusals);
    return makeWalkRefusedErr(std::move(detail));
  }

  // The walk-budget error of a walk over chain. It carries no refusals by provider, so the reasons
  // in its detail can come only from the config and the router's cooldowns.
  static base::Error budgetErr(std::vector<ai::ChainEntry> chain) {
    walkBudgetErr detail;
    detail.budget = std::chrono::seconds(30);
    detail.chain = std::move(chain);
    detail.cause = ai::ErrAllRoutesCooling;
    return makeWalkBudgetErr(std::move(detail));
  }

  std::shared_ptr<Config> cfg;
  bool oldStderr_ = true;
};

// Follows eight chain entries down to five listed routes in chain order. The unknown provider, the
// repeated alpha/m-one and the delta route, which has neither a note nor a cooldown, fall away. A
// 401 is told as no_key and a 402 as out_of_quota.
TEST_F(WalkRefusalTest, RefusedWalkListsEachRouteWithItsMostTellingReason) {
  cool("gamma", "m-gamma", "rate-limited");
  const std::vector<ai::ChainEntry> chain = {
      route("beta", "m-beta"),                    // refused 401
      route("alpha", "m-one"),                    // refused 402
      route("ghost", "m-ghost"),                  // no such provider
      route("alpha", "m-two"),                    // refused 402
      route("alpha", "m-one"),                    // listed once
      route("delta", "vendor/Delta_Model:free"),  // served nothing, refused nothing
      route("off", "m-off"),                      // its own reason beats the note
      route("GAMMA", "m-gamma"),                  // cooling, found ignoring case
  };
  base::Error err = refusedErr(chain, {{"beta", 401}, {"alpha", 402}, {"off", 429}});
  const walkRefusedErr* refused = err.As<walkRefusedErr>();
  ASSERT_NE(refused, nullptr);
  const refusalDetail got = walkRefusedDetail(*cfg, *refused, "m-beta", false, false);
  // The main reason is not that of the first entry: out_of_quota outranks the no_key before it and
  // the cooling and disabled after it.
  EXPECT_EQ(got.Reason, "out_of_quota");
  EXPECT_THAT(got.Skipped, ElementsAre(S{"vastolin/m-beta", "no_key"}, S{"vastolin/m-one", "out_of_quota"},
                                       S{"vastolin/m-two", "out_of_quota"}, S{"vastolin/m-off", "disabled"},
                                       S{"vastolin/m-gamma", "cooling"}));
  EXPECT_THAT(got.Alternates, ::testing::IsEmpty());
}

TEST_F(WalkRefusalTest, TheFirstReasonStaysUnlessALaterOneIsMoreTelling) {
  // "no_key" first; "disabled" ranks after it; "cooling" before it.
  base::Error err = refusedErr({route("beta", "m-beta"), route("off", "m-off"), route("alpha", "m-one")},
                               {{"beta", 401}, {"alpha", 429}});
  // The list reads no_key, disabled, cooling, since alpha's 429 counts as cooling. Disabled does
  // not replace no_key, but cooling does.
  const refusalDetail got = walkRefusedDetail(*cfg, *err.As<walkRefusedErr>(), "m-beta", false, false);
  EXPECT_EQ(got.Reason, "cooling");
  base::Error err2 = refusedErr({route("beta", "m-beta"), route("off", "m-off")}, {{"beta", 401}});
  EXPECT_EQ(walkRefusedDetail(*cfg, *err2.As<walkRefusedErr>(), "m-beta", false, false).Reason, "no_key");
}

// Gamma is not in the walked chain, but its catalog entry says it has no tool support. It is added
// only when the request left the choice of model to the gateway and carries tools, as it might
// otherwise have been chosen.
TEST_F(WalkRefusalTest, AnAutomaticWalkWithToolsAlsoListsRoutesWithoutToolSupport) {
  base::Error err = refusedErr({route("alpha", "m-one")}, {{"alpha", 429}});
  const walkRefusedErr& refused = *err.As<walkRefusedErr>();
  struct Case {
    std::string requested;
    bool tools;
    std::vector<S> want;
  };
  // An empty name counts as automatic, and so does "auto" with spaces, capitals or no prefix. The
  // last two rows each take away one condition, and gamma disappears from the list.
  const std::vector<Case> cases = {
      {"vastolin/auto", true, {S{"vastolin/m-one", "cooling"}, S{"vastolin/m-gamma", "no_tool_support"}}},
      {" Auto ", true, {S{"vastolin/m-one", "cooling"}, S{"vastolin/m-gamma", "no_tool_support"}}},
      {"", true, {S{"vastolin/m-one", "cooling"}, S{"vastolin/m-gamma", "no_tool_support"}}},
      {"vastolin/auto", false, {S{"vastolin/m-one", "cooling"}}},
      {"m-one", true, {S{"vastolin/m-one", "cooling"}}},
  };
  for (const Case& c : cases) {
    const refusalDetail got = walkRefusedDetail(*cfg, refused, c.requested, c.tools, false);
    EXPECT_EQ(got.Skipped, c.want) << "'" << c.requested << "' tools=" << c.tools;
    // The added no_tool_support entry must not take over the main reason, which still comes from
    // the provider that refused.
    EXPECT_EQ(got.Reason, "cooling") << c.requested;
  }
}

// Beta has neither a note nor a cooldown and ghost is unknown, so the list is empty. The reason
// then falls back to cooling instead of staying blank.
TEST_F(WalkRefusalTest, ARefusedWalkWithNothingToListStaysCooling) {
  base::Error err = refusedErr({route("beta", "m-beta"), route("ghost", "x")}, {});
  const refusalDetail got = walkRefusedDetail(*cfg, *err.As<walkRefusedErr>(), "m-beta", false, false);
  EXPECT_EQ(got.Reason, "cooling");
  EXPECT_TRUE(got.Skipped.empty());
}

TEST_F(WalkRefusalTest, ASpentBudgetListsEveryConfiguredRoute) {
  // None of the three alpha routes is cooling in the router. Having been part of a walk that ran
  // out of time is enough to list them as cooling.
  base::Error live = budgetErr({route("alpha", "m-one"), route("alpha", "m-two"), route("alpha", "m-three")});
  const refusalDetail got = walkBudgetRefusal(*cfg, *live.As<walkBudgetErr>(), false);
  EXPECT_EQ(got.Reason, "cooling");
  EXPECT_THAT(got.Skipped, ElementsAre(S{"vastolin/m-one", "cooling"}, S{"vastolin/m-two", "cooling"},
                                       S{"vastolin/m-three", "cooling"}));

  // Cooled only after the first half, whose result must not depend on it. From here beta has a
  // more exact reason than the default of a spent budget.
  cool("beta", "m-beta", "quota");
  base::Error mixed = budgetErr({route("alpha", "m-one"), route("ghost", "x"), route("beta", "m-beta"),
                                 route("gamma", "m-gamma"), route("alpha", "m-one")});
  // The last argument says that the request has tools, which turns gamma's reason into
  // no_tool_support. Ghost and the second alpha/m-one are dropped, and beta's quota outranks the
  // cooling listed before it.
  const refusalDetail got2 = walkBudgetRefusal(*cfg, *mixed.As<walkBudgetErr>(), true);
  EXPECT_EQ(got2.Reason, "out_of_quota");
  EXPECT_THAT(got2.Skipped, ElementsAre(S{"vastolin/m-one", "cooling"}, S{"vastolin/m-beta", "out_of_quota"},
                                        S{"vastolin/m-gamma", "no_tool_support"}));
}

// The public id loses the vendor part, is lower-cased and has its underscore and colon turned into
// hyphens, so the provider's own model name does not reach the client.
TEST_F(WalkRefusalTest, FreeRoutesAreListedUnderTheirPublicIDs) {
  base::Error err = budgetErr({route("delta", "vendor/Delta_Model:free")});
  EXPECT_THAT(walkBudgetRefusal(*cfg, *err.As<walkBudgetErr>(), false).Skipped,
              ElementsAre(S{"vastolin/delta-model-free", "cooling"}));
}

TEST_F(WalkRefusalTest, DispatchRefusalRules) {
  // Both cooldowns must stand before the plans below are made, since the planner reads them. Alpha
  // and delta stay free, which makes m-one the model that can serve now.
  cool("beta", "m-beta", "quota");
  cool("gamma", "m-gamma", "rate-limited");
  const base::Error plain = base::Errorf("chain failed: {}", ai::ErrProviderUnavailable);
  // Adds an outer layer as a caller would, so rows using it prove that the detail or sentinel is
  // found by searching the causes and not by comparing the outermost error.
  const auto wrap = [](const base::Error& e) { return base::Errorf("walk: {}", e); };
  // The expected details are taken from the planner itself, so the rows below check that
  // dispatchRefusal passes on the planner's answer unchanged, whatever it lists.
  const refusalDetail betaPlan = chainsOf(*cfg).chainDetail("m-beta", false, false).detail;
  const refusalDetail gammaPlan = chainsOf(*cfg).chainDetail("m-gamma", false, false).detail;
  // Without these reasons the rows built on the two plans would compare against the wrong thing,
  // so the test stops here if they differ.
  ASSERT_EQ(betaPlan.Reason, "out_of_quota");
  ASSERT_EQ(gammaPlan.Reason, "cooling");
  // The cooling route the planner listed times the client's wait.
  EXPECT_EQ(gammaPlan.Cooling, (std::vector<ai::ChainEntry>{{.ProviderName = "gamma", .Model = "m-gamma"}}));
  // A route out of quota is not recorded as cooling, although it was cooled through the same
  // router call, so it gives no wait to tell.
  EXPECT_TRUE(betaPlan.Cooling.empty());

  // An empty want means that dispatchRefusal has no detail to give and leaves the answer to its
  // caller.
  struct Case {
    std::string name;
    base::Error err;
    std::string requested;
    std::optional<refusalDetail> want;
  };
  // An acceptance name gets no detail, even for a spent budget or quota. Otherwise routes listed
  // from the walk error come first. A quota or cooling sentinel takes the planner's detail for
  // m-beta or m-gamma, but only the bare reason for m-one, which can serve; with both sentinels,
  // quota wins. The plain failure gets a detail for m-beta, now out of quota, but not for m-gamma,
  // which is merely cooling.
  const std::vector<Case> cases = {
      {"spent budget", wrap(budgetErr({route("alpha", "m-one")})), "vastolin/auto",
       refusalDetail{.Reason = "cooling",
                     .Skipped = {{"vastolin/m-one", "cooling"}},
                     .Cooling = {{.ProviderName = "alpha", .Model = "m-one"}}}},
      {"spent budget on an acceptance name", budgetErr({route("alpha", "m-one")}), " Vastolin/Acceptance ",
       std::nullopt},
      {"acceptance out of quota", ai::ErrAllRoutesQuota, "acceptance", std::nullopt},
      {"providers refused", wrap(refusedErr({route("alpha", "m-one")}, {{"alpha", 402}})), "m-one",
       refusalDetail{.Reason = "out_of_quota", .Skipped = {{"vastolin/m-one", "out_of_quota"}}}},
      // Nothing listed: the rules below decide; alpha can serve m-one now.
      {"refused walk with nothing to list", refusedErr({route("alpha", "m-one")}, {}), "m-one", std::nullopt},
      {"all quota, planned again", wrap(ai::ErrAllRoutesQuota), "m-beta", betaPlan},
      {"all cooling, planned again", wrap(ai::ErrAllRoutesCooling), "m-gamma", gammaPlan},
      {"all quota on a model that can serve now", wrap(ai::ErrAllRoutesQuota), "m-one",
       refusalDetail{.Reason = "out_of_quota"}},
      {"all cooling on a model that can serve now", wrap(ai::ErrAllRoutesCooling), "m-one",
       refusalDetail{.Reason = "cooling"}},
      {"quota and cooling joined", base::Join({ai::ErrAllRoutesCooling, ai::ErrAllRoutesQuota}), "m-one",
       refusalDetail{.Reason = "out_of_quota"}},
      {"all quota on an unknown model", ai::ErrAllRoutesQuota, "no-such-model",
       refusalDetail{.Reason = "out_of_quota"}},
      {"other failure, model now out of quota", plain, "m-beta", betaPlan},
      {"other failure, model now cooling", plain, "m-gamma", std::nullopt},
      {"other failure, model can serve", plain, "m-one", std::nullopt},
      {"other failure, unknown model", plain, "no-such-model", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<refusalDetail> got = dispatchRefusal(*cfg, c.err, c.requested, false, false);
    // Must stop the test on a mismatch, because the comparison below reads both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

// The wait a cooling refusal tells: the earliest end among its cooling
// routes, else among the walked ones, rounded up to whole seconds and at
// least one; nothing for another reason.
TEST_F(WalkRefusalTest, ACoolingRefusalWaitsForItsFirstRouteToFree) {
  base::FakeClock clock;
  // The fake clock goes in before the cooldowns, so that their ends are counted on it. Time then
  // moves only through Advance and the seconds come out exact.
  cfg->Router->SetClock(clock.Func(), {});
  cfg->Router->CoolRoute("alpha", "m-one", std::chrono::milliseconds(4200), "rate-limited");
  cfg->Router->CoolRoute("beta", "m-beta", std::chrono::seconds(90), "rate-limited");
  const std::vector<ai::ChainEntry> alpha = {route("alpha", "m-one")};
  const std::vector<ai::ChainEntry> both = {route("beta", "m-beta"), route("alpha", "m-one")};
  const std::vector<ai::ChainEntry> beta = {route("beta", "m-beta")};
  // Delta was never cooled, so it stands for a route whose cooldown ended between the planning and
  // the answer.
  const std::vector<ai::ChainEntry> freeNow = {route("delta", "vendor/Delta_Model:free")};

  struct Case {
    std::string name;
    refusalDetail detail;
    std::vector<ai::ChainEntry> walked;
    std::optional<int64_t> want;
  };
  // With both routes listed the earlier end wins: 4.2 seconds round up to 5, not 90. A listed
  // route that is free again gives the minimum of 1, and the walked chain, which would have given
  // 5, is not asked. Reasons other than cooling give nothing, even with a cooling route at hand.
  const std::vector<Case> cases = {
      {"the earliest of its cooling routes", refusalDetail{.Reason = "cooling", .Cooling = both}, beta, 5},
      {"none listed: the walked chain", refusalDetail{.Reason = "cooling"}, beta, 90},
      {"its route free again by now", refusalDetail{.Reason = "cooling", .Cooling = freeNow}, both, 1},
      {"no route anywhere", refusalDetail{.Reason = "cooling"}, {}, 1},
      {"another reason", refusalDetail{.Reason = "out_of_quota", .Cooling = alpha}, alpha, std::nullopt},
      {"no reason", refusalDetail{}, alpha, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coolingRetryAfter(*cfg, c.detail, c.walked), c.want) << c.name;
  }

  // Whole seconds rounded up, down to the last moment of the cooldown.
  clock.Advance(std::chrono::milliseconds(3200));
  // Exactly 1000 of the 4200 milliseconds are left, which must stay 1 and not round up to 2.
  EXPECT_EQ(coolingRetryAfter(*cfg, refusalDetail{.Reason = "cooling", .Cooling = alpha}, {}), 1);
  clock.Advance(std::chrono::milliseconds(999));
  // One millisecond is left, and it still counts as a full second, so the client is never told to
  // retry after 0.
  EXPECT_EQ(coolingRetryAfter(*cfg, refusalDetail{.Reason = "cooling", .Cooling = alpha}, {}), 1);
  net::Headers headers;
  // Alpha's last millisecond decides over beta's remaining 85.8 seconds.
  setCoolingRetryAfter(headers, *cfg, refusalDetail{.Reason = "cooling", .Cooling = both}, {});
  EXPECT_EQ(headers.Get("Retry-After"), "1");
  net::Headers none;
  // The walked routes are still cooling, but the reason is disabled, and waiting would not help.
  // The header is left out altogether instead of being set to an empty value.
  setCoolingRetryAfter(none, *cfg, refusalDetail{.Reason = "disabled"}, both);
  EXPECT_FALSE(none.Has("Retry-After"));
}

}  // namespace
}  // namespace vastolin::gateway
