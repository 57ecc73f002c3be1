/*
 * Checks how a Vastolin home is reduced to an error report of counts and states. The tests go from
 * the inside out: one log line is put in a category, the end of a log is counted, the newest
 * ledger rows are picked, then buildReport combines these with the provider config and a health
 * probe, and writeReport stores the result as JSON. Inputs are real files in temporary folders and
 * a fake HTTP server, so a test must write the home before it builds the report. Unreadable input
 * is expected to show up as a state or an empty map, not as a failure.
 */
#include "cmd/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/test_time.h"
#include "cmd/version.h"
#include "gateway/usage/usage_ledger.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vastolin::testing::At;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

// 26 bytes of date and time plus one space. The trailing space matters because the tests append
// the message directly.
constexpr std::string_view kStamp = "2026/12/14 14:05:12.123456 ";

// Matching is by case-sensitive prefix once the stamp and any spaces after it are gone. So
// "WARNING request routed" falls to "other" although it contains a known message, and "start
// failed:" stays apart from "starting version=".
TEST(ReportLogTest, CategoriesAreTheExactBeginningsOfTheMessage) {
  struct tc {
    std::string line;
    std::string want;
  };
  const std::string stamp(kStamp);
  for (const tc& c : std::vector<tc>{
           {stamp + "request routed provider=a model=m", "request routed"},
           {"request routed provider=a model=m", "request routed"},
           {stamp + "   request routed", "request routed"},
           {stamp + "WARNING request routed", "other"},
           {stamp + "Request routed", "other"},
           {stamp + "start failed: already running", "start failed:"},
           {stamp + "starting version=0.3.79 listen=127.0.0.1:8788", "starting version="},
           {stamp + "invalid chat request json: eof", "invalid chat request json"},
           {stamp + "invalid chat message 2", "invalid chat message"},
           {stamp + "request failed model=x", "request failed"},
           {stamp + "stream failed after response began", "stream failed after response began"},
           {stamp + "ready addr=http://127.0.0.1:8788 catalog=warming", "other"},
           // Not the logger's stamp: compared from the first byte.
           {"2026-12-14 14:05:12.123456 request routed", "other"},
           // 25 bytes or fewer are never cut, however they look.
           {"2026/12/14 14:05:12.12345", "other"},
           {"request routed", "request routed"},
           {"", "other"},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(categorizeLogLine(c.line), c.want);
  }
}

class ReportLogFileTest : public ::testing::Test {
 protected:
  // Every call replaces the same vastolin.log, so a test can write several logs in turn without
  // lines carrying over. The check is EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string write(const std::string& text) {
    const std::string path = dir_.Join("vastolin.log");
    EXPECT_FALSE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }
  TempDir dir_;
};

TEST_F(ReportLogFileTest, CountsTheLastTwoHundredLinesOnly) {
  // 300 "request failed" lines, then 200 in three categories.
  std::string text;
  // These lines fill the front of a 500-line file. If the window were larger than 200 lines,
  // "request failed" would appear in the counts.
  for (int i = 0; i < 300; ++i) text += fmt::format("{}request failed n={}\n", kStamp, i);
  // i % 4 splits the 200 lines: remainder 0 gives 50 "request routed", 1 gives 50 "other", and 2
  // and 3 together give 100 "starting version=".
  for (int i = 0; i < 200; ++i)
    text += fmt::format("{}{}\r\n", kStamp, i % 4 == 0 ? "request routed" : i % 4 == 1 ? "WARNING slow" : "starting version=1");
  const auto counts = readLogWithAllowList(write(text));
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"request routed", 50}, {"other", 50}, {"starting version=", 100}}));
  int64_t sum = 0;
  for (const auto& [category, n] : counts) sum += n;
  // 50 + 50 + 100: a line that matches no known beginning is still counted, under "other", so the
  // sum equals the number of lines read.
  EXPECT_EQ(sum, 200);

  // A last line without a line feed counts; an empty file counts nothing.
  EXPECT_EQ(readLogWithAllowList(write("request routed\nrequest failed")),
            (std::map<std::string, int64_t>{{"request routed", 1}, {"request failed", 1}}));
  EXPECT_THAT(readLogWithAllowList(write("")), IsEmpty());
  // A missing log gives the same empty result as an empty one; the caller gets no error to handle.
  EXPECT_THAT(readLogWithAllowList(dir_.Join("absent.log")), IsEmpty());
}

TEST_F(ReportLogFileTest, AnOverLongLineEndsTheReading) {
  // Exactly at the limit. The CR LF after it does not count towards the length, so the line is
  // accepted as "other" and reading goes on.
  const std::string longest(kReportMaxLogLine, 'x');
  EXPECT_EQ(readLogWithAllowList(write("request routed\n" + longest + "\r\nrequest failed\n")),
            (std::map<std::string, int64_t>{{"request routed", 1}, {"other", 1}, {"request failed", 1}}));
  // One byte over the limit: neither this line nor "request failed" after it is counted, while
  // what was read before it is kept.
  EXPECT_EQ(readLogWithAllowList(write("request routed\n" + longest + "y\nrequest failed\n")),
            (std::map<std::string, int64_t>{{"request routed", 1}}));
}

