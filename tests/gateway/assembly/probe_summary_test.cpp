/*
 * Checks the two summaries that read a capabilities file next to a configuration: probe counts per
 * provider, and the sweep's candidates against a ranking. The tests feed both inputs as text
 * through the fixture, under a clock fixed at 2031-11-07T13:00:00Z, and compare whole structs, so
 * a field left out of an expected value is checked against its default. The file is data on disk
 * throughout: its path goes to the summary call, and a failed load comes back as the error. The
 * last test covers the words by which causes and stops are recognised.
 */
#include "gateway/assembly/probe_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/test_time.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/config/config.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::At;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// The families carry no prices, as the sweep test needs only to know which listed models match
// one.
const std::string kSummaryRanking = R"({"version": 4, "families": [
  {"name": "Alpha One", "match": "alpha one"},
  {"name": "Beta Two", "match": "beta two"}
]})";

// A machine home's ai.yaml and provider-capabilities.json as the status
// command finds them: no router, no store, no catalog.
class ProbeSummaryTest : public ::testing::Test {
 protected:
  // A parse error is recorded without ending the test, and an empty Config is returned in its
  // place so that the caller still has an object to work on.
  std::shared_ptr<Config> config(const std::string& yaml) {
    auto got = ParseCatalog(dir_.Join("ai.yaml"), yaml);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
    // Fixes what counts as today, so a spend record dated 2031-11-07 is current and one dated
    // 2031-11-06 is not.
    cfg->seams.now = [] { return At("2031-11-07T13:00:00Z"); };
    return cfg;
  }
  // Writes to one fixed name in the test's own directory, so a second call in the same test would
  // replace the first file.
  std::string capsFile(const std::string& text) {
    const std::string path = dir_.Join(std::string(kCapabilitiesFileName));
    EXPECT_FALSE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }

  TempDir dir_;
};

// Follows eight distinct Alpha models into one bucket each: 2 supported, 1 rejected, 3
// inconclusive, 2 without any record. Spellings are folded first, so " a-one " equals a-one and
// a_two equals both a-two and the listed A_Two; the blank name is dropped.
TEST_F(ProbeSummaryTest, CountsEveryConfiguredAndRecordedModelOnce) {
  auto cfg = config(R"(providers:
  - name: Alpha
    base_url: http://127.0.0.1:1/v1
    model: " a-one "
    models: [a_two, a-three, a-one, z-gone, a-old, "", a-old]
    enabled: true
  - name: beta
    base_url: http://127.0.0.1:1/v1
    model: b-one
    enabled: false
  - name: gamma
    base_url: http://127.0.0.1:1/v1
    model: g-one
    enabled: true
)");
  // a-two was rejected three days ago; a-both has a proof and a rejection;
  // a-y's record has no cause, which reading derives from its status.
  const std::string path = capsFile(R"({
  "models_without_tools": {"alpha": {"a-two": "model rejected a tool call", "a-both": "model rejected a tool call"}},
  "rejected_at": {"alpha": {"a-two": "2031-11-04T13:00:00Z", "a-both": "2031-11-07T12:00:00Z"}},
  "models_with_tools": {"alpha": {"a-one": "2031-11-07T12:00:00Z", "a-both": "2031-11-06T12:00:00Z"}},
  "probe_inconclusive": {
    "alpha": {"a-three": {"cause": "rate_limited", "at": "2031-11-07T12:00:00Z"},
              "a-x": {"cause": "overheated", "at": "2031-11-07T12:00:00Z"},
              "a-y": {"http_status": 429, "at": "2031-11-07T12:00:00Z"}},
    "beta": {"b-one": {"cause": "out_of_balance", "at": "2031-10-01T00:00:00Z"}}
  },
  "probe_stops": {"alpha": {"reason": "stopped_auth_rejected", "at": "2031-11-07T12:00:00Z"},
                  "beta": {"reason": "gave_up", "at": "2031-11-07T12:00:00Z"}},
  "provider_models": {"alpha": ["a-one", "A_Two", "a-three", "a-both"], "gamma": []},
  "updated_at": "2031-11-07T12:00:00Z"
}
)");
  std::string before;
  ASSERT_TRUE(base::ReadFile(path, 1 << 20).has_value());
  before = *base::ReadFile(path, 1 << 20);
  // Taken before the call, since a rewrite with identical bytes would pass the text comparison and
  // show up only in the file time.
  const auto stamp = std::filesystem::last_write_time(path);

  auto got = SummarizeProbes(*cfg, path);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // a-both counts as supported although its rejection is the newer record. a-three and a-y (status
  // 429) make the two rate_limited, and the unfamiliar "overheated" of a-x becomes unknown, as
  // does beta's stop "gave_up". The stale list is sorted and keeps a-old twice, while NeverProbed
  // counts it once.
  EXPECT_EQ(*got, (std::vector<ProbeSummary>{
                      {.Provider = "Alpha",
                       .Supported = 2,  // a-one, a-both
                       .Rejected = 1,   // a-two
                       .Inconclusive = {{"rate_limited", 2}, {"unknown", 1}},
                       .NeverProbed = 2,  // z-gone and a-old, each once
                       .Stop = "stopped_auth_rejected",
                       .StaleConfigured = {"a-old", "a-old", "z-gone"}},
                      {.Provider = "beta", .Inconclusive = {{"out_of_balance", 1}}, .Stop = "unknown"},
                      // An empty list of listed models marks nothing stale.
                      {.Provider = "gamma", .NeverProbed = 1},
                  }));
  // Nothing was written.
  EXPECT_EQ(base::ReadFile(path, 1 << 20).value_or(""), before);
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
  // The summary must work from the path alone and leave no router or capability store behind on
  // the configuration.
  EXPECT_EQ(cfg->Router, nullptr);
  EXPECT_EQ(cfg->toolCaps, nullptr);
}

