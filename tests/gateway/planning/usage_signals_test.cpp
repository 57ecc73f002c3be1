#include "gateway/config/usage_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "base/test_time.h"
#include "base/time_format.h"
#include "base/writer_hold.h"
#include "gateway/config/config.h"
#include "gateway/config/free_models.h"
#include "gateway/config/free_plan.h"
#include "gateway/config/route_view.h"
#include "gateway/config/settings_edit.h"
#include "gateway/planning/route_judgement.h"
#include "gateway/usage/usage_fold.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

using vastolin::testing::At;

ProviderEntry Entry(std::string name, std::string tier = "free") {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Tier = std::move(tier);
  e.Enabled = true;
  return e;
}

ProviderEntry Planned(std::string name, int64_t tokens, std::string start, std::string keyBase = "") {
  ProviderEntry e = Entry(std::move(name));
  e.FreePlanTokens = tokens;
  e.FreePlanStart = std::move(start);
  e.keyBase = std::move(keyBase);
  return e;
}

// A configuration with a ledger of its own and a fixed statistics clock.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = OpenUsageLedger(dir_.Join("usage"), maxBytes_, keep_);
    ASSERT_TRUE(l.has_value());
    ledger_ = *l;
    cfg_->usage->setLedger(ledger_, cfg_->statsNow());
    cfg_->seams.now = clock_.Func();
  }
  void Add(std::string provider, std::string outcome, int64_t latency = 0, base::Duration age = 1h,
           std::string model = "vendor/m") {
    UsageRow r;
    r.Time = clock_.Now() - age;
    r.Provider = std::move(provider);
    r.Model = std::move(model);
    r.Outcome = std::move(outcome);
    r.LatencyMs = latency;
    ledger_->Append(r);
  }
  void Spend(std::string provider, int64_t in, int64_t out, base::Time t) {
    UsageRow r;
    r.Time = t;
    r.Provider = std::move(provider);
    r.Model = "vendor/m";
    r.Outcome = "ok";
    r.InputTokens = in;
    r.OutputTokens = out;
    ledger_->Append(r);
  }
  routeStats Stats(std::string_view provider, std::string_view model = "vendor/m") {
    auto all = cfg_->usage->stats(cfg_->statsNow());
    EXPECT_TRUE(all);
    if (!all) return {};
    auto it = all->find(routeStatsKey(provider, model));
    return it == all->end() ? routeStats{} : it->second;
  }

  int64_t maxBytes_ = 0;
  int keep_ = 0;
  TempDir dir_;
  base::FakeClock clock_{At("2031-05-02T12:00:00Z")};
  std::shared_ptr<UsageLedger> ledger_;
  std::shared_ptr<Config> cfg_ = std::make_shared<Config>();
};

TEST_F(SignalsTest, FailuresSinceTheLastSuccessDemote) {
  Add("p", "ok", 120);
  Add("p", "timeout");
  Add("p", "ok", 80);
  Add("p", "quota");
  Add("p", "rate_limited");
  EXPECT_EQ(Stats("p"), (routeStats{2, "rate_limited", 2, 120}));
  EXPECT_EQ(summarizeModelStat(foldModelStats(*ledger_, clock_.Now()).at(routeStatsKey("p", "vendor/m"))),
            Stats("p"));
  EXPECT_EQ(foldModelStats(*ledger_, clock_.Now()).at(routeStatsKey("p", "vendor/m")),
            (modelStat{2, "rate_limited", {120, 80}}));
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "p", "vendor/m"), (modelSignal{false, 120}));
  EXPECT_EQ(demotionCause(routeViewOf(*cfg_), "p", "vendor/m"), "");

  Add("p", "timeout");
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "P ", "vendor/M"), (modelSignal{true, 120}));
  EXPECT_EQ(demotionCause(routeViewOf(*cfg_), "p", "vendor/m"),
            "3 tool failures since the last success, the last was timeout");
}

