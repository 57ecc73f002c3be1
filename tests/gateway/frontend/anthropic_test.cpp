// The Anthropic messages road end to end: the gateway's route table served
// on 127.0.0.1, fake upstreams on 127.0.0.1 behind the real upstream client,
// and what the client, the upstream, the log and the usage ledger see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/answer_reader.h"
#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/anthropic_messages.h"
#include "gateway/frontend/anthropic_gateway.h"
#include "gateway/usage/usage_row.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::kStopEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::clientEvent;
using gateway::testing::clientEventNames;
using gateway::testing::clientEvents;
using gateway::testing::messagesRequest;
using gateway::testing::partialThenReset;
using gateway::testing::providerEntry;
using gateway::testing::reply;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamText;
using gateway::testing::upstreamToolDelta;
using gateway::testing::upstreamUsage;
using gateway::testing::writeUpstreamError;
using net::testing::FakeServer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The same key goes to the base fixture and into the x-api-key header of the requests, so the
// requests below count as a known client's.
constexpr char kMessagesKey[] = "anthropic-test-client-key";

// A streamed tool-call delta of the upstream: the first piece of a call
// carries its id and name.
std::string upstreamToolEvent(int index, const std::string& id, const std::string& name, const std::string& args) {
  // The arguments are present in each piece, even when empty: a call without arguments still needs
  // the member.
  json call = {{"function", {{"arguments", args}}}};
  // An empty id marks a later piece of a call, and the name is then ignored. With index 0 and args
  // "}" the call is just {"function":{"arguments":"}"}}, and the index alone ties it to the piece
  // that opened the call.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
    call["function"]["name"] = name;
  }
  return upstreamToolDelta(index, std::move(call));
}

// Adds nothing to the shared fixture but the key. The tests follow one order: fake upstreams,
// start with a catalog of their URLs, a request through messages or post, then checks of the
// reply, of what the upstreams saw, and of the log and the usage rows. A test that loops over
// gateways resets the gateway at the end of each turn.
class AnthropicTest : public gateway::testing::anthropicGatewayTest {
 protected:
  AnthropicTest() : anthropicGatewayTest(kMessagesKey) {}
};

