#include "gateway/usage/usage_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "base/test_time.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/writer_hold.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vastolin::testing::TempDir;

using vastolin::testing::At;
using vastolin::testing::WriterHold;

UsageRow Row(std::string provider, std::string outcome = "ok", base::Time t = At("2031-05-01T10:00:00Z")) {
  UsageRow r;
  r.Time = t;
  r.Provider = std::move(provider);
  r.Model = "m";
  r.Outcome = std::move(outcome);
  return r;
}

std::vector<std::string> IDs(const std::vector<UsageRow>& rows) {
  std::vector<std::string> out;
  for (const UsageRow& r : rows) out.push_back(r.ID);
  return out;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

using vastolin::testing::LogCapture;

class UsageLedgerTest : public ::testing::Test {
 protected:
  std::shared_ptr<UsageLedger> Open(int64_t maxBytes = 0, int keep = 0) {
    auto l = OpenUsageLedger(Dir(), maxBytes, keep);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    return l.value_or(nullptr);
  }
  std::string Dir() const { return dir_.Join("usage"); }
  std::string Path(std::string_view name) const { return Dir() + "/" + std::string(name); }
  std::string Read(std::string_view name) const {
    auto text = base::ReadFile(Path(name), 64 << 20);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
  }
  void Write(std::string_view name, std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(Dir()));
    ASSERT_FALSE(base::WriteFileAtomic(Path(name), text));
  }
  std::vector<std::string> Files() const {
    auto names = base::ListFiles(Dir(), "*");
    return names.value_or(std::vector<std::string>{});
  }
  // Every row from the first, paged with the given page size.
  std::vector<UsageRow> All(const UsageLedger& l, int limit = 1000) {
    std::vector<UsageRow> out;
    std::string cursor;
    for (int pages = 0; pages < 10000; ++pages) {
      UsagePage p = l.Page(base::Time{}, cursor, limit, "");
      EXPECT_FALSE(p.err);
      out.insert(out.end(), p.rows.begin(), p.rows.end());
      cursor = p.next;
      if (!p.more) break;
    }
    return out;
  }
  // A line as the ledger writes it, for hand-made files.
  static std::string Line(int64_t id, std::string_view provider = "p") {
    UsageRow r = Row(std::string(provider));
    r.ID = std::to_string(id);
    return *encodeUsageRow(r) + "\n";
  }

  TempDir dir_;
};