TEST_F(SignalsTest, EveryCountedOutcomeCountsAndOthersDoNot) {
  for (std::string_view o : countedFailureOutcomes) Add("p", std::string(o));
  EXPECT_EQ(Stats("p").failures, 7);
  EXPECT_EQ(Stats("p").last, "unsupported_capability");
  for (std::string_view o : {"inconclusive", "client_gone", "missing_model", "upstream_error", "failed", "OK", ""})
    Add("p", std::string(o));
  EXPECT_EQ(Stats("p").failures, 7);
  EXPECT_EQ(Stats("p").last, "unsupported_capability");
  // Rows without a provider are no route's.
  Add("", "timeout");
  EXPECT_EQ(cfg_->usage->stats(cfg_->statsNow())->size(), 1u);
  // A route with only neutral rows has statistics but nothing to show.
  Add("q", "inconclusive");
  EXPECT_EQ(Stats("q"), (routeStats{0, "", 0, kNoLatencyMs}));
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "q", "vendor/m"), (modelSignal{false, kNoLatencyMs}));
}

TEST_F(SignalsTest, WindowEdge) {
  Add("p", "timeout", 0, 24h + 1ns);  // just outside
  Add("p", "timeout", 0, 24h);        // exactly at the window start: inside
  Add("p", "ok", 50, 24h + 1s);
  EXPECT_EQ(Stats("p"), (routeStats{1, "timeout", 0, kNoLatencyMs}));
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "other", "vendor/m"), (modelSignal{false, kNoLatencyMs}));
  // As the clock moves on, rows leave the window (after the cache's age).
  clock_.Advance(modelStatsMaxAge);
  EXPECT_TRUE(cfg_->usage->stats(cfg_->statsNow())->empty());
}

TEST_F(SignalsTest, MedianLatency) {
  for (int64_t l : {300, 100, 200, 400}) Add("p", "ok", l);
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "p", "vendor/m").latencyMs, 300);
  Add("p", "ok", 50);
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "p", "vendor/m").latencyMs, 200);
  EXPECT_EQ(medianLatency({}), kNoLatencyMs);
  EXPECT_EQ(medianLatency({7}), 7);
  EXPECT_EQ(medianLatency({5, 5, 1, 9}), 5);
}

TEST_F(SignalsTest, DemoteAfterFailuresSetting) {
  Add("p", "timeout");
  Add("p", "timeout");
  Add("p", "timeout");
  Add("one", "quota");
  auto demoteAfter = [&](int64_t setting) {
    testing::EditSettings(*cfg_, [&](Settings& s) { s.DemoteAfterFailures = setting; });
  };
  for (int64_t setting : {0, -1}) {
    demoteAfter(setting);
    EXPECT_TRUE(modelStats(routeViewOf(*cfg_), "p", "vendor/m").demoted) << setting;
    EXPECT_FALSE(modelStats(routeViewOf(*cfg_), "one", "vendor/m").demoted) << setting;
  }
  demoteAfter(1);
  EXPECT_TRUE(modelStats(routeViewOf(*cfg_), "one", "vendor/m").demoted);
  EXPECT_EQ(demotionCause(routeViewOf(*cfg_), "one", "vendor/m"),
            "1 tool failures since the last success, the last was quota");
  demoteAfter(4);
  EXPECT_FALSE(modelStats(routeViewOf(*cfg_), "p", "vendor/m").demoted);
}

TEST(DemotionCauseTest, OddOutcomesShowAsUnknown) {
  EXPECT_EQ(demotionCauseText(3, "raw_tool_markup"), "3 tool failures since the last success, the last was raw_tool_markup");
  for (std::string_view odd : {"Timeout", "code500", "", "a-b", "abcdefghijklmnopqrstuvwxyzabcdefg"})
    EXPECT_EQ(demotionCauseText(4, odd), "4 tool failures since the last success, the last was unknown") << odd;
  EXPECT_EQ(demotionCauseText(4, "abcdefghijklmnopqrstuvwxyzabcdef"),
            "4 tool failures since the last success, the last was abcdefghijklmnopqrstuvwxyzabcdef");
}

