// Responses tools that chat completions takes in another form, end to end:
// a custom tool goes upstream as a function taking its input, its call
// comes back as a custom tool call item, buffered and streamed, and its
// call and output go back upstream as the function call and the tool
// message that answers it; a tool choice that no tool left could meet is
// refused before anything goes upstream. The upstreams refuse what a real
// one refuses: a tool choice without tools, a hosted tool, a history whose
// tool messages answer no call.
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
#include "support/chat_tools.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::answerText;
using gateway::testing::kResponsesSSE;
using gateway::testing::reply;
using gateway::testing::responsesEvent;
using gateway::testing::streamed;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamToolDelta;
using nlohmann::json;
using ::testing::ElementsAre;

constexpr char kToolsClientKey[] = "responses-tools-client-key";

const json kMathTool = json::parse(R"({"type":"custom","name":"math_exp","description":"Evaluates arithmetic.",
  "format":{"type":"grammar","syntax":"lark","definition":"start: expr\nexpr: NUMBER (\"+\" NUMBER)*"}})");
// The input the model gives the tool, and the arguments that carry it.
const std::string kMathInput = "1 + \"2\"\n";
const std::string kMathArguments = R"({"input":"1 + \"2\"\n"})";

// Refuses what a real chat upstream refuses of the tools and the history;
// true when it did.
bool refusedAsTheAPIDoes(net::ResponseWriter& w, const SeenRequest& seen) {
  const json body = upstreamBody(seen);
  std::string refusal = support::chatToolsRefusal(body);
  if (refusal.empty())
    if (std::string problem = support::chatHistoryProblem(body["messages"]); !problem.empty())
      refusal = support::chatHistoryRefusal(problem);
  if (refusal.empty()) return false;
  WriteReply(w, 400, "application/json", refusal);
  return true;
}

// The call of math_exp in the form asked for; streamed, its arguments in
// pieces that cut an escape.
void answerMathCall(net::ResponseWriter& w, const SeenRequest& seen) {
  const json call = {
      {"id", "call_m"}, {"type", "function"}, {"function", {{"name", "math_exp"}, {"arguments", kMathArguments}}}};
  if (!streamed(seen)) {
    WriteReply(w, 200, "application/json",
               upstreamAnswer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}));
    return;
  }
  std::string events = kRoleEvent + upstreamToolDelta(0, {{"id", "call_m"},
                                                          {"type", "function"},
                                                          {"function", {{"name", "math_exp"}, {"arguments", ""}}}});
  for (const std::string piece : {R"({"input":"1 + \)", R"("2\"\n"})"})
    events += upstreamToolDelta(0, {{"function", {{"arguments", piece}}}});
  WriteReply(w, 200, kResponsesSSE, events + upstreamFinish("tool_calls", 6, 4) + kDoneEvent);
}

class ResponsesToolsTest : public gateway::testing::responsesGatewayTest {
 protected:
  ResponsesToolsTest() : responsesGatewayTest(kToolsClientKey) {}

  // One upstream that answers with calls (of math_exp unless told), and
  // answers the calls' output with afterCalls ("3" unless told); it refuses
  // what a real upstream refuses.
  void startCalling(void (*calls)(net::ResponseWriter&, const SeenRequest&) = answerMathCall,
                    std::string afterCalls = "3") {
    upstream = std::make_unique<FakeUpstream>(
        [calls, afterCalls = std::move(afterCalls)](net::ResponseWriter& w, const SeenRequest& seen) {
          if (refusedAsTheAPIDoes(w, seen)) return;
          if (upstreamBody(seen)["messages"].back()["role"] == "tool")
            answerText(w, seen, afterCalls);
          else
            calls(w, seen);
        });
    start("providers:\n" + gateway::testing::providerEntry("alpha", upstream->URL("/v1"), "model-a", 1,
                                                           "    supports_tools: true\n"));
  }

  std::unique_ptr<FakeUpstream> upstream;
};

