// The history a Responses turn sends upstream when the client repeats
// earlier answers: calls made side by side in one answer, buffered and
// streamed, against upstreams that refuse a history a real one refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/responses_gateway.h"
#include "support/chat_history.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::answerText;
using gateway::testing::kResponsesSSE;
using gateway::testing::streamed;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamText;
using gateway::testing::upstreamToolDelta;
using nlohmann::json;

constexpr char kHistoryClientKey[] = "responses-history-client-key";

// The two calls an answer makes side by side.
const json kCalls = json::parse(R"([
  {"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"file\":\"a\"}"}},
  {"id":"call_b","type":"function","function":{"name":"read","arguments":"{\"file\":\"b\"}"}}])");
const json kReadTool = {{"type", "function"}, {"name", "read"}, {"parameters", {{"type", "object"}}}};

// Refuses, as the real API does, a history whose tool messages do not
// answer the calls of the assistant message before them; true when it did.
bool refusedHistory(net::ResponseWriter& w, const SeenRequest& seen) {
  const std::string problem = support::chatHistoryProblem(upstreamBody(seen)["messages"]);
  if (problem.empty()) return false;
  WriteReply(w, 400, "application/json", support::chatHistoryRefusal(problem));
  return true;
}

// An answer of text (when not empty) and kCalls, in the form asked for.
void answerWithCalls(net::ResponseWriter& w, const SeenRequest& seen, const std::string& text) {
  if (!streamed(seen)) {
    WriteReply(w, 200, "application/json",
               upstreamAnswer({{"role", "assistant"},
                               {"content", text.empty() ? json(nullptr) : json(text)},
                               {"tool_calls", kCalls}}));
    return;
  }
  std::string events = kRoleEvent;
  if (!text.empty()) events += ContentEvent(text);
  for (int i = 0; i < 2; ++i) {
    json first = kCalls[i];
    first["function"]["arguments"] = "";
    events += upstreamToolDelta(i, first);
  }
  for (int i = 0; i < 2; ++i)
    events += upstreamToolDelta(i, {{"function", {{"arguments", kCalls[i]["function"]["arguments"]}}}});
  WriteReply(w, 200, kResponsesSSE, events + upstreamFinish("tool_calls", 6, 4) + kDoneEvent);
}

// The client's outputs for both calls.
json callOutputs() {
  return json::array({{{"type", "function_call_output"}, {"call_id", "call_a"}, {"output", "text of a"}},
                      {{"type", "function_call_output"}, {"call_id", "call_b"}, {"output", "text of b"}}});
}

// What the upstream must be sent for the turn that answers both calls,
// after the user's question and the answer's text (when not empty).
json answeredHistory(const std::string& text) {
  json want = json::array({{{"role", "user"}, {"content", "read a and b"}}});
  if (!text.empty()) want.push_back({{"role", "assistant"}, {"content", text}});
  want.push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", kCalls}});
  want.push_back({{"role", "tool"}, {"content", "text of a"}, {"tool_call_id", "call_a"}});
  want.push_back({{"role", "tool"}, {"content", "text of b"}, {"tool_call_id", "call_b"}});
  return want;
}

// The output items of a result of the given type, in order.
std::vector<json> itemsOf(const json& result, const std::string& type) {
  std::vector<json> items;
  if (!result.is_object() || !result.contains("output")) return items;
  for (const json& item : result["output"])
    if (item.value("type", "") == type) items.push_back(item);
  return items;
}

class ResponsesHistoryTest : public gateway::testing::responsesGatewayTest {
 protected:
  ResponsesHistoryTest() : responsesGatewayTest(kHistoryClientKey) {}

  // One upstream that answers a question with text (when not empty) and
  // both calls, and the outputs of the calls with "both read"; it refuses
  // a history a real upstream refuses.
  void startAnswering(const std::string& text) {
    upstream = std::make_unique<FakeUpstream>([text](net::ResponseWriter& w, const SeenRequest& seen) {
      if (refusedHistory(w, seen)) return;
      if (upstreamBody(seen)["messages"].back()["role"] == "tool")
        answerText(w, seen, "both read");
      else
        answerWithCalls(w, seen, text);
    });
    start("providers:\n" + gateway::testing::providerEntry("alpha", upstream->URL("/v1"), "model-a", 1,
                                                           "    supports_tools: true\n"));
  }

  // The request of a turn: the model, the read tool and the input.
  static json turn(json input) {
    return {{"model", "vastolin/model-a"}, {"tools", {kReadTool}}, {"input", std::move(input)}};
  }

  std::unique_ptr<FakeUpstream> upstream;
};

// A client that keeps no stored state repeats the answer's two call items
// and sends both outputs; the upstream takes the calls only as one
// assistant message that the two tool messages answer.
TEST_F(ResponsesHistoryTest, CallsMadeSideBySideGoBackAsOneAssistantMessageTheirOutputsAnswer) {
  startAnswering("");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    json first = turn("read a and b");
    first["store"] = false;
    json result = answered(first, stream);
    const std::vector<json> calls = itemsOf(result, "function_call");
    ASSERT_EQ(calls.size(), 2u) << result.dump();

    json input = json::array({{{"role", "user"}, {"content", "read a and b"}}});
    for (const json& call : calls) input.push_back(call);
    for (const json& output : callOutputs()) input.push_back(output);
    json second = turn(input);
    second["store"] = false;
    json done = answered(second, stream);
    EXPECT_EQ(done["output"][0]["content"][0]["text"], "both read");
    EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"], answeredHistory(""));
  }
}

// One call of an answer whose arguments are not text is left out of the
// result; the calls it shows are kept for the continuation, whose outputs
// answer them.
TEST_F(ResponsesHistoryTest, ACallThatCannotBeReadLeavesTheOthersOfItsAnswerStored) {
  json calls = kCalls;
  calls.insert(calls.begin() + 1,
               json{{"id", "call_odd"}, {"type", "function"}, {"function", {{"name", "read"}, {"arguments", {{"file", "c"}}}}}});
  upstream = std::make_unique<FakeUpstream>([calls](net::ResponseWriter& w, const SeenRequest& seen) {
    if (refusedHistory(w, seen)) return;
    if (upstreamBody(seen)["messages"].back()["role"] == "tool")
      WriteReply(w, 200, "application/json", upstreamText("both read"));
    else
      WriteReply(w, 200, "application/json",
                 upstreamAnswer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
  });
  start("providers:\n" + gateway::testing::providerEntry("alpha", upstream->URL("/v1"), "model-a", 1,
                                                         "    supports_tools: true\n"));
  const json first = served(turn("read a and b"));
  const std::vector<json> shown = itemsOf(first, "function_call");
  ASSERT_EQ(shown.size(), 2u) << first.dump();
  EXPECT_EQ(shown[0]["call_id"], "call_a");
  EXPECT_EQ(shown[1]["call_id"], "call_b");

  json next = turn(callOutputs());
  next["previous_response_id"] = first["id"];
  json done = served(next);
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "both read");
  EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"], answeredHistory(""));
}

}  // namespace
}  // namespace vastolin::gateway
