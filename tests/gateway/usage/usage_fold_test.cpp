#include "gateway/usage/usage_fold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "base/test_time.h"
#include "base/writer_hold.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using vastolin::testing::At;
using vastolin::testing::TempDir;

// A ledger, a clock, and rows of one route with tokens on a plan.
class FollowingFoldTest : public ::testing::Test {
 protected:
  void SetUp() override { ledger_ = open(); }
  std::shared_ptr<UsageLedger> open(int64_t maxBytes = 0, int keep = 0) {
    auto l = OpenUsageLedger(dir_.Join("usage"), maxBytes, keep);
    EXPECT_TRUE(l.has_value());
    return l.value_or(nullptr);
  }
  static UsageRow row(std::string outcome, int64_t tokens, std::string provider, base::Time t) {
    UsageRow r;
    r.Time = t - 1min;
    r.Provider = std::move(provider);
    r.Model = "m";
    r.Outcome = std::move(outcome);
    r.LatencyMs = 100;
    r.InputTokens = tokens;
    return r;
  }
  void add(std::string outcome, int64_t tokens = 10, std::string provider = "p") {
    ledger_->Append(row(std::move(outcome), tokens, std::move(provider), clock_.Now()));
  }
  // What a full read of the files gives now.
  routeStatsMap fullStats() const {
    routeStatsMap out;
    for (const auto& [key, s] : foldModelStats(*ledger_, clock_.Now())) out[key] = summarizeModelStat(s);
    return out;
  }
  static planSetup plan() {
    planSetup s;
    s.starts["p"] = std::chrono::floor<std::chrono::days>(At("2031-01-01T00:00:00Z"));
    s.bases["p"] = "p";
    return s;
  }
  routeStats of(usageFold& fold) {
    auto all = fold.stats(clock_.Now());
    auto it = all->find(routeStatsKey("p", "m"));
    return it == all->end() ? routeStats{} : it->second;
  }

  TempDir dir_;
  base::FakeClock clock_{At("2031-05-02T12:00:00Z")};
  std::shared_ptr<UsageLedger> ledger_;
};

TEST_F(FollowingFoldTest, ReadsTheFilesOnceThenFoldsRowsAsTheyAreAppended) {
  add("ok");
  add("timeout");
  usageFold fold(ledger_, clock_.Now());
  EXPECT_EQ(fold.fileReads(), 1);
  EXPECT_EQ(of(fold), (routeStats{1, "timeout", 1, 100}));

  // The file behind the ledger is gone: the ledger goes on writing to it,
  // unseen by any reader of the folder, and the fold still sees every row.
  ASSERT_TRUE(std::filesystem::remove(dir_.Join("usage") + "/usage.jsonl"));
  add("quota", 5);
  add("rate_limited", 5);
  EXPECT_EQ(of(fold), (routeStats{3, "rate_limited", 1, 100}));
  EXPECT_EQ(*fold.plans(plan()), (planSpendMap{{"p", 30}}));
  EXPECT_TRUE(fullStats().empty());
  EXPECT_EQ(fold.fileReads(), 1);
}

TEST_F(FollowingFoldTest, RowsWrittenBeforeARestartAreReadAtStartUp) {
  add("ok");
  add("timeout");
  // The next process on the same folder, once this one has ended.
  ledger_.reset();
  ledger_ = open();
  add("timeout");
  usageFold fold(ledger_, clock_.Now());
  add("quota");
  EXPECT_EQ(*fold.stats(clock_.Now()), fullStats());
  EXPECT_EQ(of(fold).failures, 3);
  EXPECT_EQ(fold.fileReads(), 1);
}

TEST_F(FollowingFoldTest, ConcurrentAppendsAreEachFoldedOnce) {
  for (int i = 0; i < 50; ++i) add(i % 2 ? "ok" : "timeout");
  usageFold fold(ledger_, clock_.Now());
  std::mutex owner;  // the fold's owner serialises its calls
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int turn = 0; !done; ++turn) {
      std::lock_guard lock(owner);
      // Now and then the clock goes back, and the fold reads the files
      // again while the writers go on.
      if (turn % 50 == 49) clock_.Advance(-1s);
      (void)fold.stats(clock_.Now());
      (void)fold.plans(plan());
      if (turn % 50 == 49) clock_.Advance(1s);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) add(i % 5 == 0 ? "timeout" : "ok", 1, w % 2 ? "p" : "q");
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  std::lock_guard lock(owner);
  EXPECT_EQ(*fold.stats(clock_.Now()), fullStats());
  EXPECT_EQ(*fold.plans(plan()), (planSpendMap{{"p", 50 * 10 + 600}}));
}

