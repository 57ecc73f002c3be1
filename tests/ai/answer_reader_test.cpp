// One answer, read from a buffered completion and from event streams cut in
// several ways, is the same Answer; and the decisions every writer shares
// about an answer (which calls a client of each view is shown, blank,
// finish reason in chat words).
#include "ai/answer_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/answer.h"
#include "ai/answer_values.h"
#include "base/json.h"

namespace vastolin::ai {
namespace {

using nlohmann::ordered_json;

// A function call as the reader holds it: its members in the reader's
// order ("id", "type", "function"), arguments as a text.
AnswerCall FnCall(std::string id, std::string name, std::string arguments, std::string type = "function") {
  // The strings are copied, not moved, because Given is built from the same four values below.
  // Function is not set, so a call made here keeps its default even when the type passed is
  // "custom"; the cases about calls of another type rest on that.
  AnswerCall c{.ID = id, .Type = type, .Name = name, .Arguments = arguments};
  // An absent id leaves the member out instead of storing an empty text. FnCall("", "fetch", "{}")
  // therefore describes an entry that had just "type" and "function", as the upstream sent it.
  if (!id.empty()) c.Given["id"] = id;
  if (!type.empty()) c.Given["type"] = type;
  // nlohmann builds an object from a list of pairs that begin with a text, so this is
  // {"name":...,"arguments":...}. The arguments go in as a JSON text even when the upstream sent
  // an object or a number: 42 is held as "42".
  c.Given["function"] = {{"name", name}, {"arguments", arguments}};
  return c;
}

// The part of a choice that another choice of the same answer sends along:
// never the served answer.
const ordered_json kOtherMessage =
    ordered_json::parse(R"({"content":"NOISE","refusal":"no","tool_calls":[{"id":"n1","type":"function",)"
                        R"("function":{"name":"noise","arguments":"{}"}}]})");
// The same noise as a delta, which differs by the "index" of its call. That index is 0, like the
// served choice's first call, so a reader that told calls apart by their index without regard to
// the choice would mix "noise" and "{}" into the served call.
const ordered_json kOtherDelta =
    ordered_json::parse(R"({"content":"NOISE","refusal":"no","tool_calls":[{"index":0,"id":"n1","type":"function",)"
                        R"("function":{"name":"noise","arguments":"{}"}}]})");

// One answer written in two wire forms, with what both must read as. BufferedBodies uses message;
// StreamCuts uses deltas for three of its cuts and message for the fourth. The two forms are
// written by hand, so a change to one needs the matching change to the other, or the readings
// disagree for a reason that is not the reader's.
struct AnswerShape {
  std::string name;
  std::string message;               // the served choice's "message", as JSON
  std::vector<std::string> deltas;   // its streamed deltas in order, as JSON
  // Parsed as JSON, so a text needs quotes of its own inside the raw literal: R"("length")" is the
  // JSON text "length", and a bare word would make the parse throw. The blanks in R"(" eos ")" are
  // part of the value and test the trimming.
  std::string finish = R"("stop")";  // its "finish_reason", as JSON
  std::string usage{};               // the "usage" member as JSON; none when empty
  // The finish reason here is the word after reading, not the one sent: " MAX_Tokens " is expected
  // as "length" and " eos " as "eos". A shape without usage leaves Usage at its default.
  Answer want;
};

// body is the member that carries the value, "message" in a buffered body or "delta" in a stream.
// Without an index the member is left out altogether, and the tests expect such a choice to be
// read as the served one. Streams pass nullptr as finish for their fragments, which writes
// "finish_reason":null, a choice still going on.
ordered_json ChoiceJSON(std::optional<int> index, std::string_view body, const ordered_json& value,
                        const ordered_json& finish) {
  ordered_json c = ordered_json::object();
  if (index) c["index"] = *index;
  c[std::string(body)] = value;
  c["finish_reason"] = finish;
  return c;
}

std::string JSONText(const ordered_json& v) { return base::MustWriteJSON(v); }

// The buffered bodies of a shape: the served choice alone, and after a
// choice of index 1.
std::vector<std::pair<std::string, std::string>> BufferedBodies(const AnswerShape& s) {
  // Both texts are parsed before a body is built, so a typing error in a shape throws here and is
  // not mistaken for a failure of the reader.
  const ordered_json message = ordered_json::parse(s.message);
  const ordered_json finish = ordered_json::parse(s.finish);
  // The counts stand at the top level beside "choices", where a buffered completion has them. The
  // check for an empty usage is needed because parsing an empty text throws.
  auto body = [&](ordered_json choices) {
    ordered_json b = {{"id", "cmpl-1"}, {"choices", std::move(choices)}};
    if (!s.usage.empty()) b["usage"] = ordered_json::parse(s.usage);
    return JSONText(b);
  };
  // The first of each pair names the variant in the failure trace. In the second body the served
  // choice stands last and has no index, while the noise before it says index 1 and finish
  // "length": a reader that took the first choice listed would answer "NOISE".
  return {
      {"alone", body(ordered_json::array({ChoiceJSON(0, "message", message, finish)}))},
      {"after index 1", body(ordered_json::array({ChoiceJSON(1, "message", kOtherMessage, "length"),
                                                  ChoiceJSON(std::nullopt, "message", message, finish)}))},
  };
}

// The message as one delta: its tool calls numbered by their place among
// the entries that are calls.
ordered_json OneDelta(const ordered_json& message) {
  // Works on a copy, as the caller's message is const. Members other than "tool_calls" pass
  // unchanged, so content given as null or as a list of parts reaches the stream reader in that
  // same form.
  ordered_json d = message;
  if (auto calls = d.find("tool_calls"); calls != d.end() && calls->is_array()) {
    // Counts objects and not positions. For [null,{"id":"c1",...}] the null stays where it is and
    // c1 gets index 0, which is also what the handwritten delta of that shape says.
    int64_t index = 0;
    for (ordered_json& call : *calls) {
      if (!call.is_object()) continue;
      // ordered_json keeps the order of insertion, so a new object that starts with "index" puts
      // it first, as in the handwritten deltas. Adding the member to the existing call would put
      // it last.
      ordered_json numbered = {{"index", index++}};
      for (const auto& [key, value] : call.items()) numbered[key] = value;
      // The entry is replaced after the loop over its members has ended, since that loop walks the
      // very object that is overwritten here.
      call = std::move(numbered);
    }
  }
  return d;
}

// The event streams of a shape, as chunk payloads.
std::vector<std::pair<std::string, std::vector<std::string>>> StreamCuts(const AnswerShape& s) {
  // Parsed once for the four cuts. The finish goes into a chunk after the fragments in three of
  // them and into the single chunk in the fourth.
  const ordered_json finish = ordered_json::parse(s.finish);
  std::vector<ordered_json> deltas;
  for (const std::string& d : s.deltas) deltas.push_back(ordered_json::parse(d));
  auto chunk = [](ordered_json choices) { return ordered_json{{"choices", std::move(choices)}}; };
  // An empty list of choices with the counts beside it, sent after the finish. The reader must
  // take the counts from a chunk that has no choice at all. Called only for a shape with usage,
  // because parsing an empty text would throw.
  auto usageChunk = [&]() {
    ordered_json c = chunk(ordered_json::array());
    c["usage"] = ordered_json::parse(s.usage);
    return JSONText(c);
  };

  // Three streams grow side by side in the loop below. For the three deltas of "plain text", with
  // its finish and its counts, perFragment has 3 + 1 + 1 = 5 chunks, interleaved 6 + 2 + 1 = 9, as
  // the other choice has chunks of its own, and listedFirst 3 + 1 + 1 = 5, as both choices share a
  // chunk.
  std::vector<std::string> perFragment, interleaved, listedFirst;
  for (const ordered_json& d : deltas) {
    // Left without an index and shared by perFragment and listedFirst; interleaved writes index 0
    // for the same fragment. The reader must take both forms as the served choice.
    const ordered_json mine = ChoiceJSON(std::nullopt, "delta", d, nullptr);
    perFragment.push_back(JSONText(chunk(ordered_json::array({mine}))));
    interleaved.push_back(JSONText(chunk(ordered_json::array({ChoiceJSON(1, "delta", kOtherDelta, nullptr)}))));
    interleaved.push_back(JSONText(chunk(ordered_json::array({ChoiceJSON(0, "delta", d, nullptr)}))));
    listedFirst.push_back(JSONText(chunk(ordered_json::array({ChoiceJSON(1, "delta", kOtherDelta, nullptr), mine}))));
  }
  // The finish comes with an empty delta and says index 0, although the fragments before it in
  // perFragment and listedFirst had no index. A reader that held a missing index and 0 to be
  // different choices would lose the finish there.
  const ordered_json finished = ChoiceJSON(0, "delta", ordered_json::object(), finish);
  perFragment.push_back(JSONText(chunk(ordered_json::array({finished}))));
  interleaved.push_back(JSONText(chunk(ordered_json::array({finished}))));
  // The other choice ends after the served one, and with "length". A reader that kept the last
  // finish it saw would report "length" for a shape that ended with "stop".
  interleaved.push_back(
      JSONText(chunk(ordered_json::array({ChoiceJSON(1, "delta", ordered_json::object(), "length")}))));
  listedFirst.push_back(
      JSONText(chunk(ordered_json::array({ChoiceJSON(1, "delta", ordered_json::object(), "length"), finished}))));
  if (!s.usage.empty()) {
    // The loop goes over pointers because a braced list of the vectors themselves would hold
    // copies, and the counts would be appended to those and lost.
    for (auto* stream : {&perFragment, &interleaved, &listedFirst}) stream->push_back(usageChunk());
  }

  // Text, calls and finish reason arrive in one payload, and the counts beside them instead of in
  // a chunk of their own. The reader must therefore take the delta before or together with the
  // finish, and must not expect the counts to come alone.
  ordered_json whole =
      chunk(ordered_json::array({ChoiceJSON(std::nullopt, "delta", OneDelta(ordered_json::parse(s.message)), finish)}));
  if (!s.usage.empty()) whole["usage"] = ordered_json::parse(s.usage);

  return {
      {"a fragment per chunk", perFragment},
      {"everything in one chunk", {JSONText(whole)}},
      {"index 1 interleaved", interleaved},
      {"index 1 listed first", listedFirst},
  };
}

// What of an answer both readings hold alike: a stream's reader keeps no
// reasoning or log probabilities, and a minted tail is random. A reading
// (read) must give each call without an id a tail of its own.
Answer ComparableAnswer(Answer a, bool read = true) {
  // Gathered anew for one answer, so two readings may share a tail by chance; within one answer
  // two calls may not.
  std::set<std::string> tails;
  for (const AnswerCall& c : a.Calls) {
    // Expected answers come from FnCall, which sets no tail, so the checks below would fail on the
    // shape "calls without ids". With read false the loop ends at its first call.
    if (!read) break;
    if (c.ID.empty()) {
      // The checks are EXPECT and not ASSERT because a fatal GoogleTest assertion returns without
      // a value and does not compile in a function that returns an Answer.
      EXPECT_FALSE(c.Minted.empty()) << "a call without an id needs a tail to be shown under";
      EXPECT_TRUE(tails.insert(c.Minted).second) << "two calls shown under one id";
    } else {
      // An id the upstream sent is the one to show, so no tail may stand beside it. A numeric id
      // counts as sent: 7 is read as "7".
      EXPECT_TRUE(c.Minted.empty()) << c.ID;
    }
  }
  // Must come after the loop, which still needs the tails. The answer was taken by value, so
  // neither the reader's state nor the expected answer is changed by this.
  a.Calls = testing::Unminted(std::move(a.Calls));
  // As a result the shape "reasoning only, cut by the budget" checks that the thinking does not
  // end up in the text and that the finish is "length", and says nothing of how the reasoning
  // itself is kept.
  a.Reasoning.clear();
  a.Logprobs.reset();
  return a;
}

const std::string kShapeCounts = R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";
// The total of 5 has no field in this expectation. The other fields keep their defaults, so the
// shapes whose details are "n/a", [] or 7.5 must read as if no details were sent. An object with a
// wrong count inside differs: {"reasoning_tokens":"7"} leaves an empty object, which its shape
// spells out.
const TokenUsage kShapeUsage{.PromptTokens = 3, .CompletionTokens = 2};

// Every shape is read alone and beside a choice of index 1 (listed first,
// or in chunks of its own between the served one's), whose text, refusal,
// calls and finish are never the answer's.
TEST(AnswerReader, BufferedAndStreamedReadTheSame) {
  const std::vector<AnswerShape> shapes = {
      {.name = "plain text",
       .message = R"({"role":"assistant","content":"Hello"})",
       .deltas = {R"({"role":"assistant","content":""})", R"({"content":"Hel"})", R"({"content":"lo"})"},
       .usage = kShapeCounts,
       .want = {.Text = "Hello", .FinishReason = "stop", .Usage = kShapeUsage}},
      {.name = "white space kept",
       .message = R"({"content":"  def f():\n    return 1\n\n"})",
       .deltas = {R"({"content":"  def f():\n"})", R"({"content":"    return 1\n"})", R"({"content":"\n"})"},
       .want = {.Text = "  def f():\n    return 1\n\n", .FinishReason = "stop"}},
      {.name = "content as parts, one of another type",
       .message = R"({"content":[{"type":"text","text":"Al"},{"type":"text","text":"pha"},)"
                  R"({"type":"image_url","image_url":{"url":"u"},"text":"NOT TEXT"},{"text":"!"}]})",
       .deltas = {R"({"content":[{"type":"text","text":"Al"}]})",
                  R"({"content":[{"type":"text","text":"pha"},)"
                  R"({"type":"image_url","image_url":{"url":"u"},"text":"NOT TEXT"}]})",
                  R"({"content":[{"text":"!"}]})"},
       .want = {.Text = "Alpha!", .FinishReason = "stop"}},
      {.name = "a refusal with content null",
       .message = R"({"role":"assistant","content":null,"refusal":"I can't help with that."})",
       .deltas = {R"({"role":"assistant","content":null,"refusal":"I can't "})", R"({"refusal":"help with that."})"},
       .want = {.Refusal = "I can't help with that.", .FinishReason = "stop"}},
      {.name = "arguments as a JSON object",
       .message = R"({"content":null,"tool_calls":[{"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":{"q":"alpha","n":2}}}]})",
       .deltas = {R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":{"q":"alpha","n":2}}}]})"},
       .finish = R"("tool_calls")",
       .want = {.Calls = {FnCall("c1", "lookup", R"({"q":"alpha","n":2})")}, .FinishReason = "tool_calls"}},
      {.name = "arguments as a number",
       .message = R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"count","arguments":42}}]})",
       .deltas =
           {R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"count","arguments":42}}]})"},
       .finish = R"("tool_calls")",
       .want = {.Calls = {FnCall("c1", "count", "42")}, .FinishReason = "tool_calls"}},
      {.name = "a numeric id",
       .message =
           R"({"tool_calls":[{"id":7,"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}}]})",
       .deltas =
           {R"({"tool_calls":[{"index":0,"id":7,"type":"function","function":{"name":"lookup","arguments":""}}]})",
            R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})",
            R"({"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]})"},
       .finish = R"("tool_calls")",
       .want = {.Calls = {FnCall("7", "lookup", R"({"q":"a"})")}, .FinishReason = "tool_calls"}},
      {.name = "a call cut by length",
       .message = R"({"content":"","tool_calls":[{"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":"{\"q\":\"ab"}}]})",
       .deltas = {R"({"content":""})",
                  R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":"{\"q\":"}}]})",
                  R"({"tool_calls":[{"index":0,"function":{"arguments":"\"ab"}}]})"},
       .finish = R"("length")",
       .usage = kShapeCounts,
       .want = {.Calls = {FnCall("c1", "lookup", R"({"q":"ab)")}, .FinishReason = "length", .Usage = kShapeUsage}},
      {.name = "a filtered call",
       .message = R"({"content":"Le","tool_calls":[{"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":"{}"}}]})",
       .deltas = {R"({"content":"Le"})", R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                                         R"("function":{"name":"lookup","arguments":"{}"}}]})"},
       .finish = R"(" content_filter ")",
       .want = {.Text = "Le", .Calls = {FnCall("c1", "lookup", "{}")}, .FinishReason = "content_filter"}},
      {.name = "calls without ids",
       .message = R"({"tool_calls":[{"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}},)"
                  R"({"type":"function","function":{"name":"fetch","arguments":"{}"}}]})",
       .deltas = {R"({"tool_calls":[{"index":0,"type":"function","function":{"name":"lookup","arguments":""}}]})",
                  R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":\"a\"}"}}]})",
                  R"({"tool_calls":[{"index":1,"type":"function","function":{"name":"fetch","arguments":"{}"}}]})"},
       .finish = R"("tool_calls")",
       .want = {.Calls = {FnCall("", "lookup", R"({"q":"a"})"), FnCall("", "fetch", "{}")},
                .FinishReason = "tool_calls"}},
      {.name = "an entry that is no call",
       .message =
           R"({"tool_calls":[null,{"id":"c1","type":"function","function":{"name":"lookup","arguments":"{}"}}]})",
       .deltas = {R"({"tool_calls":[null,{"index":0,"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":"{}"}}]})"},
       .finish = R"("tool_calls")",
       .want = {.Calls = {FnCall("c1", "lookup", "{}")}, .FinishReason = "tool_calls"}},
      // Counts of the wrong type never fail the read: they are passed over,
      // and so is a details value that is no object.
      {.name = "completion details as a text",
       .message = R"({"content":"ok"})",
       .deltas = {R"({"content":"ok"})"},
       .usage = R"({"prompt_tokens":3,"completion_tokens":2,"completion_tokens_details":"n/a"})",
       .want = {.Text = "ok", .FinishReason = "stop", .Usage = kShapeUsage}},
      {.name = "completion details as a list",
       .message = R"({"content":"ok"})",
       .deltas = {R"({"content":"ok"})"},
       .usage = R"({"prompt_tokens":3,"completion_tokens":2,"completion_tokens_details":[]})",
       .want = {.Text = "ok", .FinishReason = "stop", .Usage = kShapeUsage}},
      {.name = "completion details as a fraction",
       .message = R"({"content":"ok"})",
       .deltas = {R"({"content":"ok"})"},
       .usage = R"({"prompt_tokens":3,"completion_tokens":2,"completion_tokens_details":7.5})",
       .want = {.Text = "ok", .FinishReason = "stop", .Usage = kShapeUsage}},
      {.name = "a reasoning count as a text",
       .message = R"({"content":"ok"})",
       .deltas = {R"({"content":"ok"})"},
       .usage = R"({"prompt_tokens":3,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":"7"}})",
       .want = {.Text = "ok",
                .FinishReason = "stop",
                .Usage = {.PromptTokens = 3, .CompletionTokens = 2, .CompletionDetails = ordered_json::object()}}},
      {.name = "a cached count as a text",
       .message = R"({"content":"ok"})",
       .deltas = {R"({"content":"ok"})"},
       .usage = R"({"prompt_tokens":3,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":"4"}})",
       .want = {.Text = "ok",
                .FinishReason = "stop",
                .Usage = {.PromptTokens = 3, .CompletionTokens = 2, .PromptDetails = ordered_json::object()}}},
      {.name = "details with counts beside a wrong one",
       .message = R"({"content":"ok"})",
       .deltas = {R"({"content":"ok"})"},
       .usage = R"({"prompt_tokens":3,"completion_tokens":2,)"
                R"("completion_tokens_details":{"reasoning_tokens":1,"audio_tokens":"x"},)"
                R"("prompt_tokens_details":{"cached_tokens":2}})",
       .want = {.Text = "ok",
                .FinishReason = "stop",
                .Usage = {.PromptTokens = 3,
                          .CompletionTokens = 2,
                          .CachedPromptTokens = 2,
                          .ReasoningTokens = 1,
                          .PromptDetails = ordered_json::parse(R"({"cached_tokens":2})"),
                          .CompletionDetails = ordered_json::parse(R"({"reasoning_tokens":1})")}}},
      // The one finish rule: a budget that ran out reads as "length" in
      // whatever words the upstream said it.
      {.name = "a budget finish said as max_tokens",
       .message = R"({"content":"Al"})",
       .deltas = {R"({"content":"Al"})"},
       .finish = R"("max_tokens")",
       .want = {.Text = "Al", .FinishReason = "length"}},
      {.name = "a budget finish said as model_length",
       .message = R"({"content":"Al"})",
       .deltas = {R"({"content":"Al"})"},
       .finish = R"("model_length")",
       .want = {.Text = "Al", .FinishReason = "length"}},
      {.name = "a budget finish in capitals, padded",
       .message = R"({"content":"Al"})",
       .deltas = {R"({"content":"Al"})"},
       .finish = R"(" MAX_Tokens ")",
       .want = {.Text = "Al", .FinishReason = "length"}},
      {.name = "another upstream's finish word kept",
       .message = R"({"content":"Al"})",
       .deltas = {R"({"content":"Al"})"},
       .finish = R"(" eos ")",
       .want = {.Text = "Al", .FinishReason = "eos"}},
      {.name = "reasoning only, cut by the budget",
       .message = R"({"role":"assistant","content":"","reasoning_content":"Let me think"})",
       .deltas = {R"({"role":"assistant","content":"","reasoning_content":"Let me "})",
                  R"({"reasoning_content":"think"})"},
       .finish = R"("length")",
       .want = {.FinishReason = "length"}},
      // A refusal given as a content part is the refusal, never the text.
      {.name = "a refusal part alone",
       .message = R"({"content":[{"type":"refusal","refusal":"I will not."}]})",
       .deltas = {R"({"content":[{"type":"refusal","refusal":"I will "}]})",
                  R"({"content":[{"type":"refusal","refusal":"not."}]})"},
       .want = {.Refusal = "I will not.", .FinishReason = "stop"}},
      {.name = "a refusal part after a text part",
       .message = R"({"content":[{"type":"text","text":"Here is part."},)"
                  R"({"type":"refusal","refusal":"I can't do the rest."}]})",
       .deltas = {R"({"content":[{"type":"text","text":"Here is part."}]})",
                  R"({"content":[{"type":"refusal","refusal":"I can't do the rest."}]})"},
       .want = {.Text = "Here is part.", .Refusal = "I can't do the rest.", .FinishReason = "stop"}},
      {.name = "refusal parts before the refusal member, a part of no text passed over",
       .message = R"({"content":[{"type":"refusal","refusal":"No"},{"type":"refusal","refusal":7},)"
                  R"({"type":"refusal","text":"NOT TEXT"}],"refusal":", sorry."})",
       .deltas = {R"({"content":[{"type":"refusal","refusal":"No"},{"type":"refusal","refusal":7},)"
                  R"({"type":"refusal","text":"NOT TEXT"}],"refusal":", sorry."})"},
       .want = {.Refusal = "No, sorry.", .FinishReason = "stop"}},
      // NULs leave the text and the refusal as the reader reads them; the
      // escape text of one is what the model wrote, and stays.
      {.name = "NULs in the text and the refusal",
       .message = R"({"content":"a\u0000b\\u0000c","refusal":"n\u0000o"})",
       .deltas = {R"({"content":"a\u0000"})", R"({"content":"b\\u0000c","refusal":"n\u0000o"})"},
       .want = {.Text = R"(ab\u0000c)", .Refusal = "no", .FinishReason = "stop"}},
      {.name = "NULs beside a call",
       .message = R"({"content":"\u0000\u0000","tool_calls":[{"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":"{}"}}]})",
       .deltas = {R"({"content":"\u0000"})", R"({"content":"\u0000"})",
                  R"({"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                  R"("function":{"name":"lookup","arguments":"{}"}}]})"},
       .finish = R"("tool_calls")",
       .want = {.Calls = {FnCall("c1", "lookup", "{}")}, .FinishReason = "tool_calls"}},
      {.name = "NULs in text parts",
       .message = R"({"content":[{"type":"text","text":"A\u0000"},{"type":"text","text":"\\u0000B"}]})",
       .deltas = {R"({"content":[{"type":"text","text":"A\u0000"}]})",
                  R"({"content":[{"type":"text","text":"\\u0000B"}]})"},
       .want = {.Text = R"(A\u0000B)", .FinishReason = "stop"}},
  };
  for (const AnswerShape& s : shapes) {
    SCOPED_TRACE(s.name);
    // The expected answer goes through the same reduction as the readings, so that reasoning and
    // log probabilities are cleared on both sides before they are compared.
    const Answer want = ComparableAnswer(s.want, false);
    for (const auto& [cut, body] : BufferedBodies(s)) {
      SCOPED_TRACE("buffered, " + cut + ": " + body);
      auto got = ReadCompletion(body);
      // Fatal, because got is dereferenced next and holds an error if the read failed. It ends the
      // whole test, so the shapes after this one are not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(ComparableAnswer(*got), want);
    }
    for (const auto& [cut, chunks] : StreamCuts(s)) {
      SCOPED_TRACE("streamed, " + cut);
      // A new reader for each stream, since it gathers fragments over its Read calls: reused, it
      // would put the text of the next cut after that of the last.
      StreamAnswerReader reader;
      for (const std::string& payload : chunks) {
        auto step = reader.Read(std::string_view(payload));
        // Each payload must be accepted by itself, also one that holds just the other choice or
        // just the counts. What the step returned is not looked at; the answer is judged once the
        // stream is through.
        ASSERT_TRUE(step) << payload << ": " << step.error().Message();
      }
      // Taken after the last chunk without a closing call, so text, calls, finish and counts must
      // be complete in the reader's state by then.
      EXPECT_EQ(ComparableAnswer(reader.Sofar()), want);
    }
  }
}

