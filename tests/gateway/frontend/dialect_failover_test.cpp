// Failover as each dialect's client sees it, end to end: the gateway's route
// table served on 127.0.0.1 and upstreams on 127.0.0.1 that break their
// answers part way. Whatever a failed route sent before it broke must never
// show in the answer of the route that took over, and a stream that can no
// longer fail over carries the headers of the route whose bytes it holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/dialects/responses_events.h"
#include "net/fake_server.h"
#include "support/fake_upstream.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dataPayloads;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::providerEntry;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamEvent;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamToolDelta;
using gateway::testing::upstreamUsage;
using net::testing::FakeConn;
using net::testing::FakeServer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kFailoverKey[] = "dialect-failover-test-key";

// One tool call as the client got it; arguments that are not JSON stay
// discarded, so they never equal a call that parsed.
struct seenCall {
  std::string id;
  std::string name;
  json arguments;
  friend bool operator==(const seenCall&, const seenCall&) = default;
  friend std::ostream& operator<<(std::ostream& os, const seenCall& c) {
    return os << c.id << " " << c.name << " " << c.arguments.dump();
  }
};

seenCall callOf(std::string id, std::string name, std::string_view arguments) {
  return {std::move(id), std::move(name), json::parse(arguments, nullptr, false)};
}

// What a client got of an answer, in any dialect.
struct clientView {
  std::vector<seenCall> calls;
  std::string text;
  int64_t inputTokens = -1;  // as the answer states them (a stream: its first statement)
  std::string model;         // the model a stream's opening event names
  bool failed = false;       // the answer ends in the dialect's error
};

clientView chatView(const reply& got, bool stream) {
  clientView v;
  if (!stream) {
    const json body = json::parse(got.body, nullptr, false);
    const json& message = body["choices"][0]["message"];
    for (const json& c : message.value("tool_calls", json::array()))
      v.calls.push_back(callOf(c["id"], c["function"]["name"], c["function"]["arguments"].get<std::string>()));
    if (message.contains("content") && message["content"].is_string()) v.text = message["content"];
    v.inputTokens = body["usage"].value("prompt_tokens", -1);
    v.model = body.value("model", "");
    return v;
  }
  // Pieces of a call gather under its index, as a client joins them.
  std::vector<std::pair<int64_t, seenCall>> calls;
  std::vector<std::string> arguments;
  for (const json& chunk : dataPayloads(got.body)) {
    if (chunk.contains("error")) v.failed = true;
    if (v.model.empty()) v.model = chunk.value("model", "");
    if (chunk.contains("usage") && chunk["usage"].is_object() && v.inputTokens < 0)
      v.inputTokens = chunk["usage"].value("prompt_tokens", -1);
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const json& delta = chunk["choices"][0].value("delta", json::object());
    if (delta.contains("content") && delta["content"].is_string()) v.text += delta["content"].get<std::string>();
    for (const json& piece : delta.value("tool_calls", json::array())) {
      const int64_t index = piece.value("index", 0);
      size_t at = 0;
      while (at < calls.size() && calls[at].first != index) ++at;
      if (at == calls.size()) {
        calls.push_back({index, {}});
        arguments.emplace_back();
      }
      if (piece.contains("id")) calls[at].second.id = piece["id"];
      const json& fn = piece.value("function", json::object());
      calls[at].second.name += fn.value("name", "");
      arguments[at] += fn.value("arguments", "");
    }
  }
  for (size_t i = 0; i < calls.size(); ++i)
    v.calls.push_back(callOf(calls[i].second.id, calls[i].second.name, arguments[i]));
  return v;
}

