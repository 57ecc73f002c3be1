/*
 * Runs whole tool probe cycles against a scripted upstream and checks which models were asked, how
 * many probes were counted, what the summary line says and which stop each provider is left with.
 * Without a ranking a cycle walks the configured and free models; with one it sweeps the
 * candidates the ranking, the pins and free names give. Replies and earlier stops have to be in
 * place before the cycle runs. Cases in a table reset the upstream and build a new configuration,
 * but the log and the recorded sleeps run on through the test, so those are compared with a count
 * taken beforehand.
 */
#include "gateway/assembly/probe_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/assembly/probe_fixture.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::always;
using testing::cannedReply;
using testing::statusReply;
using testing::toolCallReply;

// The order of the families is the order of the sweep, so Alpha One comes before Beta Two whatever
// the provider lists first.
const std::string kSweepRanking = R"({"version": 3, "families": [
  {"name": "Alpha One", "match": "alpha one"},
  {"name": "Beta Two", "match": "beta two"}
]})";

// The configuration text is put together from pieces, and the ranked flag decides whether a cycle
// takes the plain walk or the ranking sweep.
class ProbeCycleTest : public testing::probeFixture {
 protected:
  // The extra text is pasted unchanged after the enabled line, so it must bring its own four-space
  // indent and closing newline or the next provider's entry breaks. The base URL is made from the
  // provider's name, which is how the upstream tells the providers apart.
  std::string provider(std::string_view name, std::string_view extra = "", bool enabled = true) {
    return fmt::format("  - name: {}\n    base_url: {}\n    enabled: {}\n{}", name, upstream_.baseURL(name), enabled,
                       extra);
  }
  // A configuration of the top-level lines and the providers, with the
  // sweep ranking in use when ranked.
  std::shared_ptr<Config> cycleConfig(const std::string& top, const std::string& providers, bool ranked) {
    auto cfg = build(top + "providers:\n" + providers);
    // The ranking goes in after the build and before any cycle, since it decides the kind of
    // cycle. If the text fails to parse, the test is marked failed and an empty ranking is set, so
    // the helper still returns a configuration.
    if (ranked) {
      auto r = ParseRanking(kSweepRanking);
      EXPECT_TRUE(r.has_value());
      cfg->rankings->set(r.value_or(CodingRanking{}));
    }
    return cfg;
  }
  // An empty string stands for no stop, which lets the tables state "walked to the end" as "".
  std::string stopOf(const Config& cfg, std::string_view provider) {
    auto stop = cfg.toolCaps->probes().probeStop(provider);
    return stop ? stop->Reason : "";
  }
};

TEST_F(ProbeCycleTest, APlainWalkProbesTheConfiguredAndFreeModelsAndTheRestAfterA404) {
  struct tc {
    const char* name;
    cannedReply first;  // the answer of the configured model
    std::vector<std::string> asked;
    std::string line;
  };
  // The model y is neither configured nor free, so it is asked only when m1 turns out to be gone.
  // m1 counts as a paid probe even when it answers 404: m1 and y make paid_probes=2, and x:free
  // brings models_probed to 3. The 422 must lead to the same walk as the 404, as its body says the
  // model is not loaded. The cap of 20 is the default, since no top-level line sets one.
  for (const tc& c : std::vector<tc>{
           {"the configured model answers", toolCallReply(), {"m1", "x:free"},
            "tool probe cycle models_probed=2 paid_probes=1 paid_cap=20"},
           {"the configured model is gone", statusReply(404), {"m1", "x:free", "y"},
            "tool probe cycle models_probed=3 paid_probes=2 paid_cap=20"},
           {"the configured model is not loaded",
            statusReply(422, R"({"error":{"message":"model 'm1' is not loaded","type":"server_error"}})"),
            {"m1", "x:free", "y"}, "tool probe cycle models_probed=3 paid_probes=2 paid_cap=20"},
       }) {
    SCOPED_TRACE(c.name);
    upstream_.reset();
    auto cfg = cycleConfig("", provider("p", "    model: m1\n"), false);
    upstream_.models("p", {"m1", "x:free", "y"});
    upstream_.chat("p", "m1", always(c.first));
    upstream_.chat("p", "x:free", always(toolCallReply()));
    upstream_.chat("p", "y", always(toolCallReply()));

    // The last two cases expect the very same line, so a plain count would find two of them by the
    // third case.
    const size_t linesBefore = LinesWith(c.line).size();
    EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), static_cast<int>(c.asked.size()));
    EXPECT_EQ(upstream_.modelsAsked("p"), c.asked);
    // The log is the whole test's: each case adds one summary line.
    EXPECT_EQ(LinesWith(c.line).size(), linesBefore + 1);
    // The whole listing is recorded, y included, even in the case where y was not probed.
    EXPECT_THAT(cfg->toolCaps->probes().listedModels("p"), ElementsAre("m1", "x:free", "y"));
    EXPECT_FALSE(cfg->toolCaps->probes().inCycle());
  }
}

