// Token counts no answer can hold, end to end: the gateway's route table
// served on 127.0.0.1 and an upstream on 127.0.0.1 that reports counts near
// 2^63, below zero or beyond 64 bits, after a normal answer of the same
// provider. Under the sanitizers no sum may overflow; every dialect, buffered
// and streamed, answers sane counts, the ledger's rows hold them, and the
// provider's tally sums them without wrapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/route_health.h"
#include "ai/router.h"
#include "ai/token_count.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dataPayloads;
using gateway::testing::eventually;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamEvent;
using nlohmann::json;

constexpr char kTokenCountsKey[] = "token-counts-test-client-key";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// An upstream's usage and the counts the gateway must read from it.
struct countCase {
  const char* name;
  json usage;
  int64_t prompt, completion;
};

// The normal answer every bad one follows.
const json kNormalUsage = {{"prompt_tokens", 10}, {"completion_tokens", 5}};

// A buffered answer of "fine" with usage at the top.
std::string fineCompletion(const json& usage) {
  return json{{"id", "up-1"},
              {"object", "chat.completion"},
              {"choices",
               {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "fine"}}}, {"finish_reason", "stop"}}}},
              {"usage", usage}}
      .dump();
}

// Answers the upstream request in the form it was asked for, with usage:
// the normal one unless the client's text asks for the case's.
void answerWithUsage(net::ResponseWriter& w, const SeenRequest& seen, const json& caseUsage) {
  const json body = upstreamBody(seen);
  const json& usage = seen.body.find("say-bad") != std::string::npos ? caseUsage : kNormalUsage;
  if (!body.value("stream", false)) {
    WriteReply(w, 200, "application/json", fineCompletion(usage));
    return;
  }
  const json finish = {{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}};
  WriteReply(w, 200, "text/event-stream",
             kRoleEvent + ContentEvent("fine") + upstreamEvent({{"choices", {finish}}, {"usage", usage}}) +
                 kDoneEvent);
}

// Every count member ("..._tokens") anywhere in v is a count some answer
// can hold; a total may be two of them.
void expectSaneCounts(const json& v, const std::string& where) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (key.ends_with("_tokens") && member.is_number()) {
        // A parsed JSON number is unsigned when it is not negative.
        EXPECT_TRUE(member.is_number_unsigned()) << where << " " << key << "=" << member.dump();
        if (member.is_number_unsigned()) {
          EXPECT_LE(member.get<uint64_t>(), uint64_t{2} * ai::kMaxTokenCount) << where << " " << key;
        }
      }
      expectSaneCounts(member, where + "." + key);
    }
  } else if (v.is_array()) {
    for (const json& item : v) expectSaneCounts(item, where);
  }
}

class TokenCountsTest : public gateway::testing::dialectGatewayTest {
 protected:
  TokenCountsTest() : dialectGatewayTest(kTokenCountsKey) {}

  enum class dialect { chat, anthropic, responses };

  reply ask(dialect d, bool stream, const std::string& text) {
    const json messages = {{{"role", "user"}, {"content", text}}};
    switch (d) {
      case dialect::chat:
        return postAsClient("/v1/chat/completions",
                            json{{"model", "vastolin/model-s"}, {"stream", stream}, {"messages", messages}}.dump());
      case dialect::anthropic: {
        net::Headers h;
        h.Set("x-api-key", kTokenCountsKey);
        h.Set("anthropic-version", "2023-06-01");
        h.Set("Content-Type", "application/json");
        return gateway->call(
            "POST", "/v1/messages", h,
            json{{"model", "vastolin/model-s"}, {"max_tokens", 64}, {"stream", stream}, {"messages", messages}}
                .dump());
      }
      case dialect::responses:
        return postAsClient("/v1/responses",
                            json{{"model", "vastolin/model-s"}, {"stream", stream}, {"input", text}}.dump());
    }
    return {};
  }

