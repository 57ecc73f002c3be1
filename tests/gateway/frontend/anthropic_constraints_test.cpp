// Constraints of an Anthropic request that chat completions says in members
// of its own reach the upstream in that form: the structured output as a
// strict json_schema "response_format", whose JSON answer comes back in the
// text block, and one tool call at a time as "parallel_tool_calls": false;
// buffered and streamed, against an upstream that checks those members as
// the API does.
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
using gateway::testing::messagesRequest;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kConstraintsKey[] = "anthropic-constraints-client-key";

// What the API refuses of the members that carry these constraints: a
// json_schema format without a name of its pattern or without an object
// schema, and "parallel_tool_calls" without tools. Empty when it takes them.
std::string constraintProblem(const json& body) {
  if (body.contains("parallel_tool_calls") && !body.contains("tools"))
    return "'parallel_tool_calls' is only allowed when 'tools' are specified.";
  if (body.contains("tool_choice") && !body.contains("tools"))
    return "'tool_choice' is only allowed when 'tools' are specified.";
  if (!body.contains("response_format")) return "";
  const json& format = body["response_format"];
  const json schema = format.value("json_schema", json());
  const std::string name = schema.is_object() ? schema.value("name", "") : "";
  const bool nameOK = !name.empty() && name.size() <= 64 && name.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
  if (format.value("type", "") != "json_schema" || !nameOK || !schema["schema"].is_object())
    return "Invalid 'response_format.json_schema'.";
  return "";
}

// Answers as a strict, obedient model: the JSON its format asks for, else
// free text, in the form it was asked for; refuses what the API refuses.
void constrainedAnswer(net::ResponseWriter& w, const SeenRequest& seen) {
  const json body = upstreamBody(seen);
  if (const std::string problem = constraintProblem(body); !problem.empty()) {
    WriteReply(w, 400, "application/json",
               json{{"error", {{"message", problem}, {"type", "invalid_request_error"}}}}.dump());
    return;
  }
  const std::string text = body.contains("response_format") ? R"({"answer":"four"})" : "It is four.";
  if (!body.value("stream", false)) {
    WriteReply(w, 200, "application/json", upstreamText(text));
    return;
  }
  const size_t half = text.size() / 2;
  WriteReply(w, 200, "text/event-stream",
             kRoleEvent + ContentEvent(text.substr(0, half)) + ContentEvent(text.substr(half)) +
                 upstreamFinish("stop", 6, 4) + kDoneEvent);
}

class AnthropicConstraintsTest : public gateway::testing::anthropicGatewayTest {
 protected:
  AnthropicConstraintsTest() : anthropicGatewayTest(kConstraintsKey) {}

  // The answer's text as the client got it, buffered or streamed.
  std::string answeredText(const json& request) {
    reply got = messages(request);
    EXPECT_EQ(got.status, 200) << got.body;
    if (got.status != 200) return "";
    if (!request.value("stream", false)) return json::parse(got.body)["content"][0].value("text", "");
    std::string text;
    for (const gateway::testing::clientEvent& e : clientEvents(got.body))
      if (e.name == "content_block_delta") text += e.data["delta"].value("text", "");
    return text;
  }
};

TEST_F(AnthropicConstraintsTest, StructuredOutputReachesTheUpstreamAndItsJSONComesBackInTheTextBlock) {
  FakeUpstream up(constrainedAnswer);
  start(pair(up.URL("/v1"), up.URL("/v2")));
  const json schema = json::parse(
      R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false})");
  for (const char* where : {"output_config", "output_format"}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(where) + (stream ? " streamed" : " buffered"));
      json request = messagesRequest("vastolin/model-a", stream);
      const json format = {{"type", "json_schema"}, {"schema", schema}};
      if (std::string(where) == "output_config")
        request["output_config"] = {{"format", format}};
      else
        request["output_format"] = format;
      EXPECT_EQ(answeredText(request), R"({"answer":"four"})");
      ASSERT_FALSE(up.Requests().empty());
      EXPECT_EQ(upstreamBody(up.Requests().back())["response_format"],
                json({{"type", "json_schema"},
                      {"json_schema", {{"name", "structured_output"}, {"schema", schema}, {"strict", true}}}}));
    }
  }
}