// The ID stays unset here; the ledger test expects it to be the row's position in append order,
// starting at 1. An empty outcome, refusal or finalOutcome is a case of its own in the report's
// counts.
gateway::UsageRow usageRow(std::string provider, std::string outcome, std::string refusal = "",
                           std::string finalOutcome = "") {
  gateway::UsageRow row;
  row.Time = At("2026-12-14T10:00:00Z");
  row.RequestID = "req";
  row.Provider = std::move(provider);
  row.Model = "m";
  row.Outcome = std::move(outcome);
  row.RefusalCode = std::move(refusal);
  row.FinalOutcome = std::move(finalOutcome);
  return row;
}

TEST(ReportLedgerTest, NewestRowsAreTheLastThousand) {
  TempDir dir;
  auto ledger = gateway::OpenUsageLedger(dir.Join("usage"));
  ASSERT_TRUE(ledger.has_value());
  for (int i = 0; i < 2500; ++i) (*ledger)->Append(usageRow("p", "ok"));
  const std::vector<gateway::UsageRow> rows = newestRows(**ledger);
  ASSERT_EQ(rows.size(), 1000u);
  // 2500 - 1000 + 1 = 1501: the rows come back oldest first, and the 1500 before them are dropped.
  EXPECT_EQ(rows.front().ID, "1501");
  EXPECT_EQ(rows.back().ID, "2500");

  TempDir emptyDir;
  auto empty = gateway::OpenUsageLedger(emptyDir.Join("usage"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(newestRows(**empty), IsEmpty());
}

class BuildReportTest : public ::testing::Test {
 protected:
  // The ASSERTs only leave this helper, not the calling test. keys.env is written even when no
  // keys are given, so it exists in every home made here.
  void writeHome(const std::string& yaml, const std::string& keys = "") {
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), yaml, 0600));
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join("keys.env"), keys, 0600));
  }
  TempDir home_;
  const base::Time now_ = At("2026-12-14T14:05:12Z");
};

TEST_F(BuildReportTest, CountsProvidersRowsAndLogLines) {
  // Two keys make two entries of one provider.
  writeHome(R"(providers:
  - {name: two, base_url: http://127.0.0.1:1/v1, api_key_env: TWO_KEY, model: m, enabled: true}
  - {name: local, base_url: http://127.0.0.1:1/v1, model: m, enabled: true}
  - {name: off, base_url: http://127.0.0.1:1/v1, api_key_env: OFF_KEY, model: m, enabled: false}
)",
            "TWO_KEY=k1,k2\n");
  {
    // The inner block closes the ledger and drops its handle before buildReport opens the same
    // folder.
    auto ledger = gateway::OpenUsageLedger(home_.Join("usage"));
    ASSERT_TRUE(ledger.has_value());
    // Rows without a provider count under "unknown" and an empty outcome becomes "other", so the
    // last four rows all give "unknown/other". For refusals, a code counts even without a final
    // outcome (walk_budget), "refused" without a code becomes "other", and "failed" without a code
    // counts nowhere.
    for (const gateway::UsageRow& row : {
             usageRow("two", "ok"),
             usageRow("two", "ok"),
             usageRow("two", "quota"),
             usageRow("local", ""),
             usageRow("", "", "no_route", "refused"),
             usageRow("", "", "", "refused"),
             usageRow("", "", "walk_budget"),
             usageRow("", "", "", "failed"),
         })
      (*ledger)->Append(row);
    ASSERT_FALSE((*ledger)->Close());
  }
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("vastolin.log"),
                                     fmt::format("{0}starting version=1\n{0}request routed\n", kStamp), 0600));
  net::testing::FakeServer healthy(net::testing::FakeServer::Reply(net::testing::Response(200, R"({"status":"ok"})")));

  const errorReport r = buildReport(home_.path(), fmt::format("http://127.0.0.1:{}", healthy.Port()), now_);
  EXPECT_EQ(r.version, BuildVersion());
  EXPECT_EQ(r.commit, BuildCommit());
  EXPECT_EQ(r.osArch, BuildPlatform());
  EXPECT_EQ(r.configStatus, "loaded");
  // The two keys of "two" make 2 entries, plus "local" and "off": 4 in all, 3 of them enabled.
  // Only "local" is keyless; "off" names a key that keys.env does not hold, yet is not counted as
  // one.
  EXPECT_EQ(r.providerCount, 4);
  EXPECT_EQ(r.enabledProviderCount, 3);
  EXPECT_EQ(r.keylessProviderCount, 1);
  EXPECT_EQ(r.ledgerStatus, "loaded");
  EXPECT_EQ(r.outcomes, (std::map<std::string, int64_t>{
                            {"two/ok", 2}, {"two/quota", 1}, {"local/other", 1}, {"unknown/other", 4}}));
  EXPECT_EQ(r.refusals, (std::map<std::string, int64_t>{{"no_route", 1}, {"other", 1}, {"walk_budget", 1}}));
  EXPECT_EQ(r.logLines, (std::map<std::string, int64_t>{{"starting version=", 1}, {"request routed", 1}}));
  EXPECT_EQ(r.healthz, "service_up");
  // front() on an empty list would be undefined, so stop here if the probe never arrived.
  ASSERT_FALSE(healthy.Requests().empty());
  EXPECT_EQ(healthy.Requests().front().target, "/healthz");
}

