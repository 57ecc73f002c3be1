/*
 * Runs the tool probe against a scripted upstream and checks what it concludes about a provider's
 * models. A test scripts the upstream's replies per provider and model, builds a configuration,
 * and calls probeOneModel for one model or ProbeProviders for the walk over providers. It then
 * compares the returned record with the traces the probe left: the upstream's request log, the
 * recorded sleeps, the router's cooldown reasons and the verdicts and spend in the capability
 * store. The upstream, its log and the clock are shared by the cases of a test while the
 * configuration is built anew for each case, so most tables use the case name as the model name to
 * tell the log entries apart. One table of its own checks how probeErrorCode picks a code out of a
 * refusal.
 */
#include "gateway/assembly/tool_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/router.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/assembly/probe_fixture.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using testing::always;
using testing::cannedReply;
using testing::chatCall;
using testing::statusReply;
using testing::textReply;
using testing::toolCallReply;

// Answers from a list, one per call; the last one repeats.
testing::chatScript inTurn(std::vector<cannedReply> replies) {
  // The counter sits behind a shared_ptr so that copies of the returned closure keep counting
  // together. fetch_add yields the value before the increment: with two replies, the calls 0, 1
  // and 2 get the replies 0, 1 and 1. The list must hold at least one reply, because size() - 1
  // wraps around for an empty one.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [replies, n](const chatCall&) {
    const size_t i = n->fetch_add(1);
    return replies[std::min(i, replies.size() - 1)];
  };
}

// Answers by the bearer key: a status per key, the last one repeats.
testing::chatScript byKey(std::map<std::string, cannedReply> replies) {
  // A key in the map gets the same reply on every call. A key outside it, or a request without
  // one, gets a 500, so a send with an unexpected key shows up in the status a test checks.
  return [replies](const chatCall& c) {
    auto it = replies.find(c.key);
    return it == replies.end() ? statusReply(500) : it->second;
  };
}

// Helpers for a configuration whose single provider is named "a". The probe and cooling helpers
// have that name built in, so they work with what one() builds; the model is a free argument and
// need not appear in the configuration.
class ToolProbeTest : public testing::probeFixture {
 protected:
  // One provider on the upstream; extra lines are indented four blanks.
  std::string provider(std::string_view name, std::string_view extra = "", bool enabled = true) {
    // The extra text is pasted in unchanged as the end of the entry, so it must carry its own
    // indentation and end in a newline; otherwise the next provider's entry would run into it.
    return fmt::format("  - name: {}\n    base_url: {}\n    enabled: {}\n{}", name, upstream_.baseURL(name), enabled,
                       extra);
  }
  std::shared_ptr<Config> one(std::string_view extra = "    api_key_env: KEY_A\n    model: m1\n",
                              std::string_view top = "") {
    // The top text stands before the providers key and so holds top-level settings such as
    // probe_spend_limit, again with its own newline. KEY_A resolves to k1, the same key that probe
    // passes by default.
    return build(fmt::format("{}providers:\n{}", top, provider("a", extra)), {{"KEY_A", "k1"}});
  }
  ProviderProbe probe(const Config& cfg, const std::string& model, std::vector<std::string> keys = {"k1"}) {
    const ProviderEntry* entry = cfg.provider("a");
    EXPECT_NE(entry, nullptr);
    // The keys are handed over directly and not resolved from the configuration, so a test can
    // walk two keys although the entry names one variable. The record passed in is the starting
    // point that the probe fills. The entry is dereferenced here, so the configuration must
    // contain provider "a".
    return probeOneModel(base::Context::Background(), cfg, *entry, keys, model, 5s, false,
                         ProviderProbe{.Provider = "a", .ConfiguredEnabled = true});
  }
  // The route's cooldown reason now, just before d from now and just after.
  struct coolSpan {
    std::string now, before, after;
  };
  // Brackets the end of a cooldown to within a minute on either side: for 6h it reads the reason
  // at once, at 5h59m and at 6h01m. The clock stays moved forward by d plus one minute, so this
  // belongs after the other checks of a case that depend on the time.
  coolSpan cooling(const Config& cfg, const std::string& model, base::Duration d) {
    coolSpan s;
    s.now = cfg.Router->RouteCooldownReason("a", model);
    clock_.Advance(d - 1min);
    s.before = cfg.Router->RouteCooldownReason("a", model);
    clock_.Advance(2min);
    s.after = cfg.Router->RouteCooldownReason("a", model);
    return s;
  }
};

