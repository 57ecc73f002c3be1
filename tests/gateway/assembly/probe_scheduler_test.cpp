/*
 * Drives the probe scheduler on a fake clock and checks when it sweeps, when it rechecks routes
 * cooled for quota, and what it records, logs and restores at a start. In most tests the
 * scheduler's wait and its probe cycle are replaced by lambdas that note the time and return at
 * once, so days of schedule run in one call and the refused wait ends the loop. Other tests keep
 * the real cycle or recheck and let it probe the upstream on 127.0.0.1. The starting time is 13:00
 * UTC in a zone at UTC+1, so the default 05:00 sweep falls at 04:00 UTC.
 */
#include "gateway/assembly/probe_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/router.h"
#include "base/time_format.h"
#include "gateway/assembly/probe_fixture.h"
#include "gateway/assembly/probe_loop.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/settings_edit.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using testing::always;
using testing::At;
using testing::statusReply;
using testing::toolCallReply;

class ProbeSchedulerTest : public testing::probeFixture {
 protected:
  // A configuration without providers or router: a store, the fake clock,
  // the sweep zone at UTC+1, and the scheduler's wait and cycle scripted.
  // A wait records its wake time and, while allowed, moves the clock there.
  std::shared_ptr<Config> scheduled(int wakesAllowed) {
    auto cfg = std::make_shared<Config>();
    cfg->toolCaps = store(freshDir());
    cfg->seams.now = clock_.Func();
    cfg->seams.sweepLoc = [](base::Time) { return 3600; };
    script(*cfg, wakesAllowed);
    return cfg;
  }
  // Can be called on a configuration from build() too, replacing its real cycle and wait while
  // leaving its router, store and upstream in use. The lambdas capture the fixture, so a loop
  // started on cfg has to end before the test does.
  void script(Config& cfg, int wakesAllowed) {
    allowed_ = wakesAllowed;
    cfg.seams.sweepWait = [this](const base::Context&, base::Time t) {
      // Recorded before the check, so the refused wait is seen as well: with 2 wakes allowed,
      // wakes_ ends up with three entries, and the false for the third ends the scheduler.
      wakes_.push_back(t);
      if (allowed_-- <= 0) return false;
      // Without this step the clock would stay short of t and the sweep or recheck waited for
      // would not have come due.
      clock_.Set(t);
      return true;
    };
    cfg.seams.sweepRun = [this](const base::Context&) {
      sweeps_.push_back(clock_.Now());
      // An arbitrary count of probed models that the tests find again as models_probed=7 in the
      // log, which tells a scripted cycle from a real one.
      return 7;
    };
  }
  // One item of the YAML providers list, so callers put "providers:\n" in front. The name is also
  // the first path segment of the base URL, which is how the upstream finds the script for a call.
  // Text in extra needs four spaces of indent and its own line end.
  std::string provider(std::string_view name, std::string_view extra = "", bool enabled = true) {
    return fmt::format("  - name: {}\n    base_url: {}\n    enabled: {}\n{}", name, upstream_.baseURL(name), enabled,
                       extra);
  }

  int allowed_ = 0;
  // Neither this nor sweeps_ is locked, so tests read them only once the scheduler call has
  // returned or the loop has been stopped or has left its scope.
  std::vector<base::Time> wakes_;
  std::vector<base::Time> sweeps_;
};

