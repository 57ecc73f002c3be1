// The provider statistics view: the rows built from a real router and a
// published catalog snapshot, for providers that are enabled, disabled,
// without their key, keyless, cooling and unknown; and the endpoint served
// on 127.0.0.1.
#include "gateway/assembly/router_assembly.h"
#include "gateway/serving/provider_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/router.h"
#include "base/time_format.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/frontend/live_gateway.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace provider_stats_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr char kStatsKey[] = "vln_provider-stats-test-key-0123";

// Builds one provider's YAML list item. The caller's lines must bring their own four-space indent
// and closing newline, since they are pasted in unchanged after base_url and the next entry
// follows directly.
std::string statsEntry(std::string_view name, std::string_view lines) {
  return fmt::format("  - name: {}\n    base_url: http://127.0.0.1:1/v1\n{}", name, lines);
}

// Seven providers, each standing for one state of the view.
const std::string kStatsCatalog =
    "providers:\n" +
    // a key present, tools proven by configuration
    statsEntry("alpha", "    api_key_env: ALPHA_KEY\n    model: Big_Model\n    priority: 2\n    enabled: true\n"
                        "    supports_tools: true\n") +
    // keyless, tools unproven
    statsEntry("beta", "    model: model-b\n    priority: 3\n    enabled: true\n") +
    // keyless, one route cooling
    statsEntry("zeta", "    model: chat-z\n    priority: 1\n    enabled: true\n    supports_tools: true\n") +
    // takes no tools
    statsEntry("theta", "    model: chat-t\n    priority: 4\n    enabled: true\n    supports_tools: false\n") +
    // its catalog never listed a model
    statsEntry("epsilon", "    model: chat-e\n    priority: 5\n    enabled: true\n    supports_tools: true\n") +
    // disabled, so not routed
    statsEntry("gamma", "    model: chat-g\n    priority: 6\n    enabled: false\n    supports_tools: true\n") +
    // its key variable has no key, so not routed
    statsEntry("delta", "    api_key_env: DELTA_KEY\n    model: chat-d\n    priority: 7\n    enabled: true\n"
                        "    supports_tools: true\n");

// Takes the parsed time without checking it first, so the text has to be valid RFC 3339.
base::Time statsAt(std::string_view text) { return base::ParseRFC3339(text).value(); }

class ProviderStatsTest : public ::testing::Test {
 protected:
  // The order matters: the environment seam and the tool capabilities are in place before
  // buildRouter runs, and the cooldown is set on the router it leaves in cfg->Router. A failed
  // ASSERT ends the setup, and gtest then skips the test body.
  void SetUp() override {
    auto parsed = ParseCatalog("ai.yaml", kStatsCatalog);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    cfg = *parsed;
    // Stands in for the process environment, so the result does not depend on the machine. Every
    // name but ALPHA_KEY yields an empty string, which is how delta, configured with DELTA_KEY,
    // ends up without a key.
    cfg->seams.lookupEnv = [](const std::string& name) { return name == "ALPHA_KEY" ? std::string("sk-alpha") : ""; };
    cfg->toolCaps = std::make_shared<toolCapabilities>();
    ASSERT_FALSE(buildRouter(*cfg));

    // ModelCount is 3 to match the three upstream names published for alpha below, although two of
    // them share a slug and the view shows two rows.
    catalogProviderStatus live{.State = "live",
                               .ModelCount = 3,
                               .CheckedAt = statsAt("2031-05-01T10:00:00Z"),
                               .LastSuccessAt = statsAt("2031-05-01T10:00:00Z")};
    // The last success is two hours before the last check, so a mix-up of the two times would
    // show. The half second checks that a fraction survives into the endpoint's JSON as
    // "11:00:00.5Z".
    catalogProviderStatus stale{.State = "stale",
                                .ErrorCode = "http_503",
                                .ModelCount = 2,
                                .CheckedAt = statsAt("2031-05-01T11:00:00.5Z"),
                                .LastSuccessAt = statsAt("2031-05-01T09:00:00Z")};
    // ModelCount and LastSuccessAt are left unset: this catalog was checked and failed, with no
    // success on record.
    catalogProviderStatus unavailable{.State = "unavailable", .ErrorCode = "timeout",
                                      .CheckedAt = statsAt("2031-05-01T11:00:00Z")};
    // The two maps differ on purpose. Epsilon has a status but no model list, so it gets no model
    // rows; zeta and theta have models but no status. Alpha lists both "big-model" and "Big_Model"
    // to exercise the merging of names that share a slug.
    cfg->catalog->publish(cfg->settings().Providers, {},
                        {{"alpha", {"big-model", "text-embedding-3", "Big_Model"}},
                         {"beta", {"model-b", "model-c"}},
                         {"zeta", {"chat-z", "chat-y"}},
                         {"theta", {"chat-t"}},
                         {"gamma", {"chat-g"}},
                         {"delta", {"chat-d"}}},
                        {{"alpha", live},
                         {"beta", stale},
                         {"epsilon", unavailable},
                         {"gamma", {.State = "disabled", .ModelCount = 1}},
                         {"delta", {.State = "missing_credentials", .ModelCount = 1}}});
    // Cools chat-y, a model that zeta's catalog lists, and not chat-z, its configured one, so one
    // provider has a cooling route beside an eligible one.
    cfg->Router->CoolRoute("zeta", "chat-y", 1h, ai::kClassQuota);
    // Marks model-c alone, leaving model-b without a probe verdict, so beta shows both reasons for
    // withholding tools side by side.
    cfg->toolCaps->verdicts().markInconclusive("beta", "model-c", ai::FailureClass::ServerError, 500, "server_error");
  }