TEST_F(ToolProbeTest, AToolCallProvesTheModelAndEndsItsQuotaCooldown) {
  auto cfg = one();
  upstream_.chat("a", "m1", always(toolCallReply()));
  // The route is cooled before the probe and the test does not move the clock, so the hour has not
  // run out when the reason is read again: an empty reason then comes from the probe's success. It
  // also shows that a route cooling for quota is still probed.
  cfg->Router->CoolRoute("a", "m1", 1h, "quota");

  const ProviderProbe r = probe(*cfg, "m1");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Model, "m1");
  EXPECT_EQ(r.HTTPStatus, 200);
  EXPECT_EQ(r.KeyAttempts, 1);
  EXPECT_EQ(r.PromptTokens, 31);
  EXPECT_EQ(r.CompletionTokens, 6);
  EXPECT_EQ(r.ToolCalls, 1);
  EXPECT_EQ(r.ErrorCode, "");
  EXPECT_TRUE(cfg->toolCaps->verdicts().isKnownSupported("a", "m1"));
  EXPECT_EQ(cfg->Router->RouteCooldownReason("a", "m1"), "");
  EXPECT_THAT(LinesWith("model capability enabled provider=a model=m1 capability=tools"), ::testing::SizeIs(1));

  // The request as the upstream saw it.
  const std::vector<chatCall> calls = upstream_.calls();
  // Stops the test here when the count is off, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  const nlohmann::json& body = calls[0].body;
  EXPECT_EQ(calls[0].key, "k1");
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"],
            nlohmann::json::parse(R"([{"role":"user","content":"Call vastolin_probe now with an empty object. )"
                                  R"(Do not answer in text."}])"));
  EXPECT_EQ(body["tools"], nlohmann::json::parse(R"([{"type":"function","function":{"name":"vastolin_probe",)"
                                                 R"("description":"Confirms this provider accepts tool calls.",)"
                                                 R"("parameters":{"type":"object","properties":{},)"
                                                 R"("additionalProperties":false}}}])"));
  EXPECT_EQ(body["tool_choice"], "required");
  // The next test depends on this budget: its text replies of 600 and 512 tokens are treated as
  // cut off, while those of 20 tokens are treated as complete.
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_FALSE(body.contains("temperature"));
}

TEST_F(ToolProbeTest, ACleanAnswerWithoutAToolCallIsDecidedByItsBudgetAndTheCycle) {
  struct tc {
    const char* name;
    std::vector<cannedReply> replies;
    bool inCycle;
    bool withStore;
    std::string status;
    int64_t sends;
    bool rejected;
    // The cause is checked apart from the status, because an inconclusive result leaves a record
    // in the store while a rejected one leaves an unsupported verdict.
    std::string cause;  // of the inconclusive record, empty for none
    int64_t toolCalls;
    int64_t firstTokens;
  };
  // A complete text without a call is asked a second time when there is a store and no cycle is
  // running. Two such texts mark the model unsupported; a second answer that is cut off or fails
  // leaves it inconclusive, and that 500 is not retried. Inside a cycle, or without a store, one
  // send is enough to report unsupported_tools, but no verdict is stored. For example, 20 tokens
  // and then 512 give two sends, "inconclusive" and a reported count of 20.
  const std::vector<tc> cases = {
      {"cut off at the budget", {textReply(600)}, false, true, "inconclusive", 1, false, "no_answer", 0, 600},
      {"text twice outside a cycle", {textReply(20)}, false, true, "unsupported_tools", 2, true, "", 0, 20},
      {"text, then a call", {textReply(20), toolCallReply()}, false, true, "ok", 2, false, "", 1, 20},
      {"text, then cut off", {textReply(20), textReply(512)}, false, true, "inconclusive", 2, false, "no_answer", 0,
       20},
      {"text, then an error", {textReply(20), statusReply(500)}, false, true, "inconclusive", 2, false, "no_answer", 0,
       20},
      {"text inside a cycle is a first strike", {textReply(20)}, true, true, "unsupported_tools", 1, false, "", 0, 20},
      {"text without a store", {textReply(20)}, false, false, "unsupported_tools", 1, false, "", 0, 20},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = one();
    // Removing the store checks that the probe can run with a null toolCaps. The checks on
    // verdicts below are skipped for such a row, as there is nothing to ask.
    if (!c.withStore) cfg->toolCaps.reset();
    // The case name doubles as the model name. The upstream lives through the whole loop, so
    // distinct names keep the scripts apart and let the log be counted per case.
    upstream_.chat("a", c.name, inTurn(c.replies));
    if (c.inCycle) cfg->toolCaps->probes().beginCycle();
    const ProviderProbe r = probe(*cfg, c.name);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.KeyAttempts, c.sends);
    const std::vector<std::string> asked = upstream_.modelsAsked("a");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(c.name)), c.sends);
    EXPECT_EQ(r.ToolCalls, c.toolCalls);
    // The counts are the first answer's.
    EXPECT_EQ(r.CompletionTokens, c.firstTokens);
    if (c.withStore) {
      EXPECT_EQ(cfg->toolCaps->verdicts().isUnsupported("a", c.name), c.rejected);
      auto rec = cfg->toolCaps->verdicts().inconclusiveReason("a", c.name);
      // A missing record reads as an empty cause, so the rows with an empty cause also check that
      // nothing inconclusive was stored.
      EXPECT_EQ(rec ? rec->Cause : "", c.cause);
      cfg->toolCaps->probes().endCycle();
    }
    EXPECT_THAT(Sleeps(), IsEmpty());
  }
}