// Runs each case through a gateway of its own and checks the message twice: once for the order of
// its members and once for their values.
TEST_F(AnthropicTest, BufferedAnswersAreOneMessageWithTheRouteHeaders) {
  // "message" and "usage" are what the upstream answers with, a null usage meaning that it reports
  // no counts; maxTokens is the client's limit, which decides between end_turn and max_tokens.
  struct answerCase {
    const char* name;
    json message;
    json usage;
    int maxTokens;
    json wantContent;
    std::string wantStop;
    json wantUsage;
  };
  // In the first case 15 prompt tokens less 2 read and 4 written leave 9. In the second the
  // estimate is a quarter of the characters, rounded up: 30 give 8 and 5 give 2. In the third 7
  // tokens meet a limit of 7, so the answer counts as cut although it came whole.
  const std::vector<answerCase> cases = {
      {"text with cache counts: the input tokens are those outside the cache",
       {{"role", "assistant"}, {"content", "hello <there>"}},
       {{"prompt_tokens", 15},
        {"completion_tokens", 3},
        {"prompt_tokens_details", {{"cached_tokens", 2}}},
        {"cache_creation_input_tokens", 4}},
       64,
       json::parse(R"([{"type":"text","text":"hello <there>"}])"),
       "end_turn",
       json::parse(
           R"({"input_tokens":9,"output_tokens":3,"cache_read_input_tokens":2,"cache_creation_input_tokens":4})")},
      {"no usage reported: both counts estimated",
       {{"role", "assistant"}, {"content", "ééééé"}},
       nullptr,
       64,
       json::parse(R"([{"type":"text","text":"ééééé"}])"),
       "end_turn",
       // The request's one element, {"content":"hi","role":"user"}, is 30
       // characters; the five-letter text 2 quarters.
       json::parse(R"({"input_tokens":8,"output_tokens":2,"estimated":true})")},
      {"completion tokens at max_tokens",
       {{"role", "assistant"}, {"content", "cut"}},
       {{"prompt_tokens", 5}, {"completion_tokens", 7}},
       7,
       json::parse(R"([{"type":"text","text":"cut"}])"),
       "max_tokens",
       json::parse(R"({"input_tokens":5,"output_tokens":7})")},
  };
  for (const answerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, "application/json", upstreamAnswer(c.message, c.usage));
    });
    // The second route can only fail, so a good answer must have come from alpha; the check on its
    // requests further down shows that it was not even tried.
    FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    // The blanks around the model are deliberate: the message and the requested-model header below
    // must both show the name without them.
    json request = messagesRequest(" vastolin/model-a ");
    request["max_tokens"] = c.maxTokens;
    reply got = messages(request);
    // Fatal, because the lines below parse the body and would throw on one that is not JSON.
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_FALSE(got.body.empty());
    EXPECT_EQ(got.body.back(), '\n');
    // ordered_json keeps members as they stand in the text, while plain json sorts them by name.
    // The order can therefore be checked only on this parse; the values are compared on the plain
    // one.
    auto ordered = nlohmann::ordered_json::parse(got.body);
    std::vector<std::string> members;
    for (const auto& [k, v] : ordered.items()) members.push_back(k);
    EXPECT_THAT(members,
                ElementsAre("id", "type", "role", "model", "content", "stop_reason", "stop_sequence", "usage"));
    std::vector<std::string> usageMembers;
    for (const auto& [k, v] : ordered["usage"].items()) usageMembers.push_back(k);

    json body = json::parse(got.body);
    // The part after the prefix differs from answer to answer, so just its alphabet and its length
    // of 12 are fixed.
    EXPECT_THAT(body["id"].get<std::string>(), MatchesRegex("msg_[A-Za-z0-9_-]{12}"));
    EXPECT_EQ(body["type"], "message");
    EXPECT_EQ(body["role"], "assistant");
    EXPECT_EQ(body["model"], "vastolin/model-a");
    EXPECT_EQ(body["content"], c.wantContent);
    EXPECT_EQ(body["stop_reason"], c.wantStop);
    EXPECT_TRUE(body["stop_sequence"].is_null());
    // Compares the whole object, so a stray member fails too: "estimated" may appear only in the
    // case without upstream counts, and the cache members only where the upstream reported them.
    EXPECT_EQ(body["usage"], c.wantUsage);
    // Usage members stand in their declared order.
    if (c.wantUsage.contains("cache_read_input_tokens")) {
      // Checked for the case with cache counts, the one whose usage has all four members.
      EXPECT_THAT(usageMembers, ElementsAre("input_tokens", "output_tokens", "cache_read_input_tokens",
                                            "cache_creation_input_tokens"));
    }

    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Model"), "model-a");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Requested-Model"), "vastolin/model-a");
    EXPECT_THAT(got.headers.Get("X-Vastolin-Latency-Ms"), MatchesRegex("[0-9]+"));
    EXPECT_THAT(got.headers.Get("X-Vastolin-Request-Id"), MatchesRegex("req_[A-Za-z0-9_-]{12}"));
    EXPECT_TRUE(beta.Requests().empty());
    EXPECT_THAT(log.Find("request routed"), HasSubstr("request routed requested=vastolin/model-a provider=alpha"));

    std::vector<UsageRow> got_rows = rowsOnceFinal();
    ASSERT_EQ(got_rows.size(), 1u);
    EXPECT_EQ(got_rows[0].FinalOutcome, "served");
    // The id in the header is the one in the ledger, which lets a client's report be matched to
    // its row.
    EXPECT_EQ(got_rows[0].RequestID, got.headers.Get("X-Vastolin-Request-Id"));
    EXPECT_FALSE(got_rows[0].Stream);
    // The upstreams end with this turn of the loop, so the gateway that points at them goes first.
    gateway.reset();
  }
}

TEST_F(AnthropicTest, StreamedTextBecomesOneTextBlock) {
  // Two text pieces, then a finish with 11 prompt and 2 completion tokens. The counts stand at the
  // end of the stream, which is why the opening event cannot carry them.
  const std::string stream =
      kRoleEvent + ContentEvent("Hel") + ContentEvent("lo") + upstreamFinish("stop", 11, 2) + kDoneEvent;
  FakeUpstream alpha(
      [&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "text/event-stream", stream); });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));

  reply got = messages(messagesRequest("vastolin/model-a", true));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Model"), "model-a");
  EXPECT_THAT(got.headers.Get("X-Vastolin-Request-Id"), MatchesRegex("req_[A-Za-z0-9_-]{12}"));

  std::vector<clientEvent> events = clientEvents(got.body);
  // The role event brings no event of its own and the two pieces share block 0. The finish closes
  // that block before message_delta gives the reason and the counts. Names without a bracket are
  // events whose payload has no index.
  EXPECT_THAT(clientEventNames(events),
              ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]", "content_block_delta[0]",
                          "content_block_stop[0]", "message_delta", "message_stop"));
  // The list check above does not stop the test when it fails, so this fatal one guards the
  // indexing that follows.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].data["message"]["model"], "vastolin/model-a");
  // The upstream's prompt tokens came after the text: message_start had
  // gone out with the estimate ({"content":"hi","role":"user"}, 30
  // characters).
  EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], 8);
  EXPECT_EQ(events[2].data["delta"]["text"], "Hel");
  EXPECT_EQ(events[3].data["delta"]["text"], "lo");
  EXPECT_EQ(events[5].data["delta"]["stop_reason"], "end_turn");
  // Unlike the input count of message_start, this one is the upstream's own, as message_delta goes
  // out after the finish has been read.
  EXPECT_EQ(events[5].data["usage"]["output_tokens"], 2);

  ASSERT_EQ(alpha.Requests().size(), 1u);
  // The client's wish to stream is passed on: the upstream is asked for a stream too, not for a
  // whole answer to be cut up afterwards.
  EXPECT_EQ(upstreamBody(alpha.Requests()[0])["stream"], true);
  EXPECT_THAT(log.Find("request routed"), HasSubstr("provider=alpha model=model-a"));
  std::vector<UsageRow> got_rows = rowsOnceFinal();
  ASSERT_EQ(got_rows.size(), 1u);
  EXPECT_EQ(got_rows[0].FinalOutcome, "served");
  EXPECT_TRUE(got_rows[0].Stream);
}

