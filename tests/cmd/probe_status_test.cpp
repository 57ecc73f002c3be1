/*
 * Checks the text that tells an operator how the model probes stand: single probe lines, their
 * summary, the full status report and the status command. The report tests build a machine home
 * from a catalog, a capabilities file, cooldowns, a usage ledger and a ranking, then render it at
 * one fixed instant so that ages and countdowns are exact. Two global hooks, the ranking verifier
 * and the sweep summary, are swapped to supply a test key or to force failures, and the fixture
 * puts them back. The live-service check and the command itself talk to a fake HTTP server
 * instead.
 */
#include "cmd/probe_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/cooldown_state.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/test_time.h"
#include "base/text.h"
#include "base/time_format.h"
#include "cmd/instance.h"
#include "cmd/ranking.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/config/ranking_signer.h"
#include "gateway/usage/usage_ledger.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vastolin::testing::At;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

TEST(ProbeLineTest, FieldsArePaddedByCharacters) {
  struct tc {
    const char* name;
    gateway::ProviderProbe r;
    std::string want;
  };
  // Columns are padded, not cut, so an overlong value shifts the rest of its line. An empty model
  // or a zero duration shows as "-", and zero-valued details are left out, except keys_tried. Tool
  // calls appear only for status ok: the quota row has three and shows none. Padding counts
  // characters: "Ünïcødé" has 7 characters in 11 bytes, so padding by bytes would leave its line
  // four columns short.
  for (const tc& c : std::vector<tc>{
           {"a tool call",
            {.Provider = "alpha", .Model = "m1", .ConfiguredEnabled = true, .Status = "ok", .Duration = 1250ms,
             .HTTPStatus = 200, .KeyAttempts = 1, .PromptTokens = 31, .CompletionTokens = 6, .ToolCalls = 1},
            "alpha              enabled=on  m1                                           ok                   1.25s "
            "keys_tried=1 http=200 tools=1 prompt=31 completion=6\n"},
           {"a refusal with its code, tools only for ok",
            {.Provider = "beta", .Model = "vendor/model-x", .Status = "quota", .Duration = 40ms, .HTTPStatus = 402,
             .ErrorCode = "insufficient_quota", .KeyAttempts = 2, .ToolCalls = 3},
            "beta               enabled=off vendor/model-x                               quota                40ms "
            "keys_tried=2 http=402 error_code=insufficient_quota\n"},
           {"the daily cap, no model and no time",
            {.Provider = "gamma", .ConfiguredEnabled = true, .Status = "spend_limit_reached"},
            "gamma              enabled=on  -                                            local_probe_cap      - "
            "keys_tried=0\n"},
           {"names outside ASCII count by characters",
            {.Provider = "Ünïcødé", .Model = "模型", .Status = "timeout", .Duration = 12s, .KeyAttempts = 3},
            "Ünïcødé            enabled=off 模型                                           timeout              12s "
            "keys_tried=3\n"},
           {"longer values push the rest along",
            {.Provider = "a-provider-name-of-20", .Model = std::string(50, 'm'), .Status = "unsupported_tools_x",
             .Duration = 1h + 5min},
            "a-provider-name-of-20 enabled=off " + std::string(50, 'm') + " unsupported_tools_x  1h5m0s keys_tried=0\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probeLine(c.r), c.want);
  }
}

TEST(ProbeLineTest, TheSummaryCountsTheKnownStatusesInItsOrder) {
  std::vector<gateway::ProviderProbe> results;
  for (const char* status : {"not_configured", "ok", "spend_limit_reached", "quota", "empty_response", "ok", "novel"})
    results.push_back({.Provider = "p", .Status = status});
  // Every result counts towards the total, but "novel" and "spend_limit_reached" get no entry of
  // their own: 2+1+1+1 is 5 of the 7. The order is the summary's own, since not_configured comes
  // first in the input and last in the line. Statuses that do not occur are left out.
  EXPECT_EQ(probeSummaryLine(results), "summary: total=7 ok=2 quota=1 empty_response=1 not_configured=1\n");
  EXPECT_EQ(probeSummaryLine({}), "summary: total=0\n");
}

// A live service holds the home once instance.json names another process
// that answers /healthz; from then on the answer stays.
TEST(LiveServiceCheckTest, OnceFoundAlwaysFound) {
  TempDir home;
  const liveServiceCheck idle(home.path(), false);
  // With no instance.json there is nothing to ask. This negative answer is not kept, because the
  // same object answers true further down.
  EXPECT_FALSE(idle());
  EXPECT_FALSE(idle.found());

  auto healthy = std::make_unique<net::testing::FakeServer>(
      net::testing::FakeServer::Reply(net::testing::Response(200, R"({"status":"ok","version":"x"})")));
  // The record needs both parts: a pid other than this process and a listen address where
  // something answers the health request, here the fake server's port.
  ASSERT_FALSE(base::WriteFileAtomic(
      home.Join(std::string(kInstanceFile)),
      encodeInstanceRecord({.pid = 1, .listen = fmt::format("127.0.0.1:{}", healthy->Port()), .started = "x"}), 0600));
  // Copies share the remembered answer: the copy does the asking, and the original then reports
  // found() without having asked again.
  const liveServiceCheck copy = idle;
  EXPECT_TRUE(copy());
  EXPECT_TRUE(idle.found());
  // Once the server is gone a new request would fail, so the true below can only be the remembered
  // answer.
  healthy.reset();
  EXPECT_TRUE(idle());
  // The second constructor argument presets the answer. The home still names the stopped server,
  // so asking could not have given true.
  EXPECT_TRUE(liveServiceCheck(home.path(), true)());
}

// alpha configures z-gone, which its provider_models list below lacks, so the report shows it as
// stale_config. beta carries a free plan of 100 tokens that starts on 2031-11-01.
constexpr std::string_view kStatusCatalog = R"(providers:
  - name: alpha
    base_url: http://127.0.0.1:1/v1
    model: alpha-1
    models: [z-gone]
    tier: cheap
    enabled: true
  - name: beta
    base_url: http://127.0.0.1:1/v1
    model: beta-two
    tier: free
    free_plan_tokens: 100
    free_plan_start: "2031-11-01"
    enabled: true
)";

// alpha has one proven model and two inconclusive ones with different causes, so each cause gets
// its own count in the report. The probe_spend day is the day of now_, which is why its count of 2
// shows up as paid_probes_today=2/10.
constexpr std::string_view kStatusCapabilities = R"({
  "models_with_tools": {"alpha": {"alpha-1": "2031-11-07T10:00:00Z"}},
  "probe_inconclusive": {"alpha": {"alpha-y": {"cause": "spend_limit_reached", "at": "2031-11-07T10:00:00Z"},
                                   "alpha-x": {"cause": "rate_limited", "at": "2031-11-07T10:00:00Z"}}},
  "probe_stops": {"alpha": {"reason": "no_models_known", "at": "2031-11-07T10:00:00Z"}},
  "provider_models": {"alpha": ["alpha-1", "alpha-x", "alpha-y"]},
  "probe_spend": {"alpha": {"day": "2031-11-07", "count": 2}},
  "sweep": {"last": "2031-11-07T04:00:00Z", "next": "2031-11-08T04:00:00Z"},
  "updated_at": "2031-11-07T12:00:00Z"
}
)";