TEST_F(ProbeCycleTest, ALocalProviderProbesEveryListedChatModelForFree) {
  // The cap of 1 is there to show that it does not bind: both chat models are probed, yet
  // paid_probes and the day's spend stay at 0. The embedding model is listed but left out, so it
  // needs no reply.
  auto cfg = cycleConfig("probe_paid_cap: 1\n", provider("lan", "    tier: local\n"), false);
  upstream_.models("lan", {"alpha", "beta", "text-embedding-3"});
  upstream_.chat("lan", "alpha", always(toolCallReply()));
  upstream_.chat("lan", "beta", always(toolCallReply()));
  EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), 2);
  EXPECT_EQ(upstream_.modelsAsked("lan"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_THAT(LinesWith("tool probe cycle models_probed=2 paid_probes=0 paid_cap=1"), SizeIs(1));
  EXPECT_EQ(cfg->toolCaps->probes().spendToday("lan"), 0);
}

TEST_F(ProbeCycleTest, ThePaidCapBoundsTheWholeCycle) {
  // Each provider has one paid model, so a cap held per provider would let all three through. With
  // one cap of 2 for the cycle the third is not called. The checks count calls without naming the
  // providers, so they do not depend on the order of the walk.
  auto cfg = cycleConfig("probe_paid_cap: 2\n",
                         provider("a", "    model: ma\n") + provider("b", "    model: mb\n") +
                             provider("c", "    model: mc\n"),
                         false);
  for (const char* p : {"a", "b", "c"}) upstream_.chat(p, std::string("m") + p, always(toolCallReply()));
  EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), 2);
  EXPECT_THAT(upstream_.calls(), SizeIs(2));
  EXPECT_THAT(LinesWith("tool probe cycle models_probed=2 paid_probes=2 paid_cap=2"), SizeIs(1));
}