TEST_F(SignalsTest, CacheFollowsSeqLedgerAndAge) {
  Add("p", "timeout", 0, 24h - 1s);
  auto first = cfg_->usage->stats(cfg_->statsNow());
  EXPECT_EQ(first->at(routeStatsKey("p", "vendor/m")).failures, 1);
  // Within the cache's age and without a new row, the value stays, even
  // though its row has left the window by now.
  clock_.Advance(modelStatsMaxAge - 1ns);
  EXPECT_EQ(cfg_->usage->stats(cfg_->statsNow()), first);
  clock_.Advance(1ns);
  EXPECT_TRUE(cfg_->usage->stats(cfg_->statsNow())->empty());

  // A new row makes a new fold at once.
  Add("p", "quota");
  EXPECT_EQ(Stats("p").last, "quota");

  // Another ledger replaces the cache.
  TempDir other;
  auto l = OpenUsageLedger(other.Join("usage"));
  ASSERT_TRUE(l.has_value());
  cfg_->usage->setLedger(*l, cfg_->statsNow());
  EXPECT_TRUE(cfg_->usage->stats(cfg_->statsNow())->empty());
  cfg_->usage->setLedger(nullptr, cfg_->statsNow());
  EXPECT_EQ(cfg_->usage->stats(cfg_->statsNow()), nullptr);
  EXPECT_EQ(modelStats(routeViewOf(*cfg_), "p", "vendor/m"), (modelSignal{false, kNoLatencyMs}));
  EXPECT_EQ(demotionCause(routeViewOf(*cfg_), "p", "vendor/m"), "");
}

TEST_F(SignalsTest, ClockGoingBackBringsRowsBack) {
  Add("p", "timeout", 0, 2h);
  clock_.Advance(23h);
  EXPECT_EQ(Stats("p").failures, 0);  // the row has left the window
  clock_.Advance(-2h);
  Add("q", "ok");  // a new row, so that the cache does not answer
  EXPECT_EQ(Stats("p").failures, 1);
}

TEST(FreeModelTest, Rule) {
  configuredFreeModels rule;
  for (std::string_view m : {"vendor/model:free", "model-free", "free/model", " Vendor/FREE/Model ", "a/free"})
    EXPECT_TRUE(rule.FreeModel("any", std::string(m))) << m;
  for (std::string_view m : {"freedom/model", "model-free-trial", "model", "", "xfree/model", "vendor/free-x"})
    EXPECT_FALSE(rule.FreeModel("any", std::string(m))) << m;
  EXPECT_FALSE(rule.Spent("any", "vendor/model:free"));
}

TEST(PlanStartTest, DeclaredPlans) {
  EXPECT_EQ(Planned("p", 1000, " 2031-03-04 ").planStart(), At("2031-03-04T00:00:00Z"));
  EXPECT_EQ(Planned("p", 1000, "2032-02-29").planStart(), At("2032-02-29T00:00:00Z"));
  for (std::string_view bad : {"2031-02-29", "2031-13-01", "2031-00-10", "2031-3-04", "31-03-04", "2031/03/04",
                               "2031-03-04T00:00:00Z", "", "20310-03-04"})
    EXPECT_EQ(Planned("p", 1000, std::string(bad)).planStart(), std::nullopt) << bad;
  EXPECT_EQ(Planned("p", 0, "2031-03-04").planStart(), std::nullopt);
  EXPECT_EQ(Planned("p", -5, "2031-03-04").planStart(), std::nullopt);
}