// These notes close the report. Both tests that check how a complete report ends share this text.
constexpr std::string_view kStatusNotes =
    "note: rank inside a price level is not applied yet (the router re-sorts the routes of a level); price order and "
    "pinned models are\n"
    "note: a request that meets freshly dead routes can wait about three seconds per dead route once; after that they "
    "are cooling and skipped\n";

// A machine home as status finds it, read at one instant, with the ranking
// signed by a key of the test's own.
class StatusTextTest : public ::testing::Test {
 protected:
  // The hooks are globals, so they are saved before the first change. The replacement verifier
  // captures this fixture and would dangle after it; TearDown has to restore the old one even when
  // a test body stops early.
  void SetUp() override {
    savedVerifier_ = statusRankingVerifier;
    savedSweep_ = statusSweepSummary;
    statusRankingVerifier = [this]() -> base::Result<gateway::RankingVerifier> { return signer_.verifier(); };
    write("ai.yaml", std::string(kStatusCatalog));
    write(std::string(gateway::kCapabilitiesFileName), std::string(kStatusCapabilities));
  }
  void TearDown() override {
    statusRankingVerifier = savedVerifier_;
    statusSweepSummary = savedSweep_;
  }

  void write(const std::string& name, const std::string& text) {
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join(name), text, 0600));
  }
  // cooldowns.json with the route ends at the given times from now.
  void cooldowns(base::Duration alpha, base::Duration beta) {
    // Routes are keyed as provider|model. A negative offset puts the end before now_, which makes
    // the route live again.
    write("cooldowns.json", ai::EncodeCooldownFile({{"alpha|alpha-1", now_ + alpha, "quota"},
                                                    {"beta|beta-two", now_ + beta, "quota"}}));
  }
  // tokens spent on beta's plan.
  void spend(int64_t tokens) {
    auto ledger = gateway::OpenUsageLedger(home_.Join("usage"));
    ASSERT_TRUE(ledger.has_value());
    gateway::UsageRow row;
    // One day after beta's free_plan_start, so the tokens count towards the plan.
    row.Time = At("2031-11-02T09:00:00Z");
    row.RequestID = "r";
    row.Provider = "beta";
    row.Model = "beta-two";
    row.Outcome = "ok";
    row.InputTokens = tokens;
    (*ledger)->Append(row);
    // Closes the ledger, and checks that this worked, before the report reads the same directory.
    ASSERT_FALSE((*ledger)->Close());
  }
  std::string text() {
    auto got = probeStatusReport(home_.path(), now_);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    // The empty fallback lets the comparison in the test fail normally instead of reading a result
    // that is not there.
    return got.value_or("");
  }

  TempDir home_;
  gateway::testutil::RankingSigner signer_;
  // Every date in the catalog, the capabilities and the cooldowns is read against this instant, so
  // the expected texts do not depend on the real clock.
  const base::Time now_ = At("2031-11-07T12:00:00Z");
  decltype(statusRankingVerifier) savedVerifier_;
  decltype(statusSweepSummary) savedSweep_;
};

