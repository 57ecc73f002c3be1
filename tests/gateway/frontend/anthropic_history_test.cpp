// An Anthropic conversation as a chat completions upstream must take it:
// the tool results of a turn right after the assistant message whose calls
// they answer, the turn's notes after them, and the thinking blocks of the
// history left out; buffered and streamed, against an upstream that checks
// the history as the real API does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/anthropic_gateway.h"
#include "support/chat_history.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::clientEvents;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kHistoryKey[] = "anthropic-history-client-key";

// An upstream that refuses, with the API's 400, a history whose tool
// messages do not answer the calls of the assistant message before them,
// and otherwise answers "ok" in the form it was asked for.
void checkedAnswer(net::ResponseWriter& w, const SeenRequest& seen) {
  const json body = upstreamBody(seen);
  if (const std::string problem = support::chatHistoryProblem(body["messages"]); !problem.empty()) {
    WriteReply(w, 400, "application/json", support::chatHistoryRefusal(problem));
    return;
  }
  if (body.value("stream", false))
    WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("ok") + upstreamFinish("stop", 6, 1) + kDoneEvent);
  else
    WriteReply(w, 200, "application/json", upstreamText("ok"));
}

class AnthropicHistoryTest : public gateway::testing::anthropicGatewayTest {
 protected:
  AnthropicHistoryTest() : anthropicGatewayTest(kHistoryKey) {}

  // Sends the conversation, buffered and streamed in turn, to a gateway
  // over the checking upstream; each must be answered "ok", and the
  // messages each upstream request held are returned.
  std::vector<json> servedHistories(const json& messages) {
    FakeUpstream up(checkedAnswer);
    start(pair(up.URL("/v1"), up.URL("/v2")));
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "streamed" : "buffered");
      json request = {{"model", "vastolin/model-a"}, {"max_tokens", 64}, {"stream", stream}, {"messages", messages}};
      request["tools"] = {{{"name", "read"}, {"input_schema", {{"type", "object"}}}}};
      reply got = this->messages(request);
      EXPECT_EQ(got.status, 200) << got.body;
      if (got.status != 200) continue;
      if (stream) {
        std::vector<gateway::testing::clientEvent> events = clientEvents(got.body);
        EXPECT_TRUE(events.size() >= 3 && events[2].data["delta"]["text"] == "ok") << got.body;
      } else {
        EXPECT_EQ(json::parse(got.body)["content"][0]["text"], "ok");
      }
    }
    std::vector<json> out;
    for (const SeenRequest& seen : up.Requests()) out.push_back(upstreamBody(seen)["messages"]);
    EXPECT_EQ(out.size(), 2u);
    gateway.reset();
    return out;
  }
};

const json kReadBoth = json::parse(R"({"role":"assistant","content":[
  {"type":"text","text":"Reading both."},
  {"type":"tool_use","id":"toolu_a1","name":"read","input":{"file":"a"}},
  {"type":"tool_use","id":"toolu_a2","name":"read","input":{"file":"b"}}]})");
const json kReadBothUpstream = json::parse(R"({"role":"assistant","content":"Reading both.","tool_calls":[
  {"id":"toolu_a1","type":"function","function":{"name":"read","arguments":"{\"file\":\"a\"}"}},
  {"id":"toolu_a2","type":"function","function":{"name":"read","arguments":"{\"file\":\"b\"}"}}]})");

TEST_F(AnthropicHistoryTest, ToolResultsComeRightAfterTheirCallsAndTheTurnsNotesAfterThem) {
  const json messages = {
      {{"role", "user"}, {"content", "read a and b"}},
      kReadBoth,
      json::parse(R"({"role":"user","content":[
        {"type":"text","text":"note: b may be big"},
        {"type":"tool_result","tool_use_id":"toolu_a1",
         "content":[{"type":"text","text":"line 1"},{"type":"text","text":"line 2"}]},
        {"type":"tool_result","tool_use_id":"toolu_a2","content":"B"}]})"),
  };
  const json want = {
      {{"role", "user"}, {"content", "read a and b"}},
      kReadBothUpstream,
      {{"role", "tool"}, {"content", "line 1\nline 2"}, {"tool_call_id", "toolu_a1"}},
      {{"role", "tool"}, {"content", "B"}, {"tool_call_id", "toolu_a2"}},
      {{"role", "user"}, {"content", "note: b may be big"}},
  };
  for (const json& sent : servedHistories(messages)) EXPECT_EQ(sent, want);
}

TEST_F(AnthropicHistoryTest, ThinkingBlocksOfTheHistoryAreLeftOutAndTheTurnGoesOn) {
  json thinking = kReadBoth;
  const json blocks = json::parse(R"([{"type":"thinking","thinking":"Both files matter.","signature":"c2ln"},
                                      {"type":"redacted_thinking","data":"b3BhcXVl"}])");
  thinking["content"].insert(thinking["content"].begin(), blocks.begin(), blocks.end());
  const json messages = {
      {{"role", "user"}, {"content", "read a and b"}},
      thinking,
      json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_a1","content":"A"},
                                               {"type":"tool_result","tool_use_id":"toolu_a2","content":"B"}]})"),
  };
  const json want = {
      {{"role", "user"}, {"content", "read a and b"}},
      kReadBothUpstream,
      {{"role", "tool"}, {"content", "A"}, {"tool_call_id", "toolu_a1"}},
      {{"role", "tool"}, {"content", "B"}, {"tool_call_id", "toolu_a2"}},
  };
  for (const json& sent : servedHistories(messages)) EXPECT_EQ(sent, want);
}

}  // namespace
}  // namespace vastolin::gateway
