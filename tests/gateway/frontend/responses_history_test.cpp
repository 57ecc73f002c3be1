// The history a Responses turn sends upstream when the client repeats or
// refers to earlier answers: calls made side by side in one answer, and
// output items named by their ids, buffered and streamed, against upstreams
// that refuse a history a real one refuses; and the scope an item is found
// in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/config/config.h"
#include "gateway/conversations/response_state.h"
#include "gateway/frontend/responses_gateway.h"
#include "gateway/seats/request_credential.h"
#include "gateway/usage/usage_row.h"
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
using gateway::testing::reply;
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
  want.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", kCalls}});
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

// A client that keeps storing on sends the answer's items back by their
// ids: the text and both calls, then the calls' outputs. Each turn may be
// buffered or streamed; a streamed answer's items are named by the ids its
// events showed.
TEST_F(ResponsesHistoryTest, ALaterTurnRefersToTheOutputItemsOfAnEarlierAnswer) {
  startAnswering("Let me read them.");
  for (const bool firstStreamed : {false, true}) {
    for (const bool secondStreamed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "first " << (firstStreamed ? "streamed" : "buffered") << ", second "
                                      << (secondStreamed ? "streamed" : "buffered"));
      json result = answered(turn("read a and b"), firstStreamed);
      EXPECT_EQ(result["store"], true);
      const std::vector<json> messages = itemsOf(result, "message");
      const std::vector<json> calls = itemsOf(result, "function_call");
      ASSERT_EQ(messages.size(), 1u) << result.dump();
      ASSERT_EQ(calls.size(), 2u) << result.dump();

      json input = json::array({{{"role", "user"}, {"content", "read a and b"}}});
      for (const json& item : {messages[0], calls[0], calls[1]})
        input.push_back({{"type", "item_reference"}, {"id", item["id"]}});
      for (const json& output : callOutputs()) input.push_back(output);
      json done = answered(turn(input), secondStreamed);
      EXPECT_EQ(done["output"][0]["content"][0]["text"], "both read");
      EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"], answeredHistory("Let me read them."));

      // The answer that read them is itself stored: its text is referred to
      // in the next turn of the chat.
      json next = json::array({{{"role", "user"}, {"content", "and now?"}}});
      next.push_back({{"type", "item_reference"}, {"id", itemsOf(done, "message").at(0)["id"]}});
      next.push_back({{"role", "user"}, {"content", "thanks"}});
      answered(turn(next), secondStreamed);
      EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"],
                json::parse(R"([{"role":"user","content":"and now?"},{"role":"assistant","content":"both read"},
                                {"role":"user","content":"thanks"}])"));
    }
  }
}

// One call of an answer that names no function is nothing a client could
// answer and is left out of the result; the calls it shows are kept for the
// continuation, whose outputs answer them.
TEST_F(ResponsesHistoryTest, ACallThatCannotBeReadLeavesTheOthersOfItsAnswerStored) {
  json calls = kCalls;
  calls.insert(calls.begin() + 1,
               json{{"id", "call_odd"}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", "{}"}}}});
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

// An item is found only in the scope that stored it and while its response
// is kept; any other reference is refused before routing, with the id.
TEST_F(ResponsesHistoryTest, AnItemIsFoundOnlyInTheScopeThatStoredItWhileItIsKept) {
  startAnswering("Let me read them.");
  const credentialClaims alice{.Issuer = "https://issuer.test", .Subject = "alice"};
  const credentialClaims bob{.Issuer = "https://issuer.test", .Subject = "bob"};
  auto refer = [](const std::string& id) {
    return turn(json::array({{{"type", "item_reference"}, {"id", id}}, {{"role", "user"}, {"content", "go on"}}}));
  };
  auto notStored = [](const std::string& id) {
    return json{{"error",
                 {{"message", "input[0] refers to item \"" + id +
                                  "\", which is not stored here: it is unknown, expired, or belongs to another user"},
                  {"type", "invalid_request_error"}}}};
  };

  const std::string localItem = itemsOf(served(turn("read a and b")), "message").at(0)["id"];
  auto [seatStatus, seatResult] = respondAsSeat(turn("read a and b"), alice);
  ASSERT_EQ(seatStatus, 200) << seatResult.dump();
  const std::string aliceItem = itemsOf(seatResult, "message").at(0)["id"];
  json unstoredTurn = turn("read a and b");
  unstoredTurn["store"] = false;
  const std::string unstoredItem = itemsOf(served(unstoredTurn), "message").at(0)["id"];
  // An item of a response last used a day ago.
  ai::ChatMessage old;
  old.Role = "assistant";
  old.Content = "old";
  ASSERT_TRUE(cfg->responseStates->put("local", "resp_old", {old}, base::Now() - responseStateTTL,
                                       {{.ID = "msg_old", .Message = 0, .Call = std::nullopt}}));

  const size_t requestsBefore = upstream->Requests().size();
  const size_t rowsBefore = rowsOnceFinal(3).size();
  struct refusal {
    std::string id;
    std::optional<credentialClaims> caller;
  };
  for (const refusal& c : std::vector<refusal>{{localItem, alice},
                                               {aliceItem, bob},
                                               {aliceItem, std::nullopt},
                                               {unstoredItem, std::nullopt},
                                               {"msg_old", std::nullopt},
                                               {"msg_never", std::nullopt}}) {
    SCOPED_TRACE(c.id + (c.caller ? " as " + c.caller->Subject : " as local"));
    for (const bool stream : {false, true}) {
      json body = refer(c.id);
      body["stream"] = stream;
      auto [status, error] = respondAsSeat(body, c.caller);
      EXPECT_EQ(status, 400);
      EXPECT_EQ(error, notStored(c.id));
    }
  }
  reply local = respond(refer("msg_never"));
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(local.body, notStored("msg_never").dump() + "\n");
  EXPECT_EQ(upstream->Requests().size(), requestsBefore);
  EXPECT_EQ(rows().size(), rowsBefore);

  // Each caller reaches its own.
  for (const auto& [id, caller] : {std::pair(aliceItem, std::optional(alice)), std::pair(localItem, std::optional<credentialClaims>())}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(respondAsSeat(refer(id), caller).first, 200);
    EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"],
              json::parse(R"([{"role":"assistant","content":"Let me read them."},{"role":"user","content":"go on"}])"));
  }
}

}  // namespace
}  // namespace vastolin::gateway
