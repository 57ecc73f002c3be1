// Every row of the refusal table (tests/ai/refusals/index.json) through the
// real gateway, in every dialect, buffered and streamed: the first of two
// routes of one model, whose provider holds two keys, refuses with the row's
// body while the second serves, and what the router made of it is read back
// from the router, the usage ledger and the upstreams: whether the walk went
// on, what cooled for how long and why, whether the provider was put behind
// the others, the attempt's ledger word. Then two routes of the model that
// both refuse alike show what the client gets when no route serves.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/refusal_fixtures.h"
#include "ai/upstream_failure.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"
#include "gateway/names/model_names.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using ai::testing::RefusalFixture;
using ai::testing::RefusalFixtures;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::refusingUpstream;
using gateway::testing::reply;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kTableClientKey[] = "refusal-table-test-key";
// The model of the routes that refuse first, the one the table's refusals
// may name.
constexpr std::string_view kTableModelA = ai::testing::kRefusalTableModel;
constexpr char kTableFirstKey[] = "sk-tableFirstKey0123456789abcdef";
constexpr char kTableSecondKey[] = "sk-tableSecondKey9876543210fedcb";

// The router's clock stands still, so that a cooldown's end is its length
// after this.
const base::Time kTableNow = base::Time{} + std::chrono::hours(24 * 365 * 50);

// The rows, read once for the names of the cases.
const std::vector<RefusalFixture>& tableRows() {
  static const std::vector<RefusalFixture> rows = RefusalFixtures();
  return rows;
}

// How many requests server saw with key as their bearer token.
size_t requestsWithKey(const net::testing::FakeServer& server, std::string_view key) {
  size_t n = 0;
  for (const auto& r : server.Requests()) n += r.headers.Get("Authorization") == "Bearer " + std::string(key) ? 1 : 0;
  return n;
}

// How many sends a route that refuses every request makes of one, as server
// saw them (with key as their bearer token, when one is given): two where
// the refusal names a member of the request to send under another name (the
// first send carries it, the one more carries the other), else one.
size_t sendsOfRefusedRequest(const RefusalFixture& row, const net::testing::FakeServer& server,
                             std::string_view key = {}) {
  const std::optional<ai::internal::RenamedMember> renamed = ai::internal::renamedMemberOf(row.body);
  std::vector<net::testing::FakeRequest> seen;
  for (auto& r : server.Requests())
    if (key.empty() || r.headers.Get("Authorization") == "Bearer " + std::string(key)) seen.push_back(std::move(r));
  if (!renamed || seen.empty()) return 1;
  const json first = json::parse(seen.front().body, nullptr, false);
  if (!first.is_object() || !first.contains(renamed->from)) return 1;
  EXPECT_GE(seen.size(), 2u);
  if (seen.size() >= 2) {
    const json again = json::parse(seen[1].body, nullptr, false);
    EXPECT_TRUE(again.is_object() && again.contains(renamed->to) && !again.contains(renamed->from)) << seen[1].body;
  }
  return 2;
}

// The keys.env variable of a provider's key: ALPHA_KEY for alpha.
std::string keyVariable(std::string_view provider) {
  std::string out;
  for (const char c : provider) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out + "_KEY";
}

class RefusalTableTest : public gateway::testing::dialectGatewayTest, public ::testing::WithParamInterface<size_t> {
 protected:
  RefusalTableTest() : dialectGatewayTest(kTableClientKey) {
    providerKeys["ALPHA_KEY"] = std::string(kTableFirstKey) + "," + kTableSecondKey;
    providerKeys["BETA_KEY"] = "sk-tableBetaKey0123456789abcdef0";
    providerKeys["GAMMA_KEY"] = "sk-tableGammaKey0123456789abcdef";
    providerKeys["DELTA_KEY"] = "sk-tableDeltaKey0123456789abcdef";
    routerNow = [] { return kTableNow; };
  }

  // An entry of the table's model, of one key unless it is alpha's.
  static std::string tableEntry(const std::string& name, const net::testing::FakeServer& server, int priority) {
    return gateway::testing::providerEntry(name, server.URL("/v1"), kTableModelA, priority,
                                           "    api_key_env: " + keyVariable(name) + "\n" +
                                               "    supports_tools: true\n");
  }

