// What the upstream said reaches the client as it said it, and what the
// client said reaches the upstream, end to end: the gateway's route table
// served on 127.0.0.1 in front of fake upstreams on 127.0.0.1. A buffered
// answer keeps its white space in every dialect, as a streamed one does; a
// completion answered to a stream request streams its calls and reasoning; a
// chat answer keeps its tool calls of any type, its reasoning and its log
// probabilities; a chat history keeps the members the gateway does not
// read, which a thinking upstream wants back, and a turn of calls without
// text says content null in every dialect; and a request for several
// choices, which one routed answer cannot hold, never goes upstream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/chat.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dataPayloads;
using gateway::testing::dialect;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamEvent;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamToolDelta;
using gateway::testing::upstreamUsage;
using nlohmann::json;

// The fixture's constructor hands this key to the base class, so every test in the file is served
// under the same client key.
constexpr char kAsGivenKey[] = "answers-as-given-test-client-key";

// The arguments are a string holding JSON, not an object. Its compact spelling matters: the
// Anthropic view compares it with the output of dump(), which writes {"q":1} without spaces, so
// {"q": 1} here would break the comparison.
const json kLookupCall = {
    {"id", "call_1"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", R"({"q":1})"}}}};
// The whole call that the pieces of kCustomFragments add up to: its input is the first piece
// print("hello followed by the second, space world"). Change one and the other must follow. It has
// no function member, so helpers that read c["function"] cannot be used on it.
const json kCustomCall = {
    {"id", "call_1"}, {"type", "custom"}, {"custom", {{"name", "code_exec"}, {"input", "print(\"hello world\")"}}}};

// An upstream's answer: its text in pieces (one event each when streamed,
// joined when buffered; none: a null content) and its tool calls, each
// streamed in the given fragments.
struct upstreamTurn {
  // A list with one empty string is not the same as an empty list: buffered, the first gives
  // content "" and the second gives null.
  std::vector<std::string> pieces;
  // The outer position becomes the call's index in the stream. Each inner list needs at least one
  // fragment, and the first must already hold every field that later fragments add to, since the
  // merge appends to existing strings.
  std::vector<std::vector<json>> calls;
};

// The shape of the answer follows the stream member of the request that arrived, so the same
// handler serves the buffered and the streamed run of a test. A request without that member gets
// the buffered form.
void answerTurn(net::ResponseWriter& w, const SeenRequest& seen, const upstreamTurn& turn) {
  // The finish reason is derived from the turn: one call or more gives tool_calls even when there
  // is text as well, so a row cannot contradict itself.
  const std::string finish = turn.calls.empty() ? "stop" : "tool_calls";
  if (!upstreamBody(seen).value("stream", false)) {
    // Content starts as null and is replaced only when there are pieces, so a turn of calls alone
    // keeps the member present with a null value.
    json message = {{"role", "assistant"}, {"content", nullptr}};
    if (!turn.pieces.empty()) {
      std::string text;
      for (const std::string& p : turn.pieces) text += p;
      message["content"] = text;
    }
    // A buffered call is the merge of its fragments, as the stream builds it.
    for (const std::vector<json>& fragments : turn.calls) {
      // A copy, because the loop below extends it. The first fragment supplies id, type and name,
      // and front() requires the list to hold something.
      json call = fragments.front();
      // Later fragments have the form {member: {field: text}}, and each text is appended to the
      // field of the same name. For kCustomFragments only custom.input grows, while custom.name
      // stays as the first fragment gave it. A field the first fragment lacks, or one that is not
      // a string, makes get<std::string>() throw.
      for (size_t i = 1; i < fragments.size(); ++i)
        for (const auto& [member, fields] : fragments[i].items())
          for (const auto& [field, piece] : fields.items()) call[member][field] = call[member][field].get<std::string>() + piece.get<std::string>();
      // The member does not exist before the first push_back, which turns the fresh null into an
      // array. A turn without calls therefore has no tool_calls member at all, rather than an
      // empty list.
      message["tool_calls"].push_back(call);
    }
    // The helper's answer is text, so it is parsed again to set the finish reason that belongs to
    // this turn.
    json body = json::parse(upstreamAnswer(message));
    body["choices"][0]["finish_reason"] = finish;
    WriteReply(w, 200, "application/json", body.dump());
    return;
  }
  std::string events = kRoleEvent;
  for (const std::string& p : turn.pieces) events += ContentEvent(p);
  // All fragments of one call go out before the next call starts, and i ties them together: two
  // fragments of the first call both carry index 0.
  for (size_t i = 0; i < turn.calls.size(); ++i)
    for (const json& fragment : turn.calls[i]) events += upstreamToolDelta(static_cast<int>(i), fragment);
  // The finish must follow the last text and call fragment, and the done event must close the
  // stream.
  events += upstreamFinish(finish, 5, 3) + kDoneEvent;
  WriteReply(w, 200, "text/event-stream", events);
}

class AnswersAsGivenTest : public gateway::testing::dialectGatewayTest {
 protected:
  AnswersAsGivenTest() : dialectGatewayTest(kAsGivenKey) {}

  // Keys of a json object are kept sorted, so dump() sends them in that order and not in the order
  // a test wrote them. A test that depends on member order has to work with raw text or
  // ordered_json.
  reply chat(json body) { return postAsClient("/v1/chat/completions", body.dump()); }
};

// ---------------------------------------------------------------------------
// White space, in every dialect, buffered and streamed

class AnswerTextTest : public AnswersAsGivenTest, public ::testing::WithParamInterface<std::tuple<dialect, bool>> {
 protected:
  dialect d() const { return std::get<0>(GetParam()); }
  bool stream() const { return std::get<1>(GetParam()); }

  // One user turn in the dialect, offering the lookup tool when tools.
  reply ask(bool tools) {
    // One schema serves all three dialects, but each wraps it differently: chat nests it as
    // parameters inside function, Anthropic calls it input_schema, and Responses puts parameters
    // beside the name.
    const json lookup = {{"type", "object"}, {"properties", {{"q", {{"type", "integer"}}}}}};
    switch (d()) {
      case dialect::chat: {
        // The brace levels carry meaning. A list of pairs that each start with a string becomes an
        // object, and the extra level around it makes messages an array of one object. Dropping a
        // level changes the JSON without a compile error.
        json body = {{"model", "vastolin/model-s"},
                     {"stream", stream()},
                     {"messages", {{{"role", "user"}, {"content", "show me"}}}}};
        if (tools) body["tools"] = {{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", lookup}}}}};
        return chat(body);
      }
      case dialect::anthropic: {
        // Unlike the other two bodies this one needs max_tokens, which the Anthropic Messages API
        // requires, together with the version header set below.
        json body = {{"model", "vastolin/model-s"},
                     {"max_tokens", 256},
                     {"stream", stream()},
                     {"messages", {{{"role", "user"}, {"content", "show me"}}}}};
        if (tools) body["tools"] = {{{"name", "lookup"}, {"input_schema", lookup}}};
        net::Headers h;
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient("/v1/messages", body.dump(), std::move(h));
      }
      case dialect::responses: {
        json body = {{"model", "vastolin/model-s"}, {"stream", stream()}, {"input", "show me"}};
        if (tools) body["tools"] = {{{"type", "function"}, {"name", "lookup"}, {"parameters", lookup}}};
        return postAsClient("/v1/responses", body.dump());
      }
    }
    // Reached only for a value that none of the cases names, since each case returns its own
    // reply.
    return {};
  }

  // The answer's text as the client reads it, and its tool calls' names.
  std::pair<std::string, std::vector<std::string>> seen(const reply& got) {
    // An EXPECT rather than an ASSERT, because ASSERT macros return void and cannot be used in a
    // function with a result. The early return below then keeps an error body from being read as
    // an answer.
    EXPECT_EQ(got.status, 200) << got.body;
    std::string text;
    std::vector<std::string> calls;
    if (got.status != 200) return {text, calls};
    switch (d()) {
      case dialect::chat:
        if (!stream()) {
          // The message is copied out because the parsed document is a temporary that dies at the
          // end of the statement; a reference into it would dangle.
          const json message = json::parse(got.body)["choices"][0]["message"];
          // The conversion throws when content is null, so this reader suits only answers that
          // have text. CompletionAnswerTest reads calls without text through its own view().
          text = message["content"];
          for (const json& c : message.value("tool_calls", json::array())) calls.push_back(c["function"]["name"]);
          break;
        }
        for (const json& chunk : dataPayloads(got.body)) {
          // A chunk may come with no choices or an empty list, as a usage chunk does. It has to be
          // skipped before element 0 is read, which does not exist there.
          if (chunk.value("choices", json::array()).empty()) continue;
          const json delta = chunk["choices"][0].value("delta", json::object());
          // A delta may hold content null, which get<std::string>() would reject, so presence
          // alone is not enough to append it.
          if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
          // A call is counted when a fragment brings its name, so fragments that only continue the
          // arguments add nothing. A name repeated in a later fragment would be counted again and
          // fail the comparison.
          for (const json& c : delta.value("tool_calls", json::array()))
            if (c.contains("function") && c["function"].contains("name")) calls.push_back(c["function"]["name"]);
        }
        break;
      case dialect::anthropic:
        if (!stream()) {
          const json body = json::parse(got.body);
          for (const json& block : body["content"]) {
            if (block["type"] == "text") text += block["text"].get<std::string>();
            if (block["type"] == "tool_use") calls.push_back(block["name"]);
          }
          break;
        }
        for (const json& e : dataPayloads(got.body)) {
          // The event type is tested first because other events have no delta, and reading a
          // missing key of a const json is undefined. The && keeps the later lookups from running
          // on them.
          if (e["type"] == "content_block_delta" && e["delta"]["type"] == "text_delta")
            text += e["delta"]["text"].get<std::string>();
          // A tool_use block gives its name once, when the block opens; the deltas after it carry
          // only pieces of the input.
          if (e["type"] == "content_block_start" && e["content_block"]["type"] == "tool_use")
            calls.push_back(e["content_block"]["name"]);
        }
        break;
      case dialect::responses: {
        // Both modes end with the same kind of result object, so the loop after the branch reads
        // the text and calls once for either.
        json result;
        if (!stream()) {
          result = json::parse(got.body);
        } else {
          // A streamed answer is checked against itself: the text joined from the deltas must
          // equal the text of the message items in the last event's response. Text changed in just
          // one of the two places would otherwise go unnoticed.
          const std::vector<gateway::testing::responsesEvent> events = readResponsesEvents(got.body);
          std::string deltas;
          for (const auto& e : events)
            if (e.type == "response.output_text.delta") deltas += e.data["delta"].get<std::string>();
          // The closing event has to carry the whole response, and back() requires that at least
          // one event was read.
          result = events.back().data["response"];
          std::string items;
          for (const json& item : result["output"])
            if (item["type"] == "message") items += item["content"][0]["text"].get<std::string>();
          EXPECT_EQ(deltas, items);
        }
        for (const json& item : result["output"]) {
          // Only the first content part of a message item is read, so text in a second part would
          // be missing from the result.
          if (item["type"] == "message") text += item["content"][0]["text"].get<std::string>();
          if (item["type"] == "function_call") calls.push_back(item["name"]);
        }
        break;
      }
    }
    return {text, calls};
  }
};

// The rows run one after another against the same gateway and fake upstream. In each mode the text
// must equal the joined pieces exactly, so trimming at either end, or at the seam between two
// events, shows up as a difference.
TEST_P(AnswerTextTest, TheAnswersTextIsTheUpstreamsToTheLastByte) {
  struct row {
    const char* name;
    upstreamTurn turn;
    // Decides both what the request offers and what is expected back: a row with true must have a
    // turn that calls lookup once, and a row with false must have no calls.
    bool tools;
    std::string want;
  };
  // The first row begins with two spaces and ends with two line feeds, and its pieces meet at a
  // line feed, so the start, the end and the seam are all covered. The last row checks that the
  // line feed survives when a tool call follows the text.
  const std::vector<row> rows = {
      {"a code answer with its indent and its blank lines",
       {{"  Here:\n", "```js\n  x = 1;\n```\n\n"}, {}},
       false,
       "  Here:\n```js\n  x = 1;\n```\n\n"},
      {"a file's last line feed", {{"line one\n"}, {}}, false, "line one\n"},
      {"the text beside a tool call", {{"Let me check:\n"}, {{kLookupCall}}}, true, "Let me check:\n"},
  };
  // The mutex and the turn are declared before the upstream because its handler refers to both.
  // Locals are destroyed in reverse, so they outlive the server.
  std::mutex mu;
  upstreamTurn current;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    std::lock_guard lock(mu);
    answerTurn(w, seen, current);
  });
  start(solo(up.URL("/v1"), true));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // The block releases the lock before the request is sent. Holding it across ask() would
      // deadlock: the test would wait for the reply while the handler waits for the mutex.
      std::lock_guard lock(mu);
      current = r.turn;
    }
    const auto [text, calls] = seen(ask(r.tools));
    EXPECT_EQ(text, r.want);
    EXPECT_EQ(calls, r.tools ? std::vector<std::string>{"lookup"} : std::vector<std::string>{});
  }
}

