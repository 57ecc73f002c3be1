// Tool calls as upstreams cut them, end to end: the gateway's route table
// served on 127.0.0.1 in front of a fake upstream that streams each call in
// the fragments real servers send (the name once, repeated whole in every
// fragment, split, late; two calls under one index; the id on the first
// fragment only, or none at all), and answers the same calls whole when
// asked for a buffered answer. Every dialect the gateway writes itself
// gives the same calls either way, the chat stream still relays the
// upstream's fragments as they came but for an id on one that goes on a
// call shown under another, a call without an id gets one of its dialect's
// form that the next turn answers, and the dialects read a stream's text
// as the relay does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/responses_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dataPayloads;
using gateway::testing::dialect;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::responsesEvent;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamEvent;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamToolDelta;
using nlohmann::json;
using ::testing::MatchesRegex;

constexpr char kFragmentsKey[] = "tool-call-fragments-test-client-key";

// The Responses request offers "math_exp" as a custom tool, which goes
// upstream as a function of that name taking {"input": ...}.
constexpr char kCustomName[] = "math_exp";

// One call as a client reads it: a function's arguments, or a custom tool
// call's input as {"input": ...}; an empty id in a wanted call is one the
// gateway made.
struct seenCall {
  std::string name, id;
  json arguments;
};

// One fragment of a stream: the upstream's index and the call's members.
struct fragment {
  int index;
  json call;
};

struct fragmentRow {
  std::string name;
  std::vector<fragment> fragments;
  std::vector<seenCall> want;
};

fragment fn(int index, const std::string& id, const json& name, const json& arguments) {
  json call = json::object();
  if (!id.empty()) call["id"] = id, call["type"] = "function";
  json function = json::object();
  if (!name.is_null()) function["name"] = name;
  if (!arguments.is_null()) function["arguments"] = arguments;
  call["function"] = function;
  return {index, call};
}

const json kQ = {{"q", "a"}};
const json kInput = {{"input", "2+2"}};

const std::vector<fragmentRow>& fragmentRows() {
  static const std::vector<fragmentRow> rows = {
      {"the name once",
       {fn(0, "call_n1", "lookup", ""), fn(0, "", nullptr, R"({"q")"), fn(0, "", nullptr, R"(:"a"})")},
       {{"lookup", "call_n1", kQ}}},
      {"the whole name repeated in every fragment",
       {fn(0, "call_n1", "lookup", R"({"q")"), fn(0, "call_n1", "lookup", R"(:"a")"),
        fn(0, "call_n1", "lookup", "}")},
       {{"lookup", "call_n1", kQ}}},
      {"a split name",
       {fn(0, "call_s1", "look", nullptr), fn(0, "", "up", nullptr), fn(0, "", nullptr, R"({"q":"a"})")},
       {{"lookup", "call_s1", kQ}}},
      {"a custom tool's split name",
       {fn(0, "call_s2", "math", nullptr), fn(0, "", "_exp", ""), fn(0, "", nullptr, R"({"input":"2+2"})")},
       {{kCustomName, "call_s2", kInput}}},
      {"a split name, then repeated whole",
       {fn(0, "call_s3", "math", nullptr), fn(0, "", "_exp", nullptr),
        fn(0, "call_s3", kCustomName, R"({"input":)"), fn(0, "call_s3", kCustomName, R"("2+2"})")},
       {{kCustomName, "call_s3", kInput}}},
      {"a custom tool's name late, after an empty one",
       {fn(0, "call_l1", "", ""), fn(0, "", kCustomName, nullptr), fn(0, "", nullptr, R"({"input":"2+2"})")},
       {{kCustomName, "call_l1", kInput}}},
      {"a function's name late",
       {fn(0, "call_l2", "", ""), fn(0, "", "lookup", nullptr), fn(0, "", nullptr, R"({"q":"a"})")},
       {{"lookup", "call_l2", kQ}}},
      {"two ids under one index",
       {fn(0, "call_a", "lookup", R"({"q":"alpha"})"), fn(0, "call_b", "fetch", R"({"q":"beta"})")},
       {{"lookup", "call_a", {{"q", "alpha"}}}, {"fetch", "call_b", {{"q", "beta"}}}}},
      {"the id on the first fragment only, the name on every one",
       {fn(0, "call_f1", "lookup", R"({"q")"), fn(0, "", "lookup", R"(:"a"})")},
       {{"lookup", "call_f1", kQ}}},
      {"a custom tool's name split after its arguments began",
       {fn(0, "call_m1", "math_", ""), fn(0, "", nullptr, R"({"input":)"), fn(0, "", "exp", R"("2+2"})")},
       {{kCustomName, "call_m1", kInput}}},
      {"two calls without ids under one index, told apart by their names",
       {fn(0, "", "lookup", R"({"q":"alpha"})"), fn(0, "", "fetch", R"({"q":"beta"})")},
       {{"lookup", "", {{"q", "alpha"}}}, {"fetch", "", {{"q", "beta"}}}}},
      {"a new id on every fragment of one call",
       {fn(0, "call_e1", "lookup", R"({"q")"), fn(0, "call_e2", nullptr, R"(:"a")"), fn(0, "call_e3", nullptr, "}")},
       {{"lookup", "call_e1", kQ}}},
      {"no id at all",
       {fn(0, "", "lookup", R"({"q")"), fn(0, "", nullptr, R"(:"a"})"), fn(1, "", kCustomName, R"({"input":"2+2"})")},
       {{"lookup", "", kQ}, {kCustomName, "", kInput}}},
  };
  return rows;
}