TEST_F(ProbeCycleTest, ARunOfRefusalsStopsTheWalkAndTheNextWalkStopsAtOnce) {
  const cannedReply unauthorized = statusReply(401);
  const cannedReply broke400 = statusReply(400, R"({"error":{"type":"insufficient_quota","message":"no credit"}})");
  const cannedReply quota403 = statusReply(403, R"({"error":{"message":"You exceeded your current quota"}})");
  struct tc {
    const char* name;
    std::vector<cannedReply> replies;  // of r1, r2, ...
    std::vector<std::string> asked;
    std::string stop;
  };
  // Three refusals in a row end the walk, and anything else starts the count again. In the last
  // case the 404 and the 400 break the run, leaving 401s at r5 and r6 as its longest, two. Were
  // they merely skipped, r5 would be the third refusal and r6 would not be asked. The fourth reply
  // in the stopping cases is scripted so that a walk going too far shows as r4 in the asked list.
  for (const tc& c : std::vector<tc>{
           {"three 401s", {unauthorized, unauthorized, unauthorized, unauthorized}, {"r1", "r2", "r3"},
            "stopped_auth_rejected"},
           {"three 402s", {statusReply(402), statusReply(402), statusReply(402), statusReply(402)}, {"r1", "r2", "r3"},
            "stopped_out_of_balance"},
           {"an answer between refusals",
            {unauthorized, toolCallReply(), unauthorized, unauthorized, toolCallReply(), unauthorized},
            {"r1", "r2", "r3", "r4", "r5", "r6"}, ""},
           // A refusal is a key or balance cause, whatever the status says.
           {"three 400s of a spent balance",
            {broke400, broke400, broke400, broke400}, {"r1", "r2", "r3"}, "stopped_out_of_balance"},
           {"three 403s of a spent quota",
            {quota403, quota403, quota403, quota403}, {"r1", "r2", "r3"}, "stopped_out_of_balance"},
           {"only key and balance refusals count",
            {unauthorized, statusReply(404), unauthorized, statusReply(400), unauthorized, unauthorized},
            {"r1", "r2", "r3", "r4", "r5", "r6"}, ""},
       }) {
    SCOPED_TRACE(c.name);
    upstream_.reset();
    auto cfg = cycleConfig("", provider("k", "    models: [r1, r2, r3, r4, r5, r6]\n"), false);
    for (size_t i = 0; i < c.replies.size(); ++i) upstream_.chat("k", fmt::format("r{}", i + 1), always(c.replies[i]));
    runProbeCycle(base::Context::Background(), *cfg);
    EXPECT_EQ(upstream_.modelsAsked("k"), c.asked);
    EXPECT_EQ(stopOf(*cfg, "k"), c.stop);
  }

  // After a refusal stop the next cycle stops at its first refusal; the
  // models refused before are fresh evidence and not asked again.
  upstream_.reset();
  // Both cycles must share one configuration, because its store carries the stop and the refusals
  // from the first to the second. The upstream is not reset between them, so the asked list adds
  // up: r1 to r3 from the first cycle and r4 from the second. A second cycle that again waited for
  // three refusals would go on to r5 and r6.
  auto cfg = cycleConfig("", provider("k", "    models: [r1, r2, r3, r4, r5, r6]\n"), false);
  for (int i = 1; i <= 6; ++i) upstream_.chat("k", fmt::format("r{}", i), always(unauthorized));
  runProbeCycle(base::Context::Background(), *cfg);
  runProbeCycle(base::Context::Background(), *cfg);
  EXPECT_EQ(upstream_.modelsAsked("k"), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(stopOf(*cfg, "k"), "stopped_auth_rejected");
}

TEST_F(ProbeCycleTest, ProvidersThatCannotBeProbedLoseTheirStopAndOneWithoutModelsGetsOne) {
  auto cfg = cycleConfig("",
                         provider("off", "    model: o1\n    supports_tools: false\n") +
                             provider("parked", "    model: p1\n", false) +
                             provider("nokey", "    model: n1\n    api_key_env: MISSING\n") + provider("empty"),
                         false);
  // Every provider starts with a stop, so an empty one afterwards proves it was cleared and not
  // just never set. For the provider without models the old reason must give way to the new one.
  for (const char* p : {"off", "parked", "nokey", "empty"})
    cfg->toolCaps->probes().markProbeStop(p, "stopped_auth_rejected");
  EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), 0);
  EXPECT_THAT(upstream_.calls(), IsEmpty());
  EXPECT_EQ(stopOf(*cfg, "off"), "");
  EXPECT_EQ(stopOf(*cfg, "parked"), "");
  EXPECT_EQ(stopOf(*cfg, "nokey"), "");
  EXPECT_EQ(stopOf(*cfg, "empty"), "no_models_known");
}