// An answer of the given message and finish, its completion counted.
cannedReply messageReply(const nlohmann::json& message, std::string_view finish, int completionTokens) {
  nlohmann::json choice = {{"index", 0}, {"message", message}, {"finish_reason", finish}};
  // The JSON library turns a braced list of name and value pairs into an object. The list around
  // choice holds no such pair, so it becomes an array of one element, which is the shape the
  // choices member needs.
  return {200, nlohmann::json({{"choices", {choice}},
                               {"usage", {{"prompt_tokens", 31}, {"completion_tokens", completionTokens}}}})
                   .dump()};
}

// An answer that leaves a client nothing, by the blank rule the walks
// judge with, or that the upstream cut or filtered, says nothing of the
// model's tools: inconclusive, never a first strike or a rejected call,
// in a cycle or not.
TEST_F(ToolProbeTest, AnAnswerThatSaysNothingIsInconclusiveNeverARejectedCall) {
  // The function object has arguments but no name, so a client could not tell what to call. With
  // null content beside it the answer holds nothing usable, even though its finish reason says
  // "tool_calls".
  const nlohmann::json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"arguments", "{}"}}}};
  const nlohmann::json nameless = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
  struct tc {
    const char* name;
    std::vector<cannedReply> replies;
    bool inCycle;
    int64_t sends;
  };
  // Nothing here is near the 512 token budget, so the content or the finish reason has to decide,
  // not the count. A blank first answer ends the probe after one send, even outside a cycle, where
  // a real text would be asked again. In the last row the first answer is a real text, so a second
  // send follows, and its blank reply makes the outcome inconclusive instead of a rejection. The
  // NUL string is built by count because a plain literal would end at its first NUL.
  const std::vector<tc> cases = {
      {"an empty text", {messageReply({{"role", "assistant"}, {"content", ""}}, "stop", 20)}, false, 1},
      {"NULs only", {messageReply({{"role", "assistant"}, {"content", std::string(3, '\0')}}, "stop", 20)}, false, 1},
      {"white space inside a cycle", {messageReply({{"role", "assistant"}, {"content", " \n"}}, "stop", 20)}, true, 1},
      {"a call without a name", {messageReply(nameless, "tool_calls", 20)}, false, 1},
      {"an empty answer the content filter ended",
       {messageReply({{"role", "assistant"}, {"content", ""}}, "content_filter", 0)}, false, 1},
      {"reasoning only, cut by its budget",
       {messageReply({{"role", "assistant"}, {"content", ""}, {"reasoning_content", "Let me think"}}, "length", 20)},
       false, 1},
      {"text, then an empty text",
       {textReply(20), messageReply({{"role", "assistant"}, {"content", ""}}, "stop", 20)}, false, 2},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = one();
    upstream_.chat("a", c.name, inTurn(c.replies));
    if (c.inCycle) cfg->toolCaps->probes().beginCycle();
    const ProviderProbe r = probe(*cfg, c.name);
    EXPECT_EQ(r.Status, "inconclusive");
    EXPECT_EQ(r.KeyAttempts, c.sends);
    EXPECT_EQ(r.ToolCalls, 0);
    EXPECT_FALSE(cfg->toolCaps->verdicts().isUnsupported("a", c.name));
    auto rec = cfg->toolCaps->verdicts().inconclusiveReason("a", c.name);
    EXPECT_EQ(rec ? rec->Cause : "", "no_answer");
    cfg->toolCaps->probes().endCycle();
  }
}

TEST_F(ToolProbeTest, ANotFoundModelIsMissingWhileTheProviderListsAnswer) {
  struct tc {
    const char* name;
    cannedReply list;
    std::string modelsURL;  // models_url, empty for the default
    bool listed;            // the store lists the model
    std::string status;
    std::string cooled;
    base::Duration cooledFor;
  };
  // After a 404 on the chat request the model list tells a missing model from a wrong address. A
  // list that answers 200 or 401 shows that the provider is there, so the model is missing; a 404,
  // a 503 or a URL that cannot be used points at the base URL. The route cools for 6h in these
  // rows, except that a model the store still lists cools for 30min.
  const std::vector<tc> cases = {
      {"list answers, model listed", {200, R"({"data":[]})"}, "", true, "missing_model", "unusable", 30min},
      {"list answers, model not listed", {200, R"({"data":[]})"}, "", false, "missing_model", "unusable", 6h},
      {"list answers 401", {401, "{}"}, "", false, "missing_model", "unusable", 6h},
      {"list answers 404", {404, "{}"}, "", false, "bad_base_url", "unusable", 6h},
      {"list answers 503", {503, "{}"}, "", false, "bad_base_url", "unusable", 6h},
      {"list URL invalid", {200, "{}"}, "ftp://127.0.0.1/models", false, "bad_base_url", "unusable", 6h},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extra = "    api_key_env: KEY_A\n" +
                              (c.modelsURL.empty() ? std::string() : "    models_url: " + c.modelsURL + "\n");
    auto cfg = one(extra);
    upstream_.listing("a", c.list);
    // The stored name differs from the probed "gone-model" in case and in its separator. The
    // shorter cooldown of the listed row therefore depends on a match that ignores both.
    if (c.listed) cfg->toolCaps->probes().setListed("a", {"other", "Gone_Model"});
    // No chat script exists for this model, and the upstream answers such a request with 404,
    // which is the starting point of every row.
    const ProviderProbe r = probe(*cfg, "gone-model");
    EXPECT_EQ(r.Status, c.status);
    // The record keeps the status of the chat request, not that of the list: with a list answering
    // 503 this is still 404.
    EXPECT_EQ(r.HTTPStatus, 404);
    const coolSpan span = cooling(*cfg, "gone-model", c.cooledFor);
    EXPECT_EQ(span.now, c.cooled);
    EXPECT_EQ(span.before, c.cooled);
    EXPECT_EQ(span.after, "");
  }
}