TEST_F(AnthropicConstraintsTest, OneCallAtATimeGoesUpstreamAsParallelToolCallsFalseBesideTools) {
  FakeUpstream up(constrainedAnswer);
  start(pair(up.URL("/v1"), up.URL("/v2")));
  const json tools = {{{"name", "look"}, {"input_schema", {{"type", "object"}}}}};
  struct parallelCase {
    const char* name;
    json toolChoice;
    bool withTools;
    json want;  // the upstream's parallel_tool_calls, null for none
  };
  const std::vector<parallelCase> cases = {
      {"disabled beside tools", {{"type", "auto"}, {"disable_parallel_tool_use", true}}, true, false},
      {"disabled with a named tool", {{"type", "tool"}, {"name", "look"}, {"disable_parallel_tool_use", true}}, true,
       false},
      {"not disabled", {{"type", "auto"}, {"disable_parallel_tool_use", false}}, true, nullptr},
      // Without tools there are no calls to make one at a time.
      {"disabled without tools", {{"type", "none"}, {"disable_parallel_tool_use", true}}, false, nullptr},
  };
  for (const parallelCase& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " streamed" : " buffered"));
      json request = messagesRequest("vastolin/model-a", stream);
      request["tool_choice"] = c.toolChoice;
      if (c.withTools) request["tools"] = tools;
      EXPECT_EQ(answeredText(request), "It is four.");
      ASSERT_FALSE(up.Requests().empty());
      EXPECT_EQ(upstreamBody(up.Requests().back()).value("parallel_tool_calls", json()), c.want);
    }
  }
}

// Without tools, a choice that asks for none goes nowhere, and one that
// asks for a call is the client's error, answered before anything goes
// upstream.
TEST_F(AnthropicConstraintsTest, AToolChoiceWithoutToolsNeverReachesTheUpstream) {
  FakeUpstream up(constrainedAnswer);
  start(pair(up.URL("/v1"), up.URL("/v2")));
  for (const bool stream : {false, true}) {
    for (const json& choice : {json{{"type", "auto"}}, json{{"type", "none"}}}) {
      SCOPED_TRACE(choice.dump() + (stream ? " streamed" : " buffered"));
      json request = messagesRequest("vastolin/model-a", stream);
      request["tool_choice"] = choice;
      EXPECT_EQ(answeredText(request), "It is four.");
      ASSERT_FALSE(up.Requests().empty());
      EXPECT_FALSE(upstreamBody(up.Requests().back()).contains("tool_choice"));
    }
    for (const json& choice : {json{{"type", "any"}}, json{{"type", "tool"}, {"name", "look"}}}) {
      SCOPED_TRACE(choice.dump() + (stream ? " streamed" : " buffered"));
      const size_t before = up.Requests().size();
      json request = messagesRequest("vastolin/model-a", stream);
      request["tool_choice"] = choice;
      reply got = messages(request);
      EXPECT_EQ(got.status, 400);
      const json body = json::parse(got.body, nullptr, false);
      EXPECT_EQ(body["error"].value("type", ""), "invalid_request_error");
      EXPECT_EQ(body["error"].value("message", ""), "tool_choice of type any or tool requires tools: the request has none");
      EXPECT_EQ(up.Requests().size(), before);
    }
  }
}

TEST_F(AnthropicConstraintsTest, AnUpstreamThatRefusesTheMemberGetsTheRequestOnceMoreWithoutIt) {
  for (const std::string member : {"response_format", "parallel_tool_calls"}) {
    SCOPED_TRACE(member);
    // An upstream of an API version without the member.
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
      if (upstreamBody(seen).contains(member)) {
        WriteReply(w, 400, "application/json",
                   json{{"error", {{"message", "Unrecognized request argument supplied: " + member}}}}.dump());
        return;
      }
      WriteReply(w, 200, "application/json", upstreamText("It is four."));
    });
    start(solo(up.URL("/v1"), true));
    json request = messagesRequest("vastolin/model-s");
    request["tools"] = {{{"name", "look"}, {"input_schema", {{"type", "object"}}}}};
    request["tool_choice"] = {{"type", "auto"}, {"disable_parallel_tool_use", true}};
    request["output_config"] = {{"format", {{"type", "json_schema"}, {"schema", {{"type", "object"}}}}}};
    EXPECT_EQ(answeredText(request), "It is four.");
    ASSERT_EQ(up.Requests().size(), 2u);
    EXPECT_TRUE(upstreamBody(up.Requests()[0]).contains(member));
    EXPECT_FALSE(upstreamBody(up.Requests()[1]).contains(member));
    gateway.reset();
  }
}

}  // namespace
}  // namespace vastolin::gateway
