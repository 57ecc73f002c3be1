// The chat completions road end to end: the gateway's route table served on
// 127.0.0.1, fake upstreams on 127.0.0.1 behind the real upstream client,
// and what the client, the upstream, the log and the usage ledger see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/answer_reader.h"
#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/router.h"
#include "gateway/dialects/chat.h"
#include "gateway/dialects/chat_decode.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::eventually;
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
using net::testing::Chunk;
using net::testing::ChunkedHead;
using net::testing::FakeConn;
using net::testing::FakeServer;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Drives the chat completions endpoint through a gateway served over HTTP and compares the
// client's reply, the bodies the fake upstreams received, the log lines and the ledger rows. A
// test sets up its fakes first, since start() needs their URLs for the provider config, then posts
// through chat(), and only then reads the log and rows. Tests that start more than one gateway
// reset the current one while its fakes are still in scope. The last test skips the server and
// calls chatResponse on a hand-built answer.
constexpr char kClientKey[] = "chat-test-client-key";
constexpr std::string_view kSSE = "text/event-stream";

// The last bytes a client gets when a stream breaks after output. They are compared byte for byte
// with the tail of the body, so the member order inside the error object counts, as does the
// closing [DONE] that follows it.
const std::string kFailureEvent =
    "data: {\"error\":{\"code\":\"stream_failed\",\"message\":\"The provider stream ended before a complete "
    "response. Retry the request.\",\"type\":\"server_error\"}}\n\n"
    "data: [DONE]\n\n";

// Serves both as what the upstream sends and as what the client is expected to get, so a change
// here moves both sides together. Its arguments are a JSON text, not an object, as the chat format
// has them.
const json kUpstreamToolCall = {
    {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", "{\"q\":1}"}}}};

std::string toolCallStreamEvent() { return upstreamToolDelta(0, kUpstreamToolCall); }
const std::string kToolStopEvent = upstreamFinish("tool_calls", 5, 3);