  // The row's request of the table's model: one user turn, offering a tool
  // when the row answers one.
  reply ask(const RefusalFixture& row, dialect d, bool stream) const {
    const std::string model = publicModelID(canonicalModelSlug(kTableModelA, "premium"));
    return row.tools ? askWithToolAsClient(d, stream, "refuse-me", model) : askAsClient(d, stream, "refuse-me", model);
  }

  // The outcome of alpha's first attempt in the ledger, once the request's
  // rows are in.
  std::string alphaOutcome() const {
    for (const UsageRow& r : rowsOnceFinal(2))
      if (r.Provider == "alpha") return r.Outcome;
    return "(no row of alpha)";
  }
};

TEST_P(RefusalTableTest, TheRouterDoesWhatTheRowSays) {
  const RefusalFixture& row = tableRows().at(GetParam());
  SCOPED_TRACE(fmt::format("{} {} ({}){}", row.status, row.file, row.failure, row.cut ? " cut by a reset" : ""));
  for (const dialect d : kDialects) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
      net::testing::FakeServer alpha(refusingUpstream("alpha", {row.status, row.body, row.cut}, true));
      net::testing::FakeServer beta(refusingUpstream("beta", {row.status, row.body, row.cut}, false));
      start("providers:\n" + tableEntry("alpha", alpha, 1) + tableEntry("beta", beta, 2));

      // The first route refuses (once more under the member a refusal names
      // to use instead), the second serves unless the walk ends.
      const reply refused = ask(row, d, stream);
      if (row.endsWalk) {
        EXPECT_EQ(refused.status, row.alone) << refused.body;
      } else {
        EXPECT_EQ(refused.status, 200) << refused.body;
        EXPECT_NE(refused.body.find("served by beta"), std::string::npos) << refused.body;
      }
      EXPECT_EQ(requestsWithKey(alpha, kTableFirstKey), sendsOfRefusedRequest(row, alpha, kTableFirstKey));
      // The provider's second key is a route of its own: it is asked when
      // the walk goes on, and never when it ends.
      EXPECT_EQ(requestsWithKey(alpha, kTableSecondKey),
                row.endsWalk ? 0u : sendsOfRefusedRequest(row, alpha, kTableSecondKey));
      EXPECT_EQ(beta.Requests().size(), row.endsWalk ? 0u : 1u);

      // What cools, for how long and why.
      const bool routeHeld = !cfg->Router->RouteUsable("alpha", kTableModelA);
      const bool providerHeld = !cfg->Router->RouteUsable("alpha", "model-z");
      EXPECT_EQ(routeHeld, row.cools != "none");
      EXPECT_EQ(providerHeld, row.cools == "provider");
      if (row.cools != "none") {
        EXPECT_EQ(cfg->Router->RouteCooldownReason("alpha", kTableModelA), row.coolReason);
        for (const ai::ProviderStats& st : cfg->Router->Stats()) {
          if (st.Provider != "alpha") continue;
          ASSERT_TRUE(st.CooldownUntil.has_value());
          EXPECT_EQ(*st.CooldownUntil, kTableNow + std::chrono::seconds(row.coolSec));
        }
      }
      // Put behind the others for later requests: its last outcome a failure.
      EXPECT_EQ(ai::internal::partsOf(*cfg->Router).health.LastOutcomes("alpha").second != 0, row.demotes);
      EXPECT_EQ(alphaOutcome(), row.ledger);

      gateway.reset();

      // Both routes refuse alike: what the client is told.
      net::testing::FakeServer gamma(refusingUpstream("gamma", {row.status, row.body, row.cut}, true));
      net::testing::FakeServer delta(refusingUpstream("delta", {row.status, row.body, row.cut}, true));
      start("providers:\n" + tableEntry("gamma", gamma, 1) + tableEntry("delta", delta, 2));
      const reply alone = ask(row, d, stream);
      EXPECT_EQ(alone.status, row.alone) << alone.body;
      EXPECT_EQ(delta.Requests().size(), row.endsWalk ? 0u : sendsOfRefusedRequest(row, delta));
      gateway.reset();
    }
  }
}

std::string tableRowName(const ::testing::TestParamInfo<size_t>& info) {
  const RefusalFixture& row = tableRows().at(info.param);
  std::string name = fmt::format("{}_{}{}", info.param, row.status, row.cut ? "_cut_" : "_");
  for (const char c : row.file.substr(0, row.file.rfind('.')))
    name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalTableTest, ::testing::Range<size_t>(0, tableRows().size()), tableRowName);

}  // namespace
}  // namespace vastolin::gateway
