// Answers as upstreams shape them, end to end: the gateway's route table
// served on 127.0.0.1 in front of one fake upstream that answers a buffered
// request with a completion body and a stream request with an event stream
// of the same answer, in the shapes real servers write (content as a list
// of parts, arguments as an object, numeric ids, refusals, calls cut or
// filtered, more choices than one, usage details of the wrong type, calls
// without ids, a plain completion to a stream request, text of NULs only,
// a thinking model's answer cut by its budget, refusals given as content
// parts, calls an Anthropic client cannot be shown, counts left out).
// Every dialect reads each shape as the upstream meant it, buffered and
// streamed alike; an answer the client is served is recorded as served and
// leaves its route usable, and one that leaves the client's dialect
// nothing is neither served nor recorded as such.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/client_views.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/responses_gateway.h"
#include "gateway/serving/turn_pieces.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::responsesEvent;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamEvent;
using gateway::testing::upstreamUsage;
using nlohmann::json;
using ::testing::MatchesRegex;

constexpr char kShapesKey[] = "answer-shapes-test-client-key";

// What the client asks first, and the harmless turn after it that the
// upstream answers with kShapeFollowUpText.
constexpr char kShapeAsk[] = "find it";
constexpr char kShapeFollowUp[] = "and then?";
constexpr char kShapeFollowUpText[] = "Fine.";

constexpr char kShapeRefusal[] = "I can't help with that.";

// ---------------------------------------------------------------------------
// What a client reads of an answer, in any dialect (client_views.h); this
// table looks at the answer itself, not at its counts or at the form the
// gateway wrote it in, which the table of answer views looks at.

using shapeCall = gateway::testing::viewCall;
using shapeSeen = gateway::testing::clientView;
using gateway::testing::viewArguments;
using gateway::testing::viewOf;

shapeSeen shapeOf(dialect d, bool stream, const reply& got) {
  shapeSeen v = viewOf(d, stream, got);
  v.usage = nullptr;
  v.form.clear();
  return v;
}

// ---------------------------------------------------------------------------
// The shapes

// A value per dialect.
template <typename T>
struct perDialect {
  T chat, anthropic, responses;
  const T& of(dialect d) const { return d == dialect::chat ? chat : d == dialect::anthropic ? anthropic : responses; }
};

using shapeCalls = std::optional<std::vector<shapeCall>>;  // unset: not looked at

perDialect<shapeCalls> everywhere(std::vector<shapeCall> calls) { return {calls, calls, calls}; }

const perDialect<std::string> kShapeWhole = {"stop", "end_turn", "completed"};
const perDialect<std::string> kShapeCalled = {"tool_calls", "tool_use", "completed"};
const perDialect<std::string> kShapeRefused = {"stop", "refusal", "completed"};
const perDialect<std::string> kShapeCut = {"length", "max_tokens", "incomplete:max_output_tokens"};
const perDialect<std::string> kShapeFiltered = {"content_filter", "refusal", "incomplete:content_filter"};

// What the client gets. An Anthropic client reads a refusal as text, in a
// block of its own after the text. An answer that leaves the dialect's
// client nothing (blank) is no answer: the client gets an error status. A
// chat client reads the reasoning; an Anthropic client's output count is
// looked at when it is 0 or more.
struct shapeWant {
  std::string text;
  std::string refusal;
  perDialect<shapeCalls> calls;
  perDialect<std::string> ending;
  perDialect<bool> blank = {false, false, false};
  std::string reasoning{};
  int64_t anthropicOutput = -1;
};

// The upstream's answer: the completion body, and the chunks of its stream;
// no chunks answers a stream request with the completion body too.
struct shapeRow {
  std::string name;
  json completion;
  std::vector<json> chunks;
  shapeWant want;
};