// Sends the same two calls in both forms. One has arguments and a description, the other neither,
// which shows what stands in for the missing parts on each side.
TEST_F(AnthropicTest, TwoToolCallsBecomeTwoToolUseBlocks) {
  const json lookTool = {{"name", "look"}, {"description", "finds"}, {"input_schema", {{"type", "object"}}}};
  const json waitTool = {{"name", "wait"}, {"input_schema", {{"type", "object"}}}};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    // The form of the answer follows the loop's flag here, not the request the upstream saw.
    FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) {
      if (stream) {
        // The first call's arguments come in three pieces, the second's are
        // empty.
        WriteReply(w, 200, "text/event-stream",
                   kRoleEvent + ContentEvent("Checking.") + upstreamToolEvent(0, "call_1", "look", "{\"q\":") +
                       upstreamToolEvent(0, "", "", "\"<a>\"") + upstreamToolEvent(0, "", "", "}") +
                       upstreamToolEvent(1, "call_2", "wait", "") + upstreamFinish("tool_calls", 9, 4) + kDoneEvent);
        return;
      }
      // The same content as the streamed form: the three argument pieces joined, and an empty
      // string for the second call.
      json message = {
          {"role", "assistant"},
          {"content", "Checking."},
          {"tool_calls",
           {{{"id", "call_1"},
             {"type", "function"},
             {"function", {{"name", "look"}, {"arguments", "{\"q\":\"<a>\"}"}}}},
            {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "wait"}, {"arguments", ""}}}}}}};
      WriteReply(w, 200, "application/json",
                 upstreamAnswer(message, upstreamUsage(9, 4)));
    });
    start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
    json request = messagesRequest("vastolin/model-a", stream);
    // Braces around two objects make a list of two: nlohmann::json reads a braced list as an
    // object only when each element is a pair that starts with a string.
    request["tools"] = {lookTool, waitTool};
    request["tool_choice"] = {{"type", "tool"}, {"name", "look"}};
    reply got = messages(request);
    ASSERT_EQ(got.status, 200) << got.body;

    const json wantLook = json::parse(R"({"type":"tool_use","id":"call_1","name":"look","input":{"q":"<a>"}})");
    const json wantWait = json::parse(R"({"type":"tool_use","id":"call_2","name":"wait","input":{}})");
    if (stream) {
      std::vector<clientEvent> events = clientEvents(got.body);
      // Block 0 is the text, block 1 the first call, block 2 the second. Each block is closed
      // before the next one opens, and the first call has a single delta although its arguments
      // came in three pieces.
      EXPECT_THAT(clientEventNames(events),
                  ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]",
                              "content_block_stop[0]", "content_block_start[1]", "content_block_delta[1]",
                              "content_block_stop[1]", "content_block_start[2]", "content_block_delta[2]",
                              "content_block_stop[2]", "message_delta", "message_stop"));
      ASSERT_EQ(events.size(), 12u);
      // The block opens with an empty input even though the call has arguments; they follow in the
      // delta, so a client must not take the input from this event.
      json look = events[4].data["content_block"];
      EXPECT_EQ(look, json::parse(R"({"type":"tool_use","id":"call_1","name":"look","input":{}})"));
      // The arguments arrive whole in one delta.
      EXPECT_EQ(events[5].data["delta"],
                json::parse(R"({"type":"input_json_delta","partial_json":"{\"q\":\"<a>\"}"})"));
      EXPECT_EQ(events[7].data["content_block"]["id"], "call_2");
      // Empty arguments go out as an empty object, so that what the client puts together from the
      // deltas still parses as JSON.
      EXPECT_EQ(events[8].data["delta"]["partial_json"], "{}");
      EXPECT_EQ(events[10].data["delta"]["stop_reason"], "tool_use");
    } else {
      json body = json::parse(got.body);
      // In the buffered form the arguments string has become an object, and the second call's
      // empty string has become {}.
      EXPECT_EQ(body["content"],
                json::array({json::parse(R"({"type":"text","text":"Checking."})"), wantLook, wantWait}));
      EXPECT_EQ(body["stop_reason"], "tool_use");
    }

    ASSERT_EQ(alpha.Requests().size(), 1u);
    json up = upstreamBody(alpha.Requests()[0]);
    // The schema moves to "parameters" inside a "function" member, and a tool without a
    // description gets an empty one.
    EXPECT_EQ(up["tools"], json::parse(R"([
      {"type":"function","function":{"name":"look","description":"finds","parameters":{"type":"object"}}},
      {"type":"function","function":{"name":"wait","description":"","parameters":{"type":"object"}}}])"));
    // A choice of one named tool keeps its name but takes the nested form of chat completions.
    EXPECT_EQ(up["tool_choice"], json::parse(R"({"type":"function","function":{"name":"look"}})"));
    gateway.reset();
  }
}