TEST(UsageRowTest, LineFormatKeepsMemberOrderAndOmissions) {
  UsageRow full;
  full.ID = "7";
  full.Time = At("2031-05-01T10:00:00.120Z");
  full.RequestID = "req_abcdefghijkl";
  full.Client = "editor";
  full.Tenant = "0123456789ab";
  full.RequestedModel = "vastolin/m";
  full.RequestedModelMalformed = true;
  full.Provider = "p";
  full.Model = "vendor/m";
  full.Tier = "free";
  full.Stream = true;
  full.InputTokens = 10;
  full.OutputTokens = 20;
  full.CachedInputTokens = 0;
  full.LatencyMs = 1500;
  full.Outcome = "ok";
  full.CostUSD = 0.25;
  full.CostEstimated = true;
  full.FailoverCount = 2;
  full.CompressionBytesSaved = 3;
  full.CacheWriteTokens = 4;
  full.PrepareBytesBefore = 100;
  full.PrepareBytesAfter = 90;
  full.Degraded = true;
  full.FinalOutcome = "served";
  full.RefusalCode = "code";
  full.Reason = "why";
  EXPECT_EQ(*encodeUsageRow(full),
            R"({"id":"7","time":"2031-05-01T10:00:00.12Z","request_id":"req_abcdefghijkl","client":"editor",)"
            R"("tenant":"0123456789ab","requested_model":"vastolin/m","requested_model_malformed":true,)"
            R"("provider":"p","model":"vendor/m","tier":"free","stream":true,"input_tokens":10,)"
            R"("output_tokens":20,"cached_input_tokens":0,"latency_ms":1500,"outcome":"ok","cost_usd":0.25,)"
            R"("cost_estimated":true,"failover_count":2,"compression_bytes_saved":3,"cache_write_tokens":4,)"
            R"("prepare_bytes_before":100,"prepare_bytes_after":90,"degraded":true,"final_outcome":"served",)"
            R"("refusal_code":"code","reason":"why"})");

  UsageRow bare;
  bare.ID = "1";
  bare.Time = At("2031-05-01T10:00:00Z");
  bare.Model = "<a&b>\u2028";
  EXPECT_EQ(*encodeUsageRow(bare),
            R"({"id":"1","time":"2031-05-01T10:00:00Z","request_id":"","provider":"",)"
            R"("model":"\u003ca\u0026b\u003e\u2028","stream":false,"input_tokens":0,"output_tokens":0,)"
            R"("cached_input_tokens":null,"latency_ms":0,"outcome":"","cost_usd":0,"cost_estimated":false,)"
            R"("failover_count":0,"compression_bytes_saved":0,"cache_write_tokens":0,"degraded":false})");

  // What is written reads back as it was.
  auto back = decodeUsageRow(*encodeUsageRow(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  auto bareBack = decodeUsageRow(*encodeUsageRow(bare));
  ASSERT_TRUE(bareBack.has_value());
  EXPECT_EQ(*bareBack, bare);
}

TEST(UsageRowTest, DecodingRules) {
  // Names match ignoring case when there is no exact one; offsets become UTC.
  auto row = decodeUsageRow(R"({"ID":"5","Time":"2031-05-01T12:00:00+02:00","PROVIDER":"p","extra":1})");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ID, "5");
  EXPECT_EQ(row->Time, At("2031-05-01T10:00:00Z"));
  EXPECT_EQ(row->Provider, "p");
  // Wrong types and malformed times are errors.
  for (std::string_view bad : {R"({"id":5})", R"({"time":"yesterday"})", R"({"time":5})",
                               R"({"input_tokens":1.5})", R"({"stream":"yes"})", R"([1])", "{", ""}) {
    EXPECT_FALSE(decodeUsageRow(bad).has_value()) << bad;
  }
  EXPECT_FALSE(encodeUsageRow(UsageRow{.CostUSD = std::nan("")}).has_value());
  EXPECT_FALSE(encodeUsageRow(UsageRow{.CostUSD = std::numeric_limits<double>::infinity()}).has_value());
}

TEST(UsageRowTest, ClosingAndInternalRows) {
  EXPECT_TRUE((UsageRow{.FinalOutcome = "refused"}).isClosing());
  EXPECT_FALSE((UsageRow{.Provider = "p", .FinalOutcome = "served"}).isClosing());
  EXPECT_FALSE(UsageRow{}.isClosing());
  EXPECT_TRUE(isInternalUsage(UsageRow{.Client = "vastolin-internal"}));
  EXPECT_FALSE(isInternalUsage(UsageRow{.Client = "x-vastolin-internal"}));
}

TEST(UsageRowTest, RowIDs) {
  EXPECT_EQ(parseRowID("42"), 42);
  EXPECT_EQ(parseRowID("+7"), 7);
  EXPECT_EQ(parseRowID("-3"), -3);
  EXPECT_EQ(parseRowID("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parseRowID("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (std::string_view bad : {"", "+", "9223372036854775808", "1.0", " 1", "1 ", "0x10", "abc"})
    EXPECT_EQ(parseRowID(bad), std::nullopt) << bad;
}

TEST_F(UsageLedgerTest, NewFolderNumbersFromOneWithOwnerOnlyModes) {
  auto l = Open();
  ASSERT_TRUE(l);
  l->Append(Row("p"));
  EXPECT_EQ(l->Seq(), 1);
  auto dirInfo = base::Stat(Dir());
  auto fileInfo = base::Stat(Path("usage.jsonl"));
  ASSERT_TRUE(dirInfo && fileInfo);
  EXPECT_EQ(dirInfo->mode, 0700u);
  EXPECT_EQ(fileInfo->mode, 0600u);
  auto rows = All(*l);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "1");
  EXPECT_EQ(Read("usage.jsonl"), *encodeUsageRow(rows[0]) + "\n");
}

TEST_F(UsageLedgerTest, AppendRenumbersAndDatesRows) {
  base::FakeClock clock(At("2031-05-01T10:00:00.5Z"));
  auto l = Open();
  l->SetClock(clock.Func());
  UsageRow r = Row("p");
  r.ID = "999";
  r.Time = base::Time{};
  l->Append(r);
  auto rows = All(*l);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "1");
  EXPECT_EQ(rows[0].Time, clock.Now());
}

TEST_F(UsageLedgerTest, UnencodableRowGivesItsIDToTheNext) {
  auto l = Open();
  l->Append(Row("a"));
  UsageRow bad = Row("b");
  bad.CostUSD = std::numeric_limits<double>::infinity();
  l->Append(bad);
  EXPECT_EQ(l->Seq(), 1);
  l->Append(Row("c"));
  auto rows = All(*l);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ID, "2");
  EXPECT_EQ(rows[1].Provider, "c");
}

TEST_F(UsageLedgerTest, CloseStopsAppendsButNotReads) {
  auto l = Open();
  l->Append(Row("p"));
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(l->Close());
  l->Append(Row("p"));
  EXPECT_EQ(l->Seq(), 1);
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1"));
}

TEST_F(UsageLedgerTest, OpenFailures) {
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("file"), "x"));
  auto blocked = OpenUsageLedger(dir_.Join("file") + "/usage");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Message(), HasSubstr("create usage ledger dir: "));
  EXPECT_NE(base::ErrnoOf(blocked.error()), 0);

  ASSERT_FALSE(base::MkdirAll(Path("usage.jsonl")));  // a directory where the file belongs
  auto noFile = OpenUsageLedger(Dir());
  ASSERT_FALSE(noFile.has_value());
  EXPECT_THAT(noFile.error().Message(), HasSubstr("open usage ledger: "));
}

TEST_F(UsageLedgerTest, RestartRecoversIDs) {
  {
    auto l = Open();
    for (int i = 0; i < 40; ++i) l->Append(Row("p"));
  }
  auto again = Open();
  EXPECT_EQ(again->Seq(), 40);
  again->Append(Row("p"));
  EXPECT_EQ(again->Seq(), 41);
  EXPECT_EQ(All(*again).back().ID, "41");
}

