/*
 * Pins how the capability store judges a (provider, model) pair, from raw names through marks to
 * the answers that routing asks for. Each name is normalised to a key, a mark stores a record
 * under that key with the current time, and a later question weighs the record's age against the
 * clock. The first tests check the pure naming and cause functions through tables. The rest use
 * the StoreTest fixture, whose clock_ drives the stores it makes, so time passes only when a test
 * sets it, and whose Writes() shows whether a call reached the file.
 */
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

// The model rows fix the order of the steps: trim, drop one leading tilde, trim again, lower the
// case, turn underscores into hyphens and strip hyphens at the ends. So "--a_b--" gives "a-b", and
// "~~two" keeps its second tilde. Trimming covers Unicode spaces as well, and a ":free" suffix or
// "free/" prefix stays in the key. A name made only of separators ends up empty, which the store
// treats as no key.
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

  // Providers are trimmed and lowered beyond ASCII too: the ideographic space goes and "Ä" becomes
  // "ä".
  EXPECT_EQ(normalizeProvider("  OpenRouter\u3000"), "openrouter");
  EXPECT_EQ(normalizeProvider("ÄRGER"), "ärger");
  EXPECT_EQ(normalizeProvider(" \t "), "");
}

// A stored record that names no cause gets one from its status and code.
TEST(CapabilityKeysTest, StoredProbeCauseRules) {
  struct Case {
    int status;
    std::string code;
    std::string want;
  };
  // The rows set the precedence. A 403 is forbidden whatever its code; after that a known code
  // beats the status, so 429 with insufficient_quota is out_of_balance, not rate_limited; only
  // then does the status decide. A code that is not recognised, like "rate_limit" on the 503,
  // leaves the status in charge. Status 0 and the 5xx rows mean no answer, while 1 and 499 fall to
  // request_rejected.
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
  for (const Case& c : cases) EXPECT_EQ(storedProbeCause(c.status, c.code), c.want) << c.status << " " << c.code;
}