// Sends one request with nearly every kind of member a conversation with tools can hold and
// compares what the upstream got, member by member. The answer itself does not matter here.
TEST_F(AnthropicTest, AConversationWithToolsArrivesTranslatedUpstream) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("done"));
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const json request = json::parse(R"({
    "model": "vastolin/model-a",
    "max_tokens": 300,
    "temperature": 0.5,
    "top_p": 0.9,
    "top_k": 40,
    "stop_sequences": ["END"],
    "thinking": {"type": "enabled", "budget_tokens": 100},
    "metadata": {"user_id": "u-1"},
    "system": [{"type": "text", "text": "You code.", "cache_control": {"type": "ephemeral"}}],
    "messages": [
      {"role": "user", "content": "read main.go"},
      {"role": "system", "content": [{"type": "text", "text": "Reminder.", "cache_control": {"type": "ephemeral"}}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "Reading."},
        {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {"path": "main.go"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "toolu_1", "content": [{"type": "text", "text": "package main"}]},
        {"type": "text", "text": "and now?"}]}
    ],
    "tools": [{"name": "read", "description": "reads a file", "input_schema": {"type": "object"}, "defer_loading": true}],
    "tool_choice": {"type": "any"}
  })");
  reply got = messages(request);
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_EQ(alpha.Requests().size(), 1u);
  json up = upstreamBody(alpha.Requests()[0]);
  EXPECT_EQ(up["model"], "model-a");
  // The system text becomes the first message, and the later system message keeps its place. Texts
  // with a cache mark stay lists of blocks, because pair sets alpha to pass the marks on; texts
  // without one become plain strings. The tool call's input turns into a string of JSON, and the
  // one user turn with a result and a text is split in two, the tool message first so that it
  // follows its call.
  EXPECT_EQ(up["messages"], json::parse(R"([
    {"role":"system","content":[{"type":"text","text":"You code.","cache_control":{"type":"ephemeral"}}]},
    {"role":"user","content":"read main.go"},
    {"role":"system","content":[{"type":"text","text":"Reminder.","cache_control":{"type":"ephemeral"}}]},
    {"role":"assistant","content":"Reading.","tool_calls":[
      {"id":"toolu_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"main.go\"}"}}]},
    {"role":"tool","content":"package main","tool_call_id":"toolu_1"},
    {"role":"user","content":"and now?"}
  ])"));
  // The comparison is of the whole list, so "defer_loading" must be gone from the tool.
  EXPECT_EQ(up["tools"], json::parse(R"([{"type":"function","function":{"name":"read","description":"reads a file",
                                         "parameters":{"type":"object"}}}])"));
  // "any" means that some tool must be called, which chat completions says as the plain string
  // "required".
  EXPECT_EQ(up["tool_choice"], "required");
  EXPECT_EQ(up["max_tokens"], 300);
  EXPECT_EQ(up["temperature"], 0.5);
  EXPECT_EQ(up["top_p"], 0.9);
  EXPECT_EQ(up["top_k"], 40);
  // The stop sequences arrive under the upstream's name for them; the loop below checks that the
  // old name is gone.
  EXPECT_EQ(up["stop"], json::array({"END"}));
  // "system" and "stop_sequences" were carried over in other forms, while "thinking" and
  // "metadata" are dropped. "stream" is absent because the client did not ask for it.
  for (const char* member : {"thinking", "metadata", "system", "stop_sequences", "stream"}) {
    EXPECT_FALSE(up.contains(member)) << member;
  }
}