TEST_F(UsageLedgerTest, RestartAfterRotationTakesTheSegmentsLastID) {
  std::string seg1, seg2;
  for (int id = 1; id <= 50; ++id) seg1 += Line(id);
  for (int id = 51; id <= 90; ++id) seg2 += Line(id);
  Write(usageSegmentName(1), seg1);
  Write(usageSegmentName(51), seg2 + "not json\n");
  Write("usage.jsonl", "");
  auto l = Open(/*maxBytes=*/1);
  EXPECT_EQ(l->Seq(), 90);
  l->Append(Row("p"));
  EXPECT_EQ(l->Seq(), 91);
  // The active file now begins at 91, and rotation names it so.
  l->Append(Row("p"));
  l->Flush();
  EXPECT_TRUE(base::Exists(Path(usageSegmentName(91))));
  EXPECT_THAT(IDs(All(*l)), ElementsAreArray(Range(1, 92)));
}

TEST_F(UsageLedgerTest, RecoveryIgnoresRowsItCannotRead) {
  // The active file's ids come from its readable rows only; a line over the
  // limit ends the scan.
  Write("usage.jsonl", Line(5) + "garbage\n" + R"({"id":7})" + "\n" + Line(8) + std::string(kMaxUsageLineBytes, 'x') +
                           "\n" + Line(100));
  auto l = Open();
  EXPECT_EQ(l->Seq(), 8);
}

TEST_F(UsageLedgerTest, RotatesAtEightMiBByDefault) {
  // A first row and filler lines that are not rows, to just below the limit.
  const size_t size = static_cast<size_t>(defaultUsageMaxBytes) - 1;
  std::string text = Line(1);
  const std::string filler = std::string(1023, 'x') + "\n";
  while (text.size() + 2 * filler.size() < size) text += filler;
  text += std::string(size - text.size() - 1, 'y') + "\n";
  ASSERT_EQ(text.size(), static_cast<size_t>(defaultUsageMaxBytes) - 1);
  Write("usage.jsonl", text);

  auto l = Open();
  l->Append(Row("p"));  // brings the file to 8 MiB and more: no rotation yet
  l->Flush();
  EXPECT_FALSE(base::Exists(Path(usageSegmentName(1))));
  l->Append(Row("p"));  // the file is at the limit: this one rotates first
  l->Flush();
  EXPECT_TRUE(base::Exists(Path(usageSegmentName(1))));
  EXPECT_EQ(Read("usage.jsonl"), *encodeUsageRow(All(*l).back()) + "\n");
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1", "2", "3"));
}