// White space alone is still no answer, and NUL characters still go.
TEST_P(AnswerTextTest, BlankAnswersFailOverAndNulCharactersGo) {
  FakeUpstream blank([&](net::ResponseWriter& w, const SeenRequest& seen) { answerTurn(w, seen, {{" \n", "\t\n"}, {}}); });
  // The buffered text is built with an explicit length of 2, since std::string("a\0") would stop
  // at the NUL and hold just "a". The client must read "ab\n" in both modes, so the buffered run
  // also shows that the NUL is removed while the rest stays.
  FakeUpstream beta([&](net::ResponseWriter& w, const SeenRequest& seen) {
    answerTurn(w, seen, {{stream() ? std::string("a") : std::string("a\0", 2), "b\n"}, {}});
  });
  start("providers:\n" + gateway::testing::providerEntry("alpha", blank.URL("/v1"), "model-s", 1) +
        gateway::testing::providerEntry("beta", beta.URL("/v1"), "model-s", 2));
  EXPECT_EQ(seen(ask(false)).first, "ab\n");
  // One request at each upstream shows the failover: the blank answer was not retried at alpha,
  // and beta supplied the text that the client read.
  EXPECT_EQ(blank.Requests().size(), 1u);
  EXPECT_EQ(beta.Requests().size(), 1u);
}

