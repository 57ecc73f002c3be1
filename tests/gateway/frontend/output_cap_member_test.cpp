// The client's output budget through the real server, to an upstream that
// refuses "max_tokens" as OpenAI's reasoning models do and takes the value
// as "max_completion_tokens": every dialect's request, buffered and
// streamed, and the tool probe's are served by that route, sent once more
// with the value moved; from then on the provider sends it so at once, and
// says so once in the log. An upstream that takes "max_tokens" is sent
// nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using nlohmann::json;

constexpr char kCapClientKey[] = "output-cap-member-test-key";
constexpr int kCapBudget = 77;
// OpenAI's refusal of the member, word for word.
constexpr char kCapRefusal[] =
    R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. )"
    R"(Use 'max_completion_tokens' instead.","type":"invalid_request_error","param":"max_tokens",)"
    R"("code":"unsupported_parameter"}})";
constexpr char kCapLogLine[] =
    R"(providers: solo refused passthrough field "max_tokens" as unsupported; )"
    R"(sent as "max_completion_tokens" for this provider)";

// Answers a request "served": a stream as events, a request with tools
// (the probe's) with a call of the probe's tool; refuses one that holds
// "max_tokens" when refusesMaxTokens.
FakeUpstream::Reply capUpstream(bool refusesMaxTokens) {
  return [=](net::ResponseWriter& w, const SeenRequest& seen) {
    const json body = upstreamBody(seen);
    if (refusesMaxTokens && body.contains("max_tokens")) return WriteReply(w, 400, "application/json", kCapRefusal);
    if (body.contains("tools")) {
      const json call = {{"id", "c1"},
                         {"type", "function"},
                         {"function", {{"name", kProbeToolName}, {"arguments", "{}"}}}};
      return WriteReply(w, 200, "application/json",
                        gateway::testing::upstreamAnswer(
                            {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}}));
    }
    gateway::testing::writeServed(w, seen, "served");
  };
}

// The budget members of each chat completion the upstream was asked, in
// order: "max_tokens" and "max_completion_tokens", null when absent.
std::vector<json> capMembersSeen(const FakeUpstream& up) {
  std::vector<json> out;
  for (const SeenRequest& seen : up.Requests()) {
    if (seen.method != "POST") continue;
    const json body = upstreamBody(seen);
    out.push_back({body.value("max_tokens", json()), body.value("max_completion_tokens", json())});
  }
  return out;
}

const json kSentAsMaxTokens = {kCapBudget, nullptr};
const json kSentAsCompletionTokens = {nullptr, kCapBudget};

class OutputCapMemberTest : public gateway::testing::dialectGatewayTest {
 protected:
  OutputCapMemberTest() : dialectGatewayTest(kCapClientKey) {}

  // One user turn to the solo route's model with the client's output
  // budget in the dialect's own member.
  reply askWithBudget(dialect d, bool stream) {
    json body = {{"model", "vastolin/model-s"}, {"stream", stream}};
    const json turn = {{"role", "user"}, {"content", "hello"}};
    switch (d) {
      case dialect::chat:
        body["messages"] = {turn};
        body["max_tokens"] = kCapBudget;
        return postAsClient("/v1/chat/completions", body.dump());
      case dialect::anthropic: {
        body["messages"] = {turn};
        body["max_tokens"] = kCapBudget;
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient("/v1/messages", body.dump(), std::move(h));
      }
      case dialect::responses:
        body["input"] = "hello";
        body["max_output_tokens"] = kCapBudget;
        return postAsClient("/v1/responses", body.dump());
    }
    return {};
  }
};

TEST_F(OutputCapMemberTest, EveryDialectIsServedByAnUpstreamThatTakesTheBudgetUnderItsOwnName) {
  for (const dialect d : kDialects) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(dialectName(d)) + (stream ? ", streamed" : ", buffered"));
      FakeUpstream up(capUpstream(true));
      gateway.reset();
      const size_t mark = log.Lines().size();
      start(solo(up.URL("/v1"), false));

      const reply first = askWithBudget(d, stream);
      ASSERT_EQ(first.status, 200) << first.body;
      EXPECT_THAT(first.body, ::testing::HasSubstr("served"));
      // Refused as sent, then sent once more with the value moved.
      EXPECT_EQ(capMembersSeen(up), (std::vector<json>{kSentAsMaxTokens, kSentAsCompletionTokens}));

      // The provider now sends it so from the start, in either mode.
      const reply second = askWithBudget(d, !stream);
      ASSERT_EQ(second.status, 200) << second.body;
      EXPECT_THAT(second.body, ::testing::HasSubstr("served"));
      EXPECT_EQ(capMembersSeen(up),
                (std::vector<json>{kSentAsMaxTokens, kSentAsCompletionTokens, kSentAsCompletionTokens}));
      EXPECT_EQ(linesSaying(mark, kCapLogLine), 1u);
    }
  }
}

TEST_F(OutputCapMemberTest, AnUpstreamThatTakesMaxTokensIsSentNothingElse) {
  FakeUpstream up(capUpstream(false));
  start(solo(up.URL("/v1"), false));
  const size_t mark = log.Lines().size();
  std::vector<json> want;
  for (const dialect d : kDialects) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(dialectName(d)) + (stream ? ", streamed" : ", buffered"));
      const reply got = askWithBudget(d, stream);
      ASSERT_EQ(got.status, 200) << got.body;
      want.push_back(kSentAsMaxTokens);
      EXPECT_EQ(capMembersSeen(up), want);
    }
  }
  EXPECT_EQ(linesSaying(mark, kCapLogLine), 0u);
}

TEST_F(OutputCapMemberTest, TheToolProbeIsServedByAnUpstreamThatTakesTheBudgetUnderItsOwnName) {
  FakeUpstream up(capUpstream(true));
  start(solo(up.URL("/v1"), true));
  const std::vector<ProviderProbe> got = ProbeProviders(base::Context::Background(), *cfg, "solo", 5s, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "ok");
  EXPECT_EQ(got[0].ToolCalls, 1);
  const json budget = {nullptr, probeBudgetTokens};
  EXPECT_EQ(capMembersSeen(up), (std::vector<json>{{probeBudgetTokens, nullptr}, budget}));
}

}  // namespace
}  // namespace vastolin::gateway
