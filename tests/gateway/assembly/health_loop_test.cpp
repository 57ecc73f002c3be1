/*
 * Runs health probes against a scripted upstream and checks the records, token sums and waiting
 * times they leave behind. Single passes go through probeHealth, one lone probe through
 * probeRoute, and the repeating task through startHealthLoop; results are read back with
 * healthSnapshot and the upstream's own call log. Time is a fake clock that the tests move by
 * hand, so a test with a second thread first waits until that thread has reached the expected
 * point. The plain tests at the end check the interval, outcome and route-marking rules without
 * any upstream.
 */
#include "gateway/assembly/health_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/router.h"
#include "base/context.h"
#include "base/scope_guard.h"
#include "base/timer.h"
#include "gateway/assembly/probe_fixture.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/config.h"
#include "gateway/config/route_health.h"
#include "gateway/config/settings_edit.h"

namespace vastolin::gateway {

// Googletest finds this printer by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it has to stay outside it.
void PrintTo(const healthOutcome& o, std::ostream* os) {
  *os << "{" << o.state << ", " << o.reason << ", " << o.tokens << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using testing::always;
using testing::statusReply;
using testing::textReply;
using testing::toolCallReply;

// The fake clock, with a record of every timer armed on it: the loop's
// waits and the probes' time limits alike.
class armWatch final : public base::Clock {
 public:
  explicit armWatch(base::FakeClock& inner) : inner_(inner) {}
  base::Time Now() const override { return inner_.Now(); }
  base::Duration Monotonic() const override { return inner_.Monotonic(); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    // The timer is armed before it is recorded. A test that sees the record may therefore advance
    // the clock at once and be sure that the timer is there to fire.
    auto timer = inner_.AfterFunc(d, std::move(fn));
    {
      std::lock_guard lock(mu_);
      armed_.push_back(d);
    }
    cv_.notify_all();
    return timer;
  }
  // The timers armed so far that are not a probe's time limit, once there
  // are at least n of them (or after a generous failsafe).
  std::vector<base::Duration> waits(size_t n) {
    std::unique_lock lock(mu_);
    // Reads armed_, so it may run only with mu_ held. That is true both inside the wait, which
    // holds the lock while it tests the condition, and at the return.
    auto loopWaits = [&] {
      std::vector<base::Duration> out;
      for (base::Duration d : armed_)
        if (d != healthProbeTimeout) out.push_back(d);
      return out;
    };
    // These 60 seconds are real time. If they run out, the shorter list is returned and the
    // caller's expectation fails instead of the test hanging.
    cv_.wait_for(lock, 60s, [&] { return loopWaits().size() >= n; });
    return loopWaits();
  }

 private:
  base::FakeClock& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Duration> armed_;  // guarded by mu_
};

class HealthLoopTest : public testing::probeFixture {
 protected:
  // Builds one catalog entry as YAML. Text in extra is appended as it stands, so it needs the
  // four-space indent of the other keys and its own line break. Each name gets its own base URL,
  // which lets callsTo count calls by provider.
  std::string provider(std::string_view name, std::string_view model, std::string_view tier,
                       std::string_view extra = "") {
    return fmt::format("  - name: {}\n    base_url: {}\n    model: {}\n    tier: {}\n    enabled: true\n{}", name,
                       upstream_.baseURL(name), model, tier, extra);
  }
  // Chat calls to one provider; a local provider's capacity probe (GET
  // /slots) names no model and is not one.
  int callsTo(std::string_view name) {
    int n = 0;
    for (const std::string& model : upstream_.modelsAsked(name)) n += model.empty() ? 0 : 1;
    return n;
  }
  // Keyed by provider alone: if a provider had two routes, the later record would replace the
  // earlier one. The catalogs here give each provider a single route.
  std::map<std::string, routeHealth> records(const Config& cfg) {
    std::map<std::string, routeHealth> out;
    for (const routeHealth& r : healthSnapshot(cfg).Routes) out[r.Provider] = r;
    return out;
  }
};

TEST_F(HealthLoopTest, OnePassRecordsEachRouteByItsAnswer) {
  upstream_.chat("freebie", "tool-m", always(toolCallReply()));  // 31 + 6 tokens
  upstream_.chat("wordy", "text-m", always(textReply(30)));
  upstream_.chat("cutoff", "long-m", always(textReply(700)));
  upstream_.chat("homebox", "tool-m", always(toolCallReply()));
  upstream_.chat("broke", "b-m", always(statusReply(402, R"({"error":{"message":"insufficient balance"}})")));
  upstream_.chat("failing", "f-m", always(statusReply(500)));
  upstream_.chat("paused", "p-m", always(toolCallReply()));
  upstream_.chat("benched", "u-m", always(toolCallReply()));
  upstream_.chat("textonly", "t-m", always(toolCallReply()));
  upstream_.chat("unlisted", "gone-m", always(toolCallReply()));
  auto cfg = build("providers:\n" + provider("freebie", "tool-m", "free") + provider("wordy", "text-m", "premium") +
                   provider("cutoff", "long-m", "cheap") + provider("homebox", "tool-m", "local") +
                   provider("broke", "b-m", "premium") + provider("failing", "f-m", "premium") +
                   provider("paused", "p-m", "premium") + provider("benched", "u-m", "premium") +
                   provider("textonly", "t-m", "premium", "    supports_tools: false\n") +
                   provider("unlisted", "gone-m", "premium"));
  ASSERT_NE(cfg->Router, nullptr);
  // Both routes are cooled before the pass, with different classes, because the class decides the
  // record: quota reads as state "quota", while unusable reads as "dead" with the reason
  // "cooling_unusable".
  cfg->Router->CoolRoute("paused", "p-m", 1h, ai::kClassQuota);
  cfg->Router->CoolRoute("benched", "u-m", 1h, ai::kClassUnusable);
  // The provider's known list now holds only other-m, so its configured gone-m counts as no longer
  // offered.
  testing::EditCatalogLists(*cfg, [](catalogLists& lists) { lists["unlisted"] = {"other-m"}; });

  probeHealth(base::Context(), *cfg, clock_);

  struct want {
    std::string state, reason;
    int calls;
  };
  const std::map<std::string, want> wanted = {
      {"freebie", {"live", "", 1}},
      {"wordy", {"dead", "no_tool_call", 1}},
      {"cutoff", {"dead", "inconclusive", 1}},
      {"homebox", {"live", "", 1}},
      {"broke", {"quota", "", 1}},
      {"failing", {"dead", "provider_unavailable", 1}},
      // Cooling routes are not called at all.
      {"paused", {"quota", "", 0}},
      {"benched", {"dead", "cooling_unusable", 0}},
  };
  const auto got = records(*cfg);
  for (const auto& [name, w] : wanted) {
    SCOPED_TRACE(name);
    // Fatal, because at() on a missing name would throw in the lines below.
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got.at(name).Model, cfg->provider(name)->Model);
    EXPECT_EQ(got.at(name).State, w.state);
    EXPECT_EQ(got.at(name).Reason, w.reason);
    EXPECT_EQ(got.at(name).CheckedAt, clock_.Now());
    EXPECT_EQ(callsTo(name), w.calls);
  }
  // Routes that cannot carry tools, or whose model the provider no longer
  // lists, are never probed.
  EXPECT_EQ(got.size(), wanted.size());
  EXPECT_EQ(callsTo("textonly"), 0);
  EXPECT_EQ(callsTo("unlisted"), 0);

  // Tokens of answers only: the free route's under "free"; the text, the
  // cut-off and the local route's under "paid".
  const healthReport report = healthSnapshot(*cfg);
  // A tool call costs 31 + 6 = 37 tokens, the text 31 + 30 = 61 and the long text 31 + 700 = 731.
  // The routes that answered 402 and 500 add nothing, so paid comes to 829.
  EXPECT_EQ(report.ProbeTokens, (probeTokens{.Free = 37, .Paid = 61 + 731 + 37}));
  EXPECT_TRUE(report.Routable);
  EXPECT_TRUE(report.Probed);
  EXPECT_EQ(report.CheckedAt, clock_.Now());

  // The probe is the tool probe's request under the health use case.
  const auto calls = upstream_.calls();
  // Fatal, since front() on an empty list is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().body["tool_choice"], "required");
  EXPECT_EQ(calls.front().body["max_tokens"], probeBudgetTokens);
  EXPECT_EQ(calls.front().body["tools"][0]["function"]["name"], kProbeToolName);
}

TEST_F(HealthLoopTest, PaidRoutesWaitADayUnlessARequestFailedOnThem) {
  upstream_.chat("fr", "m", always(toolCallReply()));
  upstream_.chat("steady", "m", always(toolCallReply()));
  upstream_.chat("shaky", "m", always(toolCallReply()));
  auto cfg = build("providers:\n" + provider("fr", "m", "free") + provider("steady", "m", "premium") +
                   provider("shaky", "m", "cheap"));
  ASSERT_NE(cfg->Router, nullptr);
  const base::Time start = clock_.Now();
  probeHealth(base::Context(), *cfg, clock_);
  EXPECT_EQ(callsTo("fr"), 1);
  EXPECT_EQ(callsTo("steady"), 1);
  EXPECT_EQ(callsTo("shaky"), 1);

  // 23 hours on, only the free route is probed again.
  clock_.Advance(23h);
  probeHealth(base::Context(), *cfg, clock_);
  EXPECT_EQ(callsTo("fr"), 2);
  EXPECT_EQ(callsTo("steady"), 1);
  EXPECT_EQ(callsTo("shaky"), 1);
  // A route that a pass skips keeps its earlier record, including the time of that check.
  EXPECT_EQ(records(*cfg).at("steady").CheckedAt, start);

  // A client request that fails on the paid route, through the router and
  // its routed provider, marks it for the next pass; one on the free route
  // marks nothing.
  upstream_.chat("shaky", "m", always(statusReply(500)));
  upstream_.chat("fr", "m", always(statusReply(500)));
  ai::Request req;
  req.UseCase = "vastolin";
  req.Messages.push_back(ai::ChatMessage{.Role = "user", .Content = "hello"});
  for (const char* name : {"shaky", "fr"}) {
    // The chain holds just this one route, so the request cannot fall over to another provider and
    // succeed there.
    const ai::ChainEntry route{.ProviderName = name, .Model = "m"};
    EXPECT_FALSE(cfg->Router->SendWithChain(base::Context(), req, {route})) << name;
  }
  {
    // The lock is confined to this block and so is released before the calls that follow.
    std::lock_guard lock(cfg->health.healthMu);
    EXPECT_THAT(cfg->health.healthDemand, ElementsAre(std::pair<const std::string, bool>("shaky/m", true)));
  }
  // Only an hour short of a day has passed, so the mark alone makes shaky due; steady has the same
  // age and no mark.
  EXPECT_TRUE(paidProbeDue(*cfg, "shaky", "m"));
  EXPECT_FALSE(paidProbeDue(*cfg, "steady", "m"));

  clock_.Advance(30min);
  probeHealth(base::Context(), *cfg, clock_);
  // The upstream still answers 500 here. A probe that fails is recorded with a new time all the
  // same, and the pass uses up the mark.
  EXPECT_EQ(records(*cfg).at("shaky").CheckedAt, clock_.Now());
  EXPECT_EQ(records(*cfg).at("steady").CheckedAt, start);
  {
    std::lock_guard lock(cfg->health.healthMu);
    EXPECT_THAT(cfg->health.healthDemand, IsEmpty());
  }

  // A day after its last probe the steady route is due again.
  clock_.Set(start + paidProbeEvery - 1ns);
  EXPECT_FALSE(paidProbeDue(*cfg, "steady", "m"));
  clock_.Set(start + paidProbeEvery);
  EXPECT_TRUE(paidProbeDue(*cfg, "steady", "m"));
  probeHealth(base::Context(), *cfg, clock_);
  EXPECT_EQ(callsTo("steady"), 2);
  EXPECT_EQ(records(*cfg).at("steady").State, "live");
}

TEST_F(HealthLoopTest, AProbeEndsAfterTwelveSecondsOfTheLoopsClock) {
  // The hook runs on the upstream's connection thread, which may outlive
  // this body, so it holds what it uses itself.
  auto arrived = std::make_shared<std::promise<void>>();
  std::future<void> arrival = arrived->get_future();
  std::promise<void> release;
  upstream_.chat("slow", "m", always(toolCallReply()));
  upstream_.onChat([arrived, released = release.get_future().share(),
                    once = std::make_shared<std::once_flag>()](const testing::chatCall&) {
    // Setting a promise twice throws, so only the first chat call may report its arrival, however
    // many calls reach the hook.
    std::call_once(*once, [&] { arrived->set_value(); });
    released.wait();
  });
  // The upstream's own limit lies far beyond the probe's.
  auto cfg = build("providers:\n" + provider("slow", "m", "premium", "    request_timeout_sec: 600\n"));
  ASSERT_NE(cfg->Router, nullptr);
  const ai::ChainEntry route = cfg->Chain.at(0);

  // The held reply is let go however the test ends, so the upstream can stop.
  base::ScopeGuard letGo([&] { release.set_value(); });
  // probeRoute blocks until the probe is over, so it needs its own thread while this one moves the
  // clock.
  auto probe = std::async(std::launch::async, [&] { return probeRoute(base::Context(), *cfg, route, clock_); });
  // The clock may move only once the request has reached the upstream. The time limit then cuts an
  // exchange in progress, not one that has yet to begin.
  ASSERT_EQ(arrival.wait_for(60s), std::future_status::ready);
  // With the fake clock standing still the probe has to be waiting, which shows that its end below
  // comes from the advance.
  EXPECT_NE(probe.wait_for(0s), std::future_status::ready);
  clock_.Advance(healthProbeTimeout);
  ASSERT_EQ(probe.wait_for(60s), std::future_status::ready);
  // The router's error for the cut transfer names the provider unavailable.
  EXPECT_EQ(probe.get(), (healthOutcome{.state = "dead", .reason = "provider_unavailable", .tokens = 0}));
}

TEST_F(HealthLoopTest, TheLoopProbesAtOnceThenAfterTheIntervalTimesItsRandomFactor) {
  upstream_.chat("fr", "m", always(toolCallReply()));
  auto cfg = build("providers:\n" + provider("fr", "m", "free"));  // interval 0: 600 s
  armWatch watch(clock_);
  // The lowest, middle and highest values the random source can give; the last is the largest
  // double below 1. With the 600 s interval they stand for waits of 540 s, 600 s and just about
  // 660 s.
  std::vector<double> factors = {0.0, 0.5, 1.0 - 0x1.0p-53};
  size_t next = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The options point to watch and the jitter refers to factors and next, all locals of this test,
  // so the loop has to end before they do.
  HealthLoop loop = startHealthLoop(cfg, ctx, healthLoopOptions{.clock = &watch, .jitter = [&] {
                                                                   return factors.at(next++ % factors.size());
                                                                 }});
  ASSERT_TRUE(loop.running());

  // A pass comes before the wait that follows it. Once the wait is recorded, the pass is over, the
  // call count can be checked, and the timer is armed for the next advance.
  EXPECT_THAT(watch.waits(1), ElementsAre(540s));
  EXPECT_EQ(callsTo("fr"), 1);
  clock_.Advance(540s);
  EXPECT_THAT(watch.waits(2), ElementsAre(540s, 600s));
  EXPECT_EQ(callsTo("fr"), 2);
  clock_.Advance(600s);
  const std::vector<base::Duration> waits = watch.waits(3);
  ASSERT_EQ(waits.size(), 3u);
  // The factor lies a hair below 1.1, and rounding to a whole duration may or may not reach 660 s,
  // so a range is checked instead of one value.
  EXPECT_GT(waits[2], 660s - 1us);
  EXPECT_LE(waits[2], 660s);
  EXPECT_EQ(callsTo("fr"), 3);

  // The stop context ends the wait and the task.
  cancel();
  loop.Stop();
  EXPECT_FALSE(loop.running());
  // Stopping causes no parting pass: the count is the same as before the cancel.
  EXPECT_EQ(callsTo("fr"), 3);
}

TEST_F(HealthLoopTest, ANegativeIntervalStartsNoLoopAndTheReportStaysEmpty) {
  upstream_.chat("fr", "m", always(toolCallReply()));
  auto cfg = build("health_probe_interval_sec: -1\nproviders:\n" + provider("fr", "m", "free"));
  // No pass has run, so the report must show neither a check time nor routes, and Routable stays
  // false although a free route is configured.
  HealthLoop loop = startHealthLoop(cfg, base::Context());
  EXPECT_FALSE(loop.running());
  const healthReport report = healthSnapshot(*cfg);
  EXPECT_FALSE(report.Probed);
  EXPECT_FALSE(report.Routable);
  EXPECT_FALSE(report.CheckedAt.has_value());
  EXPECT_THAT(report.Routes, IsEmpty());
  EXPECT_EQ(report.ProbeTokens, probeTokens{});
  EXPECT_EQ(callsTo("fr"), 0);
}

TEST(HealthInterval, ComesFromTheSettingAndItsWaitsLieWithinATenthOfIt) {
  struct tc {
    int64_t sec;
    std::optional<base::Duration> interval;
  };
  // Negative seconds give no interval at all, zero stands for the default of 600 s, and a positive
  // number is taken as it is.
  for (const tc& c : std::vector<tc>{{-1, std::nullopt}, {-600, std::nullopt}, {0, 600s}, {1, 1s}, {45, 45s}}) {
    Config cfg;
    testing::EditSettings(cfg, [&](Settings& s) { s.HealthProbeIntervalSec = c.sec; });
    EXPECT_EQ(healthInterval(cfg), c.interval) << c.sec;
  }
  // The wait runs from 0.9 to 1.1 times the interval as the factor goes from 0 to 1: 600 s gives
  // 540 s at 0 and 600 s at 0.5.
  EXPECT_EQ(healthWait(600s, 0), 540s);
  EXPECT_EQ(healthWait(600s, 0.5), 600s);
  EXPECT_LE(healthWait(600s, 1.0 - 0x1.0p-53), 660s);
  EXPECT_GT(healthWait(600s, 1.0 - 0x1.0p-53), 660s - 1us);
  for (int i = 0; i < 1000; ++i) {
    const double u = healthJitter();
    ASSERT_GE(u, 0.0);
    // The upper end is excluded, which matches the largest factor tried above.
    ASSERT_LT(u, 1.0);
  }
}

// The outcomes the router's answers cannot easily be made to give.
TEST(HealthOutcome, FollowsTheFirstMatchingRow) {
  // Every answer has 9 prompt tokens, so the expected total is completion plus 9: 600 gives 609
  // and 511 gives 520. The same name is used for each call.
  auto answer = [](int calls, int64_t completion, std::string name = "f", std::string text = "",
                   std::string finish = "stop") {
    ai::Response r;
    r.Answer.Text = std::move(text);
    r.Answer.FinishReason = std::move(finish);
    r.Answer.Usage = ai::TokenUsage{.PromptTokens = 9, .CompletionTokens = completion};
    for (int i = 0; i < calls; ++i) r.Answer.Calls.push_back(ai::AnswerCall{.Name = name});
    return base::Result<ai::Response>(std::move(r));
  };
  const std::string text = "I would rather talk.";
  // The cause is wrapped in another error, so the outcome must be found by looking through the
  // chain, not by comparing the outermost error.
  auto failed = [](const base::Error& cause) {
    return base::Result<ai::Response>(base::Fail(base::Errorf("walk: {}", cause)));
  };
  struct tc {
    const char* name;
    base::Result<ai::Response> got;
    // Why the route is cooling, asked for through a callback. It matters only when the error says
    // that all routes are cooling: "quota" gives the quota state, other text is appended to
    // "cooling_", and an empty reason leaves plain "cooling".
    std::string coolReason;
    healthOutcome want;
  };
  const std::vector<tc> cases = {
      {"a tool call, whatever the length", answer(1, 600), "", {"live", "", 609}},
      // A function call without a name is nothing a client could run: the
      // answer is blank, which says nothing of the model's tools.
      {"a call without a name", answer(1, 511, ""), "", {"dead", "inconclusive", 520}},
      {"a call without a name beside text", answer(1, 511, "", text), "", {"dead", "no_tool_call", 520}},
      {"text up to the budget", answer(0, 512, "f", text), "", {"dead", "inconclusive", 521}},
      {"text short of the budget", answer(0, 511, "f", text), "", {"dead", "no_tool_call", 520}},
      {"text cut by the output limit", answer(0, 40, "f", text, "length"), "", {"dead", "inconclusive", 49}},
      {"nothing at all", answer(0, 0), "", {"dead", "inconclusive", 9}},
      {"text the content filter ended", answer(0, 5, "f", text, "content_filter"), "", {"dead", "inconclusive", 14}},
      {"NULs only", answer(0, 3, "f", std::string(2, '\0')), "", {"dead", "inconclusive", 12}},
      {"all routes out of quota", failed(ai::ErrAllRoutesQuota), "", {"quota", "", 0}},
      {"cooling for quota", failed(ai::ErrAllRoutesCooling), "quota", {"quota", "", 0}},
      {"cooling after time-outs", failed(ai::ErrAllRoutesCooling), "timeout", {"dead", "cooling_timeout", 0}},
      {"cooling, rate-limited", failed(ai::ErrAllRoutesCooling), "rate-limited", {"dead", "cooling_rate-limited", 0}},
      {"cooling no longer", failed(ai::ErrAllRoutesCooling), "", {"dead", "cooling", 0}},
      {"any other error", failed(ai::ErrProviderUnavailable), "", {"dead", "provider_unavailable", 0}},
      {"a plain failure", failed(base::Error::New("boom")), "", {"dead", "request_failed", 0}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(healthOutcomeOf(c.got, [&] { return c.coolReason; }), c.want);
  }
}

TEST(RouteHealthTable, FreeRoutesAreNeverMarkedAndUnknownProvidersArePaid) {
  auto cfg = ParseCatalog("/t/ai.yaml", R"(providers:
  - {name: Gratis, base_url: http://127.0.0.1:1/v1, tier: " FREE ", model: m}
  - {name: homebox, base_url: http://127.0.0.1:1/v1, tier: local, model: m}
  - {name: paid, base_url: http://127.0.0.1:1/v1, model: m}
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  Config& c = **cfg;
  // The catalog has "Gratis" with the tier " FREE ", so name and tier must both match without
  // regard to case, and the tier without its outer blanks.
  EXPECT_TRUE(routeIsFree(c, "gratis"));
  EXPECT_FALSE(routeIsFree(c, "homebox"));
  // This entry names no tier at all, and a missing tier does not count as free.
  EXPECT_FALSE(routeIsFree(c, "paid"));
  EXPECT_FALSE(routeIsFree(c, "nobody"));

  for (const char* name : {"Gratis", "homebox", "paid", "nobody"}) noteRouteFailure(c, name, "m");
  {
    std::lock_guard lock(c.health.healthMu);
    std::vector<std::string> marked;
    for (const auto& [key, on] : c.health.healthDemand) marked.push_back(key);
    // The keys come out sorted, not in the order of the calls above, where "paid" came before
    // "nobody". Gratis is absent because its route is free.
    EXPECT_THAT(marked, ElementsAre("homebox/m", "nobody/m", "paid/m"));
  }
  // Without a record a route is due.
  EXPECT_TRUE(paidProbeDue(c, "paid", "other"));

  // The model as given is part of the key: no trimming, no case folding.
  EXPECT_EQ(healthKey("P", " Model "), "P/ Model ");
  // A blank model is refused even though this provider has no list to check it against.
  EXPECT_FALSE(routeModelListed(c, "paid", "  "));
  EXPECT_TRUE(routeModelListed(c, "paid", "anything"));  // no list known
}

}  // namespace
}  // namespace vastolin::gateway