  // The ledger's row of the request the reply answered.
  UsageRow rowOf(const reply& got) {
    const std::string id = got.headers.Get("X-Vastolin-Request-Id");
    UsageRow found;
    EXPECT_TRUE(eventually([&] {
      for (const UsageRow& r : rows())
        if (r.RequestID == id && !r.FinalOutcome.empty()) {
          found = r;
          return true;
        }
      return false;
    })) << "no final row of " << id;
    return found;
  }

  // What the client was told of the answer's counts: the usage of a
  // buffered answer or of the stream's event that carries the final one.
  static std::vector<json> usagesSeen(dialect d, bool stream, const reply& got) {
    std::vector<json> out;
    if (!stream) {
      out.push_back(json::parse(got.body)["usage"]);
      return out;
    }
    if (d == dialect::responses) {
      for (const auto& e : readResponsesEvents(got.body)) out.push_back(e.data);
      return out;
    }
    for (const json& payload : dataPayloads(got.body)) out.push_back(payload);
    return out;
  }
};

TEST_F(TokenCountsTest, CountsNoAnswerCanHoldAreAbsentAndNoSumWraps) {
  const std::string bound = std::to_string(ai::kMaxTokenCount);
  const std::vector<countCase> cases = {
      {"completion near 2^63", {{"prompt_tokens", 10}, {"completion_tokens", kMax}}, 10, 0},
      {"prompt near 2^63", {{"prompt_tokens", kMax - 7}, {"completion_tokens", 4}}, 0, 4},
      {"both near 2^63", {{"prompt_tokens", kMax}, {"completion_tokens", kMax}}, 0, 0},
      {"negative", {{"prompt_tokens", -10}, {"completion_tokens", std::numeric_limits<int64_t>::min()}}, 0, 0},
      {"beyond 64 bits", {{"prompt_tokens", 10}, {"completion_tokens", std::numeric_limits<uint64_t>::max()}}, 10, 0},
      {"cached near 2^63",
       {{"prompt_tokens", 10}, {"completion_tokens", 4}, {"prompt_tokens_details", {{"cached_tokens", kMax}}}},
       10,
       4},
      {"at the bound",
       {{"prompt_tokens", ai::kMaxTokenCount}, {"completion_tokens", ai::kMaxTokenCount}},
       ai::kMaxTokenCount,
       ai::kMaxTokenCount},
  };
  const std::vector<std::pair<dialect, const char*>> dialects = {
      {dialect::chat, "chat"}, {dialect::anthropic, "anthropic"}, {dialect::responses, "responses"}};
  for (const countCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) { answerWithUsage(w, seen, c.usage); });
    start(solo(up.URL("/v1"), true));
    int answers = 0;
    for (const auto& [d, dialectName] : dialects) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {}", dialectName, stream ? "streamed" : "buffered"));
        // A normal answer of the same provider first, then the case's.
        const reply normal = ask(d, stream, "say-normal");
        ASSERT_EQ(normal.status, 200) << normal.body;
        const reply got = ask(d, stream, "say-bad");
        ASSERT_EQ(got.status, 200) << got.body;
        answers += 2;

        // The chat stream passes the upstream's own events on unchanged;
        // every answer the gateway writes itself holds sane counts.
        if (!(d == dialect::chat && stream))
          for (const json& usage : usagesSeen(d, stream, got)) expectSaneCounts(usage, "answer");
        if (!stream && d != dialect::anthropic) {
          const json usage = json::parse(got.body)["usage"];
          const char* in = d == dialect::chat ? "prompt_tokens" : "input_tokens";
          const char* out = d == dialect::chat ? "completion_tokens" : "output_tokens";
          EXPECT_EQ(usage[in], c.prompt);
          EXPECT_EQ(usage[out], c.completion);
          EXPECT_EQ(usage["total_tokens"], c.prompt + c.completion);
        }
        if (d == dialect::responses && stream) {
          const auto events = readResponsesEvents(got.body);
          ASSERT_FALSE(events.empty());
          const json usage = events.back().data["response"]["usage"];
          EXPECT_EQ(usage["input_tokens"], c.prompt);
          EXPECT_EQ(usage["output_tokens"], c.completion);
          EXPECT_EQ(usage["total_tokens"], c.prompt + c.completion);
        }

        const UsageRow row = rowOf(got);
        EXPECT_EQ(row.InputTokens, c.prompt);
        EXPECT_EQ(row.OutputTokens, c.completion);
        EXPECT_FALSE(row.CachedInputTokens.has_value());
      }
    }
    // The provider's tally of the month: every answer's counts, summed.
    const ai::internal::usageBucket tally = ai::internal::partsOf(*cfg->Router).health.UsageOf("solo");
    EXPECT_EQ(tally.requests, answers);
    EXPECT_EQ(tally.promptTokens, answers / 2 * (10 + c.prompt));
    EXPECT_EQ(tally.completionTokens, answers / 2 * (5 + c.completion));
    gateway.reset();
  }
  int noted = 0;
  for (const std::string& line : log.Lines()) noted += line.find("token count taken as absent") != std::string::npos;
  EXPECT_LE(noted, 1) << "the note is logged once, however many counts";
}