TEST_F(ProbeCycleTest, SweepCandidatesArePinnedFirstThenByRankingThenAsListed) {
  auto cfg = cycleConfig("pinned_models:\n  - provider: S\n    model: Pinned_Thing\n", provider("s"), true);
  // Each entry tests one rule. The pinned model is listed near the end but comes first, in the
  // listed spelling and not the pin's. The embedding model is dropped though its name holds a
  // ranked family. Vendor/Alpha_One is the same model as the entry before it, so the first
  // spelling stays. unknown-model is not pinned, ranked or free, and the blank name is no model.
  // misc:free loses its spaces and goes last, although it was listed first.
  testing::EditCatalogLists(*cfg, [](catalogLists& lists) {
    lists["s"] = {" misc:free ", "vendor/beta-two", "text-embedding-alpha-one", "vendor/alpha-one",
                  "Vendor/Alpha_One", "unknown-model", "pinned-thing", ""};
  });
  auto r = ParseRanking(kSweepRanking);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(sweepCandidates(*cfg, "s", *r),
              ElementsAre("pinned-thing", "vendor/alpha-one", "vendor/beta-two", "misc:free"));
}

TEST_F(ProbeCycleTest, ARankingSweepSpacesTheStartsOfOneProvider) {
  // The interval runs from one start to the next, so a wait is the interval less the time the
  // probe took: 500 ms - 100 ms = 400 ms. Three models leave two gaps, hence two waits. A probe of
  // 2 s has already used up the 500 ms, and a negative setting turns spacing off, so neither case
  // sleeps.
  struct tc {
    const char* name;
    std::string interval;  // probe_min_interval_ms line
    base::Duration probeTakes;
    std::vector<base::Duration> waits;
  };
  for (const tc& c : std::vector<tc>{
           {"the default 500 ms after a probe of 100 ms", "", 100ms, {400ms, 400ms}},
           {"a probe of 2 s is followed at once", "", 2s, {}},
           {"1000 ms", "probe_min_interval_ms: 1000\n", 100ms, {900ms, 900ms}},
           {"no spacing", "probe_min_interval_ms: -1\n", 100ms, {}},
           // Held at ten years where it is decoded; it never wraps around
           // to a start in the past.
           {"an absurd interval", "probe_min_interval_ms: 9000000000000\n", 100ms,
            {std::chrono::seconds(kMaxSettingSeconds) - 100ms, std::chrono::seconds(kMaxSettingSeconds) - 100ms}},
       }) {
    SCOPED_TRACE(c.name);
    upstream_.reset();
    auto cfg = cycleConfig(c.interval, provider("s"), true);
    // Free names make these candidates without a pin or a place in the ranking, and keep the paid
    // limits out of the timing.
    upstream_.models("s", {"a:free", "b:free", "c:free"});
    for (const char* m : {"a:free", "b:free", "c:free"}) upstream_.chat("s", m, always(toolCallReply()));
    // The probe's length is played on the test clock, advanced while the upstream is answering, so
    // no real time passes. The duration is copied into the callback.
    upstream_.onChat([this, d = c.probeTakes](const testing::chatCall&) { clock_.Advance(d); });
    const size_t sleptBefore = Sleeps().size();

    EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), 3);
    EXPECT_EQ(upstream_.modelsAsked("s"), (std::vector<std::string>{"a:free", "b:free", "c:free"}));
    const std::vector<base::Duration> slept = Sleeps();
    EXPECT_EQ(std::vector<base::Duration>(slept.begin() + static_cast<std::ptrdiff_t>(sleptBefore), slept.end()),
              c.waits);
  }
}