// ---------------------------------------------------------------------------
// The decisions about an answer

// A call's arguments as the reader holds them, beside the call's other
// members.
AnswerCall WithArguments(std::string arguments) { return FnCall("c1", "lookup", std::move(arguments)); }

// Chat and Responses agree in these cases and refuse just the function call without a name.
// Anthropic also needs a call of type "function" whose arguments read as a JSON object; empty,
// blank and null arguments pass there as well.
TEST(CallShownIn, OneDecisionPerView) {
  // Left at its defaults: no name, and still a function call, since Function is cleared only for
  // the custom call below.
  AnswerCall nameless;
  AnswerCall custom{.Type = "custom", .Name = "apply_patch", .Function = false};
  // Unlike custom, this one has a function and a name, and just its type differs. Anthropic
  // refuses it all the same, so the type alone decides there.
  AnswerCall customWithFunction = FnCall("c1", "lookup", "{}", "custom");
  struct Case {
    const char* name;
    AnswerCall call;
    // Filled by position, so the three values at the end of a row are chat, responses, anthropic
    // in that order.
    bool chat, responses, anthropic;
  };
  // The two backslash rows go with the ArgumentsJSON test: in {"old":"use App\Http;"} the \H
  // begins no escape and is read as a backslash, which leaves an object and shows the call, while
  // {"old":"App\Ht has no end, reads as nothing and hides it from Anthropic.
  const std::vector<Case> cases = {
      {"arguments as an object", WithArguments(R"({"q":"a"})"), true, true, true},
      {"no arguments", WithArguments(""), true, true, true},
      {"arguments null", WithArguments("null"), true, true, true},
      {"arguments of white space", WithArguments(" \n"), true, true, true},
      {"arguments as a number", WithArguments("7"), true, true, false},
      {"arguments as a list", WithArguments(R"(["a","b"])"), true, true, false},
      {"arguments as a text", WithArguments(R"("q")"), true, true, false},
      {"arguments that are not JSON", WithArguments("q=a, not json"), true, true, false},
      {"arguments cut short", WithArguments(R"({"q":"ab)"), true, true, false},
      {"a backslash that begins no escape", WithArguments(R"({"old":"use App\Http;"})"), true, true, true},
      {"a lone backslash in arguments cut short", WithArguments(R"({"old":"App\Ht)"), true, true, false},
      {"a call without an id", FnCall("", "lookup", "{}"), true, true, true},
      {"a function call without a name", nameless, false, false, false},
      {"a call of another type", custom, true, true, false},
      {"a function of another type", customWithFunction, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallShownIn(c.call, CallView::Chat), c.chat) << c.name;
    EXPECT_EQ(CallShownIn(c.call, CallView::Responses), c.responses) << c.name;
    EXPECT_EQ(CallShownIn(c.call, CallView::Anthropic), c.anthropic) << c.name;
  }
}

// The choice is made for a whole text value, not for one backslash. In "C:\Users\me\new\table.txt"
// the \U begins no escape, so \n and \t are letters after a backslash too; in "a\tb" there is no
// such backslash, and \t is a tab.
TEST(ArgumentsJSON, ABackslashThatBeginsNoEscapeIsTheBackslash) {
  struct Case {
    const char* name;
    std::string arguments;
    std::optional<nlohmann::ordered_json> want;  // none: they do not read
  };
  using nlohmann::ordered_json;
  const std::vector<Case> cases = {
      {"JSON, read as written", R"({"path":"C:\\Users","n":2,"text":"a\tb"})",
       ordered_json{{"path", "C:\\Users"}, {"n", 2}, {"text", "a\tb"}}},
      {"a namespace", R"({"old":"use App\Http\Middleware;"})", ordered_json{{"old", "use App\\Http\\Middleware;"}}},
      // A text with one backslash that begins no escape was written
      // unescaped: its "\n" and "\t" are a backslash and a letter, and so
      // are an escaped backslash and a "u" escape.
      {"a Windows path", R"({"path":"C:\Users\me\new\table.txt"})",
       ordered_json{{"path", "C:\\Users\\me\\new\\table.txt"}}},
      {"whole escapes beside lone backslashes", R"({"re":"\d+\.\\s\u00e9\user\n"})",
       ordered_json{{"re", "\\d+\\.\\\\s\\u00e9\\user\\n"}}},
      // Each text is read apart: the other keeps its escapes.
      {"a path beside an escaped text", R"({"path":"C:\Users","text":"line\nnext"})",
       ordered_json{{"path", "C:\\Users"}, {"text", "line\nnext"}}},
      {"a lone backslash before a blank", R"({"dir":"src\ "})", ordered_json{{"dir", "src\\ "}}},
      {"a lone backslash in a list", R"(["a\q"])", ordered_json::array({"a\\q"})},
      // A backslash before the quote that ends the text is the backslash;
      // one before a quote inside the text is the quote's escape.
      {"a backslash before the closing quote", R"({"path":"C:\dir\"})", ordered_json{{"path", "C:\\dir\\"}}},
      {"a backslash before the closing quote alone", R"({"path":"a\"})", ordered_json{{"path", "a\\"}}},
      {"a closing backslash before the next member", R"({"path":"C:\dir\", "n":2})",
       ordered_json{{"path", "C:\\dir\\"}, {"n", 2}}},
      {"quotes inside an unescaped text", R"({"cmd":"dir \"C:\Program Files\" /s, then \"x\", y"})",
       ordered_json{{"cmd", "dir \"C:\\Program Files\" /s, then \"x\", y"}}},
      // A raw control character is that character.
      {"a raw tab", "{\"input\":\"a\tb\"}", ordered_json{{"input", "a\tb"}}},
      {"a raw line feed beside a lone backslash", "{\"p\":\"C:\\x\ny\"}", ordered_json{{"p", "C:\\x\ny"}}},
      // Read again, the text must still be JSON: no other fault is mended.
      {"a lone backslash in arguments cut short", R"({"old":"App\Ht)", std::nullopt},
      {"a lone backslash outside any text", R"({"n":\1})", std::nullopt},
      {"not JSON, without a backslash", "q=a", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ordered_json> got = ArgumentsJSON(c.arguments);
    // Fatal, so that past this line got and want either both hold a value or both hold none, and
    // want can be dereferenced whenever got is set.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      // Compared as written text, which is stricter than comparing the values: nlohmann takes 2
      // and 2.0 as equal, but they are written differently. The order of the members counts too.
      EXPECT_EQ(got->dump(), c.want->dump()) << c.name;
    }
  }
}