TEST_F(ProbeSummaryTest, AMissingFileIsAnEmptyStoreAndABrokenOneTheLoadError) {
  auto cfg = config(R"(providers:
  - {name: p, base_url: http://127.0.0.1:1/v1, model: m, enabled: true}
)");
  // With no file there are no records, so the one configured model counts as never probed.
  auto none = SummarizeProbes(*cfg, dir_.Join("absent.json"));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(*none, (std::vector<ProbeSummary>{{.Provider = "p", .NeverProbed = 1}}));

  const std::string broken = capsFile("{\"models_without_tools\": [");
  // Loading the same file directly supplies the expected message, which keeps the parser's wording
  // out of this test.
  toolCapabilities direct(broken);
  const base::Error loadErr = direct.load();
  ASSERT_TRUE(loadErr);
  auto probes = SummarizeProbes(*cfg, broken);
  ASSERT_FALSE(probes.has_value());
  EXPECT_EQ(probes.error().Message(), loadErr.Message());
  // The ranking can stay empty because the load error is returned in place of any counts.
  auto sweep = SummarizeSweep(*cfg, broken, CodingRanking{});
  ASSERT_FALSE(sweep.has_value());
  EXPECT_EQ(sweep.error().Message(), loadErr.Message());
}

TEST_F(ProbeSummaryTest, TheSweepCountsCandidatesAgainstTheRanking) {
  auto cfg = config(R"(probe_spend_limit: 0
pinned_models:
  - {provider: alpha, model: omega-x}
  - {provider: ALPHA, model: gone-pin}
  - {provider: other, model: alpha-one}
providers:
  - {name: Alpha, base_url: http://127.0.0.1:1/v1, model: alpha-one, tier: " Cheap ", enabled: true}
  - {name: beta, base_url: http://127.0.0.1:1/v1, model: beta-two, enabled: false}
)");
  auto ledger = OpenUsageLedger(dir_.Join("usage"));
  ASSERT_TRUE(ledger.has_value()) << ledger.error().Message();
  // Three failures with no success between them demote the pinned omega-x. The order matters, as
  // the expected cause names the last outcome, timeout.
  for (const char* outcome : {"timeout", "quota", "timeout"}) {
    UsageRow r;
    r.Time = At("2031-11-07T12:00:00Z");
    r.Provider = "Alpha";
    r.Model = "omega-x";
    r.Outcome = outcome;
    (*ledger)->Append(r);
  }
  // The rows are already in the ledger at this point, so the demotion has to be found from rows
  // written before the handover.
  cfg->usage->setLedger(*ledger, cfg->statsNow());

  // beta-two has a proof and a rejection: the sweep counts the rejection.
  const std::string path = capsFile(R"({
  "models_without_tools": {"alpha": {"beta-two": "model rejected a tool call"}},
  "rejected_at": {"alpha": {"beta-two": "2031-11-01T00:00:00Z"}},
  "models_with_tools": {"alpha": {"alpha-one": "2031-11-07T12:00:00Z", "beta-two": "2031-11-07T12:00:00Z",
                                  "gamma-nine": "2031-11-07T12:00:00Z"}},
  "probe_inconclusive": {"alpha": {"delta:free": {"cause": "", "http_status": 418, "error_code": "teapot",
                                                  "at": "2031-11-07T12:00:00Z"}}},
  "probe_stops": {},
  "provider_models": {"alpha": ["alpha-one", "beta-two", "gamma-nine", "delta:free", "omega-x", "alpha-one"],
                      "beta": ["beta-two", "beta-three"]},
  "probe_spend": {"alpha": {"day": "2031-11-07", "count": 4}, "beta": {"day": "2031-11-06", "count": 9}},
  "sweep": {"last": "2031-11-07T04:00:00Z", "next": "2031-11-08T04:00:00Z"},
  "updated_at": "2031-11-07T12:00:00Z"
}
)");
  // A failed parse would give an empty ranking here, and the assertion below stops the test before
  // that could be taken for a counting error.
  const CodingRanking ranking = ParseRanking(kSummaryRanking).value_or(CodingRanking{});
  ASSERT_FALSE(ranking.Families.empty());

  // Alpha lists alpha-one twice and both entries count: Listed is 6, and Candidates is 5 once
  // gamma-nine is left out. Proven is 2 (alpha-one twice), Rejected 1 (beta-two) and Refused 1
  // (delta:free, whose empty cause is derived from status 418), which makes Probed 4. omega-x is
  // the fifth candidate.
  auto got = SummarizeSweep(*cfg, path, ranking);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Ranking, ranking);
  EXPECT_EQ(got->Next, At("2031-11-08T04:00:00Z"));
  // The ranking passed in is also the one in use on the configuration after the call.
  ASSERT_NE(cfg->rankings->inUse(cfg->ConsoleHome, cfg->seams.nowSeam), nullptr);
  EXPECT_EQ(*cfg->rankings->inUse(cfg->ConsoleHome, cfg->seams.nowSeam), ranking);
  ASSERT_EQ(got->Providers.size(), 2u);

  // gamma-nine is neither ranked, free nor pinned: listed, not a candidate.
  // delta:free is free; omega-x pinned and never probed.
  EXPECT_EQ(got->Providers[0],
            (SweepSummary{.Provider = "Alpha",
                          .Tier = "cheap",
                          .Listed = 6,
                          .Candidates = 5,
                          .Probed = 4,
                          .Proven = 2,
                          .Rejected = 1,
                          .Refused = {{"request_rejected", 1}},
                          .Families = {"Alpha One", "Beta Two"},
                          .StalePinned = {"gone-pin"},
                          .SpentToday = 4,
                          .SpendLimit = 10,
                          .DemotedPins = {{.Model = "omega-x",
                                           .Cause = "3 tool failures since the last success, the last was timeout"}}}));
  // A disabled provider is still summarised. beta-three matches no family, so one candidate
  // remains, and alpha's records for beta-two do not count here. The 9 probes are from the day
  // before, so SpentToday stays 0; a missing tier reads as premium, and the configured limit of 0
  // gives 10.
  EXPECT_EQ(got->Providers[1], (SweepSummary{.Provider = "beta",
                                             .Tier = "premium",
                                             .Listed = 2,
                                             .Candidates = 1,
                                             .Families = {"Beta Two"},
                                             .SpendLimit = 10}));
}

TEST_F(ProbeSummaryTest, UnfamiliarCausesAndStopsCountAsUnknown) {
  for (std::string_view w : {"forbidden", "no_answer", "rate_limited", "auth_rejected", "out_of_balance",
                             "not_found_listed", "request_rejected", "model_not_offered", "spend_limit_reached"})
    EXPECT_TRUE(knownCause(w)) << w;
  // The match is exact, including case, and a stop such as no_models_known is not a cause.
  for (std::string_view w : {"", "unknown", "empty_response", "Rate_Limited", "no_models_known"})
    EXPECT_FALSE(knownCause(w)) << w;
  for (std::string_view w : {"no_models_known", "stopped_auth_rejected", "stopped_out_of_balance"})
    EXPECT_TRUE(knownStop(w)) << w;
  // The prefix alone is not enough, and a known cause such as rate_limited does not make a known
  // stop when prefixed.
  for (std::string_view w : {"", "stopped_", "stopped_rate_limited"}) EXPECT_FALSE(knownStop(w)) << w;
}

}  // namespace
}  // namespace vastolin::gateway