TEST_F(ResponsesToolsTest, ACustomToolIsCalledAndItsOutputSentBack) {
  startCalling();
  // What the upstream must be sent when the call's output comes back.
  const json wantHistory = json::parse(R"([{"role":"user","content":"add them"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"call_m","type":"function",
      "function":{"name":"math_exp","arguments":)" + json(kMathArguments).dump() + R"(}}]},
    {"role":"tool","content":"three","tool_call_id":"call_m"}])");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const size_t seenBefore = upstream->Requests().size();
    const json request = {{"model", "vastolin/model-a"},
                          {"input", "add them"},
                          {"tools", {kMathTool}},
                          {"tool_choice", {{"type", "custom"}, {"name", "math_exp"}}}};
    json result;
    if (!stream) {
      result = served(request);
    } else {
      std::vector<responsesEvent> ev = streamedEvents(request);
      ASSERT_FALSE(ev.empty());
      EXPECT_THAT(gateway::testing::eventTypes(ev),
                  ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                              "response.custom_tool_call_input.delta", "response.custom_tool_call_input.delta",
                              "response.custom_tool_call_input.done", "response.output_item.done",
                              "response.completed"));
      EXPECT_EQ(ev[3].data["delta"].get<std::string>() + ev[4].data["delta"].get<std::string>(), kMathInput);
      EXPECT_EQ(ev[5].data["input"], kMathInput);
      EXPECT_EQ(ev[6].data["item"], ev.back().data["response"]["output"][0]);
      result = ev.back().data["response"];
    }
    ASSERT_EQ(result["output"].size(), 1u) << result.dump();
    const json item = result["output"][0];
    EXPECT_EQ(item["type"], "custom_tool_call");
    EXPECT_EQ(item["status"], "completed");
    EXPECT_EQ(item["call_id"], "call_m");
    EXPECT_EQ(item["name"], "math_exp");
    EXPECT_EQ(item["input"], kMathInput);
    EXPECT_FALSE(item.contains("arguments"));

    // The tool went as a function taking its input, the grammar in its
    // description, and the choice as the function's.
    ASSERT_EQ(upstream->Requests().size(), seenBefore + 1);
    const json sent = upstreamBody(upstream->Requests().back());
    EXPECT_EQ(sent["tools"], json::parse(R"([{"type":"function","function":{"name":"math_exp",
      "description":
        "Evaluates arithmetic.\n\nThe input must follow this lark grammar:\nstart: expr\nexpr: NUMBER (\"+\" NUMBER)*",
      "parameters":{"type":"object","properties":{"input":{"type":"string"}},"required":["input"],
                    "additionalProperties":false}}}])"));
    EXPECT_EQ(sent["tool_choice"], json::parse(R"({"type":"function","function":{"name":"math_exp"}})"));

    // The output comes back by the stored response, by a reference to the
    // call item, and with the call item repeated by a client that keeps no
    // state; each time the upstream gets the call and the tool message
    // that answers it.
    const json output = {{"type", "custom_tool_call_output"}, {"call_id", "call_m"}, {"output", "three"}};
    const json user = {{"role", "user"}, {"content", "add them"}};
    const std::vector<json> continuations = {
        {{"previous_response_id", result["id"]}, {"input", {output}}},
        {{"input", {user, {{"type", "item_reference"}, {"id", item["id"]}}, output}}},
        {{"input", {user, item, output}}, {"store", false}},
    };
    for (json next : continuations) {
      SCOPED_TRACE(next.dump());
      next["model"] = "vastolin/model-a";
      next["tools"] = {kMathTool};
      EXPECT_EQ(answered(next, stream)["output"][0]["content"][0]["text"], "3");
      EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"], wantHistory);
    }
  }
}

TEST_F(ResponsesToolsTest, AToolChoiceThatNoToolLeftCanMeetIsRefusedAndNoneGoesWithoutTools) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (refusedAsTheAPIDoes(w, seen)) return;
    answerText(w, seen, "searched nothing");
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const json webSearch = {{"type", "web_search"}};
  const std::string unoffered = R"(this gateway does not offer the tools "web_search"; only function and custom )"
                                "tools reach the model";
  struct refusedCase {
    json tools;
    json choice;
    std::string message;
  };
  const std::vector<refusedCase> refused = {
      {{webSearch}, "required", R"(tool_choice "required" cannot be met: )" + unoffered},
      {{webSearch},
       {{"type", "function"}, {"name", "f"}},
       R"(tool_choice of type "function" cannot be met: )" + unoffered},
      {json::array(), "required", R"(tool_choice "required" cannot be met: the request has no tools)"},
      {{kMathTool},
       {{"type", "web_search_preview"}},
       R"(tool_choice names the tool "web_search_preview", which this gateway does not offer; only function and )"
       "custom tools reach the model"},
  };
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const size_t seenBefore = alpha.Requests().size();
    for (const refusedCase& c : refused) {
      SCOPED_TRACE(c.choice.dump());
      reply got = respond(json{{"model", "vastolin/model-a"},
                               {"input", "look it up"},
                               {"stream", stream},
                               {"tools", c.tools},
                               {"tool_choice", c.choice}});
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, json({{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}}).dump() + "\n");
    }
    EXPECT_EQ(alpha.Requests().size(), seenBefore);

    // A choice that asks nothing of tools goes nowhere, and parallel calls
    // with it.
    for (const json& choice : {json("auto"), json("none")}) {
      SCOPED_TRACE(choice.dump());
      const json result = answered({{"model", "vastolin/model-a"},
                                    {"input", "look it up"},
                                    {"tools", {webSearch}},
                                    {"tool_choice", choice},
                                    {"parallel_tool_calls", false}},
                                   stream);
      EXPECT_EQ(result["output"][0]["content"][0]["text"], "searched nothing");
      const json sent = upstreamBody(alpha.Requests().back());
      EXPECT_FALSE(sent.contains("tools"));
      EXPECT_FALSE(sent.contains("tool_choice"));
      EXPECT_FALSE(sent.contains("parallel_tool_calls"));
    }
  }
  EXPECT_EQ(alpha.Requests().size(), 4u);
}