// An observer after the fold that keeps each append between the fold's
// hearing of the row and the row's queueing: a read of the files that the
// fold starts over in that moment must still find the row.
class slowObserver final : public usageObserver {
 public:
  void appended(const UsageRow&, int64_t) override { std::this_thread::sleep_for(200us); }
  void settled(std::span<const usageWrite>) override {}
  void rotated(const std::vector<int64_t>&, int64_t) override {}
};

TEST_F(FollowingFoldTest, ARowHeardOfJustBeforeARereadIsFoldedOnce) {
  usageFold fold(ledger_, clock_.Now());
  auto slow = std::make_shared<slowObserver>();
  ledger_->Observe(slow);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // The clock going back makes the fold start over from the files.
      clock_.Advance(-1s);
      (void)fold.stats(clock_.Now());
      clock_.Advance(1s);
    }
  });
  for (int i = 0; i < 400; ++i) add("timeout", 1);
  done = true;
  reader.join();
  ledger_->Unobserve(slow.get());
  EXPECT_EQ(*fold.stats(clock_.Now()), fullStats());
  EXPECT_EQ(*fold.plans(plan()), (planSpendMap{{"p", 400}}));
}

TEST_F(FollowingFoldTest, RowsNobodyAsksAboutAreFoldedAsTheyCome) {
  usageFold fold(ledger_, clock_.Now());
  for (int i = 0; i < 5000; ++i) add(i % 3 ? "ok" : "timeout", 1);
  EXPECT_EQ(fold.heldRows(), 5000u);
  EXPECT_EQ(*fold.stats(clock_.Now()), fullStats());
  EXPECT_EQ(*fold.plans(plan()), (planSpendMap{{"p", 5000}}));
  EXPECT_EQ(fold.fileReads(), 1);
}

TEST_F(FollowingFoldTest, RotationDropsTheRowsOfRemovedFilesWithoutARead) {
  ledger_ = open(/*maxBytes=*/1000, /*keep=*/2);
  usageFold fold(ledger_, clock_.Now());
  for (int i = 0; i < 40; ++i) {
    add(i % 4 ? "ok" : "timeout");
    // Rotation happens as the writer writes: compared once it has.
    ledger_->Flush();
    ASSERT_EQ(*fold.stats(clock_.Now()), fullStats()) << i;
  }
  EXPECT_LT(of(fold).successes, 30);  // most rows went with their files
  EXPECT_EQ(fold.fileReads(), 1);
}

// A row counts from the moment its Append returns, before the writer has
// written it; a row the writer then cannot put where readers find it (here:
// behind an over-long line) leaves both values again.
TEST_F(FollowingFoldTest, RowsCountAsAppendedAndLeaveWhenTheyCannotBeWritten) {
  usageFold fold(ledger_, clock_.Now());
  add("ok");
  {
    vastolin::testing::WriterHold hold;
    add("timeout", 5);
    UsageRow huge = row("quota", 7, "p", clock_.Now());
    huge.Reason = std::string(kMaxUsageLineBytes, 'r');
    ledger_->Append(huge);
    add("rate_limited", 3);  // behind the long line
    EXPECT_EQ(of(fold), (routeStats{3, "rate_limited", 1, 100}));
    EXPECT_EQ(*fold.plans(plan()), (planSpendMap{{"p", 25}}));
  }
  ledger_->Flush();
  EXPECT_EQ(*fold.stats(clock_.Now()), fullStats());
  EXPECT_EQ(of(fold), (routeStats{1, "timeout", 1, 100}));
  EXPECT_EQ(*fold.plans(plan()), (planSpendMap{{"p", 15}}));
  EXPECT_EQ(fold.fileReads(), 1);
}

}  // namespace
}  // namespace vastolin::gateway