json shapeCompletion(const json& choices, const json& usage = upstreamUsage(5, 3)) {
  return {{"id", "up-1"}, {"object", "chat.completion"}, {"choices", choices}, {"usage", usage}};
}
json shapeMessage(const json& members) {
  json m = {{"role", "assistant"}};
  m.update(members);
  return m;
}
// A buffered choice, or a streamed one (its delta), with its finish reason
// when it has one.
json shapeChoice(int index, const char* member, const json& value, const json& finish = nullptr) {
  json c = {{"index", index}, {member, value}};
  if (!finish.is_null()) c["finish_reason"] = finish;
  return c;
}
json shapeAnswer(const json& message, const char* finish, const json& usage = upstreamUsage(5, 3)) {
  return shapeCompletion(json::array({shapeChoice(0, "message", shapeMessage(message), finish)}), usage);
}
json shapeChunk(const json& choices) { return {{"choices", choices}}; }
json shapeDelta(const json& delta) { return shapeChunk(json::array({shapeChoice(0, "delta", delta)})); }
json shapeEnd(const char* finish, const json& usage = upstreamUsage(5, 3)) {
  return {{"choices", json::array({shapeChoice(0, "delta", json::object(), finish)})}, {"usage", usage}};
}
json shapeFunction(const json& id, const char* name, const json& arguments) {
  json call = {{"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  if (!id.is_null()) call["id"] = id;
  return call;
}
json shapeFragment(int index, json call) {
  call["index"] = index;
  return shapeDelta({{"tool_calls", json::array({std::move(call)})}});
}

const std::string kShapeQ = R"({"q":"a"})";
constexpr char kShapePart[] = "Here is part.";
constexpr char kShapeRest[] = "I can't do the rest.";

json refusalPart(const std::string& refusal) { return {{"type", "refusal"}, {"refusal", refusal}}; }

// A whole call with the given arguments, which an Anthropic client cannot
// take as a tool's input: a chat or Responses client is shown the call
// (its arguments as shown), an Anthropic client's answer is blank.
shapeRow unshownCall(const std::string& name, const json& arguments, const std::string& shown) {
  const json call = shapeFunction("call_1", "lookup", arguments);
  const std::vector<shapeCall> calls = {{"lookup", "call_1", shown, "completed"}};
  return {name,
          shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({call})}}, "tool_calls"),
          {shapeFragment(0, call), shapeEnd("tool_calls")},
          {"", "", {calls, std::nullopt, calls}, kShapeCalled, {false, true, false}}};
}

// Text answered whole, with usage whose details are of the wrong type.
shapeRow oddUsage(const std::string& name, const json& details) {
  const json usage = upstreamUsage(5, 3, details);
  return {name,
          shapeAnswer({{"content", "Alpha"}}, "stop", usage),
          {shapeDelta({{"content", "Al"}}), shapeDelta({{"content", "pha"}}), shapeEnd("stop", usage)},
          {"Alpha", "", everywhere({}), kShapeWhole}};
}

// Two choices, choice 1 listed first in every body and chunk and sent in
// chunks of its own too, saying other.
shapeRow twoChoices(const std::string& name, const std::string& other, const json& otherCall) {
  json otherMessage = shapeMessage({{"content", other}});
  if (!otherCall.is_null()) otherMessage["tool_calls"] = json::array({otherCall});
  std::vector<json> chunks = {
      shapeChunk({shapeChoice(1, "delta", {{"content", other.substr(0, 3)}}), shapeChoice(0, "delta", {{"content", "Al"}})}),
      shapeChunk(json::array({shapeChoice(1, "delta", {{"content", other.substr(3)}})})),
  };
  if (!otherCall.is_null()) {
    json fragment = otherCall;
    fragment["index"] = 0;
    chunks.push_back(shapeChunk(json::array({shapeChoice(1, "delta", {{"tool_calls", json::array({fragment})}})})));
  }
  chunks.push_back(shapeChunk({shapeChoice(1, "delta", json::object()), shapeChoice(0, "delta", {{"content", "pha"}})}));
  chunks.push_back({{"choices",
                     {shapeChoice(1, "delta", json::object(), otherCall.is_null() ? "stop" : "tool_calls"),
                      shapeChoice(0, "delta", json::object(), "stop")}},
                    {"usage", upstreamUsage(5, 3)}});
  return {name,
          shapeCompletion({shapeChoice(1, "message", otherMessage, otherCall.is_null() ? "stop" : "tool_calls"),
                           shapeChoice(0, "message", shapeMessage({{"content", "Alpha"}}), "stop")}),
          chunks,
          {"Alpha", "", everywhere({}), kShapeWhole}};
}

