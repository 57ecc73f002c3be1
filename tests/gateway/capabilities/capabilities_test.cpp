#include "gateway/capabilities/capabilities.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "base/text.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/capabilities/store_fixture.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::At;
using testing::StoreTest;
using vastolin::testing::TempDir;

TEST(CapabilityKeysTest, NormaliseModelsAndProviders) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> models = {
      {"  ~Vendor/Model_X-Plus:free \t", "vendor/model-x-plus:free"},
      {"--a_b--", "a-b"},
      {"~~two", "~two"},
      {"~ spaced model ", "spaced model"},
      {"free/GLM_5", "free/glm-5"},
      {"~", ""},
      {" -_- ", ""},
      {"\u00a0Straße\u2003", "straße"},
  };
  for (const Case& c : models) EXPECT_EQ(normalizeCapabilityModel(c.in), c.want) << base::Quote(c.in);

  EXPECT_EQ(normalizeProvider("  OpenRouter\u3000"), "openrouter");
  EXPECT_EQ(normalizeProvider("ÄRGER"), "ärger");
  EXPECT_EQ(normalizeProvider(" \t "), "");
}

TEST(CapabilityKeysTest, ProbeCauseRules) {
  struct Case {
    int status;
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {403, "", "forbidden"},
      {403, "insufficient_quota", "forbidden"},
      {403, "invalid_api_key", "forbidden"},
      {400, "invalid_api_key", "auth_rejected"},
      {200, "permission_denied", "auth_rejected"},
      {0, "authentication_error", "auth_rejected"},
      {500, "model_not_found", "model_not_offered"},
      {400, "not_found_error", "model_not_offered"},
      {400, "model_not_in_plan", "model_not_offered"},
      {429, "insufficient_quota", "out_of_balance"},
      {402, "", "out_of_balance"},
      {401, "", "auth_rejected"},
      {404, "", "model_not_offered"},
      {410, "", "model_not_offered"},
      {429, "", "rate_limited"},
      {400, "Invalid_API_Key", "request_rejected"},  // codes compare exactly
      {1, "", "request_rejected"},
      {499, "", "request_rejected"},
      {0, "", "no_answer"},
      {500, "", "no_answer"},
      {503, "rate_limit", "no_answer"},
  };
  for (const Case& c : cases) EXPECT_EQ(probeCause(c.status, c.code), c.want) << c.status << " " << c.code;
}

TEST_F(StoreTest, CauseForRefinesOnlyA404OfAListedModel) {
  auto caps = Store();
  caps->setListed(" Groq ", {"Vendor/Model_X", "other"});
  struct Case {
    std::string model;
    int status;
    std::string code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"~vendor/model-x", 404, "", "not_found_listed"},
      {"vendor/model-x", 404, "model_not_found", "not_found_listed"},
      {"vendor/model-x", 410, "", "model_not_offered"},
      {"vendor/model-x", 404, "invalid_api_key", "auth_rejected"},
      {"unlisted", 404, "", "model_not_offered"},
      {"vendor/model-x", 403, "insufficient_quota", "forbidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caps->causeFor("groq", c.model, c.status, c.code), c.want) << c.model << " " << c.status;
    EXPECT_EQ(causeFor(caps.get(), "GROQ", c.model, c.status, c.code), c.want);
  }
  // Without a store nothing is listed.
  EXPECT_EQ(causeFor(nullptr, "groq", "vendor/model-x", 404, ""), "model_not_offered");
  EXPECT_EQ(caps->causeFor("other-provider", "vendor/model-x", 404, ""), "model_not_offered");
}

TEST_F(StoreTest, InconclusiveLifetimePerCause) {
  struct Case {
    std::string cause;
    base::Duration life;
  };
  const std::vector<Case> cases = {
      {"rate_limited", 30min},      {"no_answer", 30min},        {"forbidden", 30min},
      {"not_found_listed", 30min},  {"out_of_balance", 1h},      {"auth_rejected", 6h},
      {"model_not_offered", 6h},    {"request_rejected", 6h},    {"spend_limit_reached", 6h},
      {"written_by_a_newer_build", 6h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    auto caps = Store();
    const base::Time start = clock_.Now();
    caps->markCause("p", "m", c.cause);
    clock_.Set(start + c.life - 1s);
    auto rec = caps->inconclusiveReason("p", "m");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Cause, c.cause);
    EXPECT_EQ(rec->HTTPStatus, 0);
    EXPECT_EQ(rec->At, start);
    // A spend refusal does not keep the sweep away from the model.
    EXPECT_EQ(caps->evidenceFresh("p", "m"), c.cause != "spend_limit_reached");
    clock_.Set(start + c.life);
    EXPECT_FALSE(caps->inconclusiveReason("p", "m").has_value());
    EXPECT_FALSE(caps->evidenceFresh("p", "m"));
    clock_.Set(start);
  }
}