// Builds names such as ChatStreamed from the parameter pair. GoogleTest wants these suffixes
// unique and free of punctuation, and the final branch takes every dialect that is not chat or
// Anthropic as Responses.
std::string textCaseName(const ::testing::TestParamInfo<std::tuple<dialect, bool>>& info) {
  const dialect d = std::get<0>(info.param);
  const std::string name = d == dialect::chat ? "Chat" : d == dialect::anthropic ? "Anthropic" : "Responses";
  return name + (std::get<1>(info.param) ? "Streamed" : "Buffered");
}

// Combine pairs each dialect in kDialects with false and true, so a dialect added to that list
// also needs its case in ask(), seen() and textCaseName().
INSTANTIATE_TEST_SUITE_P(EveryDialect, AnswerTextTest,
                         ::testing::Combine(::testing::ValuesIn(gateway::testing::kDialects), ::testing::Bool()),
                         textCaseName);

// ---------------------------------------------------------------------------
// A completion answered to a stream request

// What a client reads of an answer: its text, its reasoning (which only
// chat carries), its calls as id, name and arguments (an Anthropic input
// written back as text), and how it finished in the dialect's words.
struct answerView {
  // Stays empty when the upstream's content was null, so null and "" look the same in this view.
  std::string text;
  std::string reasoning;
  // In the order the answer gives them, each in the form viewedCall() builds, so the list can be
  // compared directly with the expected one.
  std::vector<json> calls;
  std::string finish;
};

// The expected and the received calls both go through this function, so they differ only in values
// and never in shape. Taking the arguments as a std::string makes a null or an object throw at the
// call instead of comparing as something else.
json viewedCall(const json& id, const json& name, const std::string& arguments) {
  return {{"id", id}, {"name", name}, {"arguments", arguments}};
}