// A probe's cause follows the router's judgement of the send, so a probe
// cools and retries a route as a served request would; the code and the
// status refine only what the class leaves open.
TEST(CapabilityKeysTest, ProbeCauseFollowsTheClass) {
  using ai::FailureClass;
  struct Case {
    FailureClass cls;
    int status;
    std::string code;
    std::string want;
  };
  // The same status can lead to different causes: 200 is no_answer under ServerError but
  // request_rejected under Inconclusive. Unusable leaves the most open, so there 403 wins over any
  // code shown, then the code wins over the status: 404 with invalid_api_key is auth_rejected.
  const std::vector<Case> cases = {
      {FailureClass::Quota, 402, "", "out_of_balance"},
      {FailureClass::KeyCap, 402, "", "out_of_balance"},
      // A 403 that says the quota is spent is a balance, not a ban.
      {FailureClass::Quota, 403, "", "out_of_balance"},
      {FailureClass::Quota, 400, "insufficient_quota", "out_of_balance"},
      {FailureClass::RateLimited, 429, "", "rate_limited"},
      {FailureClass::RateLimited, 400, "", "rate_limited"},
      // A timeout is a missing answer whatever its status: a 408 too.
      {FailureClass::Timeout, 408, "", "no_answer"},
      {FailureClass::Timeout, 0, "", "no_answer"},
      {FailureClass::Timeout, 504, "", "no_answer"},
      // A body cut off after its 200 came is no refusal of the request.
      {FailureClass::ServerError, 200, "", "no_answer"},
      {FailureClass::ServerError, 502, "", "no_answer"},
      {FailureClass::StreamIncomplete, 200, "", "no_answer"},
      {FailureClass::Unusable, 403, "model_not_found", "forbidden"},
      {FailureClass::Unusable, 404, "invalid_api_key", "auth_rejected"},
      {FailureClass::Unusable, 401, "", "auth_rejected"},
      {FailureClass::Unusable, 0, "", "no_answer"},
      {FailureClass::Unusable, 404, "", "model_not_offered"},
      {FailureClass::Unusable, 410, "", "model_not_offered"},
      // A 400 or 422 that names its model as not loaded.
      {FailureClass::Unusable, 422, "", "model_not_offered"},
      {FailureClass::Unusable, 400, "model_not_found", "model_not_offered"},
      {FailureClass::RequestFault, 400, "", "request_rejected"},
      {FailureClass::RequestFault, 400, "invalid_api_key", "auth_rejected"},
      {FailureClass::RouteLimit, 400, "context_length_exceeded", "request_rejected"},
      {FailureClass::ProviderFault, 400, "", "request_rejected"},
      {FailureClass::CapabilityMiss, 400, "", "request_rejected"},
      {FailureClass::RawMarkup, 200, "", "request_rejected"},
      {FailureClass::Inconclusive, 302, "", "request_rejected"},
      {FailureClass::Inconclusive, 200, "", "request_rejected"},
      {FailureClass::None, 0, "", "no_answer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(probeCause(c.cls, c.status, c.code), c.want)
        << ai::FailureClassName(c.cls) << " " << c.status << " " << c.code;
}

TEST_F(StoreTest, CauseForRefinesOnlyA404OfAListedModel) {
  auto caps = Store();
  // The listing and the questions below spell the names differently on purpose, so a match shows
  // that both sides are normalised.
  caps->probes().setListed(" Groq ", {"Vendor/Model_X", "other"});
  using ai::FailureClass;
  struct Case {
    std::string model;
    FailureClass cls;
    int status;
    std::string code;
    std::string want;
  };
  // The refinement applies after the ordinary cause is found, and only when that cause is
  // model_not_offered. That is why a 404 with invalid_api_key stays auth_rejected even for a
  // listed model.
  const std::vector<Case> cases = {
      {"~vendor/model-x", FailureClass::Unusable, 404, "", "not_found_listed"},
      {"vendor/model-x", FailureClass::Unusable, 404, "model_not_found", "not_found_listed"},
      {"vendor/model-x", FailureClass::Unusable, 410, "", "model_not_offered"},
      {"vendor/model-x", FailureClass::Unusable, 404, "invalid_api_key", "auth_rejected"},
      {"unlisted", FailureClass::Unusable, 404, "", "model_not_offered"},
      {"vendor/model-x", FailureClass::Unusable, 403, "insufficient_quota", "forbidden"},
      // Only a 404 is refined: a 422 that names the model stays missing.
      {"vendor/model-x", FailureClass::Unusable, 422, "", "model_not_offered"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caps->verdicts().causeFor("groq", c.model, c.cls, c.status, c.code), c.want)
        << c.model << " " << c.status;
    // The free function must agree with the store's own method; it exists for callers that may
    // hold no store and accepts a null pointer.
    EXPECT_EQ(causeFor(caps.get(), "GROQ", c.model, c.cls, c.status, c.code), c.want);
  }
  // Without a store nothing is listed.
  EXPECT_EQ(causeFor(nullptr, "groq", "vendor/model-x", ai::FailureClass::Unusable, 404, ""), "model_not_offered");
  // A listing belongs to one provider, so the same model id asked of another provider counts as
  // unlisted.
  EXPECT_EQ(caps->verdicts().causeFor("other-provider", "vendor/model-x", ai::FailureClass::Unusable, 404, ""),
            "model_not_offered");
}

TEST_F(StoreTest, InconclusiveLifetimePerCause) {
  struct Case {
    std::string cause;
    base::Duration life;
  };
  // Causes that may pass quickly live half an hour, a spent balance one hour, the others six. A
  // cause the store does not know also gets six hours, so a record with an unfamiliar cause still
  // expires.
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
    caps->verdicts().markCause("p", "m", c.cause);
    // The end of the lifetime is exclusive. A rate_limited mark made at T still answers at T plus
    // 29m59s and is gone at exactly T plus 30m.
    clock_.Set(start + c.life - 1s);
    auto rec = caps->verdicts().inconclusiveReason("p", "m");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Cause, c.cause);
    // markCause takes no status, so the record holds 0 here.
    EXPECT_EQ(rec->HTTPStatus, 0);
    EXPECT_EQ(rec->At, start);
    // A spend refusal does not keep the sweep away from the model.
    EXPECT_EQ(caps->verdicts().evidenceFresh("p", "m"), c.cause != "spend_limit_reached");
    clock_.Set(start + c.life);
    EXPECT_FALSE(caps->verdicts().inconclusiveReason("p", "m").has_value());
    EXPECT_FALSE(caps->verdicts().evidenceFresh("p", "m"));
    // clock_ outlives the store of this row, so it goes back to the start for the next one.
    clock_.Set(start);
  }
}