TEST_F(UsageLedgerTest, RotationKeepsTheNewestSegments) {
  // One row per file: every append after the first rotates.
  auto l = Open(/*maxBytes=*/1);
  for (int i = 0; i < 12; ++i) l->Append(Row("p"));
  l->Flush();
  std::vector<std::string> want;
  for (int first = 4; first <= 11; ++first) want.push_back(usageSegmentName(first));
  want.push_back("usage.jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(), want);
  EXPECT_THAT(IDs(All(*l)), ElementsAreArray(Range(4, 12)));

  // A smaller keep on reopen.
  l.reset();
  auto two = Open(1, 2);
  two->Append(Row("p"));
  two->Flush();
  EXPECT_EQ(Files(), (std::vector<std::string>{usageSegmentName(11), usageSegmentName(12), "usage.jsonl"}));
  EXPECT_THAT(IDs(All(*two)), ElementsAre("11", "12", "13"));
}

TEST_F(UsageLedgerTest, FilesThatAreNotSegmentsAreLeftAlone) {
  for (std::string_view name : {"usage.old.jsonl", "usage..jsonl", "usage.5.jsonl.bak", "other.jsonl"}) Write(name, "x");
  auto l = Open(1, 1);
  for (int i = 0; i < 4; ++i) l->Append(Row("p"));
  l->Flush();
  for (std::string_view name : {"usage.old.jsonl", "usage..jsonl", "usage.5.jsonl.bak", "other.jsonl"})
    EXPECT_TRUE(base::Exists(Path(name))) << name;
  EXPECT_EQ(l->segments(), (std::vector<usageSegment>{{3, Path(usageSegmentName(3))}}));
}

TEST_F(UsageLedgerTest, FailedRotationKeepsTheRows) {
  LogCapture log;
  auto l = Open(1);
  l->Append(Row("p"));
  // A directory in the way of the segment name makes the rename fail.
  ASSERT_FALSE(base::MkdirAll(Path(usageSegmentName(1))));
  ASSERT_FALSE(base::WriteFileAtomic(Path(usageSegmentName(1)) + "/inside", "x"));
  l->Append(Row("p"));
  l->Flush();
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("usage ledger rotate failed err=") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1", "2"));
  ASSERT_FALSE(base::RemoveFile(Path(usageSegmentName(1)) + "/inside"));
  ASSERT_EQ(::rmdir(Path(usageSegmentName(1)).c_str()), 0);
  l->Append(Row("p"));  // the next append tries again, under the same name
  l->Flush();
  EXPECT_TRUE(base::Exists(Path(usageSegmentName(1))));
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1", "2", "3"));
}

TEST_F(UsageLedgerTest, CursorErrors) {
  auto l = Open();
  l->Append(Row("p"));
  for (std::string_view bad : {"abc", "-1", "1.5", " 1"}) {
    UsagePage p = l->Page(base::Time{}, bad, 10, "");
    ASSERT_TRUE(p.err) << bad;
    EXPECT_EQ(p.err.Message(), "cursor " + base::Quote(bad) + " is not a row id");
    EXPECT_TRUE(p.rows.empty());
  }
  UsagePage fromStart = l->Page(base::Time{}, "", 10, "");
  EXPECT_FALSE(fromStart.err);
  EXPECT_THAT(IDs(fromStart.rows), ElementsAre("1"));
  UsagePage past = l->Page(base::Time{}, "1", 10, "");
  EXPECT_TRUE(past.rows.empty());
  EXPECT_EQ(past.next, "1");
  EXPECT_FALSE(past.more);
}

TEST_F(UsageLedgerTest, PageLimitsAndHasMore) {
  auto l = Open();
  auto keepA = [](const UsageRow& r) { return r.Provider == "a"; };
  for (int i = 0; i < 3; ++i) l->Append(Row("a"));
  UsagePage three = l->PageWhere(base::Time{}, "", 3, keepA);
  EXPECT_THAT(IDs(three.rows), ElementsAre("1", "2", "3"));
  EXPECT_FALSE(three.more);
  EXPECT_EQ(three.next, "3");

  l->Append(Row("b"));
  l->Append(Row("a"));
  UsagePage four = l->PageWhere(base::Time{}, "", 3, keepA);
  EXPECT_THAT(IDs(four.rows), ElementsAre("1", "2", "3"));
  EXPECT_TRUE(four.more);
  EXPECT_EQ(four.next, "3");

  // Rows the filter refuses move the cursor while the page is not full.
  UsagePage narrow = l->PageWhere(base::Time{}, "3", 10, [](const UsageRow& r) { return r.Provider == "c"; });
  EXPECT_TRUE(narrow.rows.empty());
  EXPECT_EQ(narrow.next, "5");
  EXPECT_FALSE(narrow.more);
}

TEST_F(UsageLedgerTest, DefaultAndLargestPage) {
  auto l = Open();
  for (int i = 0; i < 1001; ++i) l->Append(Row("p"));
  UsagePage def = l->Page(base::Time{}, "", 0, "");
  EXPECT_EQ(def.rows.size(), 500u);
  EXPECT_TRUE(def.more);
  UsagePage big = l->Page(base::Time{}, "", 5000, "");
  EXPECT_EQ(big.rows.size(), 1000u);
  EXPECT_TRUE(big.more);
  EXPECT_EQ(big.next, "1000");
}

TEST_F(UsageLedgerTest, SinceBoundAndTenantFilter) {
  auto l = Open();
  UsageRow early = Row("p", "ok", At("2031-05-01T09:00:00Z"));
  early.Tenant = "t1";
  UsageRow edge = Row("p", "ok", At("2031-05-01T10:00:00Z"));
  edge.Tenant = "t2";
  UsageRow late = Row("p", "ok", At("2031-05-01T11:00:00Z"));
  late.Tenant = "t1";
  for (const UsageRow& r : {early, edge, late}) l->Append(r);

  int shown = 0;
  UsagePage p = l->PageWhere(At("2031-05-01T10:00:00Z"), "", 10, [&](const UsageRow&) {
    ++shown;
    return true;
  });
  EXPECT_THAT(IDs(p.rows), ElementsAre("2", "3"));
  EXPECT_EQ(shown, 2);  // rows before since are never shown to the filter
  EXPECT_EQ(p.next, "3");
  EXPECT_THAT(IDs(l->Page(base::Time{}, "", 10, "t1").rows), ElementsAre("1", "3"));
  EXPECT_THAT(IDs(l->Page(base::Time{}, "", 10, "").rows), ElementsAre("1", "2", "3"));
}

TEST_F(UsageLedgerTest, PagingAcrossRotatedFilesWithCursors) {
  auto l = Open(/*maxBytes=*/600, /*keep=*/20);
  for (int i = 0; i < 40; ++i) l->Append(Row(i % 2 ? "odd" : "even"));
  ASSERT_GE(l->segments().size(), 5u);
  EXPECT_THAT(IDs(All(*l, 3)), ElementsAreArray(Range(1, 40)));
  EXPECT_THAT(IDs(All(*l, 7)), ElementsAreArray(Range(1, 40)));
  // A filtered poll across the files.
  std::vector<std::string> odd;
  std::string cursor;
  while (true) {
    UsagePage p = l->PageWhere(base::Time{}, cursor, 4, [](const UsageRow& r) { return r.Provider == "odd"; });
    for (const UsageRow& r : p.rows) odd.push_back(r.ID);
    cursor = p.next;
    if (!p.more) break;
  }
  std::vector<std::string> want;
  for (int i = 2; i <= 40; i += 2) want.push_back(std::to_string(i));
  EXPECT_EQ(odd, want);
}

TEST_F(UsageLedgerTest, SegmentsBehindTheCursorAreNotRead) {
  // The first segment claims an id that its name says it cannot hold: it is
  // read from the start, but passed over once the cursor is past its range.
  Write(usageSegmentName(1), Line(1) + Line(50));
  Write(usageSegmentName(10), Line(10) + Line(11));
  Write("usage.jsonl", Line(60));
  auto l = Open();
  EXPECT_THAT(IDs(l->Page(base::Time{}, "", 10, "").rows), ElementsAre("1", "50", "10", "11", "60"));
  EXPECT_THAT(IDs(l->Page(base::Time{}, "8", 10, "").rows), ElementsAre("50", "10", "11", "60"));
  EXPECT_THAT(IDs(l->Page(base::Time{}, "9", 10, "").rows), ElementsAre("10", "11", "60"));
  EXPECT_THAT(IDs(l->Page(base::Time{}, "10", 10, "").rows), ElementsAre("11", "60"));
  EXPECT_THAT(IDs(l->Page(base::Time{}, "11", 10, "").rows), ElementsAre("60"));
}

TEST_F(UsageLedgerTest, ALineOverOneMiBEndsItsFile) {
  const std::string longest(kMaxUsageLineBytes - 1, 'x');  // with its line feed: exactly the limit
  const std::string tooLong(kMaxUsageLineBytes, 'x');
  Write(usageSegmentName(1), Line(1) + longest + "\n" + Line(2) + tooLong + "\n" + Line(3));
  Write(usageSegmentName(4), Line(4));
  Write("usage.jsonl", Line(5) + std::string(3 * kMaxUsageLineBytes / 2, 'y') + "\n" + Line(6));
  auto l = Open();
  EXPECT_EQ(l->Seq(), 5);
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1", "2", "4", "5"));
  // A row of the ledger's own that is too long still takes its id.
  UsageRow huge = Row("p");
  huge.Reason = std::string(kMaxUsageLineBytes, 'r');
  l->Append(huge);
  l->Append(Row("p"));
  EXPECT_EQ(l->Seq(), 7);
}

TEST_F(UsageLedgerTest, UnreadableLinesAreSkipped) {
  Write("usage.jsonl", Line(1) + "not json\n" + R"({"id":"x"})" + "\n" + R"({"id":"0"})" + "\n" +
                           R"({"id":"2","time":"bad"})" + "\n" + Line(3) + "\n\n" + Line(4).substr(0, 20));
  auto l = Open();
  EXPECT_EQ(l->Seq(), 3);
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1", "3"));
}

TEST_F(UsageLedgerTest, RowsAfterATornRowAtStartUpStayReadable) {
  std::string text;
  for (int id = 1; id <= 5; ++id) text += Line(id);
  Write("usage.jsonl", text + Line(6).substr(0, 30));
  auto l = Open();
  EXPECT_EQ(l->Seq(), 5);
  l->Append(Row("p"));
  l->Append(Row("p"));
  const std::vector<UsageRow> rows = All(*l);
  ASSERT_THAT(IDs(rows), ElementsAreArray(Range(1, 7)));
  // The torn row keeps a line of its own; only the first new row is set apart.
  EXPECT_EQ(Read("usage.jsonl"), text + Line(6).substr(0, 30) + "\n" + *encodeUsageRow(rows[5]) + "\n" +
                                     *encodeUsageRow(rows[6]) + "\n");
  l.reset();
  EXPECT_EQ(Open()->Seq(), 7);
}

TEST_F(UsageLedgerTest, TheRowAfterAFailedWriteStaysReadable) {
  auto l = Open();
  l->Append(Row("a"));
  l->Append(Row("b"));
  l->Flush();
  const int64_t size = base::Stat(Path("usage.jsonl"))->size;
  // The file-size limit is per process: the failing write happens in a child
  // (whose writer thread starts there).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    const struct rlimit old = lim;
    lim.rlim_cur = static_cast<rlim_t>(size + 20);  // room for part of one row
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    l->Append(Row("torn"));
    l->Flush();
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) ::_exit(4);
    l->Append(Row("after"));
    l->Flush();
    ::_exit(l->Seq() == 4 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(base::Stat(Path("usage.jsonl"))->size - size, 20 + 1 + static_cast<int64_t>(Line(4, "after").size()))
      << "the torn part, a line feed, the next row";

  // The failed row's id stays used; the next one reads back.
  l.reset();
  auto again = Open();
  EXPECT_EQ(again->Seq(), 4);
  again->Append(Row("c"));
  const std::vector<UsageRow> rows = All(*again);
  EXPECT_THAT(IDs(rows), ElementsAre("1", "2", "4", "5"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].Provider, "after");
}

TEST_F(UsageLedgerTest, ConcurrentAppendsAndPages) {
  auto l = Open(/*maxBytes=*/4096, /*keep=*/100);
  constexpr int kThreads = 4, kRows = 150;
  std::atomic<bool> done{false};
  std::atomic<int> badPages{0};
  std::thread reader([&] {
    while (!done) {
      // Every page holds whole rows in increasing id order.
      UsagePage p = l->Page(base::Time{}, "", 1000, "");
      int64_t last = 0;
      for (const UsageRow& r : p.rows) {
        auto id = parseRowID(r.ID);
        if (!id || *id <= last || r.Provider.empty()) ++badPages;
        last = id.value_or(last);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) l->Append(Row("w" + std::to_string(t)));
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(badPages.load(), 0);
  EXPECT_EQ(l->Seq(), kThreads * kRows);
  EXPECT_THAT(IDs(All(*l)), ElementsAreArray(Range(1, kThreads * kRows)));
}

// ReadTail gives, across calls, exactly the rows a full read gives.
class UsageTailTest : public UsageLedgerTest {
 protected:
  void Follow(const UsageLedger& l) {
    l.ReadTail(tail_, [&](const UsageRow& r, int64_t file) {
      seen_.push_back(r.ID);
      files_.push_back(file);
    });
  }
  usageTail tail_;
  std::vector<std::string> seen_;
  std::vector<int64_t> files_;
};

TEST_F(UsageTailTest, FollowsRowsAcrossRotations) {
  auto l = Open(/*maxBytes=*/700, /*keep=*/50);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3; ++i) l->Append(Row("p"));
    Follow(*l);
    EXPECT_EQ(seen_, IDs(All(*l))) << "round " << round;
  }
  Follow(*l);
  EXPECT_EQ(seen_.size(), 18u);  // nothing twice
  // Each row is reported with the file it lies in (named by its first id),
  // also when it was read while that file was still the active one.
  usageTail fresh;
  const std::vector<int64_t> present = l->ReadTail(fresh, [](const UsageRow&, int64_t) {});
  ASSERT_GT(present.size(), 3u);
  for (size_t i = 0; i < seen_.size(); ++i) {
    const int64_t id = *parseRowID(seen_[i]);
    int64_t want = 0;
    for (int64_t first : present)
      if (first <= id) want = first;
    EXPECT_EQ(files_[i], want) << "row " << id;
  }
}

TEST_F(UsageTailTest, ListsTheFilesStillPresent) {
  auto l = Open(/*maxBytes=*/1, /*keep=*/2);
  for (int i = 0; i < 5; ++i) l->Append(Row("p"));
  usageTail fresh;
  const std::vector<int64_t> files = l->ReadTail(fresh, [](const UsageRow&, int64_t) {});
  EXPECT_EQ(files, (std::vector<int64_t>{3, 4, 5}));
}

TEST_F(UsageTailTest, AnUnterminatedActiveLineWaits) {
  Write("usage.jsonl", Line(1));
  auto l = Open();
  const std::string partial = Line(2);
  {
    // A row of another writer, half written.
    FILE* f = std::fopen(Path("usage.jsonl").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(partial.substr(0, partial.size() - 1).c_str(), f);
    std::fclose(f);
  }
  Follow(*l);
  EXPECT_THAT(seen_, ElementsAre("1"));
  // The ledger's next row ends that line: the two are one line now, which
  // is no row, for the tail as for a full read.
  l->Append(Row("p"));
  Follow(*l);
  EXPECT_THAT(seen_, ElementsAre("1"));
  EXPECT_THAT(IDs(All(*l)), ElementsAre("1"));
  l->Append(Row("p"));
  Follow(*l);
  EXPECT_THAT(seen_, ElementsAre("1", "3"));
  EXPECT_EQ(seen_, IDs(All(*l)));
}


// What an observer was told, in order.
class RecordingObserver : public usageObserver {
 public:
  void appended(const UsageRow& row, int64_t id) override {
    std::lock_guard lock(mu);
    appendedIDs.push_back(id);
    providers.push_back(row.Provider);
    EXPECT_EQ(row.ID, std::to_string(id));
  }
  void settled(std::span<const usageWrite> writes) override {
    std::lock_guard lock(mu);
    for (const usageWrite& w : writes) {
      // Rows numbered before the observer came are settled too.
      if (std::find(appendedIDs.begin(), appendedIDs.end(), w.id) == appendedIDs.end()) continue;
      settledIDs.push_back(w.id);
      if (w.file != 0) rows.push_back({w.id, w.file});
    }
  }
  void rotated(const std::vector<int64_t>& files, int64_t seq) override {
    std::lock_guard lock(mu);
    rotations.push_back({files, seq});
  }
  std::mutex mu;
  std::vector<int64_t> appendedIDs;
  std::vector<std::string> providers;
  std::vector<int64_t> settledIDs;                // every row told, as the writer settled it
  std::vector<std::pair<int64_t, int64_t>> rows;  // the rows written where a reader finds them: id, file
  std::vector<std::pair<std::vector<int64_t>, int64_t>> rotations;
};

// What a full read from the first row shows: each row's id and file.
std::vector<std::pair<int64_t, int64_t>> TailedRows(const UsageLedger& l, std::vector<int64_t>* files = nullptr) {
  std::vector<std::pair<int64_t, int64_t>> out;
  usageTail fresh;
  std::vector<int64_t> present =
      l.ReadTail(fresh, [&](const UsageRow& r, int64_t file) { out.push_back({*parseRowID(r.ID), file}); });
  if (files != nullptr) *files = std::move(present);
  return out;
}

TEST_F(UsageLedgerTest, ObserversAreToldWhatAFullReadShows) {
  auto l = Open(/*maxBytes=*/700, /*keep=*/3);
  auto seen = std::make_shared<RecordingObserver>();
  l->Append(Row("before"));  // appended before the observer came: not told
  l->Observe(seen);
  for (int i = 0; i < 12; ++i) {
    l->Append(Row("p" + std::to_string(i)));
    if (i == 4) {
      UsageRow bad = Row("bad");
      bad.CostUSD = std::numeric_limits<double>::quiet_NaN();
      l->Append(bad);  // dropped, never told
    }
  }
  l->Flush();
  // Every row told as appended was settled, in order.
  EXPECT_EQ(seen->settledIDs, seen->appendedIDs);
  std::vector<int64_t> files;
  const auto read = TailedRows(*l, &files);
  // Rotation removed the oldest files: what is left is the end of what the
  // observer was told, with the same files.
  ASSERT_EQ(seen->rows.size(), 12u);
  EXPECT_EQ(seen->rows.front().first, 2);
  EXPECT_EQ(seen->rows.back().first, l->Seq());
  ASSERT_LT(read.size(), seen->rows.size());
  EXPECT_EQ(read, std::vector(seen->rows.end() - static_cast<std::ptrdiff_t>(read.size()), seen->rows.end()));
  EXPECT_EQ(seen->providers.front(), "p0");
  // Each rotation lists the files the ledger holds then; the last one is
  // what a read lists now.
  ASSERT_FALSE(seen->rotations.empty());
  EXPECT_EQ(seen->rotations.back().first, files);
  for (const auto& [present, seq] : seen->rotations) {
    EXPECT_LE(present.size(), 4u);
    EXPECT_EQ(present.back(), seq + 1);  // a new active file begins with the next id
  }

  l->Unobserve(seen.get());
  l->Append(Row("after"));
  l->Flush();
  EXPECT_EQ(seen->appendedIDs.size(), 12u);
  EXPECT_EQ(seen->rows.size(), 12u);
}

TEST_F(UsageLedgerTest, RowsOutOfEveryReadersReachAreNotTold) {
  UsageRow huge = Row("huge");
  huge.Reason = std::string(kMaxUsageLineBytes, 'r');
  {
    auto l = Open();
    auto seen = std::make_shared<RecordingObserver>();
    l->Observe(seen);
    l->Append(Row("a"));
    l->Append(huge);
    l->Append(Row("b"));  // behind the long line: no reader gets here
    l->Flush();
    EXPECT_EQ(seen->settledIDs, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(seen->rows, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
    EXPECT_EQ(TailedRows(*l), seen->rows);
  }
  {
    // Opened again on that file (whose scan stops at the long line), which
    // the next row rotates away: the new file is read, and told, again.
    auto l = Open(/*maxBytes=*/kMaxUsageLineBytes, /*keep=*/8);
    auto seen = std::make_shared<RecordingObserver>();
    l->Observe(seen);
    l->Append(Row("c"));
    l->Append(Row("d"));
    l->Flush();
    EXPECT_EQ(seen->rows, (std::vector<std::pair<int64_t, int64_t>>{{2, 2}, {3, 2}}));
    EXPECT_EQ(TailedRows(*l), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 2}, {3, 2}}));
  }
  {
    // An active file that holds a long line when the ledger opens.
    TempDir other;
    const std::string dir = other.Join("usage");
    ASSERT_FALSE(base::MkdirAll(dir));
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/usage.jsonl", Line(1) + std::string(kMaxUsageLineBytes, 'y') + "\n"));
    auto l = OpenUsageLedger(dir);
    ASSERT_TRUE(l.has_value());
    auto seen = std::make_shared<RecordingObserver>();
    (*l)->Observe(seen);
    (*l)->Append(Row("e"));
    (*l)->Flush();
    EXPECT_TRUE(seen->rows.empty());
    EXPECT_EQ(TailedRows(**l), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}}));
  }
}

