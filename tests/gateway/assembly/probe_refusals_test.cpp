// The tool probe reads the refusal table (tests/ai/refusals/index.json) as
// the router does: each row answered by a real upstream on 127.0.0.1 gives
// the probe status of its class, tries the provider's next key when the row
// says the router does, and walks on to the provider's other models only
// for a spent quota or a model the route lacks (a key refused one named
// model among them), never for a refused key or a refusal of the request. Rows cut by a reset are the upstream client's
// own tests: a canned answer cannot break off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/attempt_outcome.h"
#include "ai/refusal_fixtures.h"
#include "gateway/assembly/probe_fixture.h"
#include "gateway/assembly/tool_probe.h"

namespace vastolin::gateway {
namespace {

using ai::testing::RefusalFixture;
using ai::testing::RefusalFixtures;
using testing::always;
using testing::cannedReply;
using testing::toolCallReply;
using namespace std::chrono_literals;

constexpr char kProbedFreeModel[] = "vendor/x:free";

// The probe status a row's class gives on its first model.
std::string probedStatus(const RefusalFixture& row) {
  if (row.failure == "capability-miss") return std::string(kProbeUnsupportedTools);
  if (row.failure == "request-fault" || row.failure == "route-limit") return std::string(kProbeRequestRejected);
  // A 404 asks the model list whether the address serves at all; it does.
  if (row.status == 404) return std::string(kProbeMissingModel);
  if (row.failure == "key-refused" || row.failure == "unusable") return std::string(ai::kClassUnusable);
  if (row.failure == "quota") return std::string(ai::kClassQuota);
  if (row.failure == "rate-limited") return std::string(ai::kClassRateLimited);
  return std::string(ai::kClassInconclusive);
}

// Whether the probe walks on to the provider's other models: a spent quota
// may leave another plan's, a model the route lacks leaves the others, and
// so does a key refused the one model its words name.
bool walksOn(const RefusalFixture& row) {
  return row.failure == "quota" || row.failure == "unusable" || row.oneModel;
}

class ProbeRefusalTableTest : public testing::probeFixture {
 protected:
  std::shared_ptr<Config> tableConfig() {
    auto cfg = build(fmt::format("providers:\n  - name: w\n    base_url: {}\n    enabled: true\n    model: {}\n",
                                 upstream_.baseURL("w"), ai::testing::kRefusalTableModel));
    upstream_.listing("w", {200, R"({"data":[]})"});
    cfg->toolCaps->probes().setListed("w", {std::string(ai::testing::kRefusalTableModel), kProbedFreeModel});
    return cfg;
  }
};

TEST_F(ProbeRefusalTableTest, EachRowIsProbedAsItsClassSays) {
  const std::string model(ai::testing::kRefusalTableModel);
  for (const RefusalFixture& row : RefusalFixtures()) {
    if (row.cut) continue;
    SCOPED_TRACE(fmt::format("{} {} ({})", row.status, row.file, row.failure));
    upstream_.reset();
    upstream_.chat("w", model, always(cannedReply{row.status, row.body}));
    upstream_.chat("w", kProbedFreeModel, always(toolCallReply()));

    // One model, over two keys.
    auto cfg = tableConfig();
    const ProviderProbe first = probeOneModel(base::Context::Background(), *cfg, *cfg->provider("w"), {"k1", "k2"},
                                              model, 5s, false, ProviderProbe{.Provider = "w", .ConfiguredEnabled = true});
    EXPECT_EQ(first.Status, probedStatus(row));
    EXPECT_EQ(ai::FailureClassName(first.Failure), row.failure);
    bool secondKey = false;
    for (const testing::chatCall& c : upstream_.calls()) secondKey = secondKey || (c.model == model && c.key == "k2");
    EXPECT_EQ(secondKey, row.rotates);

    // The provider's walk, on a store of its own.
    upstream_.reset();
    upstream_.chat("w", model, always(cannedReply{row.status, row.body}));
    upstream_.chat("w", kProbedFreeModel, always(toolCallReply()));
    auto walked = tableConfig();
    const std::vector<ProviderProbe> got = ProbeProviders(base::Context::Background(), *walked, "w", 5s, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().Model, walksOn(row) ? kProbedFreeModel : model);
    const std::vector<std::string> asked = upstream_.modelsAsked("w");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(kProbedFreeModel)), walksOn(row) ? 1 : 0);
  }
}

}  // namespace
}  // namespace vastolin::gateway