TEST_F(StoreTest, MarkInconclusiveUsesTheListedRefinement) {
  auto caps = Store();
  caps->probes().setListed("p", {"listed"});
  const base::Time start = clock_.Now();
  caps->verdicts().markInconclusive("p", "listed", ai::FailureClass::Unusable, 404, "");
  caps->verdicts().markInconclusive("p", "unlisted", ai::FailureClass::Unusable, 404, "model_not_found");
  caps->verdicts().markInconclusive("p", "gone", ai::FailureClass::Unusable, 410, "");
  // 31 minutes is just past the half hour of not_found_listed and well inside the six hours of
  // model_not_offered, so which records survive tells which cause each 404 was given.
  clock_.Set(start + 31min);
  EXPECT_FALSE(caps->verdicts().inconclusiveReason("p", "listed").has_value());
  auto unlisted = caps->verdicts().inconclusiveReason("p", "unlisted");
  ASSERT_TRUE(unlisted.has_value());
  // The record keeps the status and code as they were passed, next to the derived cause and the
  // time of the mark.
  EXPECT_EQ(*unlisted, (probeInconclusive{404, "model_not_found", "model_not_offered", start}));
  EXPECT_TRUE(caps->verdicts().inconclusiveReason("p", "gone").has_value());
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
  // Marks use "P" and the questions below use "p", so each row also relies on the provider key
  // ignoring case.
  auto reject = [](toolCapabilities& c, base::FakeClock&) { c.verdicts().markUnsupported("P", "vendor/m"); };
  auto prove = [](toolCapabilities& c, base::FakeClock&) { c.verdicts().markSupported("P", "vendor/m"); };
  // An expired rejection stops answering unsupported, yet isKnownSupported stays false: age alone
  // does not bring the declared support back, whereas a clear or a proof does. A proof goes stale
  // as evidence somewhere between six and eight days, but the model remains known as supported.
  const std::vector<Case> cases = {
      {"no verdict", [](toolCapabilities&, base::FakeClock&) {}, 0s, false, true, false},
      {"rejected just now", reject, 0s, true, false, true},
      {"rejected 23h59m ago", reject, 23h + 59min, true, false, true},
      {"rejection expired at 24h", reject, 24h, false, false, false},
      {"rejection time in the future",
       [](toolCapabilities& c, base::FakeClock& clk) {
         // The clock runs ahead for the mark and then returns, so the rejection is stamped two
         // hours in the future. Asked 25 hours later it is only 23 hours old and still holds.
         clk.Advance(2h);
         c.verdicts().markUnsupported("P", "vendor/m");
         clk.Advance(-2h);
       },
       24h + 1h, true, false, true},
      {"rejection cleared after an hour",
       [](toolCapabilities& c, base::FakeClock& clk) {
         c.verdicts().markUnsupported("P", "vendor/m");
         clk.Advance(1h);
         // Clearing lifts the denial but keeps the time of the rejection as evidence. One hour
         // before the clear plus 22h59m after it makes 23h59m, still fresh; the next row reaches
         // 24h and is not.
         c.verdicts().clearUnsupported("P", "vendor/m");
       },
       22h + 59min, false, true, true},
      {"cleared rejection at 24h", 
       [](toolCapabilities& c, base::FakeClock& clk) {
         c.verdicts().markUnsupported("P", "vendor/m");
         clk.Advance(1h);
         c.verdicts().clearUnsupported("P", "vendor/m");
       },
       23h, false, true, false},
      {"proven just now", prove, 0s, false, true, true},
      {"proof 6 days old", prove, 24h * 6, false, true, true},
      {"proof 8 days old", prove, 24h * 8, false, true, false},
      {"proof after a rejection", [](toolCapabilities& c, base::FakeClock&) {
         // The later mark replaces the earlier one; the two are not kept side by side.
         c.verdicts().markUnsupported("P", "vendor/m");
         c.verdicts().markSupported("P", "vendor/m");
       },
       0s, false, true, true},
      {"rejection after a proof", [](toolCapabilities& c, base::FakeClock&) {
         // A proof would still be fresh after 25 hours, so the false answers show that the
         // rejection wiped it and then expired itself.
         c.verdicts().markSupported("P", "vendor/m");
         c.verdicts().markUnsupported("P", "vendor/m");
       },
       25h, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own clock because act may move it. It is declared before caps, which reads
    // the time through it, so it is destroyed after caps.
    base::FakeClock clk(clock_.Now());
    toolCapabilities caps;
    caps.setNow(clk.Func());
    // The map key is the slug "m", while the questions use the full id "vendor/m"; the fallback
    // has to derive one from the other.
    caps.setDeclared({{"m", registryEntry{"vendor/m", {}, true, "test", "2031-01-01"}}});
    c.act(caps, clk);
    clk.Advance(c.later);
    EXPECT_EQ(caps.verdicts().isUnsupported("p", "vendor/m"), c.unsupported);
    EXPECT_EQ(caps.verdicts().isKnownSupported("p", "vendor/m"), c.known);
    EXPECT_EQ(caps.verdicts().evidenceFresh("p", "vendor/m"), c.fresh);
  }
}

TEST_F(StoreTest, ModelIdsShareAVerdictByKey) {
  auto caps = Store();
  caps->verdicts().markUnsupported("Groq", "Vendor/Model_X");
  EXPECT_TRUE(caps->verdicts().isUnsupported("groq", "vendor/model-x"));
  EXPECT_TRUE(caps->verdicts().isUnsupported(" GROQ ", "  ~vendor/model-x "));
  // The vendor prefix is part of a verdict's key, so a bare slug does not match. The registry
  // fallback is looser and does ignore the prefix.
  EXPECT_FALSE(caps->verdicts().isUnsupported("groq", "model-x"));
  EXPECT_FALSE(caps->verdicts().isUnsupported("other", "vendor/model-x"));

  // The free variant is a model of its own: rejecting it says nothing about the paid one.
  caps->verdicts().markUnsupported("groq", "Model-X:free");
  EXPECT_TRUE(caps->verdicts().isUnsupported("groq", "model-x:free"));
  EXPECT_FALSE(caps->verdicts().isUnsupported("groq", "model-x"));
}

TEST_F(StoreTest, RegistryFallbackMatchesTheSlugOnEveryProvider) {
  auto caps = Store();
  caps->setDeclared({{"glm-5.3-flash-free", registryEntry{"free/glm-5.3-flash", {}, true, "e", "2031-01-01"}},
                     {"no-tools", registryEntry{"x/no-tools", {}, false, "e", "2031-01-01"}}});
  EXPECT_TRUE(caps->verdicts().isKnownSupported("any", "free/glm-5.3-flash"));
  // Both spellings reduce to the slug glm-5.3-flash-free: the vendor goes, and a "free/" prefix or
  // a ":free" suffix becomes "-free". Without either mark the slug is glm-5.3-flash, which is not
  // declared, so the next line is false.
  EXPECT_TRUE(caps->verdicts().isKnownSupported("other", "z-ai/glm-5.3-flash:free"));
  EXPECT_FALSE(caps->verdicts().isKnownSupported("other", "z-ai/glm-5.3-flash"));
  EXPECT_FALSE(caps->verdicts().isKnownSupported("any", "x/no-tools"));
  // The registry never makes evidence.
  EXPECT_FALSE(caps->verdicts().evidenceFresh("any", "free/glm-5.3-flash"));
}

TEST_F(StoreTest, EmptyKeysAreNeverJudged) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  // Each pair has one half that normalises to nothing: a blank provider, a lone tilde, or only
  // hyphens.
  const std::vector<std::pair<std::string, std::string>> keys = {{" ", "m"}, {"p", " ~ "}, {"p", "--"}};
  for (const auto& [provider, model] : keys) {
    caps->verdicts().markUnsupported(provider, model);
    caps->verdicts().markSupported(provider, model);
    caps->verdicts().markInconclusive(provider, model, ai::FailureClass::RateLimited, 429, "");
    caps->verdicts().markCause(provider, model, "no_answer");
    // No cycle is open, where one failure would reject a model with a real key; the false answer
    // comes from the empty key.
    EXPECT_FALSE(caps->verdicts().failSample(provider, model));
    EXPECT_FALSE(caps->verdicts().isUnsupported(provider, model));
    EXPECT_FALSE(caps->verdicts().isKnownSupported(provider, model));
  }
  caps->probes().markProbeStop(" ", "no_models_known");
  // Checking the write count and the file shows that the marks were dropped altogether, not stored
  // under an empty key.
  EXPECT_EQ(Writes(), 0);
  EXPECT_FALSE(base::Exists(caps->path()));
}