// Rows of several threads: ids follow the order the rows are queued and
// written in, each thread's rows keep their order, and the observer sees
// every row appended and settled in id order, across rotations and with
// appends held up by a full queue.
TEST_F(UsageLedgerTest, IDsFollowTheOrderRowsAreWrittenInAcrossThreads) {
  struct variant {
    const char* name;
    size_t queueRows;
  };
  for (const variant& v : {variant{"a roomy queue", 0}, variant{"a queue of two", 2}}) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    auto opened = OpenUsageLedger(dir.Join("usage"), /*maxBytes=*/4096, /*keep=*/100, v.queueRows);
    ASSERT_TRUE(opened.has_value());
    auto l = *opened;
    auto seen = std::make_shared<RecordingObserver>();
    l->Observe(seen);
    constexpr int kThreads = 6, kRows = 120;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          UsageRow r = Row("w" + std::to_string(t));
          r.FailoverCount = i;
          l->Append(r);
        }
      });
    for (auto& w : writers) w.join();
    const std::vector<UsageRow> rows = All(*l);
    ASSERT_THAT(IDs(rows), ElementsAreArray(Range(1, kThreads * kRows)));
    std::map<std::string, int64_t> next;
    for (const UsageRow& r : rows) EXPECT_EQ(r.FailoverCount, next[r.Provider]++) << r.Provider;
    std::vector<int64_t> all;
    for (int64_t id = 1; id <= kThreads * kRows; ++id) all.push_back(id);
    EXPECT_EQ(seen->appendedIDs, all);
    EXPECT_EQ(seen->settledIDs, all);
    EXPECT_EQ(seen->rows, TailedRows(*l));
    EXPECT_GT(l->segments().size(), 10u);
  }
}

