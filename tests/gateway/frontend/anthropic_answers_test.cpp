// What an Anthropic answer says of the upstream's answer, buffered and
// streamed alike: why it ended, and the token counts a client manages its
// context window by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/anthropic_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::clientEvents;
using gateway::testing::firstEvent;
using gateway::testing::messagesRequest;
using gateway::testing::reply;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamEvent;
using nlohmann::json;

constexpr char kAnswersKey[] = "anthropic-answers-client-key";

// Hands one key to the base fixture, whose post sends a copy of it as x-api-key. A test sets up
// its fake upstream first, since the catalog needs the upstream's URL, then calls start, and after
// that sends requests.
class AnthropicAnswersTest : public gateway::testing::anthropicGatewayTest {
 protected:
  AnthropicAnswersTest() : anthropicGatewayTest(kAnswersKey) {}

  // The answer's usage as the client got it: the buffered message's, or
  // the stream's final message_delta's.
  json answeredUsage(const json& request) {
    reply got = messages(request);
    // An EXPECT, because a fatal gtest assertion returns void and cannot stand in a function that
    // has a result. The body is printed so that a refusal's text shows in the failure.
    EXPECT_EQ(got.status, 200) << got.body;
    if (!request.value("stream", false)) return json::parse(got.body, nullptr, false)["usage"];
    return firstEvent(clientEvents(got.body), "message_delta")["usage"];
  }
};

TEST_F(AnthropicAnswersTest, InputCacheAndOutputCountsAddUpToTheUpstreamsBufferedAndStreamed) {
  // The upstream counts cache reads and writes in its prompt tokens, as
  // chat completions does; Anthropic's input tokens leave both out.
  const json usage = json::parse(
      R"({"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":40},
          "cache_creation_input_tokens":10})");
  // One handler serves both turns of the loop below and picks its form from the "stream" member
  // the gateway sent on, so the two answers carry the same counts.
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (!upstreamBody(seen).value("stream", false)) {
      WriteReply(w, 200, "application/json", upstreamAnswer({{"role", "assistant"}, {"content", "ok"}}, usage));
      return;
    }
    // The counts travel in the last chunk, beside the finish reason and after the text, so the
    // stream's totals are known just before its final message_delta.
    const json last = {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                       {"usage", usage}};
    WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("ok") + upstreamEvent(last) + kDoneEvent);
  });
  start(pair(up.URL("/v1"), up.URL("/v2")));
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const json got = answeredUsage(messagesRequest("vastolin/model-a", stream));
    // 100 prompt tokens less 40 read from the cache and 10 written to it leave 50.
    EXPECT_EQ(got["input_tokens"], 50);
    EXPECT_EQ(got["cache_read_input_tokens"], 40);
    EXPECT_EQ(got["cache_creation_input_tokens"], 10);
    EXPECT_EQ(got["output_tokens"], 7);
    // The three parts must give the upstream's total again: 50 + 40 + 10 = 100. An absent member
    // counts as 0 here.
    EXPECT_EQ(got.value("input_tokens", 0) + got.value("cache_read_input_tokens", 0) +
                  got.value("cache_creation_input_tokens", 0),
              usage["prompt_tokens"].get<int>());
  }
}

TEST_F(AnthropicAnswersTest, TheSameUpstreamAnswerEndsForTheSameReasonBufferedAndStreamed) {
  // "finish" is what the upstream sends as finish_reason, "want" the stop_reason the client must
  // get. completionTokens matters as well: "stop" with 64 of 64 tokens is max_tokens, with 5 it is
  // end_turn.
  struct endingCase {
    const char* name;
    std::string finish;
    int completionTokens;
    std::string want;
  };
  // The request asks for 64 tokens at most.
  const std::vector<endingCase> cases = {
      {"cut at the upstream's own limit", "length", 5, "max_tokens"},
      {"the count reaches max_tokens", "stop", 64, "max_tokens"},
      {"a word for calls without any call", "tool_calls", 5, "end_turn"},
      {"a whole answer", "stop", 5, "end_turn"},
  };
  for (const endingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json usage = {{"prompt_tokens", 9}, {"completion_tokens", c.completionTokens}};
    // The handler holds the case and its usage by reference. Both are declared before the upstream
    // in this turn of the loop and so outlive it.
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
      const json choice = {{"index", 0}, {"delta", json::object()}, {"finish_reason", c.finish}};
      if (upstreamBody(seen).value("stream", false)) {
        // json::array is spelled out because braces around a single json value may be taken as a
        // copy of it instead of a list of one.
        WriteReply(w, 200, "text/event-stream",
                   kRoleEvent + ContentEvent("some text") +
                       upstreamEvent({{"choices", json::array({choice})}, {"usage", usage}}) + kDoneEvent);
        return;
      }
      const json body = {{"id", "up-1"},
                         {"object", "chat.completion"},
                         {"choices",
                          {{{"index", 0},
                            {"message", {{"role", "assistant"}, {"content", "some text"}}},
                            {"finish_reason", c.finish}}}},
                         {"usage", usage}};
      WriteReply(w, 200, "application/json", body.dump());
    });
    start(pair(up.URL("/v1"), up.URL("/v2")));
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "streamed" : "buffered");
      reply got = messages(messagesRequest("vastolin/model-a", stream));
      ASSERT_EQ(got.status, 200) << got.body;
      // The reason stands at the top level of a buffered message, but inside "delta" of the
      // stream's message_delta event.
      const json stop = stream ? firstEvent(clientEvents(got.body), "message_delta")["delta"]["stop_reason"]
                               : json::parse(got.body)["stop_reason"];
      EXPECT_EQ(stop, c.want);
    }
    // Drops the gateway while the upstream it points at still stands; the upstream ends with this
    // turn of the loop, and the next turn starts a new pair.
    gateway.reset();
  }
}

}  // namespace
}  // namespace vastolin::gateway