// The brace depth matters: nlohmann reads a list of string-keyed pairs as an object, and the extra
// pair of braces around that object makes messages an array of one. The stream member is written
// even when false.
json userRequest(std::string model, bool stream = false) {
  return {{"model", std::move(model)}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

// GoogleTest builds a new fixture for each test, so log lines and rows do not carry over between
// tests. Within one test they can, which is why several tests take a mark or a row count before
// they send.
class ChatTest : public gateway::testing::dialectGatewayTest {
 protected:
  ChatTest() : dialectGatewayTest(kClientKey) {}

  // Sends the bytes exactly as given, which the tests of malformed, padded and oddly spaced bodies
  // depend on.
  reply chat(const std::string& body, net::Headers extra = {}) {
    return postAsClient("/v1/chat/completions", body, std::move(extra));
  }
  // Dumps the value compactly with its members sorted by name. The std::string overload must stay
  // beside it: without that one a string would convert to a JSON string and go out in quotes. A
  // bare literal fits both overloads equally and does not compile, so pass a std::string or a
  // json.
  reply chat(const json& body, net::Headers extra = {}) { return chat(body.dump(), std::move(extra)); }

  // The OpenAI error object that client libraries read the reason from:
  // typed by the status, the failure's category as its code.
  static void expectOpenAIError(const reply& got, int status, const std::string& type, const std::string& code,
                                const std::string& message) {
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    // The whole body is compared as text, so an extra member, another order or a missing final
    // newline fails. The json type dumps its members by name, giving code, message, type.
    EXPECT_EQ(got.body, json({{"error", {{"code", code}, {"message", message}, {"type", type}}}}).dump() + "\n");
  }
};

// Alpha answers and beta would only say 500, so a 200 naming alpha together with an empty beta
// shows that the first route served alone. The two cases differ in what the upstream message holds
// and in whether its usage counts cached tokens.
TEST_F(ChatTest, BufferedReplyCarriesTheRoutedAnswerAndTheRouteHeaders) {
  struct answerCase {
    const char* name;
    // What the upstream sends, kept apart from wantMessage because the two can differ: a null
    // content beside tool calls reaches the client as an empty string.
    json message;
    json usageExtra;
    json wantMessage;
    std::string wantFinish;
    // The total is the sum of prompt and completion, 5 + 3 = 8, in both cases. The 2 cached tokens
    // are a part of the 5 prompt tokens, so they are listed in the details and not added again.
    json wantUsage;
    std::string wantUsageHeader;
  };
  const std::vector<answerCase> cases = {
      {"tool calls",
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {kUpstreamToolCall}}},
       json::object(),
       {{"role", "assistant"}, {"content", ""}, {"tool_calls", {kUpstreamToolCall}}},
       "tool_calls",
       {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}},
       "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0"},
      {"text with cached prompt tokens",
       {{"role", "assistant"}, {"content", "hello <there>"}},
       {{"prompt_tokens_details", {{"cached_tokens", 2}}}},
       {{"role", "assistant"}, {"content", "hello <there>"}},
       "stop",
       {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}, {"prompt_tokens_details", {{"cached_tokens", 2}}}},
       "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=2"},
  };
  for (const answerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, "application/json", upstreamAnswer(c.message, upstreamUsage(5, 3, c.usageExtra)));
    });
    FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    // Cut to whole seconds because created is an integer of seconds. With a finer unit a request
    // sent at 10.9 s and stamped 10 would look as if it had been created before it was sent.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
    // The spaces around the model are deliberate. The reply, the requested-model header, the log
    // line and the ledger row are all checked below for the name without them.
    reply got = chat(userRequest("  vastolin/model-a "));
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_FALSE(got.body.empty());
    EXPECT_EQ(got.body.back(), '\n');
    // Member order is part of the reply.
    auto ordered = nlohmann::ordered_json::parse(got.body);
    // The ordered parse keeps the members as they stand in the text. A plain json would sort them,
    // choices first, and the check would say nothing about what was written.
    std::vector<std::string> members;
    for (const auto& [k, v] : ordered.items()) members.push_back(k);
    EXPECT_THAT(members, ::testing::ElementsAre("id", "object", "created", "model", "choices", "usage"));
    // The writer's default escaping reaches the reply.
    if (c.wantFinish == "stop") {
      // Looked for in the raw body, because parsing turns the escape back into the plain
      // character. That is also why the parsed message below can be compared with "hello <there>"
      // unescaped.
      EXPECT_THAT(got.body, HasSubstr("hello \\u003cthere\\u003e"));
    }

    json body = json::parse(got.body);
    EXPECT_THAT(body["id"].get<std::string>(), MatchesRegex("chatcmpl-[A-Za-z0-9_-]{12}"));
    EXPECT_EQ(body["object"], "chat.completion");
    EXPECT_GE(body["created"].get<int64_t>(), before);
    EXPECT_EQ(body["model"], "vastolin/model-a");
    // Equality on the whole array also rules out a second choice and any member beyond index,
    // message and finish_reason.
    EXPECT_EQ(body["choices"], json::array({{{"index", 0}, {"message", c.wantMessage}, {"finish_reason", c.wantFinish}}}));
    EXPECT_EQ(body["usage"], c.wantUsage);

    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Model"), "model-a");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Tier"), "premium");
    EXPECT_EQ(got.headers.Get("X-Vastolin-Requested-Model"), "vastolin/model-a");
    EXPECT_THAT(got.headers.Get("X-Vastolin-Latency-Ms"), MatchesRegex("[0-9]+"));
    EXPECT_EQ(got.headers.Get("X-Vastolin-Usage"), c.wantUsageHeader);
    EXPECT_THAT(got.headers.Get("X-Vastolin-Request-Id"), MatchesRegex("req_[A-Za-z0-9_-]{12}"));
    EXPECT_FALSE(got.headers.Has("X-Vastolin-Degraded"));
    EXPECT_TRUE(beta.Requests().empty());

    // MatchesRegex must match the entire line, so the leading .* takes whatever the logger puts
    // before the message. The elapsed pattern accepts both milliseconds and seconds, such as
    // 12.5ms or 1.2s.
    EXPECT_THAT(log.Find("request routed"),
                MatchesRegex(".*request routed requested=vastolin/model-a provider=alpha model=model-a tier=premium "
                             "elapsed=[0-9.]+m?s prompt_tokens=5 completion_tokens=3"));
    // One attempt row serves the request and no closing row follows.
    std::vector<UsageRow> got_rows = rowsOnceFinal();
    // An ASSERT, since the lines below index into the vector. Both passes expect exactly one row,
    // so the test counts on the ledger starting empty with each start().
    ASSERT_EQ(got_rows.size(), 1u);
    EXPECT_EQ(got_rows[0].FinalOutcome, "served");
    EXPECT_EQ(got_rows[0].RequestID, got.headers.Get("X-Vastolin-Request-Id"));
    EXPECT_EQ(got_rows[0].RequestedModel, "vastolin/model-a");
    EXPECT_FALSE(got_rows[0].Stream);
    // Takes this pass's gateway down while the fakes its routes point at still exist; they are
    // destroyed at the closing brace. The next pass starts another gateway with new addresses.
    gateway.reset();
  }
}