TEST_F(UsageLedgerTest, AFullQueueHoldsAppendsUpAndLosesNone) {
  auto opened = OpenUsageLedger(Dir(), 0, 0, /*queueRows=*/2);
  ASSERT_TRUE(opened.has_value());
  auto l = *opened;
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  {
    WriterHold hold;
    for (int t = 0; t < 3; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) l->Append(Row("w" + std::to_string(t)));
        ++finished;
      });
    // Two rows queued and the third numbered, its append waiting for room
    // (and every other append waiting behind it).
    ASSERT_TRUE(vastolin::testing::Eventually([&] { return l->Seq() >= 3; }));
    EXPECT_EQ(finished.load(), 0);
    EXPECT_EQ(Read("usage.jsonl"), "") << "written while the writer was held";
  }
  for (auto& w : writers) w.join();
  EXPECT_THAT(IDs(All(*l)), ElementsAreArray(Range(1, 60)));
}

TEST_F(UsageLedgerTest, RowsStillQueuedAtShutdownAreWritten) {
  struct variant {
    const char* name;
    std::function<void(std::shared_ptr<UsageLedger>&)> stop;
  };
  const std::vector<variant> variants = {
      {"Close", [](std::shared_ptr<UsageLedger>& l) { EXPECT_FALSE(l->Close()); }},
      {"the last reference going", [](std::shared_ptr<UsageLedger>& l) { l.reset(); }},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    const std::string folder = dir.Join("usage");
    auto l = OpenUsageLedger(folder).value_or(nullptr);
    ASSERT_TRUE(l);
    WriterHold hold;
    for (int i = 0; i < 5; ++i) l->Append(Row("q"));
    EXPECT_EQ(base::ReadFile(folder + "/usage.jsonl", 1 << 20).value_or("?"), "") << "not queued";
    vastolin::testing::Gate stopping;
    std::thread stopper([&] {
      stopping.Open();
      v.stop(l);
    });
    ASSERT_TRUE(stopping.Wait());
    hold.Release();
    stopper.join();
    auto again = OpenUsageLedger(folder).value_or(nullptr);
    ASSERT_TRUE(again);
    EXPECT_THAT(IDs(All(*again)), ElementsAreArray(Range(1, 5)));
  }
}