TEST_F(StoreTest, TwoStrikesInDifferentCycles) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  caps->probes().beginCycle();
  EXPECT_TRUE(caps->probes().inCycle());
  // failSample returns true only when this failure rejects the model. Within a cycle the first
  // failure just leaves a strike.
  EXPECT_FALSE(caps->verdicts().failSample("p", "m"));
  EXPECT_FALSE(caps->verdicts().failSample("p", "m"));  // the same cycle counts once
  EXPECT_FALSE(caps->verdicts().isUnsupported("p", "m"));
  caps->probes().endCycle();
  EXPECT_FALSE(caps->probes().inCycle());

  caps->probes().beginCycle();
  // The strike from the earlier cycle outlives endCycle, so this second one, in a new cycle, makes
  // the rejection.
  EXPECT_TRUE(caps->verdicts().failSample("p", "m"));
  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "m"));
  caps->probes().endCycle();

  // A proof between two cycles wipes the first strike.
  caps->probes().beginCycle();
  // A fresh model is needed here, since "m" is already rejected.
  EXPECT_FALSE(caps->verdicts().failSample("p", "n"));
  caps->probes().endCycle();
  caps->verdicts().markSupported("p", "n");
  caps->probes().beginCycle();
  // Had the strike before the proof survived, this would be the second one and would return true.
  EXPECT_FALSE(caps->verdicts().failSample("p", "n"));
  EXPECT_FALSE(caps->verdicts().isUnsupported("p", "n"));
  caps->probes().endCycle();

  // Outside a cycle one failure rejects.
  EXPECT_TRUE(caps->verdicts().failSample("p", "single"));
  EXPECT_TRUE(caps->verdicts().isUnsupported("p", "single"));
}