TEST_F(ToolProbeTest, TheModelListCheckSendsTheFirstKeyAndFollowsNoRedirect) {
  auto cfg = one();
  upstream_.listing("a", {302, "", {{"Location", upstream_.URL("/elsewhere/v1/models")}}});
  const ProviderProbe r = probe(*cfg, "gone", {"k1", "k2"});
  // A redirect is the list's own answer: the provider is there.
  EXPECT_EQ(r.Status, "missing_model");
  std::vector<std::string> listAsks;
  for (const auto& seen : upstream_.requests()) {
    // The redirect target also ends in "/models", so following it would add a second entry. The
    // single expected entry thus shows both that the redirect was not followed and that k2 was not
    // tried on the list.
    if (!seen.path.ends_with("/models")) continue;
    listAsks.push_back(seen.path + " " + seen.headers.Get("Authorization") + " " + seen.headers.Get("Accept"));
  }
  EXPECT_THAT(listAsks, ElementsAre("/a/v1/models Bearer k1 application/json"));
}

TEST_F(ToolProbeTest, RefusalsWalkTheKeysAndTransientOnesAreTriedAgain) {
  // The code in a body is what ends up in the record's ErrorCode. The 401 and the 403 carry one;
  // the 402 has only a message, so its row expects an empty code.
  const cannedReply unauthorized = statusReply(401, R"({"error":{"code":"invalid_api_key","message":"bad key"}})");
  const cannedReply broke = statusReply(402, R"({"error":{"message":"pay up"}})");
  const cannedReply forbidden = statusReply(403, R"({"error":{"code":"permission_denied"}})");
  const cannedReply limited = statusReply(429, "{}");
  struct tc {
    const char* name;
    testing::chatScript script;
    std::vector<std::string> keys;
    std::string status;
    int httpStatus;
    std::string errorCode;
    // The key of each send, in order. A 429 with two keys makes three tries over both, and each
    // try starts one key further on: k1 k2, then k2 k1, then k1 k2. A 408 stays on its key
    // instead, so it shows k1 three times.
    std::vector<std::string> keysSeen;
    // The waits between tries are 1s and then 3s unless Retry-After asks for longer, and they stop
    // at 30s. A value of 120 gives 30s twice; a value of 2 gives 2s before the second try but 3s
    // before the third, as the larger wait wins.
    std::vector<base::Duration> sleeps;
    std::string cooled;  // the route's cooldown reason afterwards
    // Read only when a cooldown reason is expected, so the rows with an empty reason can leave it
    // at zero.
    base::Duration cooledFor{};
  };
  // The rows fall into three groups. A refused key or a spent quota moves to the next key at once,
  // without a wait, and cools the route when the last key fails too. Rate limits, timeouts and
  // server errors are tried up to three times with waits between and cool nothing. Refusals that
  // concern the request, its tools or the model stop at the first key; of these only the model
  // that is not loaded cools the route.
  const std::vector<tc> cases = {
      {"401 on both keys", always(unauthorized), {"k1", "k2"}, "unusable", 401, "invalid_api_key", {"k1", "k2"}, {},
       "unusable", 6h},
      {"402 on both keys", always(broke), {"k1", "k2"}, "quota", 402, "", {"k1", "k2"}, {}, "quota", 1h},
      {"403 on both keys", always(forbidden), {"k1", "k2"}, "unusable", 403, "permission_denied", {"k1", "k2"}, {},
       "unusable", 30min},
      {"401, then the next key answers", byKey({{"k1", unauthorized}, {"k2", toolCallReply()}}), {"k1", "k2"}, "ok",
       200, "", {"k1", "k2"}, {}, ""},
      {"429 in all three tries", always(limited), {"k1", "k2"}, "rate-limited", 429, "",
       {"k1", "k2", "k2", "k1", "k1", "k2"}, {1s, 3s}, ""},
      {"429 asking for 120 seconds", always(statusReply(429, "{}", {{"Retry-After", "120"}})), {"k1"}, "rate-limited",
       429, "", {"k1", "k1", "k1"}, {30s, 30s}, ""},
      {"429 asking for 2 seconds", always(statusReply(429, "{}", {{"Retry-After", "2"}})), {"k1"}, "rate-limited",
       429, "", {"k1", "k1", "k1"}, {2s, 3s}, ""},
      {"a 500, then an answer", inTurn({statusReply(500), toolCallReply()}), {"k1"}, "ok", 200, "", {"k1", "k1"},
       {1s}, ""},
      {"a 400 without a code is not tried again", always(statusReply(400, R"({"error":{"message":"no"}})")), {"k1"},
       "request_rejected", 400, "", {"k1"}, {}, ""},
      // A 400 that says the balance is spent blames no request.
      {"a 400 of an exhausted balance", always(statusReply(400, R"({"error":{"code":"","type":"insufficient_quota"}})")),
       {"k1"}, "quota", 400, "insufficient_quota", {"k1"}, {}, "quota", 1h},
      // The probe judges each refusal as a served request would: the key
      // walk, the tries and the cooling follow the class, not the status.
      {"a 400 of an exhausted balance walks the keys",
       always(statusReply(400, R"({"error":{"type":"insufficient_quota","message":"You exceeded your quota"}})")),
       {"k1", "k2"}, "quota", 400, "insufficient_quota", {"k1", "k2"}, {}, "quota", 1h},
      {"a 408 is a timeout, tried again", always(statusReply(408, R"({"error":{"message":"took too long"}})")),
       {"k1", "k2"}, "timeout", 408, "", {"k1", "k1", "k1"}, {1s, 3s}, ""},
      {"a 401 that speaks of a timeout is a refused key",
       always(statusReply(401, R"({"error":{"message":"upstream auth timeout while validating key"}})")),
       {"k1", "k2"}, "unusable", 401, "", {"k1", "k2"}, {}, "unusable", 6h},
      {"a 422 of a model not loaded is the route's, on every key",
       always(statusReply(422, R"({"error":{"message":"model 'm' is not loaded","type":"server_error"}})")),
       {"k1", "k2"}, "unusable", 422, "", {"k1"}, {}, "unusable", 6h},
      {"a 400 blaming the request moves nothing",
       always(statusReply(400, R"({"detail":[{"loc":["body","messages"],"msg":"field required"}]})")), {"k1", "k2"},
       "request_rejected", 400, "", {"k1"}, {}, ""},
      {"a 400 refusing tools", always(statusReply(400, R"({"error":{"message":"tools are not supported"}})")),
       {"k1", "k2"}, "unsupported_tools", 400, "", {"k1"}, {}, ""},
      // An error object in place of an answer is read by its words: a rate
      // limit walks the keys and is tried again, and refuses no tools.
      {"an error object in a 200 naming a rate limit",
       always(statusReply(200, R"({"error":{"message":"Rate limit reached for requests","type":"rate_limit_error",)"
                               R"("code":"rate_limit_exceeded"}})")),
       {"k1", "k2"}, "rate-limited", 200, "rate_limit_exceeded", {"k1", "k2", "k2", "k1", "k1", "k2"}, {1s, 3s}, ""},
      // "model" and "not found" in one refusal name no missing model.
      {"a 400 naming a tool choice not found",
       always(statusReply(400, R"({"error":{"message":"Invalid 'tool_choice': function 'lookup' not found in tools; )"
                               R"(the model cannot call it","param":"tool_choice"}})")),
       {"k1", "k2"}, "request_rejected", 400, "", {"k1"}, {}, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = one();
    const std::string model = c.name;
    upstream_.chat("a", model, c.script);
    // The recorded sleeps pile up over the whole loop, so the count before the probe marks where
    // this case's own begin.
    const size_t sleptBefore = Sleeps().size();
    const ProviderProbe r = probe(*cfg, model, c.keys);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.HTTPStatus, c.httpStatus);
    EXPECT_EQ(r.ErrorCode, c.errorCode);
    // KeyAttempts counts sends, not distinct keys: the row with a 429 on two keys expects 6.
    EXPECT_EQ(r.KeyAttempts, static_cast<int64_t>(c.keysSeen.size()));
    std::vector<std::string> seen;
    // The call log also covers the earlier cases, so it is filtered by the model, which is the
    // case name.
    for (const chatCall& call : upstream_.calls())
      if (call.model == model) seen.push_back(call.key);
    EXPECT_EQ(seen, c.keysSeen);
    const std::vector<base::Duration> slept = Sleeps();
    EXPECT_EQ(std::vector<base::Duration>(slept.begin() + static_cast<std::ptrdiff_t>(sleptBefore), slept.end()),
              c.sleeps);
    if (c.cooled.empty()) {
      EXPECT_EQ(cfg->Router->RouteCooldownReason("a", model), "");
    } else {
      const coolSpan span = cooling(*cfg, model, c.cooledFor);
      EXPECT_EQ(span.now, c.cooled);
      EXPECT_EQ(span.before, c.cooled);
      EXPECT_EQ(span.after, "");
    }
  }
}