// Inherits ask(), d() and stream() and adds a fuller reader. Unlike seen(), view() accepts an
// answer without text and keeps ids, arguments, reasoning and the finish.
class CompletionAnswerTest : public AnswerTextTest {
 protected:
  answerView view(const reply& got) {
    EXPECT_EQ(got.status, 200) << got.body;
    answerView out;
    if (got.status != 200) return out;
    switch (d()) {
      case dialect::chat: {
        if (!stream()) {
          // The choice is a copy that outlives the temporary document, which is what makes the
          // reference to its message on the next line valid.
          const json choice = json::parse(got.body)["choices"][0];
          const json& message = choice["message"];
          if (message["content"].is_string()) out.text = message["content"];
          out.reasoning = message.value("reasoning_content", "");
          for (const json& c : message.value("tool_calls", json::array()))
            out.calls.push_back(viewedCall(c["id"], c["function"]["name"], c["function"]["arguments"]));
          out.finish = choice["finish_reason"];
          break;
        }
        // Fragments of several calls are gathered by their index. The map is ordered, so the calls
        // come out as 0, 1 and so on, whatever order their fragments arrived in.
        std::map<int, json> byIndex;
        for (const json& chunk : dataPayloads(got.body)) {
          if (chunk.value("choices", json::array()).empty()) continue;
          const json& choice = chunk["choices"][0];
          const json delta = choice.value("delta", json::object());
          if (delta.contains("content") && delta["content"].is_string())
            out.text += delta["content"].get<std::string>();
          out.reasoning += delta.value("reasoning_content", "");
          for (const json& c : delta.value("tool_calls", json::array())) {
            // The first fragment of an index creates a null entry, which is filled with empty
            // strings so that the appends below have something to extend.
            json& call = byIndex[c["index"].get<int>()];
            if (call.is_null()) call = viewedCall("", "", "");
            if (c.contains("id")) call["id"] = c["id"];
            const json fn = c.value("function", json::object());
            // Name and arguments are appended while the id is overwritten. An answer that repeated
            // the name in two fragments would read as lookuplookup and fail.
            call["name"] = call["name"].get<std::string>() + fn.value("name", "");
            call["arguments"] = call["arguments"].get<std::string>() + fn.value("arguments", "");
          }
          // The finish reason is null on chunks before the last, so only a string is taken.
          if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
            out.finish = choice["finish_reason"];
        }
        for (const auto& [index, call] : byIndex) out.calls.push_back(call);
        break;
      }
      case dialect::anthropic: {
        if (!stream()) {
          const json body = json::parse(got.body);
          for (const json& block : body["content"]) {
            if (block["type"] == "text") out.text += block["text"].get<std::string>();
            if (block["type"] == "tool_use")
              out.calls.push_back(viewedCall(block["id"], block["name"], block["input"].dump()));
          }
          out.finish = body["stop_reason"];
          break;
        }
        std::string arguments;
        for (const json& e : dataPayloads(got.body)) {
          if (e["type"] == "content_block_delta" && e["delta"]["type"] == "text_delta")
            out.text += e["delta"]["text"].get<std::string>();
          if (e["type"] == "content_block_start" && e["content_block"]["type"] == "tool_use")
            out.calls.push_back(viewedCall(e["content_block"]["id"], e["content_block"]["name"], ""));
          // The pieces of an input belong to the call opened last. This relies on blocks being
          // streamed one after another, each start before its deltas; without a start, back()
          // would be called on an empty list.
          if (e["type"] == "content_block_delta" && e["delta"]["type"] == "input_json_delta") {
            json& call = out.calls.back();
            call["arguments"] = call["arguments"].get<std::string>() + e["delta"]["partial_json"].get<std::string>();
          }
          if (e["type"] == "message_delta") out.finish = e["delta"]["stop_reason"];
        }
        // The joined pieces are parsed and written again so that spacing and key order do not
        // matter: {"q": 1} becomes {"q":1}, the form the expected call uses. Pieces that do not
        // add up to valid JSON throw here.
        for (json& call : out.calls) call["arguments"] = json::parse(call["arguments"].get<std::string>()).dump();
        break;
      }
      case dialect::responses: {
        json result;
        if (!stream()) {
          result = json::parse(got.body);
        } else {
          // The items streamed are those of the completed result.
          const std::vector<gateway::testing::responsesEvent> events = readResponsesEvents(got.body);
          // Starts as an empty array and not as null, so a stream without items still compares
          // equal to an empty output.
          json done = json::array();
          for (const auto& e : events)
            if (e.type == "response.output_item.done") done.push_back(e.data["item"]);
          result = events.back().data["response"];
          EXPECT_EQ(done, result["output"]);
        }
        for (const json& item : result["output"]) {
          if (item["type"] == "message") out.text += item["content"][0]["text"].get<std::string>();
          // The call_id is compared, not the item's own id, because it is the one that must match
          // the upstream's id for the call.
          if (item["type"] == "function_call")
            out.calls.push_back(viewedCall(item["call_id"], item["name"], item["arguments"]));
        }
        // A status covers the whole response, so it reads the same for an answer with calls and
        // for one with text alone.
        out.finish = result["status"];
        break;
      }
    }
    return out;
  }
};