// An upstream's usage written as text, so that its member order is its own.
struct detailsCase {
  const char* name;
  std::string usage;
  std::string chatUsage;  // the buffered chat reply's, as written
  json responsesUsage;
};

// Answers in the form asked for, with usage as its text.
void answerWithUsageText(net::ResponseWriter& w, const SeenRequest& seen, const std::string& usage) {
  if (!upstreamBody(seen).value("stream", false)) {
    WriteReply(w, 200, "application/json",
               R"({"id":"up-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
               R"("content":"fine"},"finish_reason":"stop"}],"usage":)" +
                   usage + "}");
    return;
  }
  WriteReply(w, 200, "text/event-stream",
             kRoleEvent + ContentEvent("fine") +
                 R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":)" + usage + "}\n\n" +
                 kDoneEvent);
}

TEST_F(TokenCountsTest, UsageDetailsReachTheClientAsTheUpstreamGaveThem) {
  const std::string beyond = std::to_string(kMax);
  const std::vector<detailsCase> cases = {
      {"both details objects",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
       R"("prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0},)"
       R"("completion_tokens_details":{"reasoning_tokens":7,"audio_tokens":0,"accepted_prediction_tokens":0}})",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
       R"("prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0},)"
       R"("completion_tokens_details":{"reasoning_tokens":7,"audio_tokens":0,"accepted_prediction_tokens":0}})",
       {{"input_tokens", 10},
        {"output_tokens", 5},
        {"total_tokens", 15},
        {"input_tokens_details", {{"cached_tokens", 4}}},
        {"output_tokens_details", {{"reasoning_tokens", 7}}}}},
      // The cached count in another spelling stands in the prompt details.
      {"reasoning details and a cache hit count",
       R"({"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4,)"
       R"("completion_tokens_details":{"reasoning_tokens":7}})",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4},)"
       R"("completion_tokens_details":{"reasoning_tokens":7}})",
       {{"input_tokens", 10},
        {"output_tokens", 5},
        {"total_tokens", 15},
        {"input_tokens_details", {{"cached_tokens", 4}}},
        {"output_tokens_details", {{"reasoning_tokens", 7}}}}},
      {"prompt details without a cached count",
       R"({"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"audio_tokens":2}})",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"audio_tokens":2}})",
       {{"input_tokens", 10},
        {"output_tokens", 5},
        {"total_tokens", 15},
        {"output_tokens_details", {{"reasoning_tokens", 0}}}}},
      {"no details",
       R"({"prompt_tokens":10,"completion_tokens":5})",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})",
       {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}, {"output_tokens_details", {{"reasoning_tokens", 0}}}}},
      // A count no answer can hold is absent, from the details too.
      {"details counts beyond the bound or below zero",
       R"({"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":-3,"audio_tokens":1},)"
       R"("completion_tokens_details":{"audio_tokens":2,"reasoning_tokens":)" +
           beyond + "}}",
       R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"audio_tokens":1},)"
       R"("completion_tokens_details":{"audio_tokens":2}})",
       {{"input_tokens", 10},
        {"output_tokens", 5},
        {"total_tokens", 15},
        {"output_tokens_details", {{"reasoning_tokens", 0}}}}},
  };
  for (const detailsCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) { answerWithUsageText(w, seen, c.usage); });
    start(solo(up.URL("/v1"), false));

    const reply buffered = ask(dialect::chat, false, "hi");
    ASSERT_EQ(buffered.status, 200) << buffered.body;
    EXPECT_EQ(nlohmann::ordered_json::parse(buffered.body)["usage"].dump(), c.chatUsage);

    // The chat stream's usage is the buffered reply's: the upstream's own
    // where it says the same, written as the buffered reply writes it where
    // it does not.
    const json streamRequest = {{"model", "vastolin/model-s"},
                                {"stream", true},
                                {"stream_options", {{"include_usage", true}}},
                                {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    const reply streamed = postAsClient("/v1/chat/completions", streamRequest.dump());
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_NE(streamed.body.find(R"("usage":)" + c.chatUsage), std::string::npos) << streamed.body;

    const reply responses = ask(dialect::responses, false, "hi");
    ASSERT_EQ(responses.status, 200) << responses.body;
    EXPECT_EQ(json::parse(responses.body)["usage"], c.responsesUsage);
    const reply responsesStreamed = ask(dialect::responses, true, "hi");
    ASSERT_EQ(responsesStreamed.status, 200) << responsesStreamed.body;
    const auto events = readResponsesEvents(responsesStreamed.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "response.completed");
    EXPECT_EQ(events.back().data["response"]["usage"], c.responsesUsage);
    gateway.reset();
  }
}