// The upstream's answer to a row: the fragments as a stream, or the calls
// whole (with the ids the upstream gave) when asked for a buffered answer.
void answerRow(net::ResponseWriter& w, const SeenRequest& seen, const fragmentRow& row) {
  if (!upstreamBody(seen).value("stream", false)) {
    json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}};
    for (const seenCall& c : row.want) {
      json call = {{"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments.dump()}}}};
      if (!c.id.empty()) call["id"] = c.id;
      message["tool_calls"].push_back(call);
    }
    json body = json::parse(upstreamAnswer(message));
    body["choices"][0]["finish_reason"] = "tool_calls";
    WriteReply(w, 200, "application/json", body.dump());
    return;
  }
  std::string events = kRoleEvent;
  for (const fragment& f : row.fragments) events += upstreamToolDelta(f.index, f.call);
  events += upstreamFinish("tool_calls", 5, 3) + kDoneEvent;
  WriteReply(w, 200, "text/event-stream", events);
}

const json kObjectSchema = {{"type", "object"}};

class ToolCallFragmentsTest : public gateway::testing::dialectGatewayTest {
 protected:
  ToolCallFragmentsTest() : dialectGatewayTest(kFragmentsKey) {}

  // A turn in dialect d offering lookup, fetch and math_exp, with body's
  // members added (the messages or input, previous_response_id).
  reply ask(dialect d, bool stream, json body) {
    body["model"] = "vastolin/model-s";
    body["stream"] = stream;
    switch (d) {
      case dialect::chat:
        body["tools"] = json::array();
        for (const char* name : {"lookup", "fetch", kCustomName})
          body["tools"].push_back({{"type", "function"}, {"function", {{"name", name}, {"parameters", kObjectSchema}}}});
        return postAsClient("/v1/chat/completions", body.dump());
      case dialect::anthropic: {
        body["max_tokens"] = 256;
        body["tools"] = json::array();
        for (const char* name : {"lookup", "fetch", kCustomName})
          body["tools"].push_back({{"name", name}, {"input_schema", kObjectSchema}});
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient("/v1/messages", body.dump(), std::move(h));
      }
      case dialect::responses:
        body["tools"] = {{{"type", "function"}, {"name", "lookup"}, {"parameters", kObjectSchema}},
                         {{"type", "function"}, {"name", "fetch"}, {"parameters", kObjectSchema}},
                         {{"type", "custom"}, {"name", kCustomName}}};
        return postAsClient("/v1/responses", body.dump());
    }
    return {};
  }
  reply askFirst(dialect d, bool stream) {
    if (d == dialect::responses) return ask(d, stream, {{"input", "find it"}});
    return ask(d, stream, {{"messages", {{{"role", "user"}, {"content", "find it"}}}}});
  }
};