TEST_F(ProbeSchedulerTest, TheDailySweepIsAtALocalTimeOfDay) {
  struct tc {
    std::string sweepTime;
    int64_t hourUTC;
    int offset;  // of the sweep zone, seconds east of UTC
    std::string now;
    std::string next;
    std::string warning;
  };
  // Both {0} fields take the local time the old UTC hour stands for: hour 3 at UTC+1 reads 04:00,
  // and hour 23 at UTC+2 wraps past midnight to 01:00. Hour 24 is out of range and gives the
  // default 05:00.
  const std::string formerKey =
      "probe_sweep_hour_utc is the former key: honoured as {0} local time; replace it with probe_sweep_time (local "
      "time of the machine, e.g. \"{0}\")";
  // The next sweep is strictly later than now: at exactly 04:00 UTC the answer is already the next
  // day's. A malformed probe_sweep_time falls back to 05:00 even when the former hour key is set,
  // as the "25:00" row with hour 3 shows. Hour 0 with an empty time counts as nothing set, so it
  // gives the default without a warning.
  const std::vector<tc> cases = {
      {"05:00", 0, 3600, "2031-11-07T03:59:00Z", "2031-11-07T04:00:00Z", ""},
      {"05:00", 0, 3600, "2031-11-07T04:00:00Z", "2031-11-08T04:00:00Z", ""},
      {"5:00", 0, 3600, "2031-11-07T03:59:00Z", "2031-11-07T04:00:00Z", ""},
      {" 06:30 ", 0, 0, "2031-11-07T03:00:00Z", "2031-11-07T06:30:00Z", ""},
      // The local date, not the UTC date, names the day.
      {"05:00", 0, 3600, "2031-11-07T23:30:00Z", "2031-11-08T04:00:00Z", ""},
      {"05:00", 0, -5 * 3600, "2031-11-08T03:00:00Z", "2031-11-08T10:00:00Z", ""},
      {"05:00", 0, 10 * 3600, "2031-11-07T20:00:00Z", "2031-11-08T19:00:00Z", ""},
      {"17:00", 0, -10 * 3600, "2031-11-08T02:00:00Z", "2031-11-08T03:00:00Z", ""},
      {"5", 0, 3600, "2031-11-07T03:59:00Z", "2031-11-07T04:00:00Z",
       "probe_sweep_time \"5\" is not a local time of day like 05:00; using the default 05:00"},
      {"25:00", 3, 3600, "2031-11-07T03:59:00Z", "2031-11-07T04:00:00Z",
       "probe_sweep_time \"25:00\" is not a local time of day like 05:00; using the default 05:00"},
      {"05:7", 0, 0, "2031-11-07T03:00:00Z", "2031-11-07T05:00:00Z",
       "probe_sweep_time \"05:7\" is not a local time of day like 05:00; using the default 05:00"},
      {"", 3, 3600, "2031-11-07T02:00:00Z", "2031-11-07T03:00:00Z", fmt::format(fmt::runtime(formerKey), "04:00")},
      {"", 23, 7200, "2031-11-07T12:00:00Z", "2031-11-07T23:00:00Z", fmt::format(fmt::runtime(formerKey), "01:00")},
      {"", 24, 0, "2031-11-07T03:00:00Z", "2031-11-07T05:00:00Z", fmt::format(fmt::runtime(formerKey), "05:00")},
      {"", 0, 0, "2031-11-07T03:00:00Z", "2031-11-07T05:00:00Z", ""},
      {"07:15", 3, 0, "2031-11-07T03:00:00Z", "2031-11-07T07:15:00Z",
       "probe_sweep_hour_utc is ignored because probe_sweep_time is set; remove probe_sweep_hour_utc"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(fmt::format("{:?} {} at {} offset {}", c.sweepTime, c.hourUTC, c.now, c.offset));
    Config cfg;
    testing::EditSettings(cfg, [&](Settings& s) {
      s.ProbeSweepTime = c.sweepTime;
      s.ProbeSweepHourUTC = c.hourUTC;
    });
    const base::Time now = At(c.now);
    cfg.seams.now = [now] { return now; };
    cfg.seams.sweepLoc = [offset = c.offset](base::Time) { return offset; };
    EXPECT_EQ(nextSweep(cfg, now), At(c.next));
    EXPECT_EQ(sweepTimeWarning(cfg), c.warning);
  }
}

// With no sweep on record the first one is overdue. Two granted waits then make three sweeps in
// all, and the refused third wait leaves the morning of the 10th as the recorded next sweep.
TEST_F(ProbeSchedulerTest, AStartWithoutARecordedSweepCatchesUpAndThenSweepsDaily) {
  auto cfg = scheduled(2);
  runProbeScheduler(base::Context::Background(), *cfg);
  // The catch-up at once, then one sweep on each of the next two local mornings.
  EXPECT_THAT(sweeps_, ElementsAre(At("2031-11-07T13:00:00Z"), At("2031-11-08T04:00:00Z"), At("2031-11-09T04:00:00Z")));
  EXPECT_THAT(wakes_, ElementsAre(At("2031-11-08T04:00:00Z"), At("2031-11-09T04:00:00Z"), At("2031-11-10T04:00:00Z")));
  EXPECT_EQ(cfg->toolCaps->probes().lastSweep(), At("2031-11-09T04:00:00Z"));
  EXPECT_EQ(cfg->toolCaps->probes().nextSweep(), At("2031-11-10T04:00:00Z"));
  // The log writes the next sweep in the sweep zone, so 04:00 UTC appears as 05:00 with +01:00.
  EXPECT_THAT(LinesWith("tool probe cycle finished models_probed=7 next_sweep=2031-11-08T05:00:00+01:00"), SizeIs(1));
  EXPECT_THAT(LinesWith("tool probe cycle finished"), SizeIs(3));
}

// The age of the last sweep decides, not whether a morning was missed: 04:00 UTC on the 7th lies
// after both recorded sweeps, yet only the one 25 hours old is caught up.
TEST_F(ProbeSchedulerTest, ARecentSweepIsNotRepeatedAtStart) {
  struct tc {
    const char* name;
    base::Duration lastAgo;
    std::vector<base::Time> sweeps;
  };
  for (const tc& c : std::vector<tc>{
           {"23 hours ago", 23h, {At("2031-11-08T04:00:00Z")}},
           {"25 hours ago", 25h, {At("2031-11-07T13:00:00Z"), At("2031-11-08T04:00:00Z")}},
       }) {
    SCOPED_TRACE(c.name);
    // The previous case left the clock at its last granted wake on the 8th, so each case has to
    // start again from the same time.
    clock_.Set(At("2031-11-07T13:00:00Z"));
    sweeps_.clear();
    wakes_.clear();
    auto cfg = scheduled(1);
    cfg->toolCaps->probes().setSweepTimes(clock_.Now() - c.lastAgo, std::nullopt);
    runProbeScheduler(base::Context::Background(), *cfg);
    EXPECT_EQ(sweeps_, c.sweeps);
    EXPECT_EQ(wakes_.front(), At("2031-11-08T04:00:00Z"));
  }
}

// Overdue and due are separate questions. The last sweep is only an hour old at 13:00, so it is
// not overdue, but the recorded next time of 12:59 has passed, so a sweep is due.
TEST_F(ProbeSchedulerTest, ASweepIsDueOnceItsRecordedTimeHasCome) {
  auto cfg = scheduled(0);
  cfg->toolCaps->probes().setSweepTimes(At("2031-11-07T12:00:00Z"), At("2031-11-07T12:59:00Z"));
  EXPECT_FALSE(sweepOverdue(*cfg, clock_.Now()));
  EXPECT_TRUE(sweepDue(*cfg, clock_.Now()));
  EXPECT_FALSE(sweepDue(*cfg, At("2031-11-07T12:58:00Z")));
  // Without a store there is no recorded time to hold the sweep back, so it counts as due.
  cfg->toolCaps.reset();
  EXPECT_TRUE(sweepDue(*cfg, clock_.Now()));
}

// One granted wait takes the scheduler through two sweeps, so a warning repeated on each turn
// would be counted twice here.
TEST_F(ProbeSchedulerTest, TheScheduleWarningIsLoggedOnceAtStart) {
  auto cfg = scheduled(1);
  testing::EditSettings(*cfg, [](Settings& s) { s.ProbeSweepTime = "half past five"; });
  runProbeScheduler(base::Context::Background(), *cfg);
  EXPECT_THAT(LinesWith("probe_sweep_time \"half past five\" is not a local time of day like 05:00; using the "
                        "default 05:00"),
              SizeIs(1));
}

// Sweep runs the cycle and stores both times but logs no summary; sweepAndRecord stores them and
// logs the line as well.
TEST_F(ProbeSchedulerTest, SweepAndSweepAndRecordKeepTheTimesOfTheCycle) {
  auto cfg = build("providers:\n" + provider("a", "    model: m1\n"));
  upstream_.chat("a", "m1", always(toolCallReply()));
  EXPECT_EQ(Sweep(base::Context::Background(), *cfg), 1);
  EXPECT_EQ(cfg->toolCaps->probes().lastSweep(), At("2031-11-07T13:00:00Z"));
  EXPECT_EQ(cfg->toolCaps->probes().nextSweep(), At("2031-11-08T04:00:00Z"));
  EXPECT_THAT(LinesWith("tool probe cycle finished"), IsEmpty());

  // From here the cycle is scripted, so the 7 in the log comes from sweepRun and not from the
  // upstream.
  script(*cfg, 0);
  clock_.Advance(1h);
  sweepAndRecord(base::Context::Background(), *cfg);
  EXPECT_THAT(sweeps_, ElementsAre(At("2031-11-07T14:00:00Z")));
  EXPECT_EQ(cfg->toolCaps->probes().lastSweep(), At("2031-11-07T14:00:00Z"));
  EXPECT_THAT(LinesWith("tool probe cycle finished models_probed=7 next_sweep=2031-11-08T05:00:00+01:00"), SizeIs(1));
}

TEST_F(ProbeSchedulerTest, AQuotaCooledRouteIsRecheckedTenMinutesOnAndRestoredByASuccess) {
  auto cfg = build("providers:\n" + provider("q", "    models: [qm, other]\n"));
  upstream_.chat("q", "qm", always(toolCallReply()));
  // A sweep an hour old keeps the catch-up from running, which would otherwise add a sweep at the
  // start.
  cfg->toolCaps->probes().setSweepTimes(clock_.Now() - 1h, std::nullopt);
  cfg->Router->CoolRoute("q", "qm", 2h, "quota");  // by request traffic, no probe record
  EXPECT_THAT(quotaCooledRoutes(*cfg), ElementsAre(ai::ChainEntry{.ProviderName = "q", .Model = "qm"}));
  EXPECT_EQ(nextQuotaRecheck(*cfg), At("2031-11-07T13:10:00Z"));

  script(*cfg, 1);
  runProbeScheduler(base::Context::Background(), *cfg);
  // The recheck came before the next sweep, which is the next wake after it.
  EXPECT_THAT(wakes_, ElementsAre(At("2031-11-07T13:10:00Z"), At("2031-11-08T04:00:00Z")));
  EXPECT_THAT(sweeps_, IsEmpty());
  EXPECT_EQ(upstream_.modelsAsked("q"), (std::vector<std::string>{"qm"}));
  EXPECT_THAT(LinesWith("quota restored provider=q model=qm"), SizeIs(1));
  EXPECT_THAT(LinesWith("quota recheck routes_checked=1"), SizeIs(1));
  EXPECT_EQ(cfg->Router->RouteCooldownReason("q", "qm"), "");
  // An empty time means no recheck is pending, since the successful probe lifted the only quota
  // cooldown.
  EXPECT_EQ(nextQuotaRecheck(*cfg), base::Time{});
}

TEST_F(ProbeSchedulerTest, ARecheckWaitsTenMinutesAfterTheLastProbeOfTheRoute) {
  auto cfg = build("providers:\n" + provider("q", "    model: qm\n"));
  upstream_.chat("q", "qm", always(statusReply(402)));
  cfg->Router->CoolRoute("q", "qm", 2h, "quota");

  // Probed 4 minutes ago: skipped now, due 6 minutes from now.
  clock_.Advance(-4min);
  // Recorded at 12:56, so the recheck is due at 13:06. The record is a rate limit and not a quota
  // refusal: the ten minutes count from the last probe whatever it found.
  cfg->toolCaps->verdicts().markInconclusive("q", "qm", ai::FailureClass::RateLimited, 429, "");
  clock_.Advance(4min);
  EXPECT_EQ(recheckQuotaRoutes(base::Context::Background(), *cfg), 0);
  EXPECT_THAT(upstream_.calls(), IsEmpty());
  EXPECT_EQ(nextQuotaRecheck(*cfg), At("2031-11-07T13:06:00Z"));

  // Then probed: still out of balance, cooled again and due 10 minutes on.
  clock_.Advance(6min);
  EXPECT_EQ(recheckQuotaRoutes(base::Context::Background(), *cfg), 1);
  EXPECT_EQ(cfg->Router->RouteCooldownReason("q", "qm"), "quota");
  EXPECT_EQ(nextQuotaRecheck(*cfg), At("2031-11-07T13:16:00Z"));
  EXPECT_THAT(LinesWith("quota restored"), IsEmpty());
  EXPECT_THAT(LinesWith("quota recheck routes_checked=1"), SizeIs(1));
}

// The disabled provider already drops out of quotaCooledRoutes, while the other two are listed and
// then passed over by the recheck. A recheck that probes nothing logs nothing.
TEST_F(ProbeSchedulerTest, ARecheckSkipsRoutesItMayNotProbe) {
  auto cfg = build("probe_spend_limit: 1\nproviders:\n" + provider("notools", "    model: n1\n") +
                   provider("spent", "    model: s1\n") + provider("parked", "    model: p1\n", false));
  cfg->toolCaps->verdicts().markUnsupported("notools", "n1");
  // This one reservation uses up the limit of 1, leaving no room for a probe of the provider.
  ASSERT_TRUE(cfg->toolCaps->probes().reserveSpend("spent", 1));
  for (const auto& [p, m] : std::vector<std::pair<std::string, std::string>>{{"notools", "n1"}, {"spent", "s1"},
                                                                             {"parked", "p1"}})
    cfg->Router->CoolRoute(p, m, 2h, "quota");
  EXPECT_THAT(quotaCooledRoutes(*cfg), SizeIs(2));  // a disabled provider has no routes
  EXPECT_EQ(recheckQuotaRoutes(base::Context::Background(), *cfg), 0);
  EXPECT_THAT(upstream_.calls(), IsEmpty());
  EXPECT_THAT(LinesWith("quota recheck"), IsEmpty());
}

TEST_F(ProbeSchedulerTest, LiveProbeRecordsCoolTheirRoutesAgainForWhatIsLeft) {
  const std::string yaml =
      "providers:\n" + provider("r", "    models: [m-auth, m-rate, m-cooled, Vendor/Model_X, m-old]\n");
  auto cfg = build(yaml);
  // Records are stamped by the clock, so it is moved back to date them: the first three at 11:00,
  // the next two at 12:50, with the restart at 13:00. What is left of a cooldown counts from the
  // stamp, so six hours from 11:00 end at 17:00.
  clock_.Advance(-2h);
  cfg->toolCaps->verdicts().markInconclusive("r", "m-auth", ai::FailureClass::Unusable, 401, "");   // auth_rejected, 6 hours
  cfg->toolCaps->verdicts().markInconclusive("r", "m-rate", ai::FailureClass::RateLimited, 429, "");   // rate_limited: no cooling
  cfg->toolCaps->verdicts().markInconclusive("r", "m-old", ai::FailureClass::Unusable, 403, "");    // forbidden, 30 minutes: over
  clock_.Advance(110min);
  cfg->toolCaps->verdicts().markInconclusive("r", "m-cooled", ai::FailureClass::Unusable, 403, "");  // forbidden, 20 minutes left
  cfg->toolCaps->probes().setListed("r", {"Vendor/Model_X"});
  // The verdict is given under another spelling than the configured model. The cooldown has to
  // land on Vendor/Model_X, the spelling of the route, and none may appear under this one.
  cfg->toolCaps->verdicts().markInconclusive("r", "vendor/model-x", ai::FailureClass::Quota, 402, "");  // out_of_balance, 50 minutes left
  clock_.Advance(10min);

  // The restart: a new configuration over the same file, its router clean
  // but for what cooldowns.json restored.
  auto restarted = build(yaml);
  // build() gave the new configuration an empty store in a fresh directory. This one loads the
  // earlier records, and must be in place before the loop starts and reads them.
  restarted->toolCaps = store(cfg->toolCaps->dir());
  // A cooldown the route already has is kept: the reason stays "quota" though the record would
  // give "unusable". That leaves m-auth and Vendor/Model_X as the two restored.
  restarted->Router->CoolRoute("r", "m-cooled", 5min, "quota");
  script(*restarted, 0);
  {
    ProbeLoop loop = StartProbeLoop(restarted, base::Context::Background());
    EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "m-auth"), "unusable");
    EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "m-rate"), "");
    EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "m-old"), "");
    EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "m-cooled"), "quota");
    EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "Vendor/Model_X"), "quota");
    EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "vendor/model-x"), "");
  }
  EXPECT_THAT(LinesWith("probe cooldowns restored=2"), SizeIs(1));
  // The scheduler ran: no sweep recorded, so it caught up at once.
  EXPECT_THAT(sweeps_, SizeIs(1));

  // The quota cooldown ends at 13:50, and the checks at 13:49 and 13:51 stand on either side of
  // it.
  clock_.Advance(49min);
  EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "Vendor/Model_X"), "quota");
  clock_.Advance(2min);
  EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "Vendor/Model_X"), "");
  // Moves from 13:51 to 16:59, a minute before the m-auth cooldown ends; the next step passes
  // 17:00.
  clock_.Advance(4h - 51min - 1min);
  EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "m-auth"), "unusable");
  clock_.Advance(2min);
  EXPECT_EQ(restarted->Router->RouteCooldownReason("r", "m-auth"), "");
}

TEST_F(ProbeSchedulerTest, TheLoopEndsWithItsContextOrItsHandle) {
  // The real wait: the loop blocks until the context ends or the handle
  // stops it, with no sweep due for hours.
  for (bool byContext : {true, false}) {
    SCOPED_TRACE(byContext ? "context" : "handle");
    auto cfg = scheduled(0);
    cfg->seams.sweepWait = {};
    // A sweep recorded as of now rules out the catch-up, so the loop goes straight into its wait
    // and sweeps_ must stay empty.
    cfg->toolCaps->probes().setSweepTimes(clock_.Now(), std::nullopt);
    auto stop = base::WithCancel(base::Context::Background());
    ProbeLoop loop = StartProbeLoop(cfg, stop.ctx);
    if (byContext) stop.cancel();
    // Called in both rounds: after a cancel it must also return, and sweeps_ is read only once the
    // loop has stopped.
    loop.Stop();
    EXPECT_THAT(sweeps_, IsEmpty());
  }
}

}  // namespace
}  // namespace vastolin::gateway