// Covers requests whose messages have to be rewritten for the upstream.
// EveryRouteGetsTheClientsOwnBytesOfItsMessagesAndTools covers messages that can go out untouched.
TEST_F(ChatTest, TheRoutedRequestCarriesDecodedMessagesAndPassThroughMembers) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok", 1, 1));
  });
  // One fake stands behind both providers under two base paths, so a count of one request also
  // shows that the second route was not tried.
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const json tool = {{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", {{"type", "object"}}}}}};
  const json call = {{"id", "call_0"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", "{}"}}}};
  // The reasoning members take three JSON shapes, a string, an array and an object, to show that
  // the value is carried along whatever its type. The content arrays use three text block types:
  // text, input_text and output_text.
  const json request = {
      {"Model", "vastolin/model-a"},  // member names match in any letter case
      {"messages",
       {{{"role", "system"},
         {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "input_text"}, {"text", "b"}}}}},
        {{"role", "user"}, {"content", "hi"}, {"reasoning", "a string goes as sent"}},
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls", {call}},
         {"reasoning", {1, {{"type", "reasoning"}, {"text", "kept"}}}}},
        {{"role", "tool"},
         {"tool_call_id", "call_0"},
         {"content", {{{"type", "output_text"}, {"text", "42"}}}},
         {"reasoning", {{"an", "object goes as sent"}}}}}},
      {"tools", {tool}},
      {"tool_choice", "required"},
      {"temperature", 0},
      {"max_tokens", 77},
      {"top_p", 0.5},
      {"stream", false},
  };
  reply got = chat(request);
  ASSERT_EQ(got.status, 200) << got.body;

  ASSERT_EQ(alpha.Requests().size(), 1u);
  json up = upstreamBody(alpha.Requests()[0]);
  // The client's public name is replaced by the provider's own model name, and it is found even
  // though the client spelled the member "Model".
  EXPECT_EQ(up["model"], "model-a");
  // Text blocks are joined with nothing between them, so the system blocks "a" and "b" become
  // "ab", and the tool's single block becomes "42". The assistant's null content stays null here,
  // unlike in a buffered reply. Both sides are parsed values, so member order is not checked.
  EXPECT_EQ(up["messages"], json::parse(R"([
    {"role":"system","content":"ab"},
    {"role":"user","content":"hi","reasoning":"a string goes as sent"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"call_0","type":"function","function":{"name":"lookup","arguments":"{}"}}],
     "reasoning":[1,{"type":"reasoning","text":"kept"}]},
    {"role":"tool","content":"42","tool_call_id":"call_0","reasoning":{"an":"object goes as sent"}}
  ])"));
  EXPECT_EQ(up["tools"], json::array({tool}));
  EXPECT_EQ(up["tool_choice"], "required");
  EXPECT_EQ(up["max_tokens"], 77);
  EXPECT_EQ(up["top_p"], 0.5);
  // An explicit 0 is "not set", and the request's own members are not
  // passed on a second time under the client's spelling.
  EXPECT_FALSE(up.contains("temperature"));
  EXPECT_FALSE(up.contains("Model"));

  // A temperature other than 0 is sent.
  reply warm = chat(json{{"model", "vastolin/model-a"}, {"temperature", 0.7}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
  ASSERT_EQ(warm.status, 200);
  ASSERT_EQ(alpha.Requests().size(), 2u);
  EXPECT_EQ(upstreamBody(alpha.Requests()[1])["temperature"], 0.7);
}

// An upstream that answers "from beta", as a stream or as one completion.
FakeUpstream::Reply answersFromBeta(bool stream) {
  // The flag is captured by value because the returned handler runs long after this function has
  // ended; a reference to the parameter would dangle.
  return [stream](net::ResponseWriter& w, const SeenRequest&) {
    if (stream)
      WriteReply(w, 200, kSSE, kRoleEvent + ContentEvent("from beta") + ai::testing::kStopEvent + kDoneEvent);
    else
      WriteReply(w, 200, "application/json", upstreamText("from beta", 2, 2));
  };
}

// The client's messages and tools, written as no encoder writes them, reach
// every route of the walk as they came: the route that failed and the one
// that answered, buffered and streamed.
TEST_F(ChatTest, EveryRouteGetsTheClientsOwnBytesOfItsMessagesAndTools) {
  // A raw string, so the backslash escape and the odd spaces go over the wire as written. A parse
  // followed by a dump would drop the spaces, put content before role and write the accented
  // letter itself, and the substring checks below would fail.
  const std::string messages = R"([ { "role" : "user", "content" : "h\u00e9llo" } ])";
  const std::string tools = R"([ { "type" : "function", "function" : { "name" : "lookup" } } ])";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
    FakeUpstream beta(answersFromBeta(stream));
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));
    // Doubled braces are literal ones to fmt, and a bool is formatted as true or false, which is
    // also its JSON spelling. The result must go through the std::string overload of chat(), since
    // building a json first would lose the spacing under test.
    const std::string body = fmt::format(R"({{"model":"vastolin/model-a","stream":{},"messages":{},"tools":{}}})",
                                         stream, messages, tools);
    reply got = chat(body);
    ASSERT_EQ(got.status, 200) << got.body;
    ASSERT_EQ(alpha.Requests().size(), 1u);
    ASSERT_EQ(beta.Requests().size(), 1u);
    for (const SeenRequest& seen : {alpha.Requests()[0], beta.Requests()[0]}) {
      // The expected text has no space after the colon that follows the member name, while the
      // value keeps the client's own spaces. The check therefore fixes how the gateway writes the
      // name as well as the untouched value.
      EXPECT_THAT(seen.body, HasSubstr(R"("messages":)" + messages));
      EXPECT_THAT(seen.body, HasSubstr(R"("tools":)" + tools));
      // Read with a default of false, so a buffered upstream request may leave the member out or
      // send it as false.
      EXPECT_EQ(upstreamBody(seen).value("stream", false), stream);
    }
    gateway.reset();
  }
}