// A tool without a name is refused where it stands, inside a namespace as
// at the top level: its own name is judged before the namespace's is put
// before it, so a blank one never goes upstream as the bare prefix.
TEST_F(ResponsesToolsTest, AToolNamedBlankIsRefusedInsideANamespaceAsAtTheTop) {
  startCalling();
  struct blankCase {
    json tools;
    std::string message;
  };
  const std::vector<blankCase> cases = {
      {json::parse(R"([{"type":"namespace","name":"ns_","tools":[{"type":"custom","name":"   "}]}])"),
       "tools[0].tools[0].name is required"},
      {json::parse(R"([{"type":"function","name":"exec"},
        {"type":"namespace","name":"ns_","tools":[{"type":"function","name":"read"},{"type":"function","name":" "}]}])"),
       "tools[1].tools[1].name is required"},
      {json::parse(R"([{"type":"custom","name":"   "}])"), "tools[0].name is required"},
  };
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    for (const blankCase& c : cases) {
      SCOPED_TRACE(c.tools.dump());
      const size_t seenBefore = upstream->Requests().size();
      reply got = respond(json{{"model", "vastolin/model-a"}, {"input", "add them"}, {"stream", stream}, {"tools", c.tools}});
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, json({{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}}).dump() + "\n");
      EXPECT_EQ(upstream->Requests().size(), seenBefore);
    }
  }
}

// The sub-agent tools as a coding client offers them: one namespace of
// functions (and a custom tool), beside a tool of its own.
const json kAgentTools = json::parse(R"([
  {"type":"function","name":"shell","parameters":{"type":"object","properties":{"command":{"type":"string"}}}},
  {"type":"namespace","name":"multi_agent_v1","description":"Tools for spawning and managing sub-agents.","tools":[
    {"type":"function","name":"close_agent","parameters":{"type":"object","properties":{"target":{"type":"string"}}}},
    {"type":"function","name":"spawn_agent","parameters":{"type":"object","properties":{}}},
    {"type":"custom","name":"note"}]}])");

// The model's calls of the flattened names and of the tool outside the
// namespace, in the form asked for.
void answerAgentCalls(net::ResponseWriter& w, const SeenRequest& seen) {
  const json calls = json::parse(R"([
    {"id":"call_close","type":"function","function":{"name":"multi_agent_v1close_agent","arguments":"{\"target\":\"x\"}"}},
    {"id":"call_note","type":"function","function":{"name":"multi_agent_v1note","arguments":"{\"input\":\"hi\"}"}},
    {"id":"call_shell","type":"function","function":{"name":"shell","arguments":"{\"command\":\"ls\"}"}}])");
  if (!streamed(seen)) {
    WriteReply(w, 200, "application/json",
               upstreamAnswer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
    return;
  }
  std::string events = kRoleEvent;
  for (int i = 0; i < 3; ++i) {
    json head = calls[i];
    const std::string arguments = head["function"]["arguments"];
    head["function"]["arguments"] = "";
    events += upstreamToolDelta(i, head) + upstreamToolDelta(i, {{"function", {{"arguments", arguments}}}});
  }
  WriteReply(w, 200, kResponsesSSE, events + upstreamFinish("tool_calls", 6, 4) + kDoneEvent);
}