TEST_F(SignalsTest, PlansSpentAndNot) {
  testing::SetProviders(*cfg_, {Planned("router-2", 1000, "2031-05-01", "router"),
                                Planned("router-1.2", 1000, "2031-05-01", "router"),
                                Planned("small", 500, "2031-05-01"), Entry("plain")});
  Spend("router-2", 400, 100, At("2031-05-01T00:00:00Z"));
  Spend("Router-1.2", 300, 100, At("2031-05-01T10:00:00Z"));
  Spend("router-2", 999, 999, At("2031-04-30T23:59:59Z"));  // before the start
  Spend("router", 999, 999, At("2031-05-01T10:00:00Z"));    // no entry of that name
  Spend("plain", 999, 999, At("2031-05-01T10:00:00Z"));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "router-2"), (freePlanStatus{true, false}));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "plain"), (freePlanStatus{false, false}));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "nobody"), (freePlanStatus{false, false}));

  Spend("router-1.2", 0, 100, At("2031-05-02T10:00:00Z"));
  EXPECT_EQ(*cfg_->usage->plans(cfg_->settings().Providers, cfg_->statsNow()), (planSpendMap{{"router", 1000}}));
  EXPECT_EQ(foldFreePlanSpent(cfg_->settings().Providers, *ledger_),
            *cfg_->usage->plans(cfg_->settings().Providers, cfg_->statsNow()));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "ROUTER-2"), (freePlanStatus{true, true}));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "router-1.2"), (freePlanStatus{true, true}));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "small"), (freePlanStatus{true, false}));

  const std::vector<FreePlan> plans = FreePlans(cfg_->settings().Providers, *cfg_->usage, cfg_->statsNow());
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], (FreePlan{"router", 1000, 1000, 0, At("2031-05-01T00:00:00Z")}));
  EXPECT_TRUE(plans[0].IsSpent());
  EXPECT_EQ(plans[1], (FreePlan{"small", 500, 0, 500, At("2031-05-01T00:00:00Z")}));
  EXPECT_FALSE(plans[1].IsSpent());
}

// Rows of an older ledger may carry counts as an upstream sent them: a
// negative one counts as none and a sum past the range stops at its cap,
// in the fold that follows the ledger and in the full read alike, so a plan
// spent by a huge count stays spent instead of wrapping around.
TEST_F(SignalsTest, RowCountsNoAnswerCanHoldCapTheSpendInBothFolds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  testing::SetProviders(*cfg_, {Planned("big", 1000, "2031-05-01"), Planned("neg", 1000, "2031-05-01")});
  const base::Time t = At("2031-05-01T10:00:00Z");
  Spend("big", 10, 5, t);
  Spend("big", kMax, kMax, t);
  Spend("big", 10, 0, t);
  Spend("neg", -50, 10, t);
  Spend("neg", 20, kMin, t);
  const planSpendMap want = {{"big", kMax}, {"neg", 30}};
  EXPECT_EQ(*cfg_->usage->plans(cfg_->settings().Providers, cfg_->statsNow()), want);
  EXPECT_EQ(foldFreePlanSpent(cfg_->settings().Providers, *ledger_), want);
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "big"), (freePlanStatus{true, true}));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "neg"), (freePlanStatus{true, false}));
}

TEST_F(SignalsTest, OverspentAndDisabledPlans) {
  ProviderEntry off = Planned("off", 10, "2031-05-01");
  off.Enabled = false;
  testing::SetProviders(*cfg_, {Planned("p", 100, "2031-05-01"), off});
  Spend("p", 150, 0, At("2031-05-01T01:00:00Z"));
  Spend("off", 50, 0, At("2031-05-01T01:00:00Z"));
  const std::vector<FreePlan> plans = FreePlans(cfg_->settings().Providers, *cfg_->usage, cfg_->statsNow());
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].Remaining, -50);
  EXPECT_TRUE(plans[0].IsSpent());
  EXPECT_EQ(*cfg_->usage->plans(cfg_->settings().Providers, cfg_->statsNow()), (planSpendMap{{"p", 150}}));
  // A disabled entry still declares its plan, which nothing spends.
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "off"), (freePlanStatus{true, false}));
}