// The calls of an answer as the client reads them. A Responses stream is
// checked on the way: every item announced has a name, is done, and is in
// the completed result as its done event showed it, and its deltas add up
// to its arguments or input.
std::vector<seenCall> callsOf(dialect d, bool stream, const reply& got) {
  std::vector<seenCall> out;
  EXPECT_EQ(got.status, 200) << got.body;
  if (got.status != 200) return out;
  switch (d) {
    case dialect::chat: {
      const json message = json::parse(got.body)["choices"][0]["message"];
      for (const json& c : message.value("tool_calls", json::array()))
        out.push_back({c["function"]["name"], c.value("id", ""), json::parse(c["function"]["arguments"].get<std::string>())});
      break;
    }
    case dialect::anthropic: {
      if (!stream) {
        const json body = json::parse(got.body);
        for (const json& block : body["content"])
          if (block["type"] == "tool_use") out.push_back({block["name"], block["id"], block["input"]});
        EXPECT_EQ(body["stop_reason"], out.empty() ? "end_turn" : "tool_use");
        break;
      }
      std::map<int, std::string> input;
      std::map<int, size_t> at;
      std::string stop;
      for (const json& e : dataPayloads(got.body)) {
        if (e["type"] == "content_block_start" && e["content_block"]["type"] == "tool_use") {
          at[e["index"]] = out.size();
          out.push_back({e["content_block"]["name"], e["content_block"]["id"], json()});
        }
        if (e["type"] == "content_block_delta" && e["delta"]["type"] == "input_json_delta")
          input[e["index"]] += e["delta"]["partial_json"].get<std::string>();
        if (e["type"] == "message_delta") stop = e["delta"]["stop_reason"];
      }
      for (const auto& [index, k] : at) out[k].arguments = json::parse(input[index]);
      EXPECT_EQ(stop, out.empty() ? "end_turn" : "tool_use");
      break;
    }
    case dialect::responses: {
      json result;
      if (!stream) {
        result = json::parse(got.body);
      } else {
        const std::vector<responsesEvent> events = readResponsesEvents(got.body);
        std::map<int, json> added, done;
        std::map<std::string, std::string> deltas;
        for (const responsesEvent& e : events) {
          if (e.type == "response.output_item.added") {
            EXPECT_FALSE(added.contains(e.data["output_index"])) << e.data.dump();
            added[e.data["output_index"]] = e.data["item"];
            if (e.data["item"]["type"] != "message") {
              EXPECT_NE(e.data["item"]["name"], "") << e.data.dump();
            }
          }
          if (e.type == "response.output_item.done") done[e.data["output_index"]] = e.data["item"];
          if (e.type == "response.function_call_arguments.delta" || e.type == "response.custom_tool_call_input.delta")
            deltas[e.data["item_id"]] += e.data["delta"].get<std::string>();
        }
        result = events.back().data["response"];
        EXPECT_EQ(events.back().type, "response.completed");
        const json& output = result["output"];
        EXPECT_EQ(added.size(), output.size());
        EXPECT_EQ(done.size(), output.size());
        for (size_t i = 0; i < output.size(); ++i) {
          const json& item = output[i];
          EXPECT_EQ(done[static_cast<int>(i)], item);
          EXPECT_EQ(added[static_cast<int>(i)]["id"], item["id"]);
          EXPECT_EQ(added[static_cast<int>(i)]["type"], item["type"]);
          EXPECT_EQ(added[static_cast<int>(i)]["name"], item["name"]);
          EXPECT_EQ(added[static_cast<int>(i)]["call_id"], item["call_id"]);
          if (item["type"] == "function_call") {
            EXPECT_EQ(deltas[item["id"]], item["arguments"]);
          } else if (item["type"] == "custom_tool_call") {
            EXPECT_EQ(deltas[item["id"]], item["input"]);
          }
        }
      }
      for (const json& item : result["output"]) {
        if (item["type"] == "function_call") {
          EXPECT_NE(item["name"], kCustomName);
          out.push_back({item["name"], item["call_id"], json::parse(item["arguments"].get<std::string>())});
        }
        if (item["type"] == "custom_tool_call") {
          EXPECT_EQ(item["name"], kCustomName);
          out.push_back({item["name"], item["call_id"], {{"input", item["input"]}}});
        }
      }
      break;
    }
  }
  return out;
}

// Wanted calls against those seen: names and arguments alike; an id the
// upstream gave as given, else one of the dialect's own form, every id of
// an answer its own.
void expectCalls(dialect d, const std::vector<seenCall>& got, const std::vector<seenCall>& want) {
  ASSERT_EQ(got.size(), want.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].arguments, want[i].arguments);
    if (!want[i].id.empty()) {
      EXPECT_EQ(got[i].id, want[i].id);
    } else {
      EXPECT_THAT(got[i].id,
                  MatchesRegex((d == dialect::anthropic ? "toolu_" : "call_") + std::string("[A-Za-z0-9_-]{12}")));
    }
    if (!got[i].id.empty()) {
      EXPECT_TRUE(ids.insert(got[i].id).second) << got[i].id;
    }
  }
}