TEST_F(ToolProbeTest, ThePaidProbesOfADayAreBoundedPerSend) {
  struct tc {
    const char* name;
    std::string extra;     // further provider lines
    std::string limitKey;  // probe_spend_limit line, may be empty
    // Each of these gets a tool call on its first send and therefore uses one unit of the day's
    // budget, unless the provider is free.
    int before;            // probes of other paid models first (each a tool call)
    std::string model;
    cannedReply reply;
    std::string status;
    size_t calls;          // upstream calls of model
    int64_t spent;         // spendToday afterwards
  };
  // The limit counts sends, not probes. In the first row ten probes of one send each use up the
  // default, so the eleventh is refused with no call. In the third row nothing is spent
  // beforehand: the text answer uses the single unit, and the confirming second send is refused,
  // leaving one call and one unit spent. A model ending in ":free" still gets through when the
  // budget is gone, and a provider of the free tier spends nothing at all.
  const std::vector<tc> cases = {
      {"the default limit is ten", "", "", 10, "m-last", toolCallReply(), "spend_limit_reached", 0, 10},
      {"a limit of one", "", "probe_spend_limit: 1\n", 1, "m-last", toolCallReply(), "spend_limit_reached", 0, 1},
      {"the second send of a probe", "", "probe_spend_limit: 1\n", 0, "m-last", textReply(20), "spend_limit_reached",
       1, 1},
      {"a free model of a paid provider", "", "probe_spend_limit: 1\n", 1, "vendor/m:free", toolCallReply(), "ok", 1,
       1},
      {"a free provider", "    tier: free\n", "probe_spend_limit: 1\n", 1, "m-last", toolCallReply(), "ok", 1, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = one("    api_key_env: KEY_A\n" + c.extra, c.limitKey);
    for (int i = 0; i < c.before; ++i) {
      const std::string m = fmt::format("m{}", i);
      upstream_.chat("a", m, always(toolCallReply()));
      EXPECT_EQ(probe(*cfg, m).Status, "ok");
    }
    upstream_.chat("a", c.model, always(c.reply));
    // The probes made above are in the same log, so only the growth from here on belongs to the
    // model under test.
    const size_t callsBefore = upstream_.calls().size();
    const ProviderProbe r = probe(*cfg, c.model);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(upstream_.calls().size() - callsBefore, c.calls);
    EXPECT_EQ(cfg->toolCaps->probes().spendToday("a"), c.spent);
    if (c.status == "spend_limit_reached") {
      // Running out of budget says nothing about the model, so it is stored as an inconclusive
      // record with its own cause and not as a rejection.
      auto rec = cfg->toolCaps->verdicts().inconclusiveReason("a", c.model);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->Cause, "spend_limit_reached");
      if (c.calls == 0) {
        // Refused before any send: only these fields are set.
        EXPECT_EQ(r.HTTPStatus, 0);
        // The attempt is counted even though nothing was sent. The walk over listed models further
        // down relies on the same count.
        EXPECT_EQ(r.KeyAttempts, 1);
        EXPECT_EQ(r.CompletionTokens, 0);
      }
    }
  }
}