TEST_F(StoreTest, PruneRemovesRecordsThatNoLongerCount) {
  TempDir dir;
  auto caps = Store(dir.Join(std::string(kCapabilitiesFileName)));
  const base::Time start = clock_.Now();
  caps->verdicts().markCause("a", "live", "auth_rejected");
  caps->verdicts().markCause("a", "stale", "rate_limited");
  clock_.Set(start + 1h);
  caps->verdicts().markCause("b", "future", "auth_rejected");
  // The clock steps back to T plus 40 minutes. By then "live" has used 40 minutes of its six
  // hours, "stale" is ten minutes past its half hour, and "future" carries a time 20 minutes
  // ahead.
  clock_.Set(start + 40min);
  EXPECT_FALSE(caps->verdicts().inconclusiveReason("b", "future").has_value());  // from the future: not live

  const int before = Writes();
  caps->verdicts().pruneStaleInconclusive();
  // Two records go in a single write.
  EXPECT_EQ(Writes(), before + 1);
  auto records = caps->views().inconclusiveRecords();
  // Provider "b" lost its only record, and its entry goes with it instead of staying behind empty.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records["a"], ::testing::SizeIs(1));
  EXPECT_TRUE(records["a"].contains("live"));

  caps->verdicts().pruneStaleInconclusive();
  EXPECT_EQ(Writes(), before + 1);  // nothing went, nothing written
}