// A read right after an append shows the row, also while the writer is
// busy: every reader waits for what was queued before it.
TEST_F(UsageLedgerTest, AReadRightAfterAnAppendSeesTheRow) {
  struct variant {
    const char* name;
    std::function<std::vector<std::string>(const UsageLedger&)> read;
  };
  const std::vector<variant> variants = {
      {"Page", [](const UsageLedger& l) { return IDs(l.Page(base::Time{}, "", 10, "").rows); }},
      {"PageWhere",
       [](const UsageLedger& l) {
         return IDs(l.PageWhere(base::Time{}, "", 10, [](const UsageRow&) { return true; }).rows);
       }},
      {"ReadTail",
       [](const UsageLedger& l) {
         std::vector<std::string> ids;
         usageTail tail;
         l.ReadTail(tail, [&](const UsageRow& r, int64_t) { ids.push_back(r.ID); });
         return ids;
       }},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    auto l = OpenUsageLedger(dir.Join("usage")).value_or(nullptr);
    ASSERT_TRUE(l);
    l->Append(Row("a"));
    EXPECT_THAT(v.read(*l), ElementsAre("1"));
    std::vector<std::string> got;
    {
      WriterHold hold;
      l->Append(Row("b"));
      vastolin::testing::Gate reading;
      std::thread reader([&] {
        reading.Open();
        got = v.read(*l);
      });
      ASSERT_TRUE(reading.Wait());
      hold.Release();
      reader.join();
    }
    EXPECT_THAT(got, ElementsAre("1", "2"));
  }
}