TEST_F(BuildReportTest, WhatCannotBeReadIsAStateOfTheReport) {
  // The bracket is never closed, so the YAML does not parse. The home also has no usage folder and
  // no log.
  writeHome("providers: [not, a, mapping\n");
  net::testing::FakeServer failing(net::testing::FakeServer::Reply(net::testing::Response(503, "{}")));
  // No address at all and a server that answers 503 must both read as "service_down".
  for (const std::string& healthBase : {std::string(), fmt::format("http://127.0.0.1:{}", failing.Port())}) {
    const errorReport r = buildReport(home_.path(), healthBase, now_);
    EXPECT_EQ(r.configStatus, "load_failed");
    EXPECT_EQ(r.providerCount, 0);
    EXPECT_EQ(r.enabledProviderCount, 0);
    EXPECT_EQ(r.keylessProviderCount, 0);
    EXPECT_EQ(r.ledgerStatus, "absent");
    EXPECT_THAT(r.outcomes, IsEmpty());
    EXPECT_THAT(r.refusals, IsEmpty());
    EXPECT_THAT(r.logLines, IsEmpty());
    EXPECT_EQ(r.healthz, "service_down");
  }
  // The ledger is only read where it is: a report creates no usage folder.
  EXPECT_FALSE(base::Exists(home_.Join("usage")));
}

TEST_F(BuildReportTest, TheFileIsCreatedOnceOwnerOnly) {
  // Designated initializers must follow the order in which the struct declares its fields. The
  // outcomes are given as b before a to show that the JSON lists them sorted by key.
  errorReport r{.version = "0.3.79",
                .commit = "unknown",
                .osArch = "linux/amd64",
                .providerCount = 2,
                .enabledProviderCount = 1,
                .keylessProviderCount = 0,
                .outcomes = {{"b/ok", 1}, {"a/quota", 2}},
                .refusals = {},
                .logLines = {{"request routed", 3}},
                .healthz = "service_down",
                .configStatus = "loaded",
                .ledgerStatus = "absent",
                .at = now_};
  auto path = writeReport(r, home_.path());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The name comes from r.at, in UTC and to the second: 14:05:12Z becomes T140512Z. The time
  // appears only here, not in the JSON text below.
  EXPECT_EQ(*path, home_.Join("reports/report-20261214T140512Z.json"));
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(ModeOf(home_.Join("reports")), 0700u);
  // The whole text is compared, so key order, two-space indentation and the final line feed are
  // part of the format. A failed read becomes "" and shows up as a mismatch.
  EXPECT_EQ(base::ReadFile(*path, 1 << 20).value_or(""), R"({
  "version": "0.3.79",
  "vastolin_commit": "unknown",
  "os_arch": "linux/amd64",
  "provider_count": 2,
  "enabled_provider_count": 1,
  "keyless_provider_count": 0,
  "per_provider_outcome_counts": {
    "a/quota": 2,
    "b/ok": 1
  },
  "recent_refusal_categories": {},
  "last_service_log_lines": {
    "request routed": 3
  },
  "healthz_status": "service_down",
  "config_status": "loaded",
  "ledger_status": "absent"
}
)");

  // A second report within the same second fails and leaves the first.
  r.providerCount = 9;
  // The provider count was changed to 9, so an overwrite would be visible in the last check, which
  // still expects 2.
  auto again = writeReport(r, home_.path());
  ASSERT_FALSE(again.has_value());
  const auto* os = again.error().As<base::OSErrorDetail>();
  ASSERT_NE(os, nullptr) << again.error().Message();
  EXPECT_EQ(os->errnum, EEXIST);
  EXPECT_THAT(base::ReadFile(*path, 1 << 20).value_or(""), HasSubstr("\"provider_count\": 2,"));

  // A home where the folder cannot be made.
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("blocked"), "", 0600));
  // "blocked" is a regular file, so no reports folder can be created beneath it.
  EXPECT_FALSE(writeReport(r, home_.Join("blocked")).has_value());
}

}  // namespace
}  // namespace vastolin::cmd