clientView anthropicView(const reply& got, bool stream) {
  clientView v;
  if (!stream) {
    const json body = json::parse(got.body, nullptr, false);
    for (const json& block : body.value("content", json::array())) {
      if (block["type"] == "tool_use") v.calls.push_back({block["id"], block["name"], block["input"]});
      if (block["type"] == "text") v.text += block["text"].get<std::string>();
    }
    v.inputTokens = body["usage"].value("input_tokens", -1);
    v.model = body.value("model", "");
    return v;
  }
  // A tool block's input arrives as JSON text in its deltas.
  std::vector<std::pair<int64_t, seenCall>> calls;
  std::vector<std::string> inputs;
  for (const json& e : dataPayloads(got.body)) {
    const std::string type = e.value("type", "");
    if (type == "message_start") {
      v.inputTokens = e["message"]["usage"].value("input_tokens", -1);
      v.model = e["message"].value("model", "");
    } else if (type == "content_block_start" && e["content_block"]["type"] == "tool_use") {
      calls.push_back({e["index"], {e["content_block"]["id"], e["content_block"]["name"], json()}});
      inputs.emplace_back();
    } else if (type == "content_block_delta") {
      const json& delta = e["delta"];
      if (delta["type"] == "text_delta") v.text += delta["text"].get<std::string>();
      for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].first == e["index"] && delta["type"] == "input_json_delta")
          inputs[i] += delta["partial_json"].get<std::string>();
    } else if (type == "error") {
      v.failed = true;
    }
  }
  for (size_t i = 0; i < calls.size(); ++i)
    v.calls.push_back(callOf(calls[i].second.id, calls[i].second.name, inputs[i]));
  return v;
}

clientView responsesView(const reply& got, bool stream) {
  clientView v;
  json result;
  if (!stream) {
    result = json::parse(got.body, nullptr, false);
  } else {
    for (const gateway::testing::responsesEvent& e : readResponsesEvents(got.body)) {
      if (e.type == "response.created") v.model = e.data["response"].value("model", "");
      if (e.type == "response.completed") result = e.data["response"];
      if (e.type == "response.failed") v.failed = true;
      if (e.type == "response.output_text.delta") v.text += e.data["delta"].get<std::string>();
    }
  }
  if (!result.is_object()) return v;
  for (const json& item : result.value("output", json::array())) {
    if (item["type"] == "function_call")
      v.calls.push_back(callOf(item["call_id"], item["name"], item["arguments"].get<std::string>()));
    if (!stream && item["type"] == "message")
      for (const json& part : item["content"])
        if (part["type"] == "output_text") v.text += part["text"].get<std::string>();
  }
  if (result.contains("usage") && result["usage"].is_object())
    v.inputTokens = result["usage"].value("input_tokens", -1);
  if (!stream) v.model = result.value("model", "");
  return v;
}

// What level one, the cheaper route, sends before its connection closes in
// the middle of its answer.
struct brokenStart {
  const char* name;
  std::string streamed;  // event-stream bytes
  std::string buffered;  // the start of a JSON answer
};