// An upstream that answers every request, a streamed one too, with one
// completion: a stream request gets the calls, the reasoning and the finish
// reason the completion holds, as a buffered request does.
TEST_P(CompletionAnswerTest, ACompletionAnsweredToAStreamKeepsItsCallsAndReasoning) {
  // Differs from kLookupCall in both id and arguments, so two calls that are swapped, merged or
  // repeated cannot pass as equal.
  const json second = {
      {"id", "call_2"}, {"type", "function"}, {"function", {{"name", "lookup"}, {"arguments", R"({"q":2})"}}}};
  struct row {
    const char* name;
    json message;
    std::string finish;
  };
  // The rows cover null content, text beside a call, reasoning with text, and reasoning with two
  // calls. The finish is stated in each row because the handler writes it over the one that
  // upstreamAnswer() supplies.
  const std::vector<row> rows = {
      {"a call alone", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {kLookupCall}}}, "tool_calls"},
      {"text and a call",
       {{"role", "assistant"}, {"content", "Let me check:\n"}, {"tool_calls", {kLookupCall}}},
       "tool_calls"},
      {"reasoning and text", {{"role", "assistant"}, {"content", "ok"}, {"reasoning_content", "Two words.\n"}}, "stop"},
      {"reasoning and two calls",
       {{"role", "assistant"},
        {"content", nullptr},
        {"reasoning_content", "Both."},
        {"tool_calls", {kLookupCall, second}}},
       "tool_calls"},
  };
  std::mutex mu;
  row current;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
    std::lock_guard lock(mu);
    json body = json::parse(upstreamAnswer(current.message));
    body["choices"][0]["finish_reason"] = current.finish;
    WriteReply(w, 200, "application/json", body.dump());
  });
  start(solo(up.URL("/v1"), true));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // Released before the request for the same reason as in the text test: the handler takes
      // this mutex while the test waits for its reply.
      std::lock_guard lock(mu);
      current = r;
    }
    // The tool is offered for every row, the one without a call too, so the request never differs
    // between rows.
    const answerView got = view(ask(true));
    EXPECT_EQ(got.text, r.message["content"].is_string() ? r.message["content"].get<std::string>() : "");
    std::vector<json> calls;
    for (const json& c : r.message.value("tool_calls", json::array()))
      calls.push_back(viewedCall(c["id"], c["function"]["name"], c["function"]["arguments"]));
    EXPECT_EQ(got.calls, calls);
    const bool called = !calls.empty();
    // The same upstream finish has a different word in each dialect: tool_calls becomes tool_use
    // for Anthropic, stop becomes end_turn, and Responses reports completed for both. Reasoning is
    // compared for chat alone, as view() leaves it empty for the others.
    switch (d()) {
      case dialect::chat:
        EXPECT_EQ(got.reasoning, r.message.value("reasoning_content", ""));
        EXPECT_EQ(got.finish, called ? "tool_calls" : "stop");
        break;
      case dialect::anthropic: EXPECT_EQ(got.finish, called ? "tool_use" : "end_turn"); break;
      case dialect::responses: EXPECT_EQ(got.finish, "completed"); break;
    }
  }
}

// Tests defined on the base fixture do not run for a derived one, so this instantiation runs only
// the tests written for CompletionAnswerTest.
INSTANTIATE_TEST_SUITE_P(EveryDialect, CompletionAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(gateway::testing::kDialects), ::testing::Bool()),
                         textCaseName);

// ---------------------------------------------------------------------------
// Chat answers carry what the upstream gave, buffered as streamed

class ChatAnswerTest : public AnswersAsGivenTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool stream() const { return GetParam(); }
  json request(json extra = json::object()) {
    json body = {{"model", "vastolin/model-s"},
                 {"stream", stream()},
                 {"messages", {{{"role", "user"}, {"content", "run it"}}}}};
    // The members of extra replace those of the same name as a whole. Passing messages drops the
    // default turn instead of adding to it, and passing n or tools adds a new member.
    body.update(extra);
    return body;
  }
};

// The fragments of a custom call as a stream carries them: its input in
// pieces after the first.
const std::vector<json> kCustomFragments = {
    {{"id", "call_1"}, {"type", "custom"}, {"custom", {{"name", "code_exec"}, {"input", "print(\"hello"}}}},
    {{"custom", {{"input", " world\")"}}}}};

TEST_P(ChatAnswerTest, AToolCallOfAnotherTypeComesThroughWhole) {
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    // No pieces, one call in two fragments: a buffered request gets them merged with null content,
    // a streamed one gets two events.
    answerTurn(w, seen, {{}, {kCustomFragments}});
  });
  start(solo(up.URL("/v1"), true));
  const json tools = {{{"type", "custom"}, {"custom", {{"name", "code_exec"}, {"description", "runs code"}}}}};
  const reply got = chat(request({{"tools", tools}}));
  ASSERT_EQ(got.status, 200) << got.body;
  // The definition of the tool must arrive unchanged as well, since a custom tool has none of the
  // members of a function.
  EXPECT_EQ(upstreamBody(up.Requests().at(0))["tools"], tools);
  if (!stream()) {
    const json choice = json::parse(got.body)["choices"][0];
    EXPECT_EQ(choice["message"]["tool_calls"], json::array({kCustomCall}));
    EXPECT_EQ(choice["finish_reason"], "tool_calls");
    return;
  }
  std::vector<json> fragments;
  for (const json& chunk : dataPayloads(got.body))
    for (const json& choice : chunk.value("choices", json::array()))
      for (json call : choice.value("delta", json::object()).value("tool_calls", json::array())) {
        // The index is added per chunk and is not part of kCustomFragments, so it is removed
        // before the comparison. That is why the loop takes each call by value.
        call.erase("index");
        fragments.push_back(call);
      }
  // Comparing the lists, not the joined input, also checks that the gateway neither merges nor
  // splits the fragments, nor reorders them.
  EXPECT_EQ(fragments, kCustomFragments);
}