// A member of a namespace goes upstream under its flattened name and its
// call comes back under its own name with the namespace, so that the client
// finds the tool it offered; the call goes upstream again under the
// flattened name, from the stored response, a reference and a repeated
// item alike. A tool outside the namespace keeps its name.
TEST_F(ResponsesToolsTest, ANamespacedToolIsCalledByItsOwnNameAndGoesUpstreamFlattened) {
  startCalling(answerAgentCalls, "closed");
  // The call items as the client must get them, but for their ids.
  const json wantCalls = json::parse(R"([
    {"type":"function_call","status":"completed","call_id":"call_close","name":"close_agent",
     "namespace":"multi_agent_v1","arguments":"{\"target\":\"x\"}"},
    {"type":"custom_tool_call","status":"completed","call_id":"call_note","name":"note",
     "namespace":"multi_agent_v1","input":"hi"},
    {"type":"function_call","status":"completed","call_id":"call_shell","name":"shell",
     "arguments":"{\"command\":\"ls\"}"}])");
  const json user = {{"role", "user"}, {"content", "close it"}};
  const json wantHistory = json::parse(R"([{"role":"user","content":"close it"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_close","type":"function","function":{"name":"multi_agent_v1close_agent","arguments":"{\"target\":\"x\"}"}},
      {"id":"call_note","type":"function","function":{"name":"multi_agent_v1note","arguments":"{\"input\":\"hi\"}"}},
      {"id":"call_shell","type":"function","function":{"name":"shell","arguments":"{\"command\":\"ls\"}"}}]},
    {"role":"tool","content":"gone","tool_call_id":"call_close"},
    {"role":"tool","content":"noted","tool_call_id":"call_note"},
    {"role":"tool","content":"a.txt","tool_call_id":"call_shell"}])");
  const json outputs = json::parse(R"([{"type":"function_call_output","call_id":"call_close","output":"gone"},
    {"type":"custom_tool_call_output","call_id":"call_note","output":"noted"},
    {"type":"function_call_output","call_id":"call_shell","output":"a.txt"}])");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const json request = {{"model", "vastolin/model-a"}, {"input", {user}}, {"tools", kAgentTools}};
    json result;
    if (!stream) {
      result = served(request);
    } else {
      // Each call item is announced and done under the name the result
      // gives it.
      std::vector<responsesEvent> ev = streamedEvents(request);
      ASSERT_FALSE(ev.empty());
      result = ev.back().data["response"];
      std::vector<json> added, done;
      for (const responsesEvent& e : ev) {
        if (e.type == "response.output_item.added") added.push_back(e.data["item"]);
        if (e.type == "response.output_item.done") done.push_back(e.data["item"]);
      }
      ASSERT_EQ(added.size(), 3u);
      ASSERT_EQ(done.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(added[i]["name"], wantCalls[i]["name"]);
        EXPECT_EQ(added[i].value("namespace", json()), wantCalls[i].value("namespace", json()));
        EXPECT_EQ(done[i], result["output"][i]);
      }
    }
    ASSERT_EQ(result["output"].size(), 3u) << result.dump();
    json calls = result["output"];
    for (json& item : calls) item.erase("id");
    EXPECT_EQ(calls, wantCalls);

    const json sent = upstreamBody(upstream->Requests().back());
    std::vector<std::string> offered;
    for (const json& tool : sent["tools"]) offered.push_back(tool["function"]["name"]);
    EXPECT_THAT(offered, ElementsAre("shell", "multi_agent_v1close_agent", "multi_agent_v1spawn_agent",
                                     "multi_agent_v1note"));

    // The outputs come back by the stored response, by references to the
    // call items, and with the items repeated as the client got them.
    json references = json::array({user});
    json repeated = json::array({user});
    for (const json& item : result["output"]) {
      references.push_back({{"type", "item_reference"}, {"id", item["id"]}});
      repeated.push_back(item);
    }
    for (const json& output : outputs) {
      references.push_back(output);
      repeated.push_back(output);
    }
    const std::vector<json> continuations = {
        {{"previous_response_id", result["id"]}, {"input", outputs}},
        {{"input", references}},
        {{"input", repeated}, {"store", false}},
    };
    for (json next : continuations) {
      SCOPED_TRACE(next.dump());
      next["model"] = "vastolin/model-a";
      next["tools"] = kAgentTools;
      EXPECT_EQ(answered(next, stream)["output"][0]["content"][0]["text"], "closed");
      EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"], wantHistory);
    }
  }

  // A history call in the client's own words names its namespace.
  const json history = json::parse(R"([{"role":"user","content":"close it"},
    {"type":"function_call","call_id":"call_1","name":"close_agent","namespace":"multi_agent_v1",
     "arguments":"{\"target\":\"x\"}"},
    {"type":"function_call_output","call_id":"call_1","output":"gone"}])");
  served({{"model", "vastolin/model-a"}, {"input", history}, {"tools", kAgentTools}, {"store", false}});
  EXPECT_EQ(upstreamBody(upstream->Requests().back())["messages"][1]["tool_calls"],
            json::parse(R"([{"id":"call_1","type":"function",
              "function":{"name":"multi_agent_v1close_agent","arguments":"{\"target\":\"x\"}"}}])"));
}

}  // namespace
}  // namespace vastolin::gateway