TEST_F(ProbeCycleTest, ARankingSweepRunsUpToItsConcurrencyAtOnce) {
  // Spacing is off because it would hold back the starts that are meant to overlap.
  auto cfg = cycleConfig("probe_concurrency: 4\nprobe_min_interval_ms: -1\n", provider("s"), true);
  const std::vector<std::string> models = {"a:free", "b:free", "c:free", "d:free", "e:free", "f:free"};
  upstream_.models("s", models);
  for (const std::string& m : models) upstream_.chat("s", m, always(toolCallReply()));
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, inside = 0, most = 0;
  // The first four wait for each other, so four are in flight together;
  // a fifth can only come once one of them has finished.
  upstream_.onChat([&](const testing::chatCall&) {
    // Callbacks run at the same time on several threads, so the three counters are touched only
    // under this lock. The wait below releases it, which is what lets the next probe come in.
    std::unique_lock lock(mu);
    ++arrived;
    most = std::max(most, ++inside);
    if (arrived <= 4) {
      cv.notify_all();
      // Without this meeting point a quick probe could finish before the next began, and the peak
      // would depend on luck. The time limit makes a sweep that runs fewer than four at once fail
      // on the count below instead of hanging. Later arrivals pass straight through.
      cv.wait_for(lock, 60s, [&] { return arrived >= 4; });
    }
    --inside;
  });
  EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), 6);
  EXPECT_THAT(upstream_.modelsAsked("s"), SizeIs(6));
  // An exact match checks both sides: the sweep reaches its limit and does not go past it.
  EXPECT_EQ(most, 4);
  EXPECT_THAT(Sleeps(), IsEmpty());
}

// Many probes of one sweep ask the store and write its file at once: the
// process's own writes are no change of another process, so no question
// gives up reading, and the file ends with every proof.
TEST_F(ProbeCycleTest, AConcurrentSweepNeverTakesItsOwnWritesForAForeignChange) {
  // Four providers with eight free models each give 32 probes, each of which ends in a proof to be
  // stored.
  const std::vector<std::string> providers = {"s1", "s2", "s3", "s4"};
  std::vector<std::string> models;
  for (int i = 0; i < 8; ++i) models.push_back(fmt::format("m{}:free", i));
  std::string entries;
  for (const std::string& p : providers) {
    entries += provider(p);
    upstream_.models(p, models);
    for (const std::string& m : models) upstream_.chat(p, m, always(toolCallReply()));
  }
  auto cfg = cycleConfig("probe_concurrency: 4\nprobe_min_interval_ms: -1\n", entries, true);

  EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), static_cast<int>(providers.size() * models.size()));
  EXPECT_THAT(LinesWith("provider capability refresh failed"), IsEmpty());
  // A second store is loaded from the same path, so the proofs are looked for in the file and not
  // in the memory of the store that wrote them. A proof lost between two overlapping writes would
  // be missing here.
  toolCapabilities reread(cfg->toolCaps->path());
  ASSERT_FALSE(reread.load());
  for (const std::string& p : providers)
    for (const std::string& m : models) EXPECT_TRUE(reread.verdicts().isKnownSupported(p, m)) << p << " " << m;
}