// The first route fails before it has sent any part of an answer, so the gateway can still move to
// the second without the client noticing; the ledger, though, keeps both attempts.
TEST_F(AnthropicTest, FailoverBeforeTheFirstByteIsInvisibleToTheClient) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
    FakeUpstream beta([&](net::ResponseWriter& w, const SeenRequest&) {
      if (stream)
        WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("from beta") + kStopEvent + kDoneEvent);
      else
        WriteReply(w, 200, "application/json", upstreamText("from beta"));
    });
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    reply got = messages(messagesRequest("vastolin/model-a", stream));
    ASSERT_EQ(got.status, 200) << got.body;
    // One request, so the failed route is not tried again before the gateway moves on.
    EXPECT_EQ(alpha.Requests().size(), 1u);
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "beta");
    EXPECT_THAT(got.body, Not(HasSubstr("upstream says no")));
    if (stream) {
      std::vector<clientEvent> events = clientEvents(got.body);
      // Guards events[2], the first text delta: message_start and the block's opening come before
      // it.
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events[0].name, "message_start");
      EXPECT_EQ(events[2].data["delta"]["text"], "from beta");
      // The stream ends the normal way, with no sign of the route that failed.
      EXPECT_EQ(events.back().name, "message_stop");
    } else {
      EXPECT_EQ(json::parse(got.body)["content"][0]["text"], "from beta");
    }
    // One client request leaves two rows, in the order of the attempts. The second carries the
    // final outcome, so a reader of the ledger must not count rows as requests.
    std::vector<UsageRow> got_rows = rowsOnceFinal(2);
    ASSERT_EQ(got_rows.size(), 2u);
    EXPECT_EQ(got_rows[0].Provider, "alpha");
    EXPECT_EQ(got_rows[1].Provider, "beta");
    EXPECT_EQ(got_rows[1].FinalOutcome, "served");
    gateway.reset();
  }
}

TEST_F(AnthropicTest, AStreamThatBreaksAfterOutputEndsWithTheErrorEvent) {
  // While another route could take over, the router keeps a whole attempt
  // back from the client; without that buffer the first route's text goes
  // out as it comes.
  streamLimits.failoverBufferLimit = 0;
  // This server sends the text "partial" and then breaks the connection. The second route below
  // works, so its absence from the answer shows that the gateway did not turn to it once text had
  // gone out.
  FakeServer alpha(partialThenReset());
  FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("from beta") + kStopEvent + kDoneEvent);
  });
  start(pair(alpha.URL("/v1"), beta.URL("/v1")));

  reply got = messages(messagesRequest("vastolin/model-a", true));
  // The status is still 200 because it left with the first event. From then on a failure can be
  // told only inside the stream.
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
  std::vector<clientEvent> events = clientEvents(got.body);
  // The error event takes the place of the ending: the open block gets no stop, and neither
  // message_delta nor message_stop comes. A client that waits for message_stop has to end on
  // "error" as well.
  EXPECT_THAT(clientEventNames(events),
              ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]", "error"));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].data["delta"]["text"], "partial");
  EXPECT_EQ(events[3].data["error"]["type"], "api_error");
  // The text is meant for the client, so the cause on the connection is kept out of it; the log
  // line below names the category instead.
  EXPECT_THAT(events[3].data["error"]["message"].get<std::string>(), Not(HasSubstr("reset")));
  // No second route's bytes follow the first one's.
  EXPECT_THAT(got.body, Not(HasSubstr("from beta")));
  EXPECT_TRUE(beta.Requests().empty());
  EXPECT_THAT(log.Find("Anthropic stream failed after response began"),
              HasSubstr("Anthropic stream failed after response began model=vastolin/model-a category=stream_dropped"));
  // Find gives an empty string when no line matches: a request whose stream broke is not logged as
  // routed.
  EXPECT_EQ(log.Find("request routed"), "");
  // A stream that breaks leaves two rows, the second of them a closing row that holds the failure.
  std::vector<UsageRow> got_rows = rowsOnceFinal(2);
  ASSERT_EQ(got_rows.size(), 2u);
  EXPECT_TRUE(got_rows[1].isClosing());
  EXPECT_EQ(got_rows[1].Outcome, "failed");
}