const std::vector<shapeRow>& shapeRows() {
  static const std::vector<shapeRow> rows = [] {
    const json textPart = {{"type", "text"}, {"text", "Al"}};
    const json morePart = {{"type", "text"}, {"text", "pha"}};
    const json imagePart = {{"type", "image_url"}, {"image_url", {{"url", "x"}}}};
    const json objectCall = shapeFunction("call_1", "lookup", {{"q", "a"}});
    const json numberedCall = shapeFunction(7, "fetch", kShapeQ);
    const json wholeCall = shapeFunction("call_1", "lookup", kShapeQ);
    const json cutCall = shapeFunction("call_1", "lookup", R"({"q":"ab)");
    const json idlessCall = shapeFunction(nullptr, "lookup", kShapeQ);
    json plainCalls = shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({nullptr, idlessCall})}}, "stop");
    const json partText = {{"type", "text"}, {"text", kShapePart}};
    json retrievalCall = wholeCall;
    retrievalCall["type"] = "retrieval";
    const std::vector<shapeCall> numberCalls = {{"lookup", "call_1", "7", "completed"}};
    const std::vector<shapeCall> lookupCalls = {{"lookup", "call_1", kShapeQ, "completed"}};
    plainCalls["choices"][0].erase("finish_reason");
    const std::string nuls(2, '\0');

    std::vector<shapeRow> out = {
        {"content as a list of parts",
         shapeAnswer({{"content", {textPart, morePart, imagePart}}}, "stop"),
         {shapeDelta({{"content", json::array({textPart})}}), shapeDelta({{"content", {morePart, imagePart}}}), shapeEnd("stop")},
         {"Alpha", "", everywhere({}), kShapeWhole}},
        {"arguments as an object",
         shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({objectCall})}}, "tool_calls"),
         {shapeFragment(0, objectCall), shapeEnd("tool_calls")},
         {"", "", everywhere({{"lookup", "call_1", kShapeQ, "completed"}}), kShapeCalled}},
        {"a numeric id",
         shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({numberedCall})}}, "tool_calls"),
         {shapeFragment(0, numberedCall), shapeEnd("tool_calls")},
         {"", "", everywhere({{"fetch", "7", kShapeQ, "completed"}}), kShapeCalled}},
        {"a refusal",
         shapeAnswer({{"content", nullptr}, {"refusal", kShapeRefusal}}, "stop"),
         {shapeDelta({{"refusal", "I can't"}}), shapeDelta({{"refusal", " help with that."}}), shapeEnd("stop")},
         {"", kShapeRefusal, everywhere({}), kShapeRefused}},
        // The cut arguments are no call an Anthropic client could run; a
        // Responses client sees the call and that it is incomplete.
        {"a call cut by the length limit",
         shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({cutCall})}}, "length"),
         {shapeFragment(0, shapeFunction("call_1", "lookup", R"({"q")")),
          shapeFragment(0, {{"function", {{"arguments", R"(:"ab)"}}}}), shapeEnd("length")},
         {"", "", {std::nullopt, std::vector<shapeCall>{}, std::vector<shapeCall>{{"lookup", "call_1", R"({"q":"ab)", "incomplete"}}},
          kShapeCut}},
        {"a whole call under the content filter",
         shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({wholeCall})}}, "content_filter"),
         {shapeFragment(0, wholeCall), shapeEnd("content_filter")},
         {"", "", {std::nullopt, std::nullopt, std::nullopt}, kShapeFiltered}},
        twoChoices("a second choice with text and a call", "Other", shapeFunction("call_x", "fetch", kShapeQ)),
        twoChoices("raw tool markup in the second choice only", R"(<tool_call>{"name":"x"}</tool_call>)", nullptr),
        oddUsage("completion token details as a text", {{"completion_tokens_details", "n/a"}}),
        oddUsage("completion token details as a list", {{"completion_tokens_details", json::array()}}),
        oddUsage("reasoning tokens as a text", {{"completion_tokens_details", {{"reasoning_tokens", "7"}}}}),
        oddUsage("completion token details as a number", {{"completion_tokens_details", 7.5}}),
        oddUsage("cached tokens as a text", {{"prompt_tokens_details", {{"cached_tokens", "4"}}}}),
        {"a call without an id",
         shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({idlessCall})}}, "tool_calls"),
         {shapeFragment(0, shapeFunction(nullptr, "lookup", R"({"q")")),
          shapeFragment(0, {{"function", {{"arguments", R"(:"a"})"}}}}), shapeEnd("tool_calls")},
         {"", "", everywhere({{"lookup", "", kShapeQ, "completed"}}), kShapeCalled}},
        {"a plain completion with a null call and no finish reason",
         plainCalls,
         {},
         {"", "", everywhere({{"lookup", "", kShapeQ, "completed"}}), kShapeCalled}},
        {"text of NULs only",
         shapeAnswer({{"content", nuls}}, "stop"),
         {shapeDelta({{"content", nuls}}), shapeEnd("stop")},
         {"", "", {}, {}, {true, true, true}}},
        {"reasoning only, cut by the budget",
         shapeAnswer({{"content", ""}, {"reasoning_content", "Let me think"}}, "length"),
         {shapeDelta({{"content", ""}, {"reasoning_content", "Let me "}}), shapeDelta({{"reasoning_content", "think"}}),
          shapeEnd("length")},
         {.text = "", .refusal = "", .calls = everywhere({}), .ending = kShapeCut, .reasoning = "Let me think"}},
        {"a refusal part alone",
         shapeAnswer({{"content", {refusalPart("I will not.")}}}, "stop"),
         {shapeDelta({{"content", {refusalPart("I will ")}}}), shapeDelta({{"content", {refusalPart("not.")}}}),
          shapeEnd("stop")},
         {"", "I will not.", everywhere({}), kShapeRefused}},
        {"a refusal part after a text part",
         shapeAnswer({{"content", {partText, refusalPart(kShapeRest)}}}, "stop"),
         {shapeDelta({{"content", {partText}}}), shapeDelta({{"content", {refusalPart(kShapeRest)}}}),
          shapeEnd("stop")},
         {kShapePart, kShapeRest, everywhere({}), kShapeRefused}},
        {"text, then a refusal",
         shapeAnswer({{"content", kShapePart}, {"refusal", kShapeRest}}, "stop"),
         {shapeDelta({{"content", "Here is "}}), shapeDelta({{"content", "part."}}),
          shapeDelta({{"refusal", "I can't "}}), shapeDelta({{"refusal", "do the rest."}}), shapeEnd("stop")},
         {kShapePart, kShapeRest, everywhere({}), kShapeRefused}},
        {"a refusal, then text",
         shapeAnswer({{"content", kShapePart}, {"refusal", kShapeRest}}, "stop"),
         {shapeDelta({{"refusal", kShapeRest}}), shapeDelta({{"content", kShapePart}}), shapeEnd("stop")},
         {kShapePart, kShapeRest, everywhere({}), kShapeRefused}},
        unshownCall("arguments as a number", 7, "7"),
        unshownCall("arguments as a list", json::array({"a", "b"}), R"(["a","b"])"),
        unshownCall("arguments that are not JSON", "q=a, not json", "q=a, not json"),
        {"a call of another type than function",
         shapeAnswer({{"content", nullptr}, {"tool_calls", json::array({retrievalCall})}}, "tool_calls"),
         {shapeFragment(0, retrievalCall), shapeEnd("tool_calls")},
         {"", "", {lookupCalls, std::nullopt, lookupCalls}, kShapeCalled, {false, true, false}}},
        {"text beside a call an Anthropic client cannot be shown",
         shapeAnswer({{"content", "Here."}, {"tool_calls", json::array({shapeFunction("call_1", "lookup", 7)})}},
                     "tool_calls"),
         {shapeDelta({{"content", "Here."}}), shapeFragment(0, shapeFunction("call_1", "lookup", 7)),
          shapeEnd("tool_calls")},
         {"Here.", "", {numberCalls, std::vector<shapeCall>{}, numberCalls}, {"tool_calls", "end_turn", "completed"}}},
        // An Anthropic client is told the estimate of the text as its output
        // count when the upstream gave none, buffered and streamed alike.
        {"no completion count",
         shapeAnswer({{"content", "Alphabet soup!"}}, "stop", {{"prompt_tokens", 5}}),
         {shapeDelta({{"content", "Alphabet "}}), shapeDelta({{"content", "soup!"}}),
          shapeEnd("stop", {{"prompt_tokens", 5}})},
         {.text = "Alphabet soup!", .refusal = "", .calls = everywhere({}), .ending = kShapeWhole,
          .anthropicOutput = 4}},
        {"a completion count of 0",
         shapeAnswer({{"content", "Alphabet soup!"}}, "stop", upstreamUsage(5, 0)),
         {shapeDelta({{"content", "Alphabet "}}), shapeDelta({{"content", "soup!"}}),
          shapeEnd("stop", upstreamUsage(5, 0))},
         {.text = "Alphabet soup!", .refusal = "", .calls = everywhere({}), .ending = kShapeWhole,
          .anthropicOutput = 4}},
    };
    return out;
  }();
  return rows;
}