// A write that fails part-way through a batch: the rows before the failure
// stand, the row it failed in and the rows tried while the failure lasts are
// lost with a log line each, as if each row had its own write, and the rows
// after it begin on a line of their own.
TEST_F(UsageLedgerTest, AFailedBatchWriteLosesOnlyTheRowsItFailedOn) {
  auto l = Open();
  l->Append(Row("a"));
  l->Flush();
  const int64_t size = base::Stat(Path("usage.jsonl"))->size;
  const int64_t rowB = static_cast<int64_t>(Line(2, "b").size());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    LogCapture log;
    auto seen = std::make_shared<RecordingObserver>();
    l->Observe(seen);
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    const struct rlimit old = lim;
    {
      WriterHold hold;  // b, c and d go in one batch
      l->Append(Row("b"));
      l->Append(Row("c"));
      l->Append(Row("d"));
      lim.rlim_cur = static_cast<rlim_t>(size + rowB + 10);  // b and a part of c
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    }
    l->Flush();
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) ::_exit(4);
    l->Append(Row("e"));
    l->Flush();
    if (log.Count("usage ledger write failed err=write " + Path("usage.jsonl") + ": ") != 2) ::_exit(5);
    if (seen->settledIDs != std::vector<int64_t>{2, 3, 4, 5}) ::_exit(6);
    if (seen->rows != std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {5, 1}}) ::_exit(7);
    ::_exit(l->Seq() == 5 ? 0 : 8);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(base::Stat(Path("usage.jsonl"))->size - size,
            rowB + 10 + 1 + static_cast<int64_t>(Line(5, "e").size()))
      << "b, the torn part of c, a line feed, e";
  l.reset();
  auto again = Open();
  EXPECT_EQ(again->Seq(), 5);
  const std::vector<UsageRow> rows = All(*again);
  EXPECT_THAT(IDs(rows), ElementsAre("1", "2", "5"));
}

}  // namespace
}  // namespace vastolin::gateway