TEST_F(ChatTest, StreamedToolCallsAreRelayedWithTheServedRouteHeaders) {
  const std::string stream = kRoleEvent + toolCallStreamEvent() + kToolStopEvent + kDoneEvent;
  FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kSSE, stream); });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  json request = userRequest("vastolin/model-a", true);
  request["tools"] = {{{"type", "function"}, {"function", {{"name", "lookup"}}}}};
  // Asked for here so that the usage shows up on the finish event checked below; a client that
  // does not ask has it removed.
  request["stream_options"] = {{"include_usage", true}};

  reply got = chat(request);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Model"), "model-a");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Tier"), "premium");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Requested-Model"), "vastolin/model-a");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Usage"), "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0");
  EXPECT_THAT(got.headers.Get("X-Vastolin-Request-Id"), MatchesRegex("req_[A-Za-z0-9_-]{12}"));
  // A stream's latency is not known when its headers go out.
  EXPECT_FALSE(got.headers.Has("X-Vastolin-Latency-Ms"));
  // The usage goes as the buffered reply writes it, with its total.
  EXPECT_THAT(got.body, StartsWith(kRoleEvent + toolCallStreamEvent() +
                                   "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\",\"index\":0}],"
                                   "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":3,\"total_tokens\":8}}\n\n"));
  // The prefix check above fixes the first three events exactly. The rest of the body is only
  // required to hold the end marker and no failure event.
  EXPECT_THAT(got.body, HasSubstr("data: [DONE]"));
  EXPECT_THAT(got.body, ::testing::Not(HasSubstr("stream_failed")));

  ASSERT_EQ(alpha.Requests().size(), 1u);
  EXPECT_EQ(upstreamBody(alpha.Requests()[0])["stream"], true);
  EXPECT_THAT(log.Find("request routed"), HasSubstr("provider=alpha model=model-a"));
  std::vector<UsageRow> got_rows = rowsOnceFinal();
  ASSERT_EQ(got_rows.size(), 1u);
  EXPECT_EQ(got_rows[0].FinalOutcome, "served");
  EXPECT_TRUE(got_rows[0].Stream);
}

// The gateway asks every upstream for the stream's usage, for its ledger;
// the client sees it only when it asked for it itself, as the API would
// send it.
TEST_F(ChatTest, TheStreamsUsageReachesOnlyAClientThatAskedForIt) {
  // Its choices array is empty, so the chunk carries nothing but usage, with a total of 7 + 2 = 9.
  // It can be dropped whole for a client that did not ask.
  const std::string usageChunk = "data: {\"id\":\"up\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,"
                                 "\"completion_tokens\":2,\"total_tokens\":9}}\n\n";
  // Left without its closing brace on purpose: a shape ends it either with the brace alone or with
  // a usage member first.
  const std::string stop = "data: {\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]";
  struct upstreamShape {
    const char* name;
    std::string stream;
    std::string withoutUsage;  // what a client that did not ask gets
  };
  // In the first shape the whole usage chunk disappears for a client that did not ask. In the
  // second the usage sits on chunks the client still needs, so only the member is cut, and a null
  // usage is cut in the same way, leaving the plain content event.
  const std::vector<upstreamShape> shapes = {
      {"a usage chunk after the finish", kRoleEvent + ContentEvent("hi") + stop + "}\n\n" + usageChunk + kDoneEvent,
       kRoleEvent + ContentEvent("hi") + stop + "}\n\n" + kDoneEvent},
      {"usage on the finish chunk, and null usage on the others",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n" + stop +
           ",\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2,\"total_tokens\":9}}\n\n" + kDoneEvent,
       ContentEvent("hi") + stop + "}\n\n" + kDoneEvent},
  };
  struct clientCase {
    const char* name;
    json options;  // null: no stream_options
    bool sees;
  };
  const std::vector<clientCase> clients = {
      {"no stream_options", nullptr, false},
      {"include_usage false", {{"include_usage", false}}, false},
      {"include_usage true", {{"include_usage", true}}, true},
  };
  for (const upstreamShape& u : shapes) {
    for (const clientCase& c : clients) {
      SCOPED_TRACE(std::string(u.name) + ", " + c.name);
      FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kSSE, u.stream); });
      start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
      json request = userRequest("vastolin/model-a", true);
      // A null case must leave the member out of the request altogether. Assigning it would send
      // "stream_options": null, which is a different request.
      if (!c.options.is_null()) request["stream_options"] = c.options;

      reply got = chat(request);
      ASSERT_EQ(got.status, 200) << got.body;
      // A client that asked gets the upstream's stream back byte for byte, because the usage in
      // these shapes already has its total.
      EXPECT_EQ(got.body, c.sees ? u.stream : u.withoutUsage);
      ASSERT_EQ(alpha.Requests().size(), 1u);
      // Holds for all three clients, including the one that sent include_usage false: the client's
      // choice decides what it is shown, not what the upstream is asked. The ledger counts below
      // are therefore the same in all six combinations.
      EXPECT_EQ(upstreamBody(alpha.Requests()[0])["stream_options"], json({{"include_usage", true}}));
      std::vector<UsageRow> rows = rowsOnceFinal();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].InputTokens, 7);
      EXPECT_EQ(rows[0].OutputTokens, 2);
      gateway.reset();
    }
  }
}