TEST_P(ChatAnswerTest, ReasoningAndLogprobsComeThroughAsGiven) {
  // The values -0.25 and -1.5 are exact in binary, so they compare equal after being written and
  // parsed again; a value such as -0.1 would rest on the number formatting as well.
  const json logprobs = {
      {"content",
       {{{"token", "ok"}, {"logprob", -0.25}, {"bytes", {111, 107}}, {"top_logprobs", {{{"token", "ok"}, {"logprob", -0.25}, {"bytes", {111, 107}}}, {{"token", "no"}, {"logprob", -1.5}, {"bytes", {110, 111}}}}}}}},
      {"refusal", nullptr}};
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (!upstreamBody(seen).value("stream", false)) {
      json body = json::parse(upstreamAnswer(
          {{"role", "assistant"}, {"content", "ok"}, {"reasoning_content", "Two words.\n"}, {"reasoning", "Short."}}));
      body["choices"][0]["logprobs"] = logprobs;
      WriteReply(w, 200, "application/json", body.dump());
      return;
    }
    std::string events = kRoleEvent;
    // The streamed form sends the reasoning in an event of its own ahead of the text, and the log
    // probabilities beside the text delta, in the choice and not inside the delta.
    events += upstreamEvent({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", "Two words.\n"}}}}}}});
    events += upstreamEvent(
        {{"choices", {{{"index", 0}, {"delta", {{"content", "ok"}}}, {"logprobs", logprobs}}}}});
    events += upstreamFinish("stop", 5, 3) + kDoneEvent;
    WriteReply(w, 200, "text/event-stream", events);
  });
  start(solo(up.URL("/v1"), false));
  const reply got = chat(request({{"logprobs", true}, {"top_logprobs", 2}}));
  ASSERT_EQ(got.status, 200) << got.body;
  // The options have to reach the upstream too; this fake sends log probabilities whether or not
  // they were asked for, so the answer alone would not show it.
  const json sent = upstreamBody(up.Requests().at(0));
  EXPECT_EQ(sent["logprobs"], true);
  EXPECT_EQ(sent["top_logprobs"], 2);
  if (!stream()) {
    const json choice = json::parse(got.body)["choices"][0];
    // The whole message is compared, so a member that is dropped, renamed or added fails, not just
    // a changed one. Both reasoning members must stay side by side.
    EXPECT_EQ(choice["message"],
              json({{"role", "assistant"}, {"content", "ok"}, {"reasoning_content", "Two words.\n"}, {"reasoning", "Short."}}));
    EXPECT_EQ(choice["logprobs"], logprobs);
    return;
  }
  std::string reasoning;
  json streamedLogprobs;
  for (const json& chunk : dataPayloads(got.body))
    for (const json& choice : chunk.value("choices", json::array())) {
      reasoning += choice.value("delta", json::object()).value("reasoning_content", "");
      // The last choice that has the member wins, so a later chunk with logprobs null would
      // replace the real value and fail the comparison below.
      if (choice.contains("logprobs")) streamedLogprobs = choice["logprobs"];
    }
  EXPECT_EQ(reasoning, "Two words.\n");
  EXPECT_EQ(streamedLogprobs, logprobs);
}