const std::vector<brokenStart>& brokenStarts() {
  static const std::vector<brokenStart> starts = {
      {"a tool call's first piece",
       upstreamToolDelta(0, {{"id", "call_A"},
                             {"type", "function"},
                             {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a)"}}}}),
       R"({"id":"up-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("tool_calls":[{"id":"call_A","type":"function","function":{"name":"read_file","arguments":"{\"pa)"},
      {"a usage chunk",
       upstreamEvent({{"model", "level-one-model"},
                      {"choices", json::array()},
                      {"usage", upstreamUsage(999, 555)}}),
       R"({"id":"up-1","object":"chat.completion","usage":{"prompt_tokens":999,"completion_tokens":555},)"},
  };
  return starts;
}

// An upstream that answers every request with the start of an answer (by
// the request's stream flag) under a declared length it never reaches, then
// closes: a body broken in the middle.
FakeServer::Script breaksAfter(const brokenStart& start) {
  return [start](FakeConn& c) {
    std::optional<net::testing::FakeRequest> req = c.ReadRequest();
    if (!req) return;
    const bool stream = req->body.find("\"stream\":true") != std::string::npos;
    const std::string& body = stream ? start.streamed : start.buffered;
    const std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                    stream ? "text/event-stream" : "application/json", body.size() + 4096);
    if (!c.Write(head + body)) return;
    c.Close();
  };
}

const json kCallB = {{"id", "call_B"},
                     {"type", "function"},
                     {"function", {{"name", "read_file"}, {"arguments", R"({"path":"b.txt"})"}}}};

// Level two's whole answer: call_B, its prompt counted 7; lead is a text
// piece streamed before the call (none when empty).
void answerWithCallB(net::ResponseWriter& w, const SeenRequest& seen, const std::string& lead = "") {
  if (seen.body.find("\"stream\":true") == std::string::npos) {
    json message = {{"role", "assistant"}, {"content", lead}, {"tool_calls", {kCallB}}};
    WriteReply(w, 200, "application/json", upstreamAnswer(message, upstreamUsage(7, 3)));
    return;
  }
  std::string events = kRoleEvent;
  if (!lead.empty()) events += ai::testing::ContentEvent(lead);
  events += upstreamToolDelta(0, kCallB) + upstreamFinish("tool_calls", 7, 3) + kDoneEvent;
  WriteReply(w, 200, "text/event-stream", events);
}

class DialectFailoverTest : public gateway::testing::dialectGatewayTest {
 protected:
  DialectFailoverTest() : dialectGatewayTest(kFailoverKey) {}

  // Two price levels that both take tools: alpha cheap, beta paid.
  static std::string levels(const std::string& alphaURL, const std::string& betaURL) {
    return "providers:\n" +
           providerEntry("alpha", alphaURL, "model-a", 1, "    tier: cheap\n    supports_tools: true\n") +
           providerEntry("beta", betaURL, "model-b", 2, "    supports_tools: true\n");
  }

  // The client's request in the dialect: one user turn, and the read_file
  // tool when withTool.
  static std::pair<std::string, json> request(dialect d, const std::string& model, bool stream, bool withTool) {
    const json schema = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
    switch (d) {
      case dialect::chat: {
        json body = {{"model", model}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "read"}}}}};
        // The client reads the counts of a stream, so it asks for them.
        if (stream) body["stream_options"] = {{"include_usage", true}};
        if (withTool)
          body["tools"] = {{{"type", "function"}, {"function", {{"name", "read_file"}, {"parameters", schema}}}}};
        return {"/v1/chat/completions", body};
      }
      case dialect::anthropic: {
        json body = {{"model", model},
                     {"max_tokens", 64},
                     {"stream", stream},
                     {"messages", {{{"role", "user"}, {"content", "read"}}}}};
        if (withTool) body["tools"] = {{{"name", "read_file"}, {"input_schema", schema}}};
        return {"/v1/messages", body};
      }
      case dialect::responses: {
        json body = {{"model", model}, {"stream", stream}, {"input", "read"}};
        if (withTool) body["tools"] = {{{"type", "function"}, {"name", "read_file"}, {"parameters", schema}}};
        return {"/v1/responses", body};
      }
    }
    return {};
  }

  reply send(dialect d, const std::string& path, const json& body) {
    net::Headers h;
    if (d == dialect::anthropic) h.Set("anthropic-version", "2023-06-01");
    return postAsClient(path, body.dump(), std::move(h));
  }

  clientView ask(dialect d, const std::string& model, bool stream, bool withTool, reply* raw = nullptr) {
    auto [path, body] = request(d, model, stream, withTool);
    reply got = send(d, path, body);
    EXPECT_EQ(got.status, 200) << got.body;
    if (raw != nullptr) *raw = got;
    switch (d) {
      case dialect::chat: return chatView(got, stream);
      case dialect::anthropic: return anthropicView(got, stream);
      case dialect::responses: return responsesView(got, stream);
    }
    return {};
  }

  // The gateway's own estimate of a request's input tokens.
  int64_t anthropicEstimate(const json& body) {
    net::Headers h;
    h.Set("anthropic-version", "2023-06-01");
    reply got = postAsClient("/v1/messages/count_tokens", body.dump(), std::move(h));
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body, nullptr, false).value("input_tokens", int64_t{-1});
  }
};

// The cheaper level breaks after the first piece of its answer; the dearer
// one answers with call_B. Nothing of the first level's answer reaches the
// client, whose answer is level two's alone: one call that parses, the
// prompt count level two reported, and level two's route headers.
TEST_F(DialectFailoverTest, TheNextLevelsAnswerIsAllTheClientSees) {
  for (const brokenStart& broken : brokenStarts()) {
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", broken.name, dialectName(d), stream ? "streamed" : "buffered"));
        FakeServer alpha(breaksAfter(broken));
        FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest& seen) { answerWithCallB(w, seen); });
        start(levels(alpha.URL("/v1"), beta.URL("/v1")));

        reply raw;
        const clientView got = ask(d, "auto", stream, true, &raw);
        EXPECT_GE(alpha.Requests().size(), 1u);
        EXPECT_EQ(raw.headers.Get("X-Vastolin-Provider"), "beta");
        EXPECT_EQ(raw.headers.Get("X-Vastolin-Model"), "model-b");
        EXPECT_THAT(got.calls, ElementsAre(callOf("call_B", "read_file", R"({"path":"b.txt"})")));
        EXPECT_EQ(got.inputTokens, 7);
        EXPECT_FALSE(got.failed);
        EXPECT_THAT(raw.body, Not(HasSubstr("call_A")));
        gateway.reset();
      }
    }
  }
}