TEST_F(SignalsTest, PlanningSeesEveryAppendedRowWithoutReadingTheLedgerBack) {
  testing::SetProviders(*cfg_, {Planned("p", 1000, "2031-05-01")});
  Spend("p", 100, 0, clock_.Now() - 2h);
  Add("p", "timeout");
  // Serving sets the ledger of the home once, at start-up: what its files
  // hold then is folded there. (The earlier ledger's rows are written
  // first, as an earlier process's are.)
  ledger_->Flush();
  auto reopened = OpenUsageLedger(dir_.Join("usage"), maxBytes_, keep_);
  ASSERT_TRUE(reopened.has_value());
  ledger_ = *reopened;
  cfg_->usage->setLedger(ledger_, cfg_->statsNow());
  EXPECT_EQ(Stats("p"), (routeStats{1, "timeout", 1, 0}));
  EXPECT_EQ(*cfg_->usage->plans(cfg_->settings().Providers, cfg_->statsNow()), (planSpendMap{{"p", 100}}));

  // With the file gone from the folder, only the rows handed over as they
  // were appended can reach planning.
  ASSERT_TRUE(std::filesystem::remove(dir_.Join("usage") + "/usage.jsonl"));
  Spend("p", 950, 0, clock_.Now() - 1h);
  Add("p", "quota");
  Add("p", "timeout");
  Add("p", "rate_limited");
  EXPECT_EQ(Stats("p"), (routeStats{3, "rate_limited", 2, 0}));
  EXPECT_TRUE(modelStats(routeViewOf(*cfg_), "p", "vendor/m").demoted);
  EXPECT_EQ(*cfg_->usage->plans(cfg_->settings().Providers, cfg_->statsNow()), (planSpendMap{{"p", 1050}}));
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "p"), (freePlanStatus{true, true}));
  EXPECT_TRUE(foldModelStats(*ledger_, clock_.Now()).empty());  // a read of the folder finds nothing
}

// The writer changes what planning holds after the rows were numbered: a
// row it cannot write where readers find it, a rotation that removes a
// file. Cached statistics follow.
TEST_F(SignalsTest, TheWritersLaterChangesReachTheCachedStatistics) {
  struct variant {
    const char* name;
    int64_t maxBytes;
    int keep;
    std::function<void()> before, held;
    routeStats whileHeld, after;
  };
  const std::vector<variant> variants = {
      {"a row behind an over-long line", 0, 0, [] {},
       [this] {
         UsageRow huge;
         huge.Time = clock_.Now() - 1h;
         huge.Provider = "p";
         huge.Model = "vendor/m";
         huge.Outcome = "timeout";
         huge.Reason = std::string(kMaxUsageLineBytes, 'r');
         ledger_->Append(huge);
       },
       routeStats{1, "timeout", 0, kNoLatencyMs}, routeStats{}},
      {"rotation removing the oldest file", 1, 1, [this] { Add("p", "ok", 10); },
       [this] {
         Add("p", "ok", 20);
         Add("p", "ok", 30);
       },
       routeStats{0, "", 3, 20}, routeStats{0, "", 2, 30}},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    auto l = OpenUsageLedger(dir.Join("usage"), v.maxBytes, v.keep);
    ASSERT_TRUE(l.has_value());
    ledger_ = *l;
    cfg_->usage->setLedger(ledger_, cfg_->statsNow());
    v.before();
    ledger_->Flush();
    {
      vastolin::testing::WriterHold hold;
      v.held();
      EXPECT_EQ(Stats("p"), v.whileHeld);
    }
    ledger_->Flush();
    EXPECT_EQ(Stats("p"), v.after);
  }
  cfg_->usage->setLedger(nullptr, cfg_->statsNow());
}

TEST(NoLedgerTest, NothingDemotedNothingSpent) {
  Config cfg;
  testing::SetProviders(cfg, {Planned("p", 1, "2031-05-01")});
  EXPECT_EQ(cfg.usage->stats(cfg.statsNow()), nullptr);
  EXPECT_EQ(modelStats(routeViewOf(cfg), "p", "m"), (modelSignal{false, kNoLatencyMs}));
  EXPECT_TRUE(cfg.usage->plans(cfg.settings().Providers, cfg.statsNow())->empty());
  EXPECT_EQ(freePlanState(routeViewOf(cfg), "p"), (freePlanStatus{true, false}));
  ASSERT_EQ(FreePlans(cfg.settings().Providers, *cfg.usage, cfg.statsNow()).size(), 1u);
  EXPECT_EQ(FreePlans(cfg.settings().Providers, *cfg.usage, cfg.statsNow())[0].Spent, 0);
}