const shapeRow& shapeRowNamed(const std::string& name) {
  for (const shapeRow& r : shapeRows())
    if (r.name == name) return r;
  ADD_FAILURE() << "no row " << name;
  return shapeRows().front();
}

// The upstream's answer to a row, in the form it was asked for; the
// follow-up turn is answered with plain text.
void answerShape(net::ResponseWriter& w, const SeenRequest& seen, const shapeRow& row) {
  if (seen.body.find(kShapeFollowUp) != std::string::npos) {
    gateway::testing::answerText(w, seen, kShapeFollowUpText);
    return;
  }
  if (!upstreamBody(seen).value("stream", false) || row.chunks.empty()) {
    WriteReply(w, 200, "application/json", row.completion.dump());
    return;
  }
  std::string events = kRoleEvent;
  for (const json& chunk : row.chunks) events += upstreamEvent(chunk);
  WriteReply(w, 200, "text/event-stream", events + kDoneEvent);
}

// The answer with the ids the gateway made in place of the wanted empty
// ones, checked to be of the dialect's form: made ids differ from answer to
// answer, all else of an answer must not.
void expectMadeIds(dialect d, shapeSeen& v, const shapeCalls& want) {
  if (!want) return;
  for (size_t i = 0; i < v.calls.size() && i < want->size(); ++i) {
    if (!(*want)[i].id.empty()) continue;
    EXPECT_THAT(v.calls[i].id,
                MatchesRegex((d == dialect::anthropic ? "toolu_" : "call_") + std::string("[A-Za-z0-9_-]{12}")));
    v.calls[i].id = "(made)";
  }
}