TEST_F(ChatTest, FailoverBeforeTheFirstByteIsInvisibleToTheClient) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
    FakeUpstream beta(answersFromBeta(stream));
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    // The log goes on across both passes. Without the mark, the failover line of the buffered pass
    // could satisfy the check made in the streamed one.
    const size_t mark = log.Lines().size();
    reply got = chat(userRequest("vastolin/model-a", stream));
    ASSERT_EQ(got.status, 200) << got.body;
    // One request means the failing route was left after a single try and not asked again before
    // beta.
    EXPECT_EQ(alpha.Requests().size(), 1u);
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "beta");
    EXPECT_THAT(got.body, HasSubstr("from beta"));
    EXPECT_THAT(got.body, ::testing::Not(HasSubstr("upstream says no")));
    if (stream) {
      // The body has to open with beta's role event, so no byte, not even a comment or an empty
      // event, may reach the client before the route that serves is settled.
      EXPECT_THAT(got.body, StartsWith(kRoleEvent + ContentEvent("from beta")));
      EXPECT_THAT(got.body, ::testing::Not(HasSubstr("stream_failed")));
    } else {
      EXPECT_EQ(json::parse(got.body)["choices"][0]["message"]["content"], "from beta");
    }
    EXPECT_THAT(linesSince(mark),
                ::testing::Contains(MatchesRegex(".*route failover from=alpha/model-a reason=[a-z-]+ to=beta/model-a")));

    // Two attempt rows, the second one serving.
    std::vector<UsageRow> got_rows = rowsOnceFinal(2);
    ASSERT_EQ(got_rows.size(), 2u);
    EXPECT_EQ(got_rows[0].Provider, "alpha");
    EXPECT_EQ(got_rows[0].Outcome, "upstream_error");
    EXPECT_EQ(got_rows[1].Provider, "beta");
    EXPECT_EQ(got_rows[1].FinalOutcome, "served");
    EXPECT_EQ(got_rows[1].FailoverCount, 1);
    gateway.reset();
  }
}

// The status and headers are already sent when the upstream drops, so the reply stays a 200 and
// the failure can only be told inside the stream. After output has begun there is no switching of
// routes either.
TEST_F(ChatTest, AStreamThatBreaksAfterOutputEndsWithTheFailureEvent) {
  FakeServer up(partialThenReset());
  start(solo(up.URL("/v1"), /*supportsTools=*/false));

  reply got = chat(userRequest("vastolin/model-s", true));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "solo");
  EXPECT_THAT(got.body, StartsWith(kRoleEvent + ContentEvent("partial")));
  // Guards the unsigned subtraction on the next line: with a shorter body it would wrap to a huge
  // offset and substr would throw instead of reporting a failed check.
  ASSERT_GE(got.body.size(), kFailureEvent.size());
  EXPECT_EQ(got.body.substr(got.body.size() - kFailureEvent.size()), kFailureEvent);
  // The first and the last occurrence being the same place means the failure event was written
  // once. The tail check above has already shown that there is one, so both cannot be npos.
  EXPECT_EQ(got.body.find("stream_failed"), got.body.rfind("stream_failed"));
  EXPECT_THAT(log.Find("stream failed after response began"),
              HasSubstr("stream failed after response began model=vastolin/model-s category=stream_dropped detail=\""));
  EXPECT_EQ(log.Find("request routed"), "");

  // One row is for the attempt and one closes the request. The attempt's FinalOutcome stays empty
  // because it did not serve, and the closing row counts the one failed route.
  std::vector<UsageRow> got_rows = rowsOnceFinal(2);
  ASSERT_EQ(got_rows.size(), 2u);
  EXPECT_EQ(got_rows[0].Provider, "solo");
  EXPECT_TRUE(got_rows[0].FinalOutcome.empty());
  EXPECT_TRUE(got_rows[1].isClosing());
  EXPECT_EQ(got_rows[1].Outcome, "failed");
  EXPECT_EQ(got_rows[1].FailoverCount, 1);
}

TEST_F(ChatTest, AClientThatLeavesMidStreamCancelsTheUpstreamRequest) {
  // Set on the fake server's side and polled by the test, hence atomic. It is declared before the
  // server so that it outlives the handler that refers to it.
  std::atomic<bool> upstreamSawClose{false};
  FakeServer up([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    // The chunk that would end the body is never written, so to the gateway the stream is still
    // running when the client leaves.
    if (!c.Write(ChunkedHead(200, {"Content-Type: text/event-stream"}) + Chunk(kRoleEvent) +
                 Chunk(ContentEvent("partial"))))
      return;
    // Well inside the stream's idle limit (30 s), so only the client going
    // away can end the upstream request in time.
    if (c.WaitPeerClosed(20s)) upstreamSawClose = true;
  });
  start(solo(up.URL("/v1"), /*supportsTools=*/false));

  auto resp = openAsClient("/v1/chat/completions", userRequest("vastolin/model-s", true).dump());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->status, 200);
  std::string seen;
  // A read may return any piece of the stream, so the pieces are gathered until the word is
  // complete, even if it arrives split. Seeing it proves that the upstream request is in flight
  // before the client closes; an empty piece means the stream has ended.
  while (seen.find("partial") == std::string::npos) {
    auto chunk = resp->body->Read(0, 20s);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().Message();
    ASSERT_FALSE(chunk->empty()) << "stream ended early: " << seen;
    seen += *chunk;
  }
  resp->body->Close();

  // Waits 25 s, longer than the handler's own 20 s, so a close noticed at the last moment is still
  // counted.
  EXPECT_TRUE(eventually([&] { return upstreamSawClose.load(); }, 25s));
}