TEST_F(StoreTest, MarkInconclusiveUsesTheListedRefinement) {
  auto caps = Store();
  caps->setListed("p", {"listed"});
  const base::Time start = clock_.Now();
  caps->markInconclusive("p", "listed", 404, "");
  caps->markInconclusive("p", "unlisted", 404, "model_not_found");
  caps->markInconclusive("p", "gone", 410, "");
  clock_.Set(start + 31min);
  EXPECT_FALSE(caps->inconclusiveReason("p", "listed").has_value());
  auto unlisted = caps->inconclusiveReason("p", "unlisted");
  ASSERT_TRUE(unlisted.has_value());
  EXPECT_EQ(*unlisted, (probeInconclusive{404, "model_not_found", "model_not_offered", start}));
  EXPECT_TRUE(caps->inconclusiveReason("p", "gone").has_value());
}

// One row per state of a (provider, model) verdict: what is done to the
// model, how long after, and the three answers. The registry declares the
// model's slug with supports_tools true, so the rows that fall back on it
// answer true for isKnownSupported.
TEST_F(StoreTest, VerdictTable) {
  struct Case {
    std::string name;
    std::function<void(toolCapabilities&, base::FakeClock&)> act;
    base::Duration later;
    bool unsupported;
    bool known;
    bool fresh;
  };
  auto reject = [](toolCapabilities& c, base::FakeClock&) { c.markUnsupported("P", "vendor/m"); };
  auto prove = [](toolCapabilities& c, base::FakeClock&) { c.markSupported("P", "vendor/m"); };
  const std::vector<Case> cases = {
      {"no verdict", [](toolCapabilities&, base::FakeClock&) {}, 0s, false, true, false},
      {"rejected just now", reject, 0s, true, false, true},
      {"rejected 23h59m ago", reject, 23h + 59min, true, false, true},
      {"rejection expired at 24h", reject, 24h, false, false, false},
      {"rejection time in the future",
       [](toolCapabilities& c, base::FakeClock& clk) {
         clk.Advance(2h);
         c.markUnsupported("P", "vendor/m");
         clk.Advance(-2h);
       },
       24h + 1h, true, false, true},
      {"rejection cleared after an hour",
       [](toolCapabilities& c, base::FakeClock& clk) {
         c.markUnsupported("P", "vendor/m");
         clk.Advance(1h);
         c.clearUnsupported("P", "vendor/m");
       },
       22h + 59min, false, true, true},
      {"cleared rejection at 24h", 
       [](toolCapabilities& c, base::FakeClock& clk) {
         c.markUnsupported("P", "vendor/m");
         clk.Advance(1h);
         c.clearUnsupported("P", "vendor/m");
       },
       23h, false, true, false},
      {"proven just now", prove, 0s, false, true, true},
      {"proof 6 days old", prove, 24h * 6, false, true, true},
      {"proof 8 days old", prove, 24h * 8, false, true, false},
      {"proof after a rejection", [](toolCapabilities& c, base::FakeClock&) {
         c.markUnsupported("P", "vendor/m");
         c.markSupported("P", "vendor/m");
       },
       0s, false, true, true},
      {"rejection after a proof", [](toolCapabilities& c, base::FakeClock&) {
         c.markSupported("P", "vendor/m");
         c.markUnsupported("P", "vendor/m");
       },
       25h, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clk(clock_.Now());
    toolCapabilities caps;
    caps.setNow(clk.Func());
    caps.setDeclared({{"m", registryEntry{"vendor/m", {}, true, "test", "2031-01-01"}}});
    c.act(caps, clk);
    clk.Advance(c.later);
    EXPECT_EQ(caps.isUnsupported("p", "vendor/m"), c.unsupported);
    EXPECT_EQ(caps.isKnownSupported("p", "vendor/m"), c.known);
    EXPECT_EQ(caps.evidenceFresh("p", "vendor/m"), c.fresh);
  }
}

TEST_F(StoreTest, ModelIdsShareAVerdictByKey) {
  auto caps = Store();
  caps->markUnsupported("Groq", "Vendor/Model_X");
  EXPECT_TRUE(caps->isUnsupported("groq", "vendor/model-x"));
  EXPECT_TRUE(caps->isUnsupported(" GROQ ", "  ~vendor/model-x "));
  EXPECT_FALSE(caps->isUnsupported("groq", "model-x"));
  EXPECT_FALSE(caps->isUnsupported("other", "vendor/model-x"));

  caps->markUnsupported("groq", "Model-X:free");
  EXPECT_TRUE(caps->isUnsupported("groq", "model-x:free"));
  EXPECT_FALSE(caps->isUnsupported("groq", "model-x"));
}

TEST_F(StoreTest, RegistryFallbackMatchesTheSlugOnEveryProvider) {
  auto caps = Store();
  caps->setDeclared({{"glm-5.3-flash-free", registryEntry{"free/glm-5.3-flash", {}, true, "e", "2031-01-01"}},
                     {"no-tools", registryEntry{"x/no-tools", {}, false, "e", "2031-01-01"}}});
  EXPECT_TRUE(caps->isKnownSupported("any", "free/glm-5.3-flash"));
  EXPECT_TRUE(caps->isKnownSupported("other", "z-ai/glm-5.3-flash:free"));
  EXPECT_FALSE(caps->isKnownSupported("other", "z-ai/glm-5.3-flash"));
  EXPECT_FALSE(caps->isKnownSupported("any", "x/no-tools"));
  // The registry never makes evidence.
  EXPECT_FALSE(caps->evidenceFresh("any", "free/glm-5.3-flash"));
}

TEST_F(StoreTest, EmptyKeysAreNeverJudged) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  const std::vector<std::pair<std::string, std::string>> keys = {{" ", "m"}, {"p", " ~ "}, {"p", "--"}};
  for (const auto& [provider, model] : keys) {
    caps->markUnsupported(provider, model);
    caps->markSupported(provider, model);
    caps->markInconclusive(provider, model, 429, "");
    caps->markCause(provider, model, "no_answer");
    EXPECT_FALSE(caps->failSample(provider, model));
    EXPECT_FALSE(caps->isUnsupported(provider, model));
    EXPECT_FALSE(caps->isKnownSupported(provider, model));
  }
  caps->markProbeStop(" ", "no_models_known");
  EXPECT_EQ(Writes(), 0);
  EXPECT_FALSE(base::Exists(caps->path()));
}