TEST_F(StatusTextTest, SaysWhatTheFilesHold) {
  // Version 50 is signed by the key that the hook trusts and is higher than the built-in version,
  // so the report names it as installed.
  signer_.writeSigned(home_.Join("coding-ranking.json"), gateway::testutil::rankingJSON(50));
  // Both default routes are cooling and alpha returns first, so its 64min20s drives each "first
  // back in" text; the seconds are rounded away.
  cooldowns(64min + 20s, 3h);
  // Spending 150 of 100 shows remaining=0, not -50, and adds the remark about the cheap level.
  spend(150);
  // Compares the whole report, because the order of its sections is part of what is fixed here:
  // probe lines, the all-cooling line, the plan, the auto preview, the sweep lines, the ranking
  // and the notes.
  EXPECT_EQ(text(),
            "probe alpha supported=1 rejected=0 rate_limited=1 local_probe_cap=1 never_probed=1 "
            "last_cycle=no_models_known stale_config=z-gone\n"
            "probe beta supported=0 rejected=0 never_probed=1\n"
            "auto: the default route of every enabled provider is cooling (other models are not counted); first back "
            "in 1h4m\n"
            "free plan beta size=100 spent=150 remaining=0 since=2031-11-01 spent: its free models walk at the cheap "
            "level\n"
            "auto now, from the files (what they say now, not a promise; keys and live state are not checked):\n"
            "  auto cheap level: every candidate is cooling; first back in 1h4m0s\n"
            "  auto coding model 1: every provider is cooling; first back in 1h4m0s\n"
            "sweep alpha listed=3 candidates=1 probed=1 proven=1 rejected=0 families=Alpha One(cheap) "
            "paid_probes_today=2/10\n"
            "sweep beta listed=0 candidates=0 probed=0 proven=0 rejected=0 paid_probes_today=0/10\n"
            "ranking version=50 source=installed next_sweep=2031-11-08T04:00:00Z\n" +
                std::string(kStatusNotes));
}