TEST_F(ChatTest, MalformedRequestsAreAnswered400WithTheirText) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok", 1, 1));
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  struct badCase {
    std::string body;
    std::string message;
    std::string logLine;  // "" when nothing is logged
  };
  const std::string bad = "invalid chat request json";
  const std::string msg = R"("messages":[{"role":"user","content":"hi"}])";
  // The cases follow the order in which a body is read: the JSON and its member types, then the
  // presence of messages, then each message, then its content. Positions count from 0, so the
  // third message is messages[2] and the second block is block 1. An unheld model with a bad
  // message gets the 400, not a 404, and the log shows (unheld) in place of the name the client
  // sent.
  const std::vector<badCase> cases = {
      {"not json", "invalid JSON request", bad},
      {"[1,2]", "invalid JSON request", bad},
      {R"({"model":5,)" + msg + "}", "invalid JSON request", bad},
      {R"({"stream":"yes",)" + msg + "}", "invalid JSON request", bad},
      {R"({"temperature":"hot",)" + msg + "}", "invalid JSON request", bad},
      {R"({"tools":[1],)" + msg + "}", "invalid JSON request", bad},
      {R"({"messages":{"role":"user"}})", "invalid JSON request", bad},
      {"{}", "messages is required", ""},
      {"null", "messages is required", ""},
      {R"({"messages":null})", "messages is required", ""},
      {R"({"model":"vastolin/model-a","messages":[]})", "messages is required", ""},
      {R"({"model":"vastolin/model-a","messages":[1]})", "messages[0] is invalid",
       "invalid chat message model=vastolin/model-a"},
      {R"({"model":"nobody/holds-this","messages":[{"role":"user","content":"a"},{"role":7}]})",
       "messages[1] is invalid", "invalid chat message model=(unheld)"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]}]})",
       "messages[0] is invalid", "invalid chat message model="},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":5}]})",
       "messages[2].content: must be a string or text block array", "invalid chat message"},
      {R"({"messages":[{"role":"user","content":{"type":"text","text":"a"}}]})",
       "messages[0].content: must be a string or text block array", "invalid chat message"},
      {R"({"messages":[{"role":"user","content":["a","b"]}]})", "messages[0].content: must contain text blocks",
       "invalid chat message"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
       "messages[0].content: must contain text blocks", "invalid chat message"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}}]}]})",
       R"(messages[0].content: block 1 has unsupported type "image_url")", "invalid chat message"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t mark = log.Lines().size();
    reply got = chat(c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    // Built here and not through expectOpenAIError because these errors carry no code member, and
    // the bodies are compared in full.
    const json want = {{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}};
    EXPECT_EQ(got.body, want.dump() + "\n");
    std::vector<std::string> added = linesSince(mark);
    if (c.logLine.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, that is, when there is
      // at least one line, so front() is not called on an empty vector.
      EXPECT_TRUE(added.empty()) << added.front();
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_THAT(added[0], HasSubstr(c.logLine));
    }
  }
  // Checked once after the loop for all the cases together: a malformed request reaches no
  // upstream and leaves no ledger row.
  EXPECT_TRUE(alpha.Requests().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(ChatTest, TheBodyLimitIs32MiB) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok", 1, 1));
  });
  // The request goes upstream whole: on a loaded machine its 32 MiB take
  // longer than the usual limit of a request.
  start(pair(alpha.URL("/v1"), alpha.URL("/v2"), "", "    request_timeout_sec: 300\n"));
  const std::string request = userRequest("vastolin/model-a").dump();
  // JSON allows whitespace after the value, so the padding brings the body to the limit without
  // changing the request it holds.
  std::string exact = request + std::string(kMaxRequestBody - request.size(), ' ');
  // Ties the constant to a number written out: 32 * 1024 * 1024 = 33554432. Changing the limit in
  // the gateway then fails here.
  ASSERT_EQ(exact.size(), 33554432u);

  reply fits = chat(exact);
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);
  // One more space, still valid JSON, so nothing but the size can be the reason for the 413. The
  // upstream count below stays at one, from the body that fitted.
  expectOpenAIError(chat(exact + " "), 413, "invalid_request_error", "request_too_large",
                    "request body is too large or unreadable");
  EXPECT_EQ(alpha.Requests().size(), 1u);
}