class FragmentTableTest : public ToolCallFragmentsTest,
                          public ::testing::WithParamInterface<std::tuple<dialect, bool>> {};

TEST_P(FragmentTableTest, EveryCutOfACallGivesTheSameCalls) {
  const auto [d, stream] = GetParam();
  std::mutex mu;
  const fragmentRow* current = nullptr;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    std::lock_guard lock(mu);
    answerRow(w, seen, *current);
  });
  start(solo(up.URL("/v1"), true));
  for (const fragmentRow& row : fragmentRows()) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      current = &row;
    }
    const reply got = askFirst(d, stream);
    if (d == dialect::chat && stream) {
      // The chat stream is the upstream's, fragment for fragment.
      ASSERT_EQ(got.status, 200) << got.body;
      std::vector<json> relayed, sent;
      for (const json& chunk : dataPayloads(got.body))
        for (const json& choice : chunk.value("choices", json::array()))
          for (const json& call : choice.value("delta", json::object()).value("tool_calls", json::array()))
            relayed.push_back(call);
      for (const fragment& f : row.fragments) {
        json call = f.call;
        call["index"] = f.index;
        sent.push_back(call);
      }
      // The first fragment of a call that came without an id carries the
      // id the call is shown under, so the client can answer it; a fragment
      // that goes on a call shown under another id carries none.
      std::set<std::string> shownIDs;
      for (const seenCall& c : row.want)
        if (!c.id.empty()) shownIDs.insert(c.id);
      ASSERT_EQ(relayed.size(), sent.size());
      for (size_t k = 0; k < relayed.size(); ++k) {
        if (relayed[k].contains("id") && !sent[k].contains("id")) {
          EXPECT_THAT(relayed[k]["id"].get<std::string>(), MatchesRegex("call_[A-Za-z0-9_-]{12}"));
          relayed[k].erase("id");
        }
        if (!relayed[k].contains("id") && sent[k].contains("id")) {
          EXPECT_FALSE(shownIDs.contains(sent[k]["id"].get<std::string>())) << sent[k].dump();
          sent[k].erase("id");
        }
      }
      // Each call stands at an index of its own, its place in the answer,
      // so that a chat client gathers the calls the buffered reply lists,
      // whatever index the upstream gave them.
      std::set<int64_t> indexes;
      for (json& call : relayed) {
        indexes.insert(call.value("index", int64_t{0}));
        call.erase("index");
      }
      for (json& call : sent) call.erase("index");
      EXPECT_EQ(indexes.size(), row.want.size());
      EXPECT_EQ(relayed, sent);
      continue;
    }
    expectCalls(d, callsOf(d, stream, got), row.want);
  }
}

std::string dialectCaseName(const ::testing::TestParamInfo<std::tuple<dialect, bool>>& info) {
  const dialect d = std::get<0>(info.param);
  const std::string name = d == dialect::chat ? "Chat" : d == dialect::anthropic ? "Anthropic" : "Responses";
  return name + (std::get<1>(info.param) ? "Streamed" : "Buffered");
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, FragmentTableTest,
                         ::testing::Combine(::testing::ValuesIn(gateway::testing::kDialects), ::testing::Bool()),
                         dialectCaseName);

// ---------------------------------------------------------------------------
// A call without an id, answered on the next turn

// How the client continues: the Anthropic history, the Responses input
// whole, or the Responses output item alone after previous_response_id.
enum class continuation { anthropic, responsesWhole, responsesPrevious };

class IdlessCallTest : public ToolCallFragmentsTest,
                       public ::testing::WithParamInterface<std::tuple<continuation, bool, bool>> {};