  // The router's statistics, with rows for providers it does not route.
  std::vector<ai::ProviderStats> statsWith(std::vector<std::string> extra) const {
    std::vector<ai::ProviderStats> stats = cfg->Router->Stats();
    // An added row carries a name and otherwise default values. It may name a configured provider
    // that is not routed, such as gamma, or one that is not configured at all, such as ghost.
    for (std::string& name : extra) stats.push_back(ai::ProviderStats{.Provider = std::move(name)});
    return stats;
  }

  // The result refers into items, so the vector must outlive it. EXPECT_NE does not stop the test
  // when the name is missing; the static empty item then gives the caller something valid to read,
  // and its later checks fail instead of dereferencing end().
  static const providerStatsItem& itemOf(const std::vector<providerStatsItem>& items, std::string_view name) {
    auto it = std::find_if(items.begin(), items.end(), [&](const providerStatsItem& i) { return i.Provider == name; });
    EXPECT_NE(it, items.end()) << name;
    static const providerStatsItem none;
    return it == items.end() ? none : *it;
  }

  std::shared_ptr<Config> cfg;
};

TEST_F(ProviderStatsTest, EachProviderStateAndItsModelRows) {
  std::vector<ai::ProviderStats> stats = statsWith({"gamma", "delta", "ghost"});
  // Reversed so that the sorted names checked below must come from providerStatsItems and not from
  // the order of its input.
  std::reverse(stats.begin(), stats.end());
  const std::vector<providerStatsItem> items = providerStatsItems(*cfg, stats);

  std::vector<std::string> names;
  for (const providerStatsItem& i : items) names.push_back(i.Provider);
  EXPECT_THAT(names, ElementsAre("alpha", "beta", "delta", "epsilon", "gamma", "ghost", "theta", "zeta"));

  // Two upstream names of one slug make one row; rows sorted by model.
  const providerStatsItem& alpha = itemOf(items, "alpha");
  EXPECT_EQ(alpha.State, "closed");
  EXPECT_EQ(alpha.KeyCount, 1);
  EXPECT_EQ(alpha.CredentialState, "present");
  EXPECT_EQ(alpha.CatalogState, "live");
  // Counts what the status reported, not the rows: 3 upstream names here against 2 model rows.
  EXPECT_EQ(alpha.CatalogModels, 3);
  EXPECT_FALSE(alpha.CooldownUntil);
  EXPECT_EQ(alpha.Models,
            (std::vector<providerModelRoute>{
                {"alpha", "vastolin/big-model", "capable", "eligible", "ready", true, "", ""},
                {"alpha", "vastolin/text-embedding-3", "withheld", "withheld", "not_ready", false, "",
                 "not_chat_model"},
            }));

  // Keyless; tools unproven, or a live inconclusive probe.
  const providerStatsItem& beta = itemOf(items, "beta");
  EXPECT_EQ(beta.CredentialState, "not_required");
  EXPECT_EQ(beta.CatalogState, "stale");
  EXPECT_EQ(beta.CatalogError, "http_503");
  EXPECT_EQ(beta.Models,
            (std::vector<providerModelRoute>{
                {"beta", "vastolin/model-b", "withheld", "withheld", "not_ready", false, "", "tool_support_unproven"},
                {"beta", "vastolin/model-c", "withheld", "withheld", "not_ready", false, "",
                 "probe_inconclusive:server_error"},
            }));

  // One route cooling: the provider shows the cooldown, and none of its
  // rows is ready, the eligible one included.
  const providerStatsItem& zeta = itemOf(items, "zeta");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(zeta.CooldownUntil);
  // The cooldown was set for one hour from the setup; ten minutes of slack allow for a slow run.
  EXPECT_GT(*zeta.CooldownUntil, base::Now() + 50min);
  // The same cooldown is worded differently by level: "provider_window" on the provider, "quota"
  // on the row of the cooled route.
  EXPECT_EQ(zeta.CoolCause, "provider_window");
  EXPECT_EQ(zeta.Models, (std::vector<providerModelRoute>{
                             {"zeta", "vastolin/chat-y", "cooling", "cooling", "not_ready", true, "quota", ""},
                             {"zeta", "vastolin/chat-z", "capable", "eligible", "not_ready", true, "", ""},
                         }));

  EXPECT_EQ(itemOf(items, "theta").Models,
            (std::vector<providerModelRoute>{
                {"theta", "vastolin/chat-t", "unsupported_tools", "unsupported_tools", "not_ready", false, "", ""}}));

  const providerStatsItem& epsilon = itemOf(items, "epsilon");
  EXPECT_TRUE(epsilon.Models.empty());
  EXPECT_EQ(epsilon.CatalogModels, 0);
  EXPECT_EQ(epsilon.CatalogError, "timeout");

  // Not routed, but configured: disabled, and a key variable without a key.
  const providerStatsItem& gamma = itemOf(items, "gamma");
  // The published status is shown for a provider outside the router too. Gamma names no
  // api_key_env, so its credential is "not_required" even though it is disabled.
  EXPECT_EQ(gamma.CatalogState, "disabled");
  EXPECT_EQ(gamma.CredentialState, "not_required");
  const providerStatsItem& delta = itemOf(items, "delta");
  EXPECT_EQ(delta.CredentialState, "missing");
  EXPECT_EQ(delta.CatalogState, "missing_credentials");
  // Fatal, because the next line indexes the first row. That row exists since the snapshot lists
  // chat-d, and it stays "not_ready" although the configuration says delta supports tools.
  ASSERT_EQ(delta.Models.size(), 1u);
  EXPECT_EQ(delta.Models[0].Ready, "not_ready");

  // A name no provider is configured under: the router's members only.
  const providerStatsItem& ghost = itemOf(items, "ghost");
  EXPECT_EQ(ghost.CredentialState, "");
  EXPECT_EQ(ghost.CatalogState, "");
  EXPECT_TRUE(ghost.Models.empty());
  // Pins the exact member order and what is left out: an empty credential_state is dropped while
  // an empty catalog_state is still written, key_index defaults to -1, and an empty model list is
  // written as null.
  EXPECT_EQ(ghost.ToJSON().dump(),
            R"({"provider":"ghost","state":"closed","key_count":0,"key_index":-1,"rotations":0,"cooldowns":0,)"
            R"("cooled_402":0,"catalog_state":"","catalog_models":0,"models":null})");
}