// The incremental fold against a full read at every step, over rows whose
// times are out of order, a clock that mostly moves on, rotations that drop
// old files, a set-up change and a second set-up asked at every step (the
// same providers split otherwise, with other starts), which the fold
// answers without reading the files again.
class FoldAgreementTest : public SignalsTest {
 protected:
  FoldAgreementTest() {
    maxBytes_ = 3000;
    keep_ = 6;
  }
};

TEST_F(FoldAgreementTest, IncrementalEqualsFullFold) {
  std::mt19937 rng(20310502);
  const std::vector<std::string> providers = {"a", "b", "c-1", "c-2"};
  const std::vector<std::string> models = {"m1", "m2"};
  const std::vector<std::string> outcomes = {"ok", "ok", "ok", "timeout", "quota", "rate_limited", "inconclusive",
                                             "auth_rejected"};
  std::vector<ProviderEntry> setup = {Planned("a", 10000, "2031-05-02"), Planned("c-1", 5000, "2031-05-01", "c"),
                                      Planned("c-2", 5000, "2031-05-03", "c")};
  const std::vector<ProviderEntry> split = {Planned("c-2", 50, "2031-05-04", "c"), Planned("a", 50, "2031-05-03"),
                                            Planned("b", 50, "2031-05-01")};
  usageFold fold(ledger_);
  int64_t wentBack = 0;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    const int rows = static_cast<int>(rng() % 4);
    for (int i = 0; i < rows; ++i) {
      UsageRow r;
      // Rows carry their start, some well before others written earlier.
      r.Time = clock_.Now() - std::chrono::minutes(rng() % 90);
      r.Provider = rng() % 10 == 0 ? "" : providers[rng() % providers.size()];
      r.Model = models[rng() % models.size()];
      r.Outcome = outcomes[rng() % outcomes.size()];
      r.LatencyMs = static_cast<int64_t>(rng() % 500);
      r.InputTokens = static_cast<int64_t>(rng() % 300);
      r.OutputTokens = static_cast<int64_t>(rng() % 300);
      ledger_->Append(r);
    }
    const uint32_t move = rng() % 20;
    if (move == 0) {
      const auto back = std::chrono::minutes(rng() % 120);
      clock_.Advance(-back);
      wentBack += back > 0min;
    } else {
      clock_.Advance(std::chrono::minutes(rng() % 40));
    }
    if (step == 100) setup.push_back(Planned("b", 100, "2031-05-02"));

    modelStatMap full = foldModelStats(*ledger_, clock_.Now());
    routeStatsMap want;
    for (const auto& [key, s] : full) want[key] = summarizeModelStat(s);
    ASSERT_EQ(*fold.stats(clock_.Now()), want);
    testing::SetProviders(*cfg_, setup);
    ASSERT_EQ(*fold.plans(freePlanSetup(setup)), foldFreePlanSpent(cfg_->settings().Providers, *ledger_));
    ASSERT_EQ(*fold.plans(freePlanSetup(split)), foldFreePlanSpent(split, *ledger_));
  }
  // Only the clock going back made the fold read the files again.
  EXPECT_GT(wentBack, 0);
  EXPECT_EQ(fold.fileReads(), 1 + wentBack);
  // Rotation dropped files along the way.
  EXPECT_EQ(ledger_->segments().size(), 6u);
  EXPECT_GT(*parseRowID(ledger_->Page(base::Time{}, "", 1, "").rows.at(0).ID), 1);
}

TEST_F(SignalsTest, ExpiredRowsAreLetGo) {
  usageFold fold(ledger_);
  for (int i = 0; i < 4000; ++i) {
    Add("p", i % 3 ? "ok" : "timeout", i, 0s);
    clock_.Advance(1min);
    if (i % 100 == 0) fold.stats(clock_.Now());
  }
  // A day holds 1440 of the rows; the rest were freed (up to a block).
  EXPECT_EQ(fold.stats(clock_.Now())->at(routeStatsKey("p", "vendor/m")).successes, 960);
  EXPECT_LT(fold.heldRows(), 1440u + 512u);
}

}  // namespace
}  // namespace vastolin::gateway