// Without the router's hold and attempt buffer, level one's bytes reach the
// dialect's stream as they come. A dialect that had shown the client
// nothing of them still fails over, and level two's answer then starts
// from nothing: no gathered call piece, no token count or model of level
// one. A dialect that had shown them never fails over.
TEST_F(DialectFailoverTest, AStreamThatShowedNothingStartsAgainOnTheNextLevel) {
  streamLimits = {.holdBytes = 0, .holdTime = base::Duration::zero(), .failoverBufferLimit = 0};
  const brokenStart& toolPiece = brokenStarts()[0];
  const brokenStart& usageChunk = brokenStarts()[1];
  struct restartCase {
    const brokenStart& broken;
    dialect d;
    bool failsOver;
  };
  const std::vector<restartCase> cases = {
      // The Anthropic stream gathers tool calls and shows them at the end.
      {toolPiece, dialect::anthropic, true},
      // Neither stream shows a chunk without content.
      {usageChunk, dialect::anthropic, true},
      {usageChunk, dialect::responses, true},
      // Both show a tool call's pieces as they come; the chat stream shows
      // every byte.
      {toolPiece, dialect::responses, false},
      {toolPiece, dialect::chat, false},
      {usageChunk, dialect::chat, false},
  };
  for (const restartCase& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {}", c.broken.name, dialectName(c.d)));
    FakeServer alpha(breaksAfter(c.broken));
    // Text ahead of the call makes the Anthropic stream open its message
    // before level two reports its prompt.
    FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest& seen) { answerWithCallB(w, seen, "reading"); });
    start(levels(alpha.URL("/v1"), beta.URL("/v1")));

    reply raw;
    const clientView got = ask(c.d, "auto", true, true, &raw);
    if (!c.failsOver) {
      EXPECT_TRUE(got.failed);
      EXPECT_TRUE(beta.Requests().empty());
      EXPECT_EQ(raw.headers.Get("X-Vastolin-Provider"), "alpha");
      gateway.reset();
      continue;
    }
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(raw.headers.Get("X-Vastolin-Provider"), "beta");
    EXPECT_THAT(got.calls, ElementsAre(callOf("call_B", "read_file", R"({"path":"b.txt"})")));
    EXPECT_EQ(got.text, "reading");
    EXPECT_THAT(raw.body, Not(HasSubstr("level-one-model")));
    if (c.d == dialect::anthropic) {
      // The message opened with the text, before level two's count came:
      // it shows the request's own estimate.
      EXPECT_EQ(got.inputTokens, anthropicEstimate(request(c.d, "auto", true, true).second));
      EXPECT_EQ(got.model, "vastolin/model-b");
    } else {
      EXPECT_EQ(got.model, "auto");
    }
    gateway.reset();
  }
}

// What level one answers: the message of its whole answer and the deltas
// of its stream, with one finish.
struct levelOneAnswer {
  const char* name;
  json message;
  std::vector<json> deltas;
  const char* finish;
  std::set<dialect> failsOverIn;  // the dialects whose client it leaves nothing
};

void answerLevelOne(net::ResponseWriter& w, const SeenRequest& seen, const levelOneAnswer& a) {
  if (seen.body.find("\"stream\":true") == std::string::npos) {
    const json choice = {{"index", 0}, {"message", a.message}, {"finish_reason", a.finish}};
    const json body = {
        {"id", "up-1"}, {"object", "chat.completion"}, {"choices", {choice}}, {"usage", upstreamUsage(5, 3)}};
    WriteReply(w, 200, "application/json", body.dump());
    return;
  }
  std::string events = kRoleEvent;
  for (const json& d : a.deltas) events += upstreamEvent({{"choices", {{{"index", 0}, {"delta", d}}}}});
  WriteReply(w, 200, "text/event-stream", events + upstreamFinish(a.finish, 5, 3) + kDoneEvent);
}