// Goes through the ways a request can end without an answer, buffered and streamed alike. In each
// the reply is a plain JSON error, since nothing of a stream has gone out yet.
TEST_F(AnthropicTest, RefusalsAndFailuresAnswerInTheAnthropicErrorShape) {
  // The status decides the outcome further down: 402 from the one route of model-q counts as out
  // of quota, while 500 from the one route of model-b is an ordinary failure.
  FakeUpstream broke([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 402); });
  FakeUpstream broken([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
  // Each model has a single route, so one upstream status settles its answer. The part that parked
  // adds holds model-p, which is disabled.
  const std::string catalog = "providers:\n" + providerEntry("alpha", broke.URL("/v1"), "model-q", 1) +
                              providerEntry("beta", broken.URL("/v1"), "model-b", 1) + parked();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    // A new gateway each time: the first walk's cooldowns must not decide
    // the second one's answers.
    start(catalog, "the-acceptance-key");
    {
      // Route planning refuses: the refusal code is the error type.
      reply got = messages(messagesRequest("vastolin/nope", stream));
      EXPECT_EQ(got.status, 404);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      // Written out instead of through errorBody because this refusal also names the model. Plain
      // json sorts its members, so the comparison is byte for byte, final newline included.
      EXPECT_EQ(got.body, json({{"type", "error"},
                                {"error",
                                 {{"type", "model_not_found"},
                                  {"message", "The model \"vastolin/nope\" is not held by any configured provider."},
                                  {"model", "vastolin/nope"}}}})
                                  .dump() +
                              "\n");
      std::vector<UsageRow> after = rows();
      ASSERT_FALSE(after.empty());
      // The newest row is taken because the ledger may already hold others. A refusal is recorded
      // although no route was tried.
      EXPECT_EQ(after.back().RefusalCode, "model_not_found");
      EXPECT_EQ(after.back().RequestID, got.headers.Get("X-Vastolin-Request-Id"));
    }
    {
      reply got = messages(messagesRequest("vastolin/model-p", stream));
      // 503 and not 404: the model is known to the catalog, but its route is switched off.
      EXPECT_EQ(got.status, 503);
      json error = json::parse(got.body);
      EXPECT_EQ(error["type"], "error");
      EXPECT_EQ(error["error"]["type"], "model_unavailable");
      EXPECT_EQ(error["error"]["reason"], "disabled");
      // The skipped list gives the reason for each model that was passed over, here the one
      // requested.
      EXPECT_EQ(error["error"]["skipped"], json::parse(R"([{"model":"vastolin/model-p","reason":"disabled"}])"));
    }
    {
      // The walk ends in a refusal: every route out of quota.
      reply got = messages(messagesRequest("vastolin/model-q", stream));
      EXPECT_EQ(got.status, 503);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      json error = json::parse(got.body);
      EXPECT_EQ(error["error"]["type"], "model_unavailable");
      // Differs from the case before in the reason alone: there the route was disabled beforehand,
      // here its 402 was met on the way.
      EXPECT_EQ(error["error"]["reason"], "out_of_quota");
    }
    {
      // The walk fails without a refusal to report.
      reply got = messages(messagesRequest("vastolin/model-b", stream));
      // A 500 says nothing about quota or setup that could be passed on, so the answer is 502 with
      // a general text.
      EXPECT_EQ(got.status, 502);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got.body, errorBody("provider_error", "no provider route returned a usable response"));
    }
    {
      // The acceptance route is never served here, whatever the request
      // carries.
      net::Headers h;
      // The header carries the same key the gateway was started with, so a 403 here cannot come
      // from a wrong key.
      h.Set("X-Vastolin-Acceptance", "the-acceptance-key");
      // The second spelling has blanks, a capital and no prefix, and must still be recognised as
      // the same reserved name.
      for (const char* model : {"vastolin/acceptance", " Acceptance "}) {
        reply got = messages(messagesRequest(model, stream), h);
        EXPECT_EQ(got.status, 403);
        EXPECT_EQ(got.body, errorBody("acceptance_route_reserved", "This route is reserved for the acceptance suite."));
        // This refusal carries no request id, unlike the model_not_found one above, whose id leads
        // to its row.
        EXPECT_FALSE(got.headers.Has("X-Vastolin-Request-Id"));
      }
    }
    gateway.reset();
  }
}

// A request no route is fit for is told apart from one whose routes failed: the status is 502 in
// both, but the text differs and no upstream is called.
TEST_F(AnthropicTest, NoRouteForTheRequestIs502) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
  start(toolless(up.URL("/v1")));
  // "auto" names no particular model, so the choice of route is left to what the request needs,
  // and its one tool rules out the only upstream.
  json request = messagesRequest("auto");
  request["tools"] = {{{"name", "f"}, {"input_schema", json::object()}}};
  reply got = messages(request);
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, errorBody("provider_error", "no provider route supports this request"));
  EXPECT_TRUE(up.Requests().empty());
  // Nothing was attempted, and the ledger stays empty.
  EXPECT_TRUE(rows().empty());
}