// Answers in the form asked for: buffered with the usage at the top, as
// those upstreams answer, and streamed with it in place, which names the
// member of the last chunk's served choice or of the chunk that holds it.
void answerWithUsageIn(net::ResponseWriter& w, const SeenRequest& seen, const json& usage,
                       const std::string& place) {
  if (!upstreamBody(seen).value("stream", false)) {
    WriteReply(w, 200, "application/json", fineCompletion(usage));
    return;
  }
  json finish = {{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}};
  json last = {{"choices", json::array()}};
  if (place == "choice") {
    finish["usage"] = usage;
  } else {
    last[place] = {{"id", "req_01"}, {"usage", usage}};
  }
  last["choices"].push_back(std::move(finish));
  WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("fine") + upstreamEvent(last) + kDoneEvent);
}

TEST_F(TokenCountsTest, AStreamsCountsWhereItsUpstreamPutThemAreTheLedgersAsBuffered) {
  const json usage = {{"prompt_tokens", 19}, {"completion_tokens", 13}, {"total_tokens", 32}};
  const std::vector<std::pair<dialect, const char*>> dialects = {
      {dialect::chat, "chat"}, {dialect::anthropic, "anthropic"}, {dialect::responses, "responses"}};
  for (const std::string place : {"choice", "x_groq"}) {
    SCOPED_TRACE("usage in " + place);
    FakeUpstream up(
        [&](net::ResponseWriter& w, const SeenRequest& seen) { answerWithUsageIn(w, seen, usage, place); });
    // Priced, so that the counts show in the cost too.
    start("providers:\n" + gateway::testing::providerEntry("solo", up.URL("/v1"), "model-s", 1,
                                                           "    cost_per_million_input: 2\n"
                                                           "    cost_per_million_output: 4\n"));
    for (const auto& [d, dialectName] : dialects) {
      SCOPED_TRACE(dialectName);
      const reply buffered = ask(d, false, "hi");
      ASSERT_EQ(buffered.status, 200) << buffered.body;
      const UsageRow bufferedRow = rowOf(buffered);
      const reply streamed = ask(d, true, "hi");
      ASSERT_EQ(streamed.status, 200) << streamed.body;
      const UsageRow streamedRow = rowOf(streamed);
      for (const UsageRow* row : {&bufferedRow, &streamedRow}) {
        EXPECT_EQ(row->InputTokens, 19);
        EXPECT_EQ(row->OutputTokens, 13);
        EXPECT_DOUBLE_EQ(row->CostUSD, (19 * 2.0 + 13 * 4.0) / 1e6);
      }
    }
    gateway.reset();
  }
}

}  // namespace
}  // namespace vastolin::gateway