TEST_F(ChatTest, PlanningRefusalsAnswerWithTheirBodyAndAClosingRow) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok", 1, 1));
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2"), parked()));
  // 159 characters, 9 of prefix and 150 of x. The answer repeats only the first 100, the prefix
  // and 91 of the x's, both in the message and in the model member.
  const std::string longModel = "vastolin/" + std::string(150, 'x');
  struct refusalCase {
    std::string model;
    int status;
    json error;
    std::string reason;  // of the closing row
  };
  const std::vector<refusalCase> cases = {
      {" vastolin/nope ", 404,
       {{"code", "model_not_found"},
        {"message", "The model \"vastolin/nope\" is not held by any configured provider."},
        {"model", "vastolin/nope"},
        {"type", "invalid_request_error"}},
       "not_held"},
      {longModel, 404,
       {{"code", "model_not_found"},
        {"message", "The model \"" + longModel.substr(0, 100) + "\" is not held by any configured provider."},
        {"model", longModel.substr(0, 100)},
        {"type", "invalid_request_error"}},
       "not_held"},
      {"vastolin/model-p", 503,
       {{"code", "model_unavailable"},
        {"message",
         "The model \"vastolin/model-p\" is unavailable right now and no alternate of its tier can serve the request."},
        {"model", "vastolin/model-p"},
        {"reason", "disabled"},
        {"skipped", {{{"model", "vastolin/model-p"}, {"reason", "disabled"}}}},
        {"type", "invalid_request_error"}},
       "disabled"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.model);
    // One gateway answers all the cases, so its rows add up; a refusal is expected to add exactly
    // one, the closing row, which is then the last.
    const size_t rowsBefore = rows().size();
    reply got = chat(userRequest(c.model));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    const json want = {{"error", c.error}};
    EXPECT_EQ(got.body, want.dump() + "\n");
    const std::string requestID = got.headers.Get("X-Vastolin-Request-Id");
    EXPECT_THAT(requestID, MatchesRegex("req_[A-Za-z0-9_-]{12}"));
    std::vector<UsageRow> after = rows();
    ASSERT_EQ(after.size(), rowsBefore + 1);
    const UsageRow& closing = after.back();
    EXPECT_TRUE(closing.isClosing());
    EXPECT_EQ(closing.RequestID, requestID);
    EXPECT_EQ(closing.Outcome, "refused");
    EXPECT_EQ(closing.FinalOutcome, "refused");
    EXPECT_EQ(closing.RefusalCode, c.error["code"]);
    EXPECT_EQ(closing.Reason, c.reason);
    // Zero because the request was refused while planning, before any route was tried. Compare the
    // 2 in AFailedWalkIsARefusalOrAnOpenAIError.
    EXPECT_EQ(closing.FailoverCount, 0);
  }
  EXPECT_TRUE(alpha.Requests().empty());
}

TEST_F(ChatTest, AFailedWalkIsARefusalOrAnOpenAIError) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    {
      // Every route out of quota: the walk's refusals name them.
      FakeUpstream broke([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 402); });
      start(pair(broke.URL("/v1"), broke.URL("/v2")));
      const size_t mark = log.Lines().size();
      reply got = chat(userRequest("vastolin/model-a", stream));
      EXPECT_EQ(got.status, 503);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      json error = json::parse(got.body)["error"];
      EXPECT_EQ(error["code"], "model_unavailable");
      EXPECT_EQ(error["reason"], "out_of_quota");
      // Two routes ran out of quota, but both hold the same model, so the list names it once.
      EXPECT_EQ(error["skipped"], json::parse(R"([{"model":"vastolin/model-a","reason":"out_of_quota"}])"));
      EXPECT_FALSE(got.headers.Has("X-Vastolin-Usage"));
      // The streamed form of the line has no elapsed member, so the two modes need separate
      // patterns; one pattern for both would hide a change in either.
      EXPECT_THAT(linesSince(mark),
                  ::testing::Contains(MatchesRegex(
                      stream ? ".*request failed model=vastolin/model-a category=[a-z_]+ detail=\".*\""
                             : ".*request failed model=vastolin/model-a elapsed=[0-9.]+m?s category=[a-z_]+ "
                               "detail=\".*\"")));
      // Two attempts and the closing row. The call is told to expect three, and the closing row's
      // FailoverCount of 2 matches the two routes that failed.
      std::vector<UsageRow> got_rows = rowsOnceFinal(3);
      ASSERT_EQ(got_rows.size(), 3u);
      EXPECT_EQ(got_rows[0].Outcome, "quota");
      EXPECT_EQ(got_rows[1].Outcome, "quota");
      EXPECT_EQ(got_rows[2].Outcome, "refused");
      EXPECT_EQ(got_rows[2].RefusalCode, "model_unavailable");
      EXPECT_EQ(got_rows[2].Reason, "out_of_quota");
      EXPECT_EQ(got_rows[2].FailoverCount, 2);
      gateway.reset();
    }
    {
      // Every route broken without a refusal to report.
      FakeUpstream broken([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
      start(pair(broken.URL("/v1"), broken.URL("/v2")));
      reply got = chat(userRequest("vastolin/model-a", stream));
      // A stream that fails before its first byte is answered as an error
      // object, not as an event stream.
      expectOpenAIError(got, 502, "server_error", "provider_unavailable",
                        "no provider route returned a usable response");
      EXPECT_THAT(got.headers.Get("X-Vastolin-Request-Id"), MatchesRegex("req_[A-Za-z0-9_-]{12}"));
      std::vector<UsageRow> got_rows = rowsOnceFinal(3);
      ASSERT_EQ(got_rows.size(), 3u);
      EXPECT_EQ(got_rows[2].Outcome, "failed");
      gateway.reset();
    }
  }
}