// Each of these requests is refused before routing, so the upstream, which would answer any of
// them well, sees none.
TEST_F(AnthropicTest, MalformedRequestsAreAnswered400WithTheirText) {
  FakeUpstream alpha(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", upstreamText("ok")); });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  // A valid message list shared by the cases, so that each of them is wrong in one place and its
  // error text can be pinned to that place.
  const std::string msg = R"("messages":[{"role":"user","content":"hi"}])";
  struct badCase {
    std::string body;
    std::string message;
  };
  // A member of the wrong type, such as max_tokens "many" or messages {}, gets the same text as a
  // body that does not parse. A missing max_tokens is treated like 0. The later cases have a valid
  // limit, as that check would otherwise answer first.
  const std::vector<badCase> cases = {
      {"not json", "invalid JSON request"},
      {R"({"max_tokens":"many",)" + msg + "}", "invalid JSON request"},
      {R"({"max_tokens":8,"messages":{}})", "invalid JSON request"},
      {"{" + msg + "}", "max_tokens must be positive and messages must not be empty"},
      {R"({"max_tokens":0,)" + msg + "}", "max_tokens must be positive and messages must not be empty"},
      {R"({"max_tokens":8,"messages":[]})", "max_tokens must be positive and messages must not be empty"},
      {R"({"max_tokens":8,"messages":[{"role":"tool","content":"x"}]})",
       "messages[0] must have role user or assistant"},
      {R"({"max_tokens":8,"system":1,)" + msg + "}", "system: must be a string or text blocks"},
      {R"({"max_tokens":8,"tools":[{"name":"f"}],)" + msg + "}", "each tool requires a name and input_schema"},
      {R"({"max_tokens":8,"tool_choice":{"type":"tool"},)" + msg + "}", "tool_choice type tool requires name"},
      {R"({"max_tokens":8,"tool_choice":{"type":"some"},)" + msg + "}", R"(unsupported tool_choice type "some")"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.body);
    // The raw text is posted, because the messages helper takes parsed JSON and could not send a
    // broken body.
    reply got = post("/v1/messages", c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.body, errorBody("invalid_request_error", c.message));
  }
  // The body limit is 32 MiB; past it the answer is 413 in the same shape.
  const std::string fits = messagesRequest("vastolin/model-a").dump();
  for (const char* path : {"/v1/messages", "/v1/messages/count_tokens"}) {
    SCOPED_TRACE(path);
    // The blanks bring the body to 33,554,433 bytes, one more than 32 MiB (33,554,432). Blanks
    // after the value are still valid JSON, so the size is the one thing to refuse.
    reply big = post(path, fits + std::string((size_t{32} << 20) - fits.size() + 1, ' '));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, errorBody("request_too_large", "request body is too large or unreadable"));
  }
  // Checked once for the cases and both oversized bodies together: none reached the upstream or
  // the ledger.
  EXPECT_TRUE(alpha.Requests().empty());
  EXPECT_TRUE(rows().empty());
}

// The answer is worked out from the request's own text, so the upstream, which fails each call,
// must not be asked.
TEST_F(AnthropicTest, CountTokensEstimatesWithoutRouting) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  struct countCase {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // The doubled braces are how fmt writes plain ones: count(9) gives
  // {"estimated":true,"input_tokens":9} and a newline.
  const auto count = [](int n) { return fmt::format(R"({{"estimated":true,"input_tokens":{}}})", n) + "\n"; };
  // Each part is divided by four and rounded up on its own before the sum. The system, elements
  // and tools case shows it: 3 + 8 + 8 + 13 = 32, while its 119 characters taken together would
  // give 30. The reserved model name, which the messages path answers with 403, is counted like
  // any other here.
  const std::vector<countCase> cases = {
      // The element as sent is 35 characters with its blanks, 32 without.
      {"blanks count", R"({"messages": [{"role": "user", "content": "abcd"}]})", 200, count(9)},
      {"no blanks", R"({"messages":[{"role":"user","content":"abcd"}]})", 200, count(8)},
      // Characters are code points: 12 letters of two bytes each and the
      // 28 characters around them.
      {"code points", R"({"messages":[{"role":"user","content":"éééééééééééé"}]})", 200, count(10)},
      // System text (9 characters: 3), two elements (32: 8, 29: 8) and the
      // tool list, [{"name":"f","description":"","input_schema":{}}] (49: 13).
      {"system, elements and tools",
       R"({"system":[{"type":"text","text":"be brief!"}],"messages":[{"role":"user","content":"abcd"},)"
       R"({"role":"user","content":"a"}],"tools":[{"name":"f","input_schema":{}}]})",
       200, count(32)},
      // Neither max_tokens nor the tools, the tool choice and the model are
      // checked; the tool list of 51 characters gives 13.
      {"unchecked members",
       R"({"tools":[{"name":" "}],"tool_choice":{"type":"bogus"},"model":"vastolin/acceptance",)"
       R"("messages":[{"role":"user","content":"abcd"}]})",
       200, count(21)},
      {"a model of the wrong type", R"({"model":5,"messages":[{"role":"user","content":"abcd"}]})", 400,
       errorBody("invalid_request_error", "invalid JSON request")},
      {"no messages", R"({"model":"x"})", 400, errorBody("invalid_request_error", "messages must not be empty")},
      {"invalid json", R"({"messages":)", 400, errorBody("invalid_request_error", "invalid JSON request")},
      {"a bad element", R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})", 400,
       errorBody(
           "invalid_request_error",
           R"(messages[0].content[0]: unsupported Anthropic block type "image" (images and server-side tools are not supported))")},
  };
  for (const countCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted as raw text, because the blanks between members count and a parse and dump would
    // remove them.
    reply got = post("/v1/messages/count_tokens", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.body, c.want);
  }
  // No count, good or refused, called the upstream or left a row.
  EXPECT_TRUE(alpha.Requests().empty());
  EXPECT_TRUE(rows().empty());
}