// Level one's only call, with the given arguments or type.
levelOneAnswer onlyCall(const char* name, const json& arguments, std::set<dialect> failsOverIn,
                        const char* type = "function") {
  const json call = {{"id", "call_A"}, {"type", type}, {"function", {{"name", "read_file"}, {"arguments", arguments}}}};
  json fragment = call;
  fragment["index"] = 0;
  return {name,
          {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}},
          {{{"tool_calls", {fragment}}}},
          "tool_calls",
          std::move(failsOverIn)};
}

// Level one's answer is blank for a client whose dialect it leaves
// nothing, and only then: that client's request fails over to level two,
// buffered and streamed (nothing has reached it), and never gets a 200
// with empty content; every other client is served level one's answer and
// level two is never asked. An answer the budget cut and a refusal given
// as a content part are answers in every dialect.
TEST_F(DialectFailoverTest, OnlyAnAnswerThatLeavesTheClientNothingFailsOver) {
  const json refusalPart = {{"type", "refusal"}, {"refusal", "I will not."}};
  const std::vector<levelOneAnswer> answers = {
      onlyCall("a call whose arguments are a number", 7, {dialect::anthropic}),
      onlyCall("a call whose arguments are a list", json::array({"a", "b"}), {dialect::anthropic}),
      onlyCall("a call whose arguments are no JSON", "q=a, not json", {dialect::anthropic}),
      onlyCall("a call of another type", R"({"path":"a"})", {dialect::anthropic}, "retrieval"),
      {"reasoning only, cut by the budget",
       {{"role", "assistant"}, {"content", ""}, {"reasoning_content", "Let me think"}},
       {{{"reasoning_content", "Let me "}}, {{"reasoning_content", "think"}}},
       "length",
       {}},
      {"a refusal part",
       {{"role", "assistant"}, {"content", {refusalPart}}},
       {{{"content", {refusalPart}}}},
       "stop",
       {}},
  };
  for (const levelOneAnswer& a : answers) {
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", a.name, dialectName(d), stream ? "streamed" : "buffered"));
        FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest& seen) { answerLevelOne(w, seen, a); });
        FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest& seen) { answerWithCallB(w, seen); });
        start(levels(alpha.URL("/v1"), beta.URL("/v1")));

        reply raw;
        const clientView got = ask(d, "auto", stream, true, &raw);
        EXPECT_FALSE(got.failed) << raw.body;
        EXPECT_EQ(alpha.Requests().size(), 1u);
        if (a.failsOverIn.contains(d)) {
          EXPECT_EQ(raw.headers.Get("X-Vastolin-Provider"), "beta");
          EXPECT_EQ(beta.Requests().size(), 1u);
          EXPECT_THAT(got.calls, ElementsAre(callOf("call_B", "read_file", R"({"path":"b.txt"})")));
          EXPECT_THAT(raw.body, Not(HasSubstr("call_A")));
        } else {
          EXPECT_EQ(raw.headers.Get("X-Vastolin-Provider"), "alpha");
          EXPECT_TRUE(beta.Requests().empty());
          if (a.message.contains("tool_calls")) {
            ASSERT_EQ(got.calls.size(), 1u) << raw.body;
            EXPECT_EQ(got.calls[0].id, "call_A");
            EXPECT_EQ(got.calls[0].name, "read_file");
          }
        }
        gateway.reset();
      }
    }
  }
}

