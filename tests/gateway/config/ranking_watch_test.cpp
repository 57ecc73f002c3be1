#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/config.h"
#include "gateway/config/ranking_signer.h"

namespace vastolin::gateway {
namespace {

using testutil::RankingSigner;
using testutil::rankingJSON;
using vastolin::testing::TempDir;

// A serving configuration over a home, with the ranking source and the first
// ranking set as the command line sets them.
class RankingWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_->ConsoleHome = home_.path();
    cfg_->seams.nowSeam = clock_.Func();
    cfg_->rankings->setSource([this] {
      ++sourceCalls_;
      return ResolveRanking(home_.path(), verify_);
    });
    cfg_->rankings->set(cfg_->rankings->source()());
    sourceCalls_ = 0;
  }

  int64_t inUse() const {
    auto r = cfg_->rankings->inUse(cfg_->ConsoleHome, cfg_->seams.nowSeam);
    return r ? r->Version : -1;
  }
  void install(int version, std::string_view note = "") {
    signer_.writeSigned(src_.Join("coding-ranking.json"), rankingJSON(version, note));
    auto got = InstallRanking(home_.path(), src_.Join("coding-ranking.json"), verify_);
    ASSERT_TRUE(got) << got.error().Message();
  }

  TempDir home_;
  TempDir src_;
  RankingSigner signer_;
  RankingVerifier verify_ = signer_.verifier();
  base::FakeClock clock_;
  std::shared_ptr<Config> cfg_ = std::make_shared<Config>();
  std::atomic<int> sourceCalls_{0};
};

TEST_F(RankingWatchTest, AdoptsANewerInstallAfterTheInterval) {
  EXPECT_EQ(inUse(), 2);  // the first ask reads at once
  EXPECT_EQ(sourceCalls_, 1);

  install(3);
  const uint64_t stats = RankingFileStats.load();
  clock_.Advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(inUse(), 2);  // within the interval nothing is looked at
  EXPECT_EQ(RankingFileStats.load(), stats);
  EXPECT_EQ(sourceCalls_, 1);

  clock_.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(inUse(), 3);
  EXPECT_EQ(cfg_->rankings->inUse(cfg_->ConsoleHome, cfg_->seams.nowSeam)->Source, "installed");
  EXPECT_EQ(sourceCalls_, 2);

  // An unchanged file costs one stat per interval and no read.
  const uint64_t reads = RankingFileReads.load();
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(inUse(), 3);
  EXPECT_EQ(RankingFileStats.load(), stats + 2);
  EXPECT_EQ(RankingFileReads.load(), reads);
  EXPECT_EQ(sourceCalls_, 2);
}

TEST_F(RankingWatchTest, NeverLowersTheRankingInUse) {
  install(5);
  EXPECT_EQ(inUse(), 5);

  // Replaced by a validly signed older one, then damaged, then deleted.
  signer_.writeSigned(home_.Join("coding-ranking.json"), rankingJSON(4, "an older ranking, longer"));
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(inUse(), 5);
  EXPECT_EQ(sourceCalls_, 2);

  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("coding-ranking.json"), "{", 0600));
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(inUse(), 5);
  EXPECT_EQ(sourceCalls_, 3);

  std::filesystem::remove(home_.Join("coding-ranking.json"));
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(inUse(), 5);
  EXPECT_EQ(sourceCalls_, 4);
}

TEST_F(RankingWatchTest, ANewHomeIsReadAtOnce) {
  EXPECT_EQ(inUse(), 2);
  TempDir other;
  signer_.writeSigned(other.Join("coding-ranking.json"), rankingJSON(6));
  cfg_->ConsoleHome = other.path();
  cfg_->rankings->setSource([&] { return ResolveRanking(other.path(), verify_); });
  EXPECT_EQ(inUse(), 6);  // no time has passed
}

TEST_F(RankingWatchTest, NoWatchWithoutSourceOrHome) {
  install(3);
  cfg_->ConsoleHome.clear();  // a seat configuration keeps its copy
  EXPECT_EQ(inUse(), 2);
  EXPECT_EQ(sourceCalls_, 0);

  Config plain;
  // No ranking guidance.
  EXPECT_EQ(plain.rankings->inUse(plain.ConsoleHome, plain.seams.nowSeam), nullptr);
  plain.ConsoleHome = home_.path();
  EXPECT_EQ(plain.rankings->inUse(plain.ConsoleHome, plain.seams.nowSeam), nullptr);
  plain.rankings->set(embeddedRanking());
  EXPECT_EQ(plain.rankings->inUse(plain.ConsoleHome, plain.seams.nowSeam)->Source, "embedded");
}

TEST_F(RankingWatchTest, AConfigurationSharingTheStoreSeesWhatTheWatchAdopts) {
  // A seat configuration shares the ranking store and has no home of its
  // own: its askers never look at the files.
  Config seat;
  seat.rankings = cfg_->rankings;
  EXPECT_EQ(inUse(), 2);
  install(3);
  clock_.Advance(std::chrono::seconds(3));
  const uint64_t stats = RankingFileStats.load();
  EXPECT_EQ(seat.rankings->inUse(seat.ConsoleHome, seat.seams.nowSeam)->Version, 2);
  EXPECT_EQ(RankingFileStats.load(), stats);
  EXPECT_EQ(inUse(), 3);
  EXPECT_EQ(seat.rankings->inUse(seat.ConsoleHome, seat.seams.nowSeam)->Version, 3);
  seat.rankings->set(embeddedRanking());
  EXPECT_EQ(cfg_->rankings->inUse(cfg_->ConsoleHome, cfg_->seams.nowSeam)->Source, "embedded");
}

TEST_F(RankingWatchTest, ConcurrentAskersShareOneCheck) {
  install(4);
  std::vector<std::jthread> askers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        if (auto v = inUse(); v != 4) ++wrong;
    });
  askers.clear();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(sourceCalls_, 1);  // the clock stands still: one check in all
}

}  // namespace
}  // namespace vastolin::gateway