TEST_F(StoreTest, MarksLogWhatChanged) {
  auto caps = Store();
  // The three calls run in this order so that each one changes something: a proof, a rejection
  // that overrides it, then a clear that has a rejection to lift.
  caps->verdicts().markSupported("Groq", "Vendor/Model_X");
  caps->verdicts().markUnsupported("Groq", "Vendor/Model_X");
  caps->verdicts().clearUnsupported("Groq", "Vendor/Model_X");
  caps->verdicts().clearUnsupported("Groq", "Vendor/Model_X");  // nothing left to clear: no line
  EXPECT_THAT(LinesWith("model capability"),
              ElementsAre(HasSubstr("model capability enabled provider=groq model=vendor/model-x capability=tools"),
                          HasSubstr("model capability disabled provider=groq model=vendor/model-x capability=tools"),
                          HasSubstr("model capability denial cleared provider=groq model=vendor/model-x "
                                    "capability=tools reason=forced_tool_choice_unsupported")));

  // Names from upstreams reach the log cut and without control characters.
  const std::string longID = "evil\x1b[2Jmodel/" + std::string(200, 'x');
  caps->verdicts().markUnsupported("groq", longID);
  auto lines = LinesWith("model capability disabled provider=groq model=evil");
  ASSERT_EQ(lines.size(), 1u);
  // The offset of 6 skips "model=", and the value then runs to the next space.
  const std::string logged = lines[0].substr(lines[0].find("model=evil") + 6);
  const std::string model = logged.substr(0, logged.find(' '));
  // The id is normalised first and cut afterwards. It is 214 bytes long, so the limit of 80 below
  // really has to shorten it.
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
  // The sink runs while a mark is writing its line. It asks a question from a second thread,
  // because that is what would hang if the marking thread still held the lock; the wait would then
  // run out and count as blocked.
  base::SetLogSink([&](std::string_view line) {
    if (line.find("provider capability refresh failed") != std::string_view::npos) return;
    auto answer = std::async(std::launch::async, [&] { return caps->probes().inCycle(); });
    if (answer.wait_for(30s) != std::future_status::ready) ++blocked;
    // A future from std::async waits for its task when destroyed. Dropping a blocked one here
    // would stop the sink from returning, and the mark with it.
    pending.push_back(std::move(answer));
    ++checked;
  });
  caps->verdicts().markUnsupported("p", "m");
  caps->verdicts().markSupported("p", "m");
  caps->probes().markProbeStop("p", "no_models_known");
  caps->verdicts().markCause("p", "m", "no_answer");
  // The sink refers to local variables of this test, so it must be removed before they go out of
  // scope.
  base::SetLogSink({});
  for (auto& f : pending) f.wait();
  // Four persist failures and three mark lines.
  EXPECT_EQ(checked.load(), 7);
  EXPECT_EQ(blocked.load(), 0);
}

}  // namespace
}  // namespace vastolin::gateway