TEST_F(ProbeCycleTest, ARankingSweepStopsOnARefusalRunAndKeepsFreeModelsAfterABalanceStop) {
  // The paid models match no ranked family, so the pins are what makes them candidates, in the
  // order p1 to p4 and ahead of the free ones.
  const std::string pins =
      "probe_min_interval_ms: -1\npinned_models:\n  - provider: s\n    model: p1\n  - provider: s\n    model: p2\n"
      "  - provider: s\n    model: p3\n  - provider: s\n    model: p4\n";
  struct tc {
    const char* name;
    std::string previousStop;
    std::vector<std::string> listed;
    std::map<std::string, cannedReply> replies;
    std::vector<std::string> asked;
    std::string stop;
  };
  // A stop left from an earlier cycle cuts the allowed run from three refusals to one. After a key
  // stop that ends the sweep, so p2 is not asked though it would answer. After a balance stop the
  // 402 of p1 rules out p2, the next pin, but the free models are still asked, and their answers
  // do not lift the stop. A 401 from a free model then concerns the key: it ends the sweep before
  // f2:free and replaces the balance reason.
  for (const tc& c : std::vector<tc>{
           {"three 401s", "", {"p1", "p2", "p3", "p4"},
            {{"p1", statusReply(401)}, {"p2", statusReply(401)}, {"p3", statusReply(401)}, {"p4", statusReply(401)}},
            {"p1", "p2", "p3"}, "stopped_auth_rejected"},
           {"after a key stop one refusal ends it", "stopped_auth_rejected", {"p1", "p2"},
            {{"p1", statusReply(403)}, {"p2", toolCallReply()}}, {"p1"}, "stopped_auth_rejected"},
           {"out of balance, the free models still answer", "stopped_out_of_balance", {"p1", "f1:free", "f2:free", "p2"},
            {{"p1", statusReply(402)}, {"f1:free", toolCallReply()}, {"f2:free", toolCallReply()}},
            {"p1", "f1:free", "f2:free"}, "stopped_out_of_balance"},
           {"out of balance, then a key refusal of a free model", "stopped_out_of_balance",
            {"p1", "f1:free", "f2:free"},
            {{"p1", statusReply(402)}, {"f1:free", statusReply(401)}, {"f2:free", toolCallReply()}},
            {"p1", "f1:free"}, "stopped_auth_rejected"},
       }) {
    SCOPED_TRACE(c.name);
    upstream_.reset();
    auto cfg = cycleConfig(pins, provider("s"), true);
    // This stands in for an earlier cycle and must come before the run, which reads the stop to
    // decide how many refusals it allows.
    if (!c.previousStop.empty()) cfg->toolCaps->probes().markProbeStop("s", c.previousStop);
    upstream_.models("s", c.listed);
    for (const auto& [model, reply] : c.replies) upstream_.chat("s", model, always(reply));
    runProbeCycle(base::Context::Background(), *cfg);
    EXPECT_EQ(upstream_.modelsAsked("s"), c.asked);
    EXPECT_EQ(stopOf(*cfg, "s"), c.stop);
  }
}

TEST_F(ProbeCycleTest, ARankingSweepRecordsPaidModelsPastTheDaysBudget) {
  auto cfg = cycleConfig(
      "probe_spend_limit: 1\nprobe_min_interval_ms: -1\npinned_models:\n  - provider: s\n    model: p1\n",
      provider("s") + provider("none"), true);
  upstream_.models("s", {"p1", "f:free"});
  upstream_.models("none", {"not-ranked", "text-embedding-3"});
  upstream_.chat("s", "f:free", always(toolCallReply()));
  // Reserving 1 uses up the day's limit of 1, so p1 no longer fits. Were the reservation to fail,
  // p1 could still be probed and the rest would prove nothing, so the test ends here.
  ASSERT_TRUE(cfg->toolCaps->probes().reserveSpend("s", 1));

  EXPECT_EQ(runProbeCycle(base::Context::Background(), *cfg), 1);
  EXPECT_EQ(upstream_.modelsAsked("s"), (std::vector<std::string>{"f:free"}));
  // p1 is not asked, but it is not passed over silently either: its record names the budget as the
  // cause. The free model goes ahead, which gives the one probe counted and paid_probes=0.
  auto rec = cfg->toolCaps->verdicts().inconclusiveReason("s", "p1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Cause, "spend_limit_reached");
  // A provider without a candidate gets a stop.
  EXPECT_THAT(upstream_.modelsAsked("none"), IsEmpty());
  // The provider does list models, but one is neither ranked, pinned nor free and the other is an
  // embedding model, so the sweep has nothing to ask.
  EXPECT_EQ(stopOf(*cfg, "none"), "no_models_known");
  EXPECT_THAT(LinesWith("tool probe cycle models_probed=1 paid_probes=0 paid_cap=20"), SizeIs(1));
}

}  // namespace
}  // namespace vastolin::gateway