TEST(ProbeErrorCode, ReadsOnlyKnownCodesOfTheRefusal) {
  struct tc {
    const char* name;
    std::optional<ai::UpstreamRefusal> refusal;
    std::string code;
  };
  // The code comes first, and the type is looked at only when the code is empty. An unknown or
  // numeric code gives an empty result even beside a known type: "other" with "insufficient_quota"
  // yields nothing, while the same type alone is returned. The comparison is made after trimming
  // and lower-casing.
  const std::vector<tc> cases = {
      {"no refusal (a 429 or 5xx, whose body is never read)", std::nullopt, ""},
      {"a refusal that names no code", ai::UpstreamRefusal{.Message = "no"}, ""},
      {"a known code", ai::UpstreamRefusal{.Code = "invalid_api_key"}, "invalid_api_key"},
      {"trimmed and lower-cased", ai::UpstreamRefusal{.Type = "x", .Code = " Model_Not_Found "}, "model_not_found"},
      {"the type when the code is empty", ai::UpstreamRefusal{.Type = "insufficient_quota"}, "insufficient_quota"},
      {"an unknown code hides a known type", ai::UpstreamRefusal{.Type = "insufficient_quota", .Code = "other"}, ""},
      {"a numeric code", ai::UpstreamRefusal{.Type = "rate_limit_exceeded", .Code = "429"}, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ai::ProviderResult res;
    // The error is what marks the result as refused. Without it probeErrorCode returns an empty
    // string even for a known code, as the last check of this test shows.
    res.Err = base::Error::New("refused");
    res.Refusal = c.refusal;
    EXPECT_EQ(probeErrorCode(res), c.code);
  }
  // An accepted answer has no code, whatever it carries.
  ai::ProviderResult accepted;
  accepted.Refusal = ai::UpstreamRefusal{.Code = "invalid_api_key"};
  EXPECT_EQ(probeErrorCode(accepted), "");
}

// Adds nothing to the base but gives the tests of ProbeProviders a suite name of their own, with
// the same helpers. They name their own providers, so they do not use the helpers tied to "a".
class ProbeProvidersTest : public ToolProbeTest {};

// A record as the provider walk tests compare it.
struct row {
  // Only members with a fixed expected value are kept, which leaves out the duration and the token
  // counts.
  std::string provider, model, status;
  bool enabled;
  bool operator==(const row&) const = default;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same namespace as
// row. A failed comparison then prints readable records and not raw bytes.
void PrintTo(const row& r, std::ostream* os) {
  *os << r.provider << "/" << r.model << " " << r.status << (r.enabled ? "" : " (disabled)");
}

TEST_F(ProbeProvidersTest, EveryProviderGetsOneRecordInPriorityAndNameOrder) {
  // The entries are written out of order so that the result must be sorted: the lowest priority
  // number first, then by name. The spaces around " a1 " must be trimmed, and the first entry of
  // the models list is the one probed. The entry "nourl" is written by hand because the helper
  // adds a base URL to every entry.
  auto cfg = build(fmt::format(
      "providers:\n{}{}{}{}{}{}{}",
      provider("zeta", "    priority: 1\n    model: z1\n    api_key_env: KEY_Z\n"),
      provider("Alpha", "    priority: 1\n    models: [' a1 ', a2]\n"),
      provider("early", "    priority: 0\n    model: e1\n    supports_tools: false\n"),
      provider("nokey", "    priority: 2\n    model: n1\n    api_key_env: MISSING\n"),
      "  - name: nourl\n    priority: 2\n    model: u1\n    enabled: true\n",
      provider("parked", "    priority: 3\n    model: p1\n", false),
      provider("rejected", "    priority: 3\n    model: r1\n")),
      {{"KEY_Z", "kz"}});
  upstream_.chat("zeta", "z1", always(toolCallReply()));
  upstream_.chat("Alpha", "a1", always(toolCallReply()));
  upstream_.chat("parked", "p1", always(toolCallReply()));
  upstream_.chat("rejected", "r1", always(toolCallReply()));
  // Gives the store an old verdict against a model that would now answer with a tool call, so the
  // two passes below can differ.
  cfg->toolCaps->verdicts().markUnsupported("rejected", "r1");

  auto rows = [](const std::vector<ProviderProbe>& probes) {
    std::vector<row> out;
    for (const ProviderProbe& p : probes) out.push_back({p.Provider, p.Model, p.Status, p.ConfiguredEnabled});
    return out;
  };
  // The pass without force must come first: the forced one gets a tool call from r1, which proves
  // the model and would undo the verdict the other pass depends on. Force overrides that stored
  // verdict, but not the supports_tools setting of "early". The disabled provider is probed in
  // both passes.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    const std::vector<ProviderProbe> got = ProbeProviders(base::Context::Background(), *cfg, "", 0s, force);
    EXPECT_EQ(rows(got), (std::vector<row>{
                             {"early", "", "unsupported_tools", true},
                             {"Alpha", "a1", "ok", true},
                             {"zeta", "z1", "ok", true},
                             {"nokey", "", "missing_credentials", true},
                             {"nourl", "", "invalid_config", true},
                             {"parked", "p1", "ok", false},
                             {"rejected", force ? "r1" : "", force ? "ok" : "unsupported_tools", true},
                         }));
  }
  // A provider without api_key_env is asked without credentials.
  for (const chatCall& call : upstream_.calls()) {
    SCOPED_TRACE(call.provider);
    EXPECT_EQ(call.hasAuth, call.provider == "zeta");
  }
  // A provider that names a variable without a value differs from one that names none: it is
  // reported as missing_credentials and is not asked at all.
  EXPECT_THAT(upstream_.modelsAsked("nokey"), IsEmpty());

  // The name is trimmed and matched without regard to case, and a match is reported in the
  // configured spelling. Without a match there is still one record, which carries the requested
  // name trimmed and in lower case.
  const std::vector<ProviderProbe> named = ProbeProviders(base::Context::Background(), *cfg, "  ALPHA ", 0s, false);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].Provider, "Alpha");
  const std::vector<ProviderProbe> ghost = ProbeProviders(base::Context::Background(), *cfg, " Ghost ", 0s, false);
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(ghost[0].Provider, "ghost");
  EXPECT_EQ(ghost[0].Status, "not_configured");
  EXPECT_EQ(ghost[0].Model, "");
  // Zero members stay out of the record's JSON form.
  EXPECT_EQ(ghost[0].ToJSON().dump(),
            R"({"provider":"ghost","configured_enabled":false,"status":"not_configured","duration":"0s"})");
  EXPECT_EQ(named[0].ToJSON()["model"], "a1");
  EXPECT_EQ(named[0].ToJSON()["tool_calls"], 1);
  EXPECT_EQ(named[0].ToJSON()["http_status"], 200);
}