// The view matters through the calls alone. Text or a refusal with something visible in it counts
// for every client, and so does a finish of "length" or "content_filter", even with nothing beside
// it. Where the two columns differ, the answer holds just a call that Anthropic is not shown.
TEST(BlankAnswer, NothingAClientOfTheViewCouldBeShown) {
  AnswerCall nameless;
  // Without a name, unlike the custom call in the CallShownIn test. Chat still counts it as
  // something to show, so a missing name rules out function calls and not calls of another type.
  AnswerCall custom{.Type = "custom", .Function = false};
  // Arguments that are valid JSON but no object: shown to Chat and Responses, hidden from
  // Anthropic. The rows below put this call alone, beside other content and under a cut.
  const AnswerCall numbers = WithArguments("7");
  struct Case {
    const char* name;
    Answer answer;
    bool chat;       // Chat and Responses alike
    bool anthropic;
  };
  // The string of NULs needs its explicit length: built from the literal alone it would end at the
  // first NUL and repeat the row "nothing". The raw literal in the row after it is 13 visible
  // characters, not two NULs and a blank.
  const std::vector<Case> cases = {
      {"nothing", {}, true, true},
      {"NULs only", {.Text = std::string("\0\0", 2)}, true, true},
      // A model that wrote the escape text wrote text.
      {"escape texts of NULs", {.Text = R"(\u0000 \u0000)"}, false, false},
      {"white space only", {.Text = " \n\t\r "}, true, true},
      {"text", {.Text = " a "}, false, false},
      {"a refusal only", {.Refusal = "I can't."}, false, false},
      {"a blank refusal", {.Refusal = " \n"}, true, true},
      // The content filter's verdict is an answer, however little it left,
      // and so is an answer the budget cut: the request asked for no more.
      {"filtered and empty", {.FinishReason = "content_filter"}, false, false},
      {"cut before any text", {.Text = " ", .FinishReason = "length"}, false, false},
      {"cut with reasoning only", {.Reasoning = {{"reasoning_content", "Let me think"}}, .FinishReason = "length"},
       false, false},
      {"a nameless function call only", {.Calls = {nameless}}, true, true},
      {"a call only", {.Calls = {FnCall("c1", "lookup", "{}")}}, false, false},
      {"a call without an id only", {.Calls = {FnCall("", "lookup", "")}}, false, false},
      {"a call of another type without a name", {.Calls = {custom}}, false, true},
      // What an Anthropic client cannot be shown leaves it nothing.
      {"a call whose arguments are a number only", {.Calls = {numbers}}, false, true},
      {"a call whose arguments are a list only", {.Calls = {WithArguments(R"(["a","b"])")}}, false, true},
      {"a call whose arguments are not JSON only", {.Calls = {WithArguments("q=a, not json")}}, false, true},
      {"such a call beside one that shows", {.Calls = {numbers, FnCall("c2", "fetch", "{}")}}, false, false},
      {"such a call beside text", {.Text = "Here.", .Calls = {numbers}}, false, false},
      {"such a call beside a refusal", {.Refusal = "No.", .Calls = {numbers}}, false, false},
      {"such a call, cut", {.Calls = {numbers}, .FinishReason = "length"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlankAnswer(c.answer, CallView::Chat), c.chat) << c.name;
    // Held to the chat column as well, so a case where Chat and Responses differ would need a
    // column of its own.
    EXPECT_EQ(BlankAnswer(c.answer, CallView::Responses), c.chat) << c.name;
    EXPECT_EQ(BlankAnswer(c.answer, CallView::Anthropic), c.anthropic) << c.name;
  }
}

// The alternative members some upstreams answer with are the answer's text
// as the message's content is: without NULs, their escape texts kept.
TEST(ReadCompletion, AnAlternativeTextHoldsNoNULs) {
  auto got = ReadCompletion(R"({"response":"ok\u0000\\u0000!"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, R"(ok\u0000!)");
  // One of NULs only is blank: the next member is the answer.
  got = ReadCompletion(R"({"response":"\u0000","text":"real"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Text, "real");
}

// A cut or a filter is reported first, then "tool_calls" if there is a call to show, and otherwise
// "stop". The upstream's own word does not get through by itself: "tool_calls" without a call
// becomes "stop", and so does "end_turn".
TEST(ChatFinishReason, ACutOrFilterWinsOverCalls) {
  // Chat does not show a function call without a name, so it does not count as a call here: a
  // client told "tool_calls" would find none to run.
  AnswerCall nameless;
  const AnswerCall call = FnCall("c1", "lookup", "{}");
  struct Case {
    const char* name;
    Answer answer;
    // A view is enough, as the expected words are string literals, which live as long as the
    // program.
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"cut with a call", {.Calls = {call}, .FinishReason = "length"}, "length"},
      {"filtered with a call", {.Calls = {call}, .FinishReason = "content_filter"}, "content_filter"},
      {"a call, said to stop", {.Calls = {call}, .FinishReason = "stop"}, "tool_calls"},
      {"a call without a reason", {.Calls = {call}}, "tool_calls"},
      {"calls said, none given", {.Text = "t", .FinishReason = "tool_calls"}, "stop"},
      {"a nameless call only", {.Calls = {nameless}, .FinishReason = "tool_calls"}, "stop"},
      {"cut text", {.Text = "t", .FinishReason = "length"}, "length"},
      {"a reason of another upstream", {.Text = "t", .FinishReason = "end_turn"}, "stop"},
      {"none", {.Text = "t"}, "stop"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChatFinishReason(c.answer), c.want) << c.name;
}

}  // namespace
}  // namespace vastolin::ai