// The call comes without an id, or (late) gets its id only after its
// arguments began, when a Responses stream has shown it under an id of its
// own already: the client answers under the id it was shown, whichever.
TEST_P(IdlessCallTest, TheNextTurnAnswersItUnderTheIdTheClientWasShown) {
  const auto [how, stream, late] = GetParam();
  const fragmentRow idless =
      late ? fragmentRow{"the id after the arguments began",
                         {fn(0, "", "lookup", R"({"q")"), fn(0, "call_late", nullptr, R"(:"a"})")},
                         {{"lookup", "call_late", kQ}}}
           : fragmentRow{"one call without an id",
                         {fn(0, "", "lookup", R"({"q")"), fn(0, "", nullptr, R"(:"a"})")},
                         {{"lookup", "", kQ}}};
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (upstreamBody(seen)["messages"].size() == 1) {
      answerRow(w, seen, idless);
      return;
    }
    gateway::testing::answerText(w, seen, "It is 42.");
  });
  start(solo(up.URL("/v1"), true));
  const dialect d = how == continuation::anthropic ? dialect::anthropic : dialect::responses;
  const reply first = askFirst(d, stream);
  const std::vector<seenCall> calls = callsOf(d, stream, first);
  ASSERT_EQ(calls.size(), 1u);
  const std::string id = calls[0].id;
  ASSERT_FALSE(id.empty());

  reply next;
  switch (how) {
    case continuation::anthropic:
      next = ask(d, stream,
                 {{"messages",
                   {{{"role", "user"}, {"content", "find it"}},
                    {{"role", "assistant"},
                     {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "lookup"}, {"input", kQ}}}}},
                    {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "42"}}}}}}}});
      break;
    case continuation::responsesWhole:
      next = ask(d, stream,
                 {{"input",
                   {{{"role", "user"}, {"content", "find it"}},
                    {{"type", "function_call"}, {"call_id", id}, {"name", "lookup"}, {"arguments", kQ.dump()}},
                    {{"type", "function_call_output"}, {"call_id", id}, {"output", "42"}}}}});
      break;
    case continuation::responsesPrevious: {
      const json result =
          stream ? readResponsesEvents(first.body).back().data["response"] : json::parse(first.body);
      next = ask(d, stream,
                 {{"previous_response_id", result["id"]},
                  {"input", {{{"type", "function_call_output"}, {"call_id", id}, {"output", "42"}}}}});
      break;
    }
  }
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(up.Requests().size(), 2u);
  const json messages = upstreamBody(up.Requests()[1])["messages"];
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[1]["role"], "assistant");
  ASSERT_EQ(messages[1]["tool_calls"].size(), 1u) << messages.dump();
  EXPECT_EQ(messages[1]["tool_calls"][0]["id"], id);
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["name"], "lookup");
  EXPECT_EQ(json::parse(messages[1]["tool_calls"][0]["function"]["arguments"].get<std::string>()), kQ);
  EXPECT_EQ(messages[2], json({{"role", "tool"}, {"content", "42"}, {"tool_call_id", id}}));
}

INSTANTIATE_TEST_SUITE_P(
    EveryContinuation, IdlessCallTest,
    ::testing::Combine(::testing::Values(continuation::anthropic, continuation::responsesWhole,
                                         continuation::responsesPrevious),
                       ::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<continuation, bool, bool>>& info) {
      const continuation how = std::get<0>(info.param);
      const std::string name = how == continuation::anthropic        ? "Anthropic"
                               : how == continuation::responsesWhole ? "ResponsesWholeInput"
                                                                     : "ResponsesPreviousResponse";
      return name + (std::get<1>(info.param) ? "Streamed" : "Buffered") + (std::get<2>(info.param) ? "LateID" : "");
    });

// ---------------------------------------------------------------------------
// A stream's text, read as the relay reads it

class StreamTextTest : public ToolCallFragmentsTest, public ::testing::WithParamInterface<dialect> {};