// A thinking upstream refuses a history whose turns of calls come back
// without their reasoning; the gateway passes each message's members on as
// the client wrote them, whether it sends the client's bytes or its own.
TEST_P(ChatAnswerTest, AHistoryKeepsTheMembersTheGatewayDoesNotRead) {
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    const json body = upstreamBody(seen);
    // Every turn of calls in the history is checked, and the first without its reasoning ends the
    // request with 400. Assistant turns without calls are let through, like the one in this
    // history that has only text.
    for (const json& m : body["messages"]) {
      if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
      if (!m.contains("reasoning_content")) {
        WriteReply(w, 400, "application/json",
                   R"({"error":{"message":"The reasoning_content in the thinking mode must be passed back to the API.",)"
                   R"("type":"invalid_request_error"}})");
        return;
      }
    }
    answerTurn(w, seen, {{"done"}, {}});
  });
  start(solo(up.URL("/v1"), true));
  const json tools = {{{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", {{"type", "object"}}}}}}};
  struct row {
    const char* name;
    json extra;  // more members of the turn of calls
  };
  const std::vector<row> rows = {
      {"as the client's bytes", json::object()},
      // A fraction is a member the gateway encodes itself.
      {"encoded by the gateway", {{"x_weight", 0.5}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, so the extra member of one row does not leak into the next.
    json calls = {{"role", "assistant"},
                  {"content", nullptr},
                  {"reasoning_content", "I should look it up."},
                  {"tool_calls", {kLookupCall}}};
    calls.update(r.extra);
    // The fourth message carries members with no part in the refusal, among them an empty array,
    // to show that they are kept on a plain text turn as well.
    const json messages = {
        {{"role", "user"}, {"content", "find it"}},
        calls,
        {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "42"}},
        {{"role", "assistant"}, {"content", "It is 42."}, {"reasoning", "Said so."}, {"annotations", json::array()}},
        {{"role", "user"}, {"content", "thanks"}},
    };
    const reply got = chat(request({{"tools", tools}, {"messages", messages}}));
    EXPECT_EQ(got.status, 200) << got.body;
    // back() is the request of this row, since earlier rows left theirs in the list. Comparing all
    // messages at once covers every member of every turn; key order is not compared.
    EXPECT_EQ(upstreamBody(up.Requests().back())["messages"], messages);
  }
}

TEST_P(ChatAnswerTest, SeveralChoicesAreRefusedBeforeAnythingGoesUpstream) {
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) { answerTurn(w, seen, {{"one"}, {}}); });
  start(solo(up.URL("/v1"), false));
  const reply refused = chat(request({{"n", 2}}));
  EXPECT_EQ(refused.status, 400);
  // The full body is compared, with the message taken from the gateway's own constant, so new
  // wording needs no change here while a changed shape or type fails.
  EXPECT_EQ(json::parse(refused.body),
            json({{"error", {{"message", std::string(kSeveralChoicesMessage)}, {"type", "invalid_request_error"}}}}));
  EXPECT_TRUE(up.Requests().empty());

  // The limit is on the count and not on the member: n of 1 is accepted and passed on. The total
  // of one request also confirms that the refused one did not arrive late.
  const reply one = chat(request({{"n", 1}}));
  EXPECT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(up.Requests().size(), 1u);
  EXPECT_EQ(upstreamBody(up.Requests()[0])["n"], 1);
}

// A client reads a function call's arguments as text: the buffered reply
// writes "{}" where the upstream left them out or null, and keeps every
// other member as given, in its order. The stream passes the upstream's
// chunks on as they came.
TEST_P(ChatAnswerTest, AFunctionCallWithoutArgumentsHasEmptyArguments) {
  // Written as raw text because a json object would sort its keys. The three calls are the three
  // cases: arguments missing, arguments null, and a custom call that has no arguments to fill.
  const std::string given =
      R"([{"type":"function","id":"call_7","function":{"name":"ping"},"x_note":"kept"},)"
      R"({"id":"call_8","function":{"arguments":null,"name":"pong"}},)"
      R"({"id":"call_9","type":"custom","custom":{"name":"code_exec","input":"1"}}])";
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (!upstreamBody(seen).value("stream", false)) {
      // The list is spliced in as text to preserve its member order, which parsing and dumping
      // through json would lose.
      WriteReply(w, 200, "application/json",
                 R"({"id":"up-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
                 R"("content":null,"tool_calls":)" +
                     given + R"(},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3}})");
      return;
    }
    // The blank line that ends an event is an ordinary literal beside the raw one, since \n inside
    // a raw string is a backslash and an n.
    WriteReply(w, 200, "text/event-stream",
               kRoleEvent +
                   R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"type":"function","id":"call_7",)"
                   R"("function":{"name":"ping"}}]}}]})"
                   "\n\n" +
                   upstreamFinish("tool_calls", 5, 3) + kDoneEvent);
  });
  start(solo(up.URL("/v1"), true));
  const json tools = {{{"type", "function"}, {"function", {{"name", "ping"}, {"parameters", {{"type", "object"}}}}}}};
  const reply got = chat(request({{"tools", tools}}));
  ASSERT_EQ(got.status, 200) << got.body;
  if (!stream()) {
    // ordered_json keeps the order of the received text, so the dump can be compared as a string.
    // A missing value is added after name, giving "name":"ping","arguments":"{}", while the null
    // one is replaced in place ahead of name. The custom call comes back unchanged.
    EXPECT_EQ(nlohmann::ordered_json::parse(got.body)["choices"][0]["message"]["tool_calls"].dump(),
              R"([{"type":"function","id":"call_7","function":{"name":"ping","arguments":"{}"},"x_note":"kept"},)"
              R"({"id":"call_8","function":{"arguments":"{}","name":"pong"}},)"
              R"({"id":"call_9","type":"custom","custom":{"name":"code_exec","input":"1"}}])");
    return;
  }
  // Searches the raw bytes for the function object closing right after its name, which it could
  // not do if arguments had been added to the chunk.
  EXPECT_NE(got.body.find(R"("function":{"name":"ping"}})"), std::string::npos) << got.body;
}

INSTANTIATE_TEST_SUITE_P(BufferedAndStreamed, ChatAnswerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Gives the cases readable suffixes in place of the default numbers 0
                           // and 1.
                           return std::string(info.param ? "Streamed" : "Buffered");
                         });

// ---------------------------------------------------------------------------
// A turn of calls in the history