TEST_F(ProviderStatsTest, ToolRoutesAndWithheldReasons) {
  // Asked by the upstream's spelling, "Big_Model", not by the public slug. The answer's fields are
  // the route, the cooling reason, the withheld reason and whether tools are supported.
  EXPECT_EQ(toolRouteFor(*cfg, "alpha", "Big_Model"), (toolRouteAnswer{"eligible", "", "", true}));
  EXPECT_EQ(toolRouteFor(*cfg, "zeta", "chat-y"), (toolRouteAnswer{"cooling", "quota", "", true}));
  EXPECT_EQ(toolRouteFor(*cfg, "theta", "chat-t"), (toolRouteAnswer{"unsupported_tools", "", "", false}));
  EXPECT_EQ(toolRouteFor(*cfg, "beta", "model-b"), (toolRouteAnswer{"withheld", "", "tool_support_unproven", false}));
  EXPECT_EQ(withheldReason(*cfg, "alpha", "text-embedding-3"), "not_chat_model");
  // An inconclusive verdict replaces "tool_support_unproven". With an empty error code the reason
  // has no suffix, unlike model-c's "probe_inconclusive:server_error".
  cfg->toolCaps->verdicts().markInconclusive("beta", "model-b", ai::FailureClass::Timeout, 0, "");
  EXPECT_EQ(withheldReason(*cfg, "beta", "model-b"), "probe_inconclusive");
}