TEST_F(StoreTest, TwoStrikesInDifferentCycles) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  caps->beginCycle();
  EXPECT_TRUE(caps->inCycle());
  EXPECT_FALSE(caps->failSample("p", "m"));
  EXPECT_FALSE(caps->failSample("p", "m"));  // the same cycle counts once
  EXPECT_FALSE(caps->isUnsupported("p", "m"));
  caps->endCycle();
  EXPECT_FALSE(caps->inCycle());

  caps->beginCycle();
  EXPECT_TRUE(caps->failSample("p", "m"));
  EXPECT_TRUE(caps->isUnsupported("p", "m"));
  caps->endCycle();

  // A proof between two cycles wipes the first strike.
  caps->beginCycle();
  EXPECT_FALSE(caps->failSample("p", "n"));
  caps->endCycle();
  caps->markSupported("p", "n");
  caps->beginCycle();
  EXPECT_FALSE(caps->failSample("p", "n"));
  EXPECT_FALSE(caps->isUnsupported("p", "n"));
  caps->endCycle();

  // Outside a cycle one failure rejects.
  EXPECT_TRUE(caps->failSample("p", "single"));
  EXPECT_TRUE(caps->isUnsupported("p", "single"));
}

TEST_F(StoreTest, DailySpendCounter) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  clock_.Set(At("2031-11-07T23:58:00Z"));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(caps->reserveSpend("P", 10)) << i;
  const int writes = Writes();
  EXPECT_FALSE(caps->reserveSpend("p", 10));
  EXPECT_EQ(Writes(), writes);  // a refusal writes nothing
  EXPECT_EQ(caps->spendToday(" p "), 10);
  EXPECT_EQ(caps->today(), "2031-11-07");

  clock_.Advance(3min);
  EXPECT_EQ(caps->today(), "2031-11-08");
  EXPECT_EQ(caps->spendToday("p"), 0);
  EXPECT_TRUE(caps->reserveSpend("p", 10));
  EXPECT_EQ(caps->spendToday("p"), 1);

  EXPECT_FALSE(caps->reserveSpend("q", 0));
  EXPECT_FALSE(caps->reserveSpend("q", -3));
  EXPECT_EQ(caps->spendToday("q"), 0);
}