void expectShapeCalls(dialect d, const std::vector<shapeCall>& got, std::vector<shapeCall> want) {
  if (d != dialect::responses)
    for (shapeCall& c : want) c.status.clear();
  for (shapeCall& c : want) c.arguments = viewArguments(c.arguments);
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    if (!want[i].id.empty()) {
      EXPECT_EQ(got[i].id, want[i].id);
    }
    EXPECT_EQ(got[i].arguments, want[i].arguments);
    EXPECT_EQ(got[i].status, want[i].status);
  }
}

const json kShapeSchema = {{"type", "object"}};

class shapesGateway : public gateway::testing::dialectGatewayTest {
 protected:
  shapesGateway() : dialectGatewayTest(kShapesKey) {}

  // One user turn saying says, in the dialect, offering lookup and fetch.
  reply ask(dialect d, bool stream, const std::string& says) {
    json body = {{"model", "vastolin/model-s"}, {"stream", stream}};
    switch (d) {
      case dialect::chat:
        body["messages"] = {{{"role", "user"}, {"content", says}}};
        body["tools"] = json::array();
        for (const char* name : {"lookup", "fetch"})
          body["tools"].push_back({{"type", "function"}, {"function", {{"name", name}, {"parameters", kShapeSchema}}}});
        return postAsClient("/v1/chat/completions", body.dump());
      case dialect::anthropic: {
        body["max_tokens"] = 256;
        body["messages"] = {{{"role", "user"}, {"content", says}}};
        body["tools"] = json::array();
        for (const char* name : {"lookup", "fetch"})
          body["tools"].push_back({{"name", name}, {"input_schema", kShapeSchema}});
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient("/v1/messages", body.dump(), std::move(h));
      }
      case dialect::responses:
        body["input"] = says;
        body["tools"] = json::array();
        for (const char* name : {"lookup", "fetch"})
          body["tools"].push_back({{"type", "function"}, {"name", name}, {"parameters", kShapeSchema}});
        return postAsClient("/v1/responses", body.dump());
    }
    return {};
  }