TEST_F(StatusTextTest, TheAllCoolingLineRoundsToTheMinute) {
  struct tc {
    base::Duration first;
    std::string shown;
  };
  // Rounds to the nearest minute with halves going up: 90s gives 2m, 89s gives 1m, and 20s drops
  // to 0s. Minutes stay visible after full hours, as in 2h0m.
  for (const tc& c : std::vector<tc>{{64min + 20s, "1h4m"}, {90s, "2m"}, {89s, "1m"}, {2h, "2h0m"}, {20s, "0s"}}) {
    SCOPED_TRACE(c.shown);
    // beta always ends an hour later, so the shown time is alpha's.
    cooldowns(c.first, c.first + 1h);
    EXPECT_THAT(text(), HasSubstr("cooling (other models are not counted); first back in " + c.shown + "\n"));
  }
  // One live default route: no such line.
  cooldowns(10min, -1s);
  // beta's cooldown ended a second before now_, and that one live route is enough to drop the line
  // although alpha is still cooling.
  EXPECT_THAT(text(), Not(HasSubstr("auto: the default route")));
}

TEST_F(StatusTextTest, ALiveChoiceAndAnUnspentPlan) {
  signer_.writeSigned(home_.Join("coding-ranking.json"), gateway::testutil::rankingJSON(50));
  // alpha is live and beta is not, so alpha-1 has to be the first candidate of both levels.
  cooldowns(-1s, 3h);
  spend(40);
  const std::string got = text();
  // One unbroken substring from the plan to the sweep also proves that nothing else is printed
  // between them. With 40 of 100 spent, the plan line ends after the date, without the "spent:"
  // remark.
  EXPECT_THAT(got, HasSubstr("\nfree plan beta size=100 spent=40 remaining=60 since=2031-11-01\n"
                             "auto now, from the files (what they say now, not a promise; keys and live state are not "
                             "checked):\n"
                             "  auto cheap level: first candidate alpha alpha-1\n"
                             "  auto coding model 1: first candidate alpha alpha-1\n"
                             "sweep alpha "));
  EXPECT_THAT(got, Not(HasSubstr("auto: the default route")));
  EXPECT_THAT(got, Not(HasSubstr("ranking: the installed file was refused")));
}

// Under the built-in ranking neither model is a candidate.
TEST_F(StatusTextTest, NoCandidateRoute) {
  EXPECT_THAT(text(), HasSubstr("checked):\n  no candidate route\nsweep alpha listed=3 candidates=0 probed=0 "));
}

TEST_F(StatusTextTest, ARefusedRankingIsNamed) {
  // write() makes no .sig file. Version 60 would be high enough, so the missing signature is the
  // only ground for refusal, and the embedded version 2 serves.
  write("coding-ranking.json", gateway::testutil::rankingJSON(60));
  // Replaces the capabilities with a file that has no sweep entry, which is what turns next_sweep
  // into "not scheduled until the service starts".
  write(std::string(gateway::kCapabilitiesFileName), R"({"updated_at": "2031-11-07T12:00:00Z"})");
  EXPECT_THAT(text(), EndsWith("ranking version=2 source=embedded next_sweep=not scheduled until the service starts\n"
                               "ranking: the installed file was refused (unsigned); in use: version=2 source=embedded\n" +
                               std::string(kStatusNotes)));
}