// Content as a list of text parts is the parts' text joined; of a chunk
// with two choices only the first is the answer.
TEST_P(StreamTextTest, ContentAsPartsAndTheFirstChoiceOnly) {
  const dialect d = GetParam();
  const std::string events =
      kRoleEvent +
      upstreamEvent({{"choices",
                      {{{"index", 0},
                        {"delta", {{"content", {{{"type", "text"}, {"text", "Al"}}, {{"type", "text"}, {"text", "pha"}}}}}}}}}}) +
      upstreamEvent({{"choices",
                      {{{"index", 0}, {"delta", {{"content", " one"}}}}, {{"index", 1}, {"delta", {{"content", " two"}}}}}}}) +
      upstreamEvent({{"choices", {{{"index", 0}, {"delta", {{"content", {{{"text", " end"}}}}}}}}}}) +
      upstreamFinish("stop", 5, 3) + kDoneEvent;
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "text/event-stream", events); });
  start(solo(up.URL("/v1"), true));
  const reply got = askFirst(d, true);
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string want = "Alpha one end";
  std::string deltas;
  if (d == dialect::chat) {
    // The relayed chunks carry each content as a text, where chat clients
    // read it; the first choice's texts are the answer.
    for (const json& e : dataPayloads(got.body)) {
      if (!e.contains("choices")) continue;
      for (const json& choice : e["choices"]) {
        if (!choice.contains("delta") || !choice["delta"].contains("content")) continue;
        const json& content = choice["delta"]["content"];
        if (content.is_null()) continue;
        ASSERT_TRUE(content.is_string()) << e.dump();
        if (choice.value("index", 0) == 0) deltas += content.get<std::string>();
      }
    }
    EXPECT_EQ(deltas, want);
    return;
  }
  if (d == dialect::anthropic) {
    std::string stop;
    for (const json& e : dataPayloads(got.body)) {
      if (e["type"] == "content_block_delta" && e["delta"]["type"] == "text_delta")
        deltas += e["delta"]["text"].get<std::string>();
      if (e["type"] == "message_delta") stop = e["delta"]["stop_reason"];
    }
    EXPECT_EQ(stop, "end_turn");
    EXPECT_EQ(deltas, want);
    return;
  }
  const std::vector<responsesEvent> ev = readResponsesEvents(got.body);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().type, "response.completed");
  std::string done;
  for (const responsesEvent& e : ev) {
    if (e.type == "response.output_text.delta") deltas += e.data["delta"].get<std::string>();
    if (e.type == "response.output_text.done") done = e.data["text"];
  }
  EXPECT_EQ(deltas, want);
  EXPECT_EQ(done, want);
  EXPECT_EQ(ev.back().data["response"]["output"][0]["content"][0]["text"], want);
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, StreamTextTest, ::testing::ValuesIn(gateway::testing::kDialects),
                         [](const ::testing::TestParamInfo<dialect>& info) {
                           return gateway::testing::dialectTestName(info.param);
                         });

// ---------------------------------------------------------------------------
// A call of another type keeps the upstream's member order

class OtherTypeOrderTest : public ToolCallFragmentsTest, public ::testing::WithParamInterface<bool> {};

// Its members go on in the order the upstream wrote them ("name" before
// "input", which name order would swap), streamed as buffered.
TEST_P(OtherTypeOrderTest, TheStoredCallGoesUpstreamInTheUpstreamsOrder) {
  const bool stream = GetParam();
  const std::string buffered =
      R"({"id":"up-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
      R"j("tool_calls":[{"id":"call_c","type":"custom","custom":{"name":"code_exec","input":"print(1)"}}]},)j"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3}})";
  const std::string streamed =
      kRoleEvent +
      R"j(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_c","type":"custom","custom":{"name":"code_exec","input":"print("}}]}}]})j"
      "\n\n" +
      R"j(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"custom":{"input":"1)"}}]}}]})j"
      "\n\n" +
      upstreamFinish("tool_calls", 5, 3) + kDoneEvent;
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (upstreamBody(seen)["messages"].size() > 1) {
      gateway::testing::answerText(w, seen, "ran");
      return;
    }
    if (upstreamBody(seen).value("stream", false))
      WriteReply(w, 200, "text/event-stream", streamed);
    else
      WriteReply(w, 200, "application/json", buffered);
  });
  start(solo(up.URL("/v1"), true));
  const reply first = postAsClient("/v1/responses", json({{"model", "vastolin/model-s"}, {"stream", stream}, {"input", "run it"}}).dump());
  ASSERT_EQ(first.status, 200) << first.body;
  const json result = stream ? readResponsesEvents(first.body).back().data["response"] : json::parse(first.body);
  const reply next = postAsClient(
      "/v1/responses",
      json({{"model", "vastolin/model-s"}, {"previous_response_id", result["id"]}, {"input", "and then?"}}).dump());
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(up.Requests().size(), 2u);
  EXPECT_THAT(up.Requests()[1].body,
              ::testing::HasSubstr(R"j("custom":{"name":"code_exec","input":"print(1)"})j"));
}

INSTANTIATE_TEST_SUITE_P(BufferedAndStreamed, OtherTypeOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Streamed" : "Buffered");
                         });

}  // namespace
}  // namespace vastolin::gateway