TEST_F(StoreTest, PruneRemovesRecordsThatNoLongerCount) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  const base::Time start = clock_.Now();
  caps->markCause("a", "live", "auth_rejected");
  caps->markCause("a", "stale", "rate_limited");
  clock_.Set(start + 1h);
  caps->markCause("b", "future", "auth_rejected");
  clock_.Set(start + 40min);
  EXPECT_FALSE(caps->inconclusiveReason("b", "future").has_value());  // from the future: not live

  const int before = Writes();
  caps->pruneStaleInconclusive();
  EXPECT_EQ(Writes(), before + 1);
  auto records = caps->inconclusiveRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records["a"], ::testing::SizeIs(1));
  EXPECT_TRUE(records["a"].contains("live"));

  caps->pruneStaleInconclusive();
  EXPECT_EQ(Writes(), before + 1);  // nothing went, nothing written
}

TEST_F(StoreTest, ProbeStopsAndSweepTimes) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  EXPECT_FALSE(caps->probeStop("p").has_value());
  caps->markProbeStop("P", "stopped_out_of_balance");
  EXPECT_EQ(caps->probeStop(" p "), (probeStopRecord{"stopped_out_of_balance", clock_.Now()}));
  EXPECT_THAT(LinesWith("tool probe stopped"),
              ElementsAre(HasSubstr("tool probe stopped provider=p reason=stopped_out_of_balance")));

  caps->clearProbeStop("p");
  EXPECT_FALSE(caps->probeStop("p").has_value());
  const int writes = Writes();
  caps->clearProbeStop("p");
  EXPECT_EQ(Writes(), writes);

  EXPECT_FALSE(caps->lastSweep().has_value());
  caps->setSweepTimes(At("2031-11-07T05:00:00Z"), At("2031-11-08T05:00:00Z"));
  EXPECT_EQ(caps->lastSweep(), At("2031-11-07T05:00:00Z"));
  EXPECT_EQ(caps->nextSweep(), At("2031-11-08T05:00:00Z"));
}

TEST_F(StoreTest, MarksLogWhatChanged) {
  auto caps = Store();
  caps->markSupported("Groq", "Vendor/Model_X");
  caps->markUnsupported("Groq", "Vendor/Model_X");
  caps->clearUnsupported("Groq", "Vendor/Model_X");
  caps->clearUnsupported("Groq", "Vendor/Model_X");  // nothing left to clear: no line
  EXPECT_THAT(LinesWith("model capability"),
              ElementsAre(HasSubstr("model capability enabled provider=groq model=vendor/model-x capability=tools"),
                          HasSubstr("model capability disabled provider=groq model=vendor/model-x capability=tools"),
                          HasSubstr("model capability denial cleared provider=groq model=vendor/model-x "
                                    "capability=tools reason=forced_tool_choice_unsupported")));

  // Names from upstreams reach the log cut and without control characters.
  const std::string longID = "evil\x1b[2Jmodel/" + std::string(200, 'x');
  caps->markUnsupported("groq", longID);
  auto lines = LinesWith("model capability disabled provider=groq model=evil");
  ASSERT_EQ(lines.size(), 1u);
  const std::string logged = lines[0].substr(lines[0].find("model=evil") + 6);
  const std::string model = logged.substr(0, logged.find(' '));
  EXPECT_EQ(model, base::CutServerName(normalizeCapabilityModel(longID)));
  EXPECT_LE(model.size(), 80u);
  EXPECT_EQ(model.find('\x1b'), std::string::npos);
}

// Log lines of marks, the persist failure included, are written once the
// store's lock is free: a question from another thread answers while the
// line is being written.
TEST_F(StoreTest, LogLinesAreWrittenWithTheLockFree) {
  TempDir dir;
  // The store's directory is a regular file: every write fails at once.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("file"), "x"));
  auto caps = Store(dir.Join("file/" + std::string(kCapabilitiesFileName)));

  std::atomic<int> checked{0};
  std::atomic<int> blocked{0};
  // A blocked question finishes only once the mark returns; its future is
  // kept until then.
  std::vector<std::future<bool>> pending;
  base::SetLogSink([&](std::string_view line) {
    if (line.find("provider capability refresh failed") != std::string_view::npos) return;
    auto answer = std::async(std::launch::async, [&] { return caps->inCycle(); });
    if (answer.wait_for(30s) != std::future_status::ready) ++blocked;
    pending.push_back(std::move(answer));
    ++checked;
  });
  caps->markUnsupported("p", "m");
  caps->markSupported("p", "m");
  caps->markProbeStop("p", "no_models_known");
  caps->markCause("p", "m", "no_answer");
  base::SetLogSink({});
  for (auto& f : pending) f.wait();
  // Four persist failures and three mark lines.
  EXPECT_EQ(checked.load(), 7);
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
}  // namespace vastolin::gateway