TEST_F(ProbeProvidersTest, ARefusedConfiguredModelWalksTheListedModelsFreeFirst) {
  struct tc {
    const char* name;
    std::string limit;       // probe_spend_limit line
    cannedReply configured;  // the answer of m1
    cannedReply free;        // the answer of vendor/x:free
    // The models the upstream saw, in order. A model refused by the budget is missing here
    // although the walk did consider it.
    std::vector<std::string> asked;
    std::string model, status;
    // The sum over all the models walked, not the count of the last one. In the row with the spent
    // budget it is 2 with a single call: one attempt for m1, refused before its send, and one for
    // the free model.
    int64_t keyAttempts;
  };
  const cannedReply rejected = statusReply(400, R"({"error":{"message":"bad request"}})");
  const cannedReply quota403 =
      statusReply(403, R"({"error":{"message":"You exceeded your current quota, please check your plan.",)"
                       R"("type":"insufficient_quota","code":"insufficient_quota"}})");
  // The walk goes on after a missing or unloaded model, a spent quota or a spent budget, and ends
  // at the first model that works. It stops at once when the key is refused or access is
  // forbidden, since another model would meet the same answer. A plain 400 stops it on the
  // configured model but not on a listed one: after a 404 on m1, a 400 from the free model still
  // leads on to paid-b, for three attempts in total.
  const std::vector<tc> cases = {
      {"404, the free model refuses the request", "", statusReply(404), rejected, {"m1", "vendor/x:free", "paid-b"},
       "paid-b", "ok", 3},
      {"404, the free model is forbidden", "", statusReply(404), statusReply(403), {"m1", "vendor/x:free"},
       "vendor/x:free", "unusable", 2},
      {"410", "", statusReply(410), toolCallReply(), {"m1", "vendor/x:free"}, "vendor/x:free", "ok", 2},
      {"the day's budget is spent", "probe_spend_limit: 1\n", toolCallReply(), toolCallReply(), {"vendor/x:free"},
       "vendor/x:free", "ok", 2},
      {"a 401 is no reason to walk", "", statusReply(401), toolCallReply(), {"m1"}, "m1", "unusable", 1},
      {"404, the free model's key is refused", "", statusReply(404),
       statusReply(401, R"({"error":{"code":"invalid_api_key","message":"bad key"}})"), {"m1", "vendor/x:free"},
       "vendor/x:free", "unusable", 2},
      // A spent quota leaves the models of another plan, whatever its
      // status: a 403 that says so walks on as a 402 does.
      {"a 402, and the free model's too", "", statusReply(402), statusReply(402), {"m1", "vendor/x:free", "paid-b"},
       "paid-b", "ok", 3},
      {"a 403 of a spent quota, and the free model's too", "", quota403, quota403,
       {"m1", "vendor/x:free", "paid-b"}, "paid-b", "ok", 3},
      {"a 422 naming the model as not loaded",
       "", statusReply(422, R"({"error":{"message":"model 'm1' is not loaded","type":"server_error"}})"),
       toolCallReply(), {"m1", "vendor/x:free"}, "vendor/x:free", "ok", 2},
      // A spent balance may still leave the free models.
      {"a 400 of a spent balance", "", statusReply(400, R"({"error":{"type":"insufficient_quota"}})"),
       toolCallReply(), {"m1", "vendor/x:free"}, "vendor/x:free", "ok", 2},
      {"a 400 blaming the request is no reason to walk", "",
       statusReply(400, R"({"error":{"message":"messages: field required","param":"messages"}})"), toolCallReply(),
       {"m1"}, "m1", "request_rejected", 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // The model names are the same in every row here, so the scripts and the log of the previous
    // row have to be cleared first.
    upstream_.reset();
    auto cfg = build(fmt::format("{}providers:\n{}", c.limit, provider("w", "    model: m1\n")));
    // A list that answers makes the 404 of m1 count as a missing model. With an unreachable list
    // it would be judged a bad base URL instead.
    upstream_.listing("w", {200, R"({"data":[]})"});
    upstream_.chat("w", "m1", always(c.configured));
    upstream_.chat("w", "vendor/x:free", always(c.free));
    upstream_.chat("w", "paid-b", always(toolCallReply()));
    // The free model stands after paid-b in the list, so asking it first shows the reordering. The
    // configured m1 is listed too and must not be asked twice, and the embedding model must be
    // passed over because of the verdict set on the next line.
    cfg->toolCaps->probes().setListed("w", {"paid-b", "m1", "vendor/x:free", "text-embedding"});
    cfg->toolCaps->verdicts().markUnsupported("w", "text-embedding");
    if (!c.limit.empty()) {
      // Uses up the limit of one, so that m1 is refused before any send. The row would prove
      // nothing if this reservation failed, hence the hard stop.
      ASSERT_TRUE(cfg->toolCaps->probes().reserveSpend("w", 1));
    }

    const std::vector<ProviderProbe> got = ProbeProviders(base::Context::Background(), *cfg, "w", 0s, false);
    // However many models the walk tries, the provider gets one record, and its model and status
    // are those of the last one tried.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(upstream_.modelsAsked("w"), c.asked);
    EXPECT_EQ(got[0].Model, c.model);
    EXPECT_EQ(got[0].Status, c.status);
    EXPECT_EQ(got[0].KeyAttempts, c.keyAttempts);
  }
}

}  // namespace
}  // namespace vastolin::gateway