// The only provider cannot take tools and the request carries one, so no route is left to plan.
// Unlike a planning refusal this gives no request id, no ledger row and no log line, only the 502.
TEST_F(ChatTest, NoRouteForTheRequestIs502) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) { writeUpstreamError(w, 500); });
  start(toolless(up.URL("/v1")));
  json request = userRequest("auto");
  request["tools"] = {{{"type", "function"}, {"function", {{"name", "lookup"}}}}};
  const size_t mark = log.Lines().size();
  reply got = chat(request);
  expectOpenAIError(got, 502, "server_error", "provider_unavailable", "no provider route supports this request");
  EXPECT_FALSE(got.headers.Has("X-Vastolin-Request-Id"));
  EXPECT_TRUE(up.Requests().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(linesSince(mark).empty()) << linesSince(mark).front();
}

TEST_F(ChatTest, AcceptanceTurns) {
  FakeUpstream judge([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("judged", 1, 1));
  });
  // The second argument is the key that the acceptance header must match for this provider to be
  // used.
  start("providers:\n" + providerEntry("acceptance", judge.URL("/v1"), "judge-model", 1, "    tier: free\n"),
        "the-acceptance-key");
  const std::string reserved =
      R"({"error":{"code":"acceptance_route_reserved","message":"This route is reserved for the acceptance suite."}})"
      "\n";
  // The elements are made std::string so that empty() can tell the first case, where the header is
  // left out altogether, from a wrong key. Both get the same body, so the answer does not tell a
  // missing key from a wrong one.
  for (const std::string key : {"", "wrong-key"}) {
    SCOPED_TRACE(key);
    net::Headers h;
    if (!key.empty()) h.Set("X-Vastolin-Acceptance", key);
    reply got = chat(userRequest("vastolin/acceptance"), h);
    EXPECT_EQ(got.status, 403);
    EXPECT_EQ(got.body, reserved);
    EXPECT_FALSE(got.headers.Has("X-Vastolin-Request-Id"));
  }
  EXPECT_TRUE(judge.Requests().empty());
  EXPECT_TRUE(rows().empty());

  net::Headers h;
  h.Set("X-Vastolin-Acceptance", "the-acceptance-key");
  // Asks by the short name, while the refused requests used the prefixed one; both lead to the
  // same reserved route.
  reply got = chat(userRequest("acceptance"), h);
  ASSERT_EQ(got.status, 200) << got.body;
  // The client sees the acceptance name, the log the real upstream model.
  EXPECT_EQ(json::parse(got.body)["model"], "vastolin/acceptance-free");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Model"), "acceptance");
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "acceptance");
  EXPECT_THAT(log.Find("request routed"), HasSubstr("provider=acceptance model=judge-model tier=free"));
}

// The reply object on its own: the router's raw tool calls as the upstream
// gave them, and the public model id of the serving tier.
TEST(ChatResponse, ToolCallsAndModelOfTheReply) {
  ai::Response resp;
  resp.Answer.Text = "c";
  // The public id drops the vendor, lowers the case and turns the underscore into a dash. The tier
  // is premium here, so the -free at the end comes from the model's own name; further down,
  // "Plain" gets the same ending from the free tier.
  resp.Model = "vendor/Some_Model:free";
  resp.Tier = "premium";
  resp.Answer.Usage.PromptTokens = 4;
  resp.Answer.Usage.CompletionTokens = 6;
  const json calls = json::array({json{{"id", "a"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}},
                                  json{{"id", "b"}, {"function", {{"name", "g"}, {"arguments", {{"not", "text"}}}}}}});
  // The calls go through the reader an upstream completion would take, so Answer.Calls holds them
  // in the form the router hands on, including arguments that are an object. Neither call has a
  // type member, and the comparison below expects none to be added.
  auto read = ai::ReadCompletion(json{{"choices", {{{"message", {{"tool_calls", calls}}}}}}}.dump());
  ASSERT_TRUE(read) << read.error().Message();
  resp.Answer.Calls = read->Calls;
  nlohmann::ordered_json out = chatResponse(resp, "chatcmpl-x", 42);
  EXPECT_EQ(out["model"], "vastolin/some-model-free");
  EXPECT_EQ(out["created"], 42);
  // Arguments that are not text reach the client as their JSON text, where
  // a chat client reads them.
  json want = calls;
  want[1]["function"]["arguments"] = R"({"not":"text"})";
  // Converted from the ordered type to plain json, so the calls are compared by value and not by
  // member order.
  EXPECT_EQ(json(out["choices"][0]["message"]["tool_calls"]), want);
  // Only the calls were copied from the reading and no finish was set on resp, so the word follows
  // from the answer having calls.
  EXPECT_EQ(out["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_FALSE(out["choices"][0].contains("logprobs"));
  // Compared as text because the order of the usage members matters here: prompt, completion, then
  // the total, 4 + 6 = 10.
  EXPECT_EQ(out["usage"].dump(), R"({"prompt_tokens":4,"completion_tokens":6,"total_tokens":10})");

  // Leaves only call "a", whose arguments are already text, and reuses resp with another model and
  // tier. The message comparison at the end then shows that such arguments are not encoded a
  // second time.
  resp.Answer.Calls.pop_back();
  resp.Model = "Plain";
  resp.Tier = "free";
  out = chatResponse(resp, "chatcmpl-x", 42);
  EXPECT_EQ(out["model"], "vastolin/plain-free");
  EXPECT_EQ(json(out["choices"][0]["message"]),
            json::parse(R"({"role":"assistant","content":"c","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]})"));
}

}  // namespace
}  // namespace vastolin::gateway