  // Serves the row's answer from a fresh gateway over one route, with a
  // ledger of its own, and asks it once.
  reply askAfresh(const FakeUpstream& up, dialect d, bool stream) {
    gateway.reset();
    start(solo(up.URL("/v1"), true));
    return ask(d, stream, kShapeAsk);
  }
};

class AnswerShapesTest : public shapesGateway, public ::testing::WithParamInterface<dialect> {};
class AnthropicCallsLeftOutTest : public shapesGateway {};

// ---------------------------------------------------------------------------
// Every shape, in every dialect, buffered and streamed

TEST_P(AnswerShapesTest, EveryAnswerShapeReadsAsTheUpstreamMeantItBufferedAndStreamedAlike) {
  const dialect d = GetParam();
  std::mutex mu;
  const shapeRow* current = nullptr;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    std::lock_guard lock(mu);
    answerShape(w, seen, *current);
  });
  for (const shapeRow& row : shapeRows()) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      current = &row;
    }
    const shapeWant& want = row.want;
    std::optional<shapeSeen> buffered;
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "streamed" : "buffered");
      const size_t asked = up.Requests().size();
      const reply got = askAfresh(up, d, stream);
      shapeSeen v = shapeOf(d, stream, got);

      if (want.blank.of(d)) {
        // No answer came: the client is not told it got one, and the
        // ledger says the same.
        EXPECT_GE(v.status, 400) << got.body;
        const std::vector<UsageRow> rows = rowsOnceFinal(2);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].Provider, "solo");
        EXPECT_EQ(rows[0].Outcome, "inconclusive");
        EXPECT_EQ(rows[0].FinalOutcome, "");
        EXPECT_TRUE(rows[1].isClosing());
        EXPECT_NE(rows[1].FinalOutcome, "served");
      } else {
        ASSERT_EQ(v.status, 200) << got.body;
        EXPECT_EQ(v.text, d == dialect::anthropic ? want.text + want.refusal : want.text);
        EXPECT_EQ(v.refusal, d == dialect::anthropic ? "" : want.refusal);
        EXPECT_EQ(v.ending, want.ending.of(d));
        if (const shapeCalls& calls = want.calls.of(d)) expectShapeCalls(d, v.calls, *calls);
        EXPECT_EQ(v.reasoning, d == dialect::chat ? want.reasoning : "");
        if (d == dialect::anthropic) {
          std::vector<std::string> blocks;
          for (const std::string& t : {want.text, want.refusal})
            if (!t.empty()) blocks.push_back(t);
          EXPECT_EQ(v.blocks, blocks);
          if (want.anthropicOutput >= 0) {
            EXPECT_EQ(viewOf(d, stream, got).usage.value("output_tokens", nlohmann::json()), want.anthropicOutput);
          }
        }

        // Served, recorded as served, and the route serves on.
        const std::vector<UsageRow> rows = rowsOnceFinal();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Provider, "solo");
        EXPECT_EQ(rows[0].Outcome, "ok");
        EXPECT_EQ(rows[0].FinalOutcome, "served");
        const reply next = ask(d, stream, kShapeFollowUp);
        EXPECT_EQ(shapeOf(d, stream, next).text, kShapeFollowUpText) << next.body;
        EXPECT_EQ(up.Requests().size(), asked + 2);
      }

      expectMadeIds(d, v, want.calls.of(d));
      if (!stream) {
        buffered = v;
      } else {
        EXPECT_EQ(v, *buffered);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A refusal, in each dialect's own form

TEST_P(AnswerShapesTest, ARefusalIsServedInEveryDialectsOwnForm) {
  const dialect d = GetParam();
  const shapeRow& row = shapeRowNamed("a refusal");
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) { answerShape(w, seen, row); });
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const reply got = askAfresh(up, d, stream);
    ASSERT_EQ(got.status, 200) << got.body;
    switch (d) {
      case dialect::chat: {
        if (!stream) {
          const json message = json::parse(got.body)["choices"][0]["message"];
          EXPECT_TRUE(message["content"].is_null()) << message.dump();
          EXPECT_EQ(message["refusal"], kShapeRefusal);
          break;
        }
        // The refusal's pieces go on as the upstream sent them.
        std::vector<std::string> pieces;
        for (const json& chunk : gateway::testing::viewPayloads(got.body))
          for (const json& choice : chunk.value("choices", json::array()))
            if (const json delta = choice.value("delta", json::object()); delta.contains("refusal") && !delta["refusal"].is_null())
              pieces.push_back(delta["refusal"]);
        EXPECT_EQ(pieces, (std::vector<std::string>{"I can't", " help with that."}));
        break;
      }
      case dialect::anthropic: {
        if (!stream) {
          const json body = json::parse(got.body);
          ASSERT_EQ(body["content"].size(), 1u) << body.dump();
          EXPECT_EQ(body["content"][0]["type"], "text");
          EXPECT_EQ(body["content"][0]["text"], kShapeRefusal);
          EXPECT_EQ(body["stop_reason"], "refusal");
          break;
        }
        std::vector<std::string> blocks;
        std::string text, stop;
        for (const json& e : gateway::testing::viewPayloads(got.body)) {
          if (e["type"] == "content_block_start") blocks.push_back(e["content_block"]["type"]);
          if (e["type"] == "content_block_delta" && e["delta"]["type"] == "text_delta") text += e["delta"]["text"].get<std::string>();
          if (e["type"] == "message_delta") stop = e["delta"]["stop_reason"];
        }
        EXPECT_EQ(blocks, std::vector<std::string>{"text"});
        EXPECT_EQ(text, kShapeRefusal);
        EXPECT_EQ(stop, "refusal");
        break;
      }
      case dialect::responses: {
        const json part = {{"type", "refusal"}, {"refusal", kShapeRefusal}};
        const auto holdsPart = [&](const json& result) {
          for (const json& item : result["output"])
            if (item["type"] == "message")
              for (const json& p : item["content"])
                if (p == part) return true;
          return false;
        };
        if (!stream) {
          const json result = json::parse(got.body);
          EXPECT_TRUE(holdsPart(result)) << result.dump();
          break;
        }
        const std::vector<responsesEvent> events = readResponsesEvents(got.body);
        ASSERT_FALSE(events.empty());
        bool partAdded = false;
        std::string deltas, done;
        for (const responsesEvent& e : events) {
          if (e.type == "response.content_part.added" && e.data["part"]["type"] == "refusal") partAdded = true;
          if (e.type == "response.refusal.delta") deltas += e.data["delta"].get<std::string>();
          if (e.type == "response.refusal.done") done = e.data["refusal"];
        }
        EXPECT_TRUE(partAdded);
        EXPECT_EQ(deltas, kShapeRefusal);
        EXPECT_EQ(done, kShapeRefusal);
        EXPECT_EQ(events.back().type, "response.completed");
        EXPECT_TRUE(holdsPart(events.back().data["response"])) << events.back().data.dump();
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// What an Anthropic client is not shown

// Text beside calls an Anthropic client cannot be shown as tool_use blocks
// is served, and the log names each call left out, once per answer, its
// name cut as every name a server gave is: at most 80 bytes, control
// characters as "?".
TEST_F(AnthropicCallsLeftOutTest, TheTextIsServedAndTheLogNamesEachCallLeftOut) {
  const std::string longName = "look\x01" "up_" + std::string(100, 'x');
  const json numbers = shapeFunction("call_n", "", 7);
  json named = numbers;
  named["function"]["name"] = longName;
  json custom = shapeFunction("call_c", "fetch", kShapeQ);
  custom["type"] = "retrieval";
  const json calls = json::array({named, custom});
  json streamed0 = named, streamed1 = custom;
  streamed0["index"] = 0;
  streamed1["index"] = 1;
  const shapeRow row = {"text beside calls left out",
                        shapeAnswer({{"content", "Here."}, {"tool_calls", calls}}, "tool_calls"),
                        {shapeDelta({{"content", "Here."}}), shapeDelta({{"tool_calls", json::array({streamed0})}}),
                         shapeDelta({{"tool_calls", json::array({streamed1})}}), shapeEnd("tool_calls")},
                        {}};
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) { answerShape(w, seen, row); });
  const std::string shownName = "look?up_" + std::string(72, 'x');
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    const size_t mark = log.Lines().size();
    const reply got = askAfresh(up, dialect::anthropic, stream);
    const shapeSeen v = shapeOf(dialect::anthropic, stream, got);
    ASSERT_EQ(v.status, 200) << got.body;
    EXPECT_EQ(v.blocks, std::vector<std::string>{"Here."});
    EXPECT_TRUE(v.calls.empty());
    EXPECT_EQ(v.ending, "end_turn");
    std::vector<std::string> leftOut;
    for (const std::string& line : linesSince(mark))
      if (line.find("leaves out a tool call") != std::string::npos) leftOut.push_back(line);
    ASSERT_EQ(leftOut.size(), 2u) << ::testing::PrintToString(leftOut);
    EXPECT_THAT(leftOut[0], ::testing::HasSubstr("name=\"" + shownName + "\" id=\"call_n\" type=\"function\""));
    EXPECT_THAT(leftOut[1], ::testing::HasSubstr("name=\"fetch\" id=\"call_c\" type=\"retrieval\""));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, AnswerShapesTest, ::testing::ValuesIn(gateway::testing::kDialects),
                         [](const ::testing::TestParamInfo<dialect>& info) {
                           return gateway::testing::dialectTestName(info.param);
                         });

}  // namespace
}  // namespace vastolin::gateway