TEST_F(StatusTextTest, SomeFailuresEndTheTextEarly) {
  spend(40);
  // The probe lines come before any step that can fail here, so they survive each of the failures
  // below.
  const std::string head =
      "probe alpha supported=1 rejected=0 rate_limited=1 local_probe_cap=1 never_probed=1 last_cycle=no_models_known "
      "stale_config=z-gone\n"
      "probe beta supported=0 rejected=0 never_probed=1\n";
  const std::string plan = "free plan beta size=100 spent=40 remaining=60 since=2031-11-01\n";

  statusRankingVerifier = []() -> base::Result<gateway::RankingVerifier> {
    return base::Fail(base::Error::New("release key: no key line"));
  };
  // The verifier is needed before the plan line is written, so a bad key leaves only the probe
  // lines and the reason, even though tokens were spent.
  EXPECT_EQ(text(), head + "sweep: could not be shown (the release key for the ranking is unavailable)\n");
  // Brings back a working verifier, so that the next failures happen at the sweep and not before
  // it.
  statusRankingVerifier = [this]() -> base::Result<gateway::RankingVerifier> { return signer_.verifier(); };

  // The sweep runs after the plan line, so that line stays. The kind of error picks the wording:
  // an OS error such as EACCES reads as "could not be read", any other as "is not valid". The
  // underlying error text does not appear in the report.
  statusSweepSummary = [](gateway::Config&, const std::string& path, const gateway::CodingRanking&) {
    return base::Result<gateway::SweepReport>(base::Fail(base::OSError("open " + path, EACCES)));
  };
  EXPECT_EQ(text(), head + plan + "sweep: could not be shown (the capabilities file could not be read)\n");
  statusSweepSummary = [](gateway::Config&, const std::string&, const gateway::CodingRanking&) {
    return base::Result<gateway::SweepReport>(base::Fail(base::Error::New("parse: unexpected end")));
  };
  EXPECT_EQ(text(), head + plan + "sweep: could not be shown (the capabilities file is not valid)\n");
}

TEST_F(StatusTextTest, NoTextWithoutACatalogOrAReadableCapabilitiesFile) {
  // The JSON stops in the middle of an array. Unlike a sweep failure, this gives no partial
  // report: the call itself returns an error.
  write(std::string(gateway::kCapabilitiesFileName), "{\"models_with_tools\": [");
  EXPECT_FALSE(probeStatusReport(home_.path(), now_).has_value());
  TempDir empty;
  EXPECT_FALSE(probeStatusReport(empty.path(), now_).has_value());
}

// status on a home without ai.yaml: only the health wait speaks.
TEST(StatusCommandTest, WithoutACatalogOnlyTheHealthAnswerIsShown) {
  TempDir home;
  net::testing::FakeServer healthy(
      net::testing::FakeServer::Reply(net::testing::Response(200, R"({"status":"ok","version":"x"})")));
  const std::string listen = fmt::format("127.0.0.1:{}", healthy.Port());
  std::ostringstream out;
  ASSERT_FALSE(runStatus(home.path(), listen, 5s, out));
  // An exact match: without ai.yaml, no part of the status report may follow the health line.
  EXPECT_EQ(out.str(), fmt::format("running: http://{}/healthz answers\n", listen));

  std::ostringstream none;
  // Nothing is expected to listen on port 1, and the 300ms bound keeps the failing wait short. The
  // failure is only returned, so the output stream stays empty.
  const base::Error err = runStatus(home.path(), "127.0.0.1:1", 300ms, none);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("http://127.0.0.1:1/healthz did not answer healthz within 300ms: "));
  EXPECT_EQ(none.str(), "");
}

TEST(StatusCommandTest, DirExistsOnlyForDirectories) {
  TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("file"), "", 0600));
  EXPECT_TRUE(dirExists(dir.path()));
  EXPECT_FALSE(dirExists(dir.Join("file")));
  EXPECT_FALSE(dirExists(dir.Join("absent")));
}

}  // namespace
}  // namespace vastolin::cmd