// An assistant turn of calls without text goes upstream with content null,
// as a chat client says it: an upstream that maps chat onto blocks of its
// own makes "" an empty text block, which it refuses. A turn with text
// keeps it.
TEST_F(AnswersAsGivenTest, ATurnOfCallsWithoutTextSaysNull) {
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) { answerTurn(w, seen, {{"done"}, {}}); });
  start(solo(up.URL("/v1"), true));
  // The input is an object here and a string in kLookupCall, so the Anthropic rows also check that
  // the gateway writes {"q":1} compactly as the arguments.
  const json anthropicUse = {{"type", "tool_use"}, {"id", "call_1"}, {"name", "lookup"}, {"input", {{"q", 1}}}};
  const json anthropicResult = {{"type", "tool_result"}, {"tool_use_id", "call_1"}, {"content", "42"}};
  const json chatResult = {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "42"}};
  const json lookupTool = {{"type", "object"}, {"properties", {{"q", {{"type", "integer"}}}}}};
  struct row {
    const char* name;
    dialect d;
    // Sent as messages for chat and Anthropic and as input for Responses. Each list has three
    // entries that must become three upstream messages, with the turn of calls in the middle.
    json turns;      // the client's messages or input
    json wantTurn;   // what the upstream gets as the turn of calls
  };
  // Both the turn that the first chat row sends and the result expected of every row that is not
  // chat and has no text.
  const json calls = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {kLookupCall}}};
  // The two chat rows show that null and "" are each left as written, while the translated
  // dialects produce null, even for an Anthropic text block that is present but empty. With the
  // text Looking. the content is that string and the call stays beside it.
  const std::vector<row> rows = {
      {"chat, content null",
       dialect::chat,
       {{{"role", "user"}, {"content", "find it"}}, calls, chatResult},
       calls},
      // A chat message goes as the client wrote it.
      {"chat, content \"\"",
       dialect::chat,
       {{{"role", "user"}, {"content", "find it"}},
        {{"role", "assistant"}, {"content", ""}, {"tool_calls", {kLookupCall}}},
        chatResult},
       {{"role", "assistant"}, {"content", ""}, {"tool_calls", {kLookupCall}}}},
      {"Anthropic, tool_use blocks alone",
       dialect::anthropic,
       {{{"role", "user"}, {"content", "find it"}},
        {{"role", "assistant"}, {"content", {anthropicUse}}},
        {{"role", "user"}, {"content", {anthropicResult}}}},
       calls},
      {"Anthropic, an empty text block beside them",
       dialect::anthropic,
       {{{"role", "user"}, {"content", "find it"}},
        {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", ""}}, anthropicUse}}},
        {{"role", "user"}, {"content", {anthropicResult}}}},
       calls},
      {"Anthropic, text beside them",
       dialect::anthropic,
       {{{"role", "user"}, {"content", "find it"}},
        {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Looking."}}, anthropicUse}}},
        {{"role", "user"}, {"content", {anthropicResult}}}},
       {{"role", "assistant"}, {"content", "Looking."}, {"tool_calls", {kLookupCall}}}},
      {"Responses, a function call item",
       dialect::responses,
       {{{"role", "user"}, {"content", "find it"}},
        {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "lookup"}, {"arguments", R"({"q":1})"}},
        {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "42"}}},
       calls},
  };
  for (const row& r : rows) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", r.name, stream ? "streamed" : "buffered"));
      // The upstream's list grows over all rows and modes, so the count before the request is what
      // tells this request from the earlier ones.
      const size_t before = up.Requests().size();
      reply got;
      switch (r.d) {
        case dialect::chat: {
          const json tool = {{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", lookupTool}}}};
          got = chat({{"model", "vastolin/model-s"}, {"stream", stream}, {"messages", r.turns}, {"tools", {tool}}});
          break;
        }
        case dialect::anthropic: {
          net::Headers h;
          h.Set("anthropic-version", "2023-06-01");
          const json body = {{"model", "vastolin/model-s"},
                             {"max_tokens", 64},
                             {"stream", stream},
                             {"messages", r.turns},
                             {"tools", {{{"name", "lookup"}, {"input_schema", lookupTool}}}}};
          got = postAsClient("/v1/messages", body.dump(), std::move(h));
          break;
        }
        case dialect::responses: {
          const json body = {{"model", "vastolin/model-s"},
                             {"stream", stream},
                             {"input", r.turns},
                             {"tools", {{{"type", "function"}, {"name", "lookup"}, {"parameters", lookupTool}}}}};
          got = postAsClient("/v1/responses", body.dump());
          break;
        }
      }
      EXPECT_EQ(got.status, 200) << got.body;
      // Exactly one more request means no retry happened, and it guarantees that back() below is
      // the one just sent. As an ASSERT it ends the test before an older request is examined.
      ASSERT_EQ(up.Requests().size(), before + 1);
      const json sent = upstreamBody(up.Requests().back())["messages"];
      // User turn, turn of calls, tool result: position 1 is the turn of calls only if nothing was
      // split, merged or dropped.
      ASSERT_EQ(sent.size(), 3u) << sent.dump();
      EXPECT_EQ(sent[1], r.wantTurn);
    }
  }
}

// ---------------------------------------------------------------------------
// The stored Responses conversation

class StoredCallTest : public AnswersAsGivenTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoredCallTest, ACallOfAnotherTypeIsStoredWhole) {
  const bool stream = GetParam();
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    // The fake tells the two requests apart by their history: the first has only the user's
    // message and gets the call, the second brings the stored turns along and gets text.
    if (upstreamBody(seen)["messages"].size() == 1) {
      answerTurn(w, seen, {{}, {kCustomFragments}});
      return;
    }
    answerTurn(w, seen, {{"done"}, {}});
  });
  start(solo(up.URL("/v1"), true));
  const reply first = postAsClient("/v1/responses", json({{"model", "vastolin/model-s"}, {"stream", stream}, {"input", "run it"}}).dump());
  ASSERT_EQ(first.status, 200) << first.body;
  // Streamed or not, the response object is needed for its id, which the next request refers to.
  const json result = stream ? readResponsesEvents(first.body).back().data["response"] : json::parse(first.body);
  // Sends only the id and the new input, not the earlier turns, so the call can reach the upstream
  // only from what the gateway stored. This request leaves out stream in both runs; the parameter
  // changes just how the first answer was delivered.
  const reply next = postAsClient(
      "/v1/responses",
      json({{"model", "vastolin/model-s"}, {"previous_response_id", result["id"]}, {"input", "and then?"}}).dump());
  ASSERT_EQ(next.status, 200) << next.body;
  ASSERT_EQ(up.Requests().size(), 2u);
  const json sent = upstreamBody(up.Requests()[1])["messages"];
  // The three are the first input, the turn with the call and the new input, in that order.
  ASSERT_EQ(sent.size(), 3u) << sent.dump();
  // The stored call must be whole in both runs: in the streamed one the gateway has to join the
  // two input pieces itself before the turn is stored.
  EXPECT_EQ(sent[1]["tool_calls"], json::array({kCustomCall}));
}

INSTANTIATE_TEST_SUITE_P(BufferedAndStreamed, StoredCallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Streamed" : "Buffered");
                         });

}  // namespace
}  // namespace vastolin::gateway