// The reply object on its own, for answers the router never hands over
// from an upstream (it fails over on an empty answer).
TEST(AnthropicMessageReply, EmptyAnswersAndToolCallsWithoutIds) {
  // Starts as an empty answer without counts and is filled step by step. What one step sets stays
  // for the next, so the order of the blocks below matters.
  ai::Response resp;
  resp.Model = "Vendor/Some_Model:free";
  resp.Tier = "free";
  // The 16 is the request's token limit and the 3 the input estimate, which is used because the
  // answer has no prompt count of its own.
  nlohmann::ordered_json out = anthropicMessage(resp, 16, 3);
  // The part before the slash is dropped, letters become small, and the underscore and the colon
  // become hyphens.
  EXPECT_EQ(out["model"], "vastolin/some-model-free");
  EXPECT_EQ(out["content"], nlohmann::ordered_json::array());
  EXPECT_EQ(out["stop_reason"], "end_turn");
  // With no answer the output estimate is 0, yet the usage is still marked as estimated. Comparing
  // the dumped text fixes the order of the members too.
  EXPECT_EQ(out["usage"].dump(), R"({"input_tokens":3,"output_tokens":0,"estimated":true})");

  // 16 tokens meet the limit of 16, so the empty answer now counts as cut. The count stays set,
  // which is why the calls below pass a limit of 100: with 16 they would still be at the limit.
  resp.Answer.Usage.CompletionTokens = 16;
  EXPECT_EQ(anthropicMessage(resp, 16, 3)["stop_reason"], "max_tokens");

  // The calls as the answer reader reads them from a message's tool calls.
  auto withCalls = [&](const json& calls) {
    // The calls go through the real reader, so entries such as the bare 5 reach the reply in the
    // form the reader gives them and not one made up here.
    auto read = ai::ReadCompletion(json{{"choices", {{{"message", {{"tool_calls", calls}}}}}}}.dump());
    // A fatal failure leaves the lambda but not the test; the checks after it would then run on
    // the calls set before.
    ASSERT_TRUE(read) << read.error().Message();
    resp.Answer.Calls = read->Calls;
  };
  // A call that is not one yields no block; a call without an id gets one;
  // arguments of null give an empty input; arguments that are no object
  // give no block, since a client would run the tool on an input the model
  // never gave.
  withCalls(json::array({json{{"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}, json(5),
                         json{{"id", "c2"}, {"function", {{"name", "g"}, {"arguments", "null"}}}},
                         json{{"id", "c4"}, {"function", {{"name", "h"}, {"arguments", "[1]"}}}}}));
  out = anthropicMessage(resp, 100, 3);
  EXPECT_EQ(out["stop_reason"], "tool_use");
  // Of four entries two give blocks: the call of f, which has no id, and g with its null
  // arguments. The 5 and the call of h with a list leave none.
  ASSERT_EQ(out["content"].size(), 2u);
  // The made-up id has its own prefix, so the client has something to name in its tool result.
  EXPECT_THAT(out["content"][0]["id"].get<std::string>(), MatchesRegex("toolu_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(out["content"][0]["input"], nlohmann::ordered_json({{"a", 1}}));
  EXPECT_EQ(out["content"][1].dump(), R"({"id":"c2","input":{},"name":"g","type":"tool_use"})");

  // No block written is no tool use: a call without a name is none.
  withCalls(json::array({json(5), json{{"id", "c3"}, {"function", {{"name", ""}, {"arguments", "{}"}}}}}));
  out = anthropicMessage(resp, 100, 3);
  EXPECT_EQ(out["content"], nlohmann::ordered_json::array());
  // The stop reason follows the blocks written, not the calls received: a client told tool_use
  // with no block would have nothing to run.
  EXPECT_EQ(out["stop_reason"], "end_turn");
}

}  // namespace
}  // namespace vastolin::gateway