TEST_F(ProviderStatsTest, TheEndpointAnswersTheRequestsConfiguration) {
  vastolin::testing::LogCapture log;
  // No catalog refresh in the background: the view shows the snapshot
  // published above.
  gateway::testing::liveGateway gw(cfg, kStatsKey, gateway::testing::stepsWithoutBackground());
  auto got = gw.call("GET", "/v1/providers/stats", {{"Authorization", std::string("Bearer ") + kStatsKey}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(got.body.ends_with("}\n"));
  // An ordered_json keeps members as they were sent; plain json would sort them, and the order
  // checks below would prove nothing.
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(got.body);
  std::vector<std::string> members;
  for (const auto& [k, v] : body.items()) members.push_back(k);
  EXPECT_THAT(members, ElementsAre("content_free", "object", "providers"));
  EXPECT_EQ(body["content_free"], true);
  EXPECT_EQ(body["object"], "vastolin.provider_stats");

  // The routed providers, by name.
  std::vector<std::string> names;
  for (const auto& item : body["providers"]) names.push_back(item["provider"]);
  // Gamma and delta are configured but not routed, so the endpoint leaves them out, whereas the
  // first test had to add them by hand.
  EXPECT_THAT(names, ElementsAre("alpha", "beta", "epsilon", "theta", "zeta"));
  // Beta is second by name. It has both catalog times and an error code, so its full text covers
  // those optional members.
  EXPECT_EQ(body["providers"][1].dump(),
            R"({"provider":"beta","state":"closed","key_count":0,"key_index":-1,"rotations":0,"cooldowns":0,)"
            R"("cooled_402":0,"credential_state":"not_required","catalog_state":"stale","catalog_error":"http_503",)"
            R"("catalog_models":2,"catalog_checked_at":"2031-05-01T11:00:00.5Z",)"
            R"("catalog_last_success_at":"2031-05-01T09:00:00Z","models":[)"
            R"({"provider":"beta","model":"vastolin/model-b","tool_capable":"withheld","tool_route":"withheld",)"
            R"("ready":"not_ready","supports_tools":false,"withheld_reason":"tool_support_unproven"},)"
            R"({"provider":"beta","model":"vastolin/model-c","tool_capable":"withheld","tool_route":"withheld",)"
            R"("ready":"not_ready","supports_tools":false,"withheld_reason":"probe_inconclusive:server_error"}]})");
  const auto& zeta = body["providers"][4];
  ASSERT_TRUE(zeta.contains("cooldown_until"));
  EXPECT_TRUE(base::ParseRFC3339(zeta["cooldown_until"].get<std::string>()).has_value());
  // Rows are sorted by model, so the first is chat-y, the cooled one.
  EXPECT_EQ(zeta["models"][0]["cool_reason"], "quota");
}

TEST(ProviderStatsHandler, WithoutAConfigurationTheCredentialsRefusalAnswers) {
  net::RequestInit init;
  init.method = "GET";
  init.target = "/v1/providers/stats";
  net::Request r = net::Request::Make(std::move(init)).value();
  net::ResponseRecorder w;
  // Calls the handler directly with a null configuration and a recorder, with no server or router
  // involved; the request must get a 503 refusal instead of a crash.
  providerStatsHandler(nullptr)(w, r);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_THAT(w.Body(), ::testing::HasSubstr("provider_credentials_unavailable"));
}

}  // namespace provider_stats_test
}  // namespace vastolin::gateway