// An upstream that finished its answer, and sent the usage chunk or not,
// then holds the line open with keep-alive comments until the test is over:
// every dialect's stream still ends, at once after the usage chunk, else
// at the idle limit after the finish. A gateway that waited for the
// upstream's end would never answer; the pings stop after ten times the
// idle limit at the least, which fails the test instead.
TEST_F(DialectFailoverTest, AFinishedAnswerEndsTheClientsStreamWhileTheUpstreamKeepsPinging) {
  constexpr int kMostPings = 300;  // each after a wait of 100 ms
  for (const bool withUsage : {true, false}) {
    for (const dialect d : kDialects) {
      SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), withUsage ? "with the usage chunk" : "without it"));
      net::testing::Gate over;
      std::atomic<bool> outlasted = false;
      FakeServer solo([&](FakeConn& c) {
        if (!c.ReadRequest()) return;
        std::string answer = kRoleEvent + ai::testing::ContentEvent("done") + ai::testing::kStopEvent;
        if (withUsage) answer += upstreamEvent({{"choices", json::array()}, {"usage", upstreamUsage(7, 3)}});
        if (!c.Write(net::testing::ChunkedHead(200, {"Content-Type: text/event-stream"}) + net::testing::Chunk(answer)))
          return;
        for (int pings = 0; !c.Wait(over, 100ms); ++pings) {
          if (pings == kMostPings) {
            outlasted = true;
            return;
          }
          if (!c.Write(net::testing::Chunk(": ping\n\n"))) return;
        }
      });
      start("providers:\n" + providerEntry("solo", solo.URL("/v1"), "model-s", 1, "    stream_idle_timeout_sec: 3\n"));
      reply raw;
      const clientView got = ask(d, "vastolin/model-s", true, false, &raw);
      over.Open();
      ASSERT_FALSE(outlasted) << "the gateway waited for the end of an upstream that kept pinging";
      EXPECT_FALSE(got.failed) << raw.body;
      EXPECT_EQ(got.text, "done");
      switch (d) {
        case dialect::chat: EXPECT_TRUE(raw.body.ends_with("data: [DONE]\n\n")) << raw.body; break;
        case dialect::anthropic: EXPECT_THAT(raw.body, HasSubstr("event: message_stop")); break;
        case dialect::responses: EXPECT_THAT(raw.body, HasSubstr("response.completed")); break;
      }
      gateway.reset();
    }
  }
}

// The only route breaks its stream once part of its answer went out. The
// client's stream ends in the dialect's error, under the headers of the
// route whose bytes it holds, with and without a tool (a tool request's
// attempt is held whole until it ends).
TEST_F(DialectFailoverTest, AStreamWhoseOnlyRouteBrokeNamesThatRoute) {
  auto upstream = support::FakeUpstream::Start();
  ASSERT_TRUE(upstream.has_value()) << upstream.error().Message();
  const std::string url = (*upstream)->recipeURL("fault=reset_mid_body,events=4");
  for (const dialect d : kDialects) {
    for (const bool withTool : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), withTool ? "with a tool" : "without tools"));
      // A fresh router each time: the break cools the route.
      start("providers:\n" + providerEntry("solo", url, "model-s", 1, "    tier: cheap\n    supports_tools: true\n"));
      reply raw;
      const clientView got = ask(d, "vastolin/model-s", true, withTool, &raw);
      EXPECT_TRUE(got.failed) << raw.body;
      EXPECT_THAT(got.text, HasSubstr("lorem"));
      EXPECT_EQ(raw.headers.Get("X-Vastolin-Provider"), "solo");
      EXPECT_EQ(raw.headers.Get("X-Vastolin-Model"), "model-s");
      EXPECT_EQ(raw.headers.Get("X-Vastolin-Tier"), "cheap");
      gateway.reset();
    }
  }
}

// The only route breaks after the first piece of a tool call, which the
// Anthropic stream takes in and holds: the client has seen nothing, so the
// failure is an error answer, and it names no route, since none served.
TEST_F(DialectFailoverTest, AnErrorAnswerAfterAHeldBreakNamesNoRoute) {
  FakeServer solo(breaksAfter(brokenStarts()[0]));
  start("providers:\n" + providerEntry("solo", solo.URL("/v1"), "model-s", 1, "    supports_tools: true\n"));
  auto [path, body] = request(dialect::anthropic, "vastolin/model-s", true, true);
  reply got = send(dialect::anthropic, path, body);
  EXPECT_EQ(got.status, 502) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  EXPECT_THAT(got.body, Not(HasSubstr("call_A")));
  EXPECT_FALSE(got.headers.Has("X-Vastolin-Provider"));
  EXPECT_FALSE(got.headers.Has("X-Vastolin-Model"));
}

}  // namespace
}  // namespace vastolin::gateway
