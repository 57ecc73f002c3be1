/*
 * Checks how the pieces of a streamed tool call are put together, and which parts of a chunk count
 * towards the answer. The table tests wrap each fragment in a chunk payload, feed the payloads in
 * order to one StreamAnswerReader and compare the calls it has gathered with whole JSON objects. A
 * further test drives ToolCallFragments directly, to see the position each fragment is sent to.
 * Both gatherers build on what they were given before, so the order of fragments is part of every
 * case, and each case starts with a fresh reader.
 */
#include "ai/tool_call_fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ai/answer_reader.h"
#include "base/json.h"

namespace vastolin::ai {
namespace {

using nlohmann::ordered_json;

// The fragments of one chunk payload per element, gathered by the stream's
// reader, as the calls' members.
std::vector<ordered_json> gatheredFrom(const std::vector<std::string>& chunks,
                                       std::vector<std::string> offered = {}) {
  // One reader takes all the payloads of a case, because where a fragment goes depends on the
  // calls already begun.
  StreamAnswerReader reader(std::move(offered));
  for (const std::string& payload : chunks) {
    auto step = reader.Read(payload);
    // ASSERT_TRUE works only in a function that returns void, so a payload that cannot be read is
    // reported with its text and the loop goes on.
    EXPECT_TRUE(step) << payload;
  }
  std::vector<ordered_json> out;
  // Given holds the call's members as JSON, so a case sees the id, the type and the order of the
  // members as well as the name and arguments.
  for (const AnswerCall& c : reader.Sofar().Calls) out.push_back(c.Given);
  return out;
}

// The call is spliced in as it stands, so it must be the text of one complete JSON object. The
// choice gets no index; the reader still takes it as the served one.
std::string fragment(const std::string& call) {
  return R"({"choices":[{"delta":{"tool_calls":[)" + call + "]}}]}";
}

// These cases offer no function names, so ids, names and arguments alone decide. Argument pieces
// are appended in order. A name piece is joined to the name so far, unless it repeats that name
// whole: "look" and "up" make "lookup", and a further "lookup" changes nothing.
TEST(ToolCallFragmentsTest, GathersEachUpstreamsCutOfACall) {
  // What the first five cases must all come to, however the call was cut. The index is used for
  // gathering and is no member of the result. The arguments are a string that holds JSON, hence
  // the escaped quotes.
  const std::string lookup = R"({"id":"call_n1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}})";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // One JSON text for each call expected, in the order the calls began.
    std::vector<std::string> want;
  };
  // A new id begins a call only when a name comes with it: call_b with "lookup" is a second call
  // even after a first "lookup", while call_2 and call_3, which bring arguments only, are added to
  // call_1 and complete {"q":"a"}. The raw strings that contain print(1) or int(1) need the
  // delimiter j, because the bracket and quote after the 1 would end a plain raw string.
  const std::vector<Case> cases = {
      {"name once",
       {fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"lookup","arguments":""}})"),
        fragment(R"({"index":0,"function":{"arguments":"{\"q\""}})"),
        fragment(R"({"index":0,"function":{"arguments":":\"a\"}"}})")},
       {lookup}},
      {"the whole name repeated in every fragment",
       {fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"lookup","arguments":"{\"q\""}})"),
        fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"lookup","arguments":":\"a\""}})"),
        fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"lookup","arguments":"}"}})")},
       {lookup}},
      {"a split name",
       {fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"look"}})"),
        fragment(R"({"index":0,"function":{"name":"up"}})"),
        fragment(R"({"index":0,"function":{"arguments":"{\"q\":\"a\"}"}})")},
       {lookup}},
      {"a split name, then repeated whole",
       {fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"look"}})"),
        fragment(R"({"index":0,"function":{"name":"up"}})"),
        fragment(R"({"index":0,"id":"call_n1","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}})")},
       {lookup}},
      {"the name late, after an empty one",
       {fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"name":"","arguments":""}})"),
        fragment(R"({"index":0,"function":{"name":"lookup"}})"),
        fragment(R"({"index":0,"function":{"arguments":"{\"q\":\"a\"}"}})")},
       {lookup}},
      {"two ids under one index are two calls",
       {fragment(R"({"index":0,"id":"call_a","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"alpha\"}"}})"),
        fragment(R"({"index":0,"id":"call_b","type":"function","function":{"name":"fetch","arguments":"{\"q\":\"beta\"}"}})")},
       {R"({"id":"call_a","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"alpha\"}"}})",
        R"({"id":"call_b","type":"function","function":{"name":"fetch","arguments":"{\"q\":\"beta\"}"}})"}},
      {"no id at all, two indexes",
       {fragment(R"({"index":0,"function":{"name":"lookup","arguments":"{}"}})"),
        fragment(R"({"index":1,"function":{"name":"fetch","arguments":"{}"}})")},
       {R"({"function":{"name":"lookup","arguments":"{}"}})", R"({"function":{"name":"fetch","arguments":"{}"}})"}},
      // A client may have been shown the call under its minted id already.
      {"an id that comes after the first fragment is not the call's",
       {fragment(R"({"index":0,"function":{"name":"lookup"}})"),
        fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"arguments":"{\"q\":\"a\"}"}})")},
       {R"({"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}})"}},
      {"a new id on every fragment with arguments only is the one call",
       {fragment(R"({"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\""}})"),
        fragment(R"({"index":0,"id":"call_2","function":{"arguments":":\"a\""}})"),
        fragment(R"({"index":0,"id":"call_3","function":{"arguments":"}"}})")},
       {R"({"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}})"}},
      {"a new id with the same name begins a call",
       {fragment(R"({"index":0,"id":"call_a","function":{"name":"lookup","arguments":"{}"}})"),
        fragment(R"({"index":0,"id":"call_b","function":{"name":"lookup","arguments":"{}"}})")},
       {R"({"id":"call_a","function":{"name":"lookup","arguments":"{}"}})",
        R"({"id":"call_b","function":{"name":"lookup","arguments":"{}"}})"}},
      {"a call of another type keeps its members in the upstream's order",
       {fragment(R"({"index":0,"id":"call_c","type":"custom","custom":{"name":"code_exec","input":"pr"}})"),
        fragment(R"j({"index":0,"custom":{"name":"code_exec","input":"int(1)"}})j")},
       {R"j({"id":"call_c","type":"custom","custom":{"name":"code_exec","input":"print(1)"}})j"}},
      {"a split name of a call of another type",
       {fragment(R"({"index":0,"id":"call_c","type":"custom","custom":{"name":"code","input":""}})"),
        fragment(R"({"index":0,"custom":{"name":"_exec","input":"x"}})")},
       {R"({"id":"call_c","type":"custom","custom":{"name":"code_exec","input":"x"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ordered_json> want;
    // ordered_json keeps members in the order they are written and compares them in that order, so
    // an expected text with its members swapped would fail.
    for (const std::string& w : c.want) want.push_back(ordered_json::parse(w));
    // Comparing the whole lists also catches a call too many or too few.
    EXPECT_EQ(gatheredFrom(c.chunks), want);
  }
}

// With the request's function names, a name fragment after the arguments
// began tells a split name from the next call under the same index.
TEST(ToolCallFragmentsTest, OfferedNamesTellASplitNameFromTheNextCall) {
  // "math_exp" is here to be split: neither "math_" nor "exp" is an offered name by itself, only
  // the two joined.
  const std::vector<std::string> offered = {"lookup", "fetch", "math_exp"};
  struct Case {
    std::string name;
    // An empty list stands for a request whose function names are not known to the reader.
    std::vector<std::string> offered;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  // None of these fragments has an id, so only the names can part two calls. After arguments,
  // "exp" joins "math_" because "math_exp" is offered, while "fetch" after "lookup" begins a call,
  // as "lookupfetch" is not offered and "fetch" is. The same two chunks without offered names give
  // one call, with both names and both arguments run together.
  const std::vector<Case> cases = {
      {"a name fragment that completes an offered name joins it",
       offered,
       {fragment(R"({"index":0,"function":{"name":"math_"}})"),
        fragment(R"({"index":0,"function":{"arguments":"{\"x\":1}"}})"),
        fragment(R"({"index":0,"function":{"name":"exp"}})")},
       {R"({"function":{"name":"math_exp","arguments":"{\"x\":1}"}})"}},
      {"a name fragment that is an offered name alone begins a call",
       offered,
       {fragment(R"({"index":0,"function":{"name":"lookup","arguments":"{\"q\":\"alpha\"}"}})"),
        fragment(R"({"index":0,"function":{"name":"fetch","arguments":"{\"q\":\"beta\"}"}})")},
       {R"({"function":{"name":"lookup","arguments":"{\"q\":\"alpha\"}"}})",
        R"({"function":{"name":"fetch","arguments":"{\"q\":\"beta\"}"}})"}},
      {"without offered names every name fragment joins",
       {},
       {fragment(R"({"index":0,"function":{"name":"lookup","arguments":"{\"q\":\"alpha\"}"}})"),
        fragment(R"({"index":0,"function":{"name":"fetch","arguments":"{\"q\":\"beta\"}"}})")},
       {R"({"function":{"name":"lookupfetch","arguments":"{\"q\":\"alpha\"}{\"q\":\"beta\"}"}})"}},
      {"the whole name repeated after the arguments is no new call",
       offered,
       {fragment(R"({"index":0,"function":{"name":"fetch","arguments":"{\"q\""}})"),
        fragment(R"({"index":0,"function":{"name":"fetch","arguments":":1}"}})")},
       {R"({"function":{"name":"fetch","arguments":"{\"q\":1}"}})"}},
      {"a name fragment before the arguments joins whatever it makes",
       offered,
       {fragment(R"({"index":0,"function":{"name":"look"}})"), fragment(R"({"index":0,"function":{"name":"up"}})"),
        fragment(R"({"index":0,"function":{"arguments":"{}"}})")},
       {R"({"function":{"name":"lookup","arguments":"{}"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ordered_json> want;
    for (const std::string& w : c.want) want.push_back(ordered_json::parse(w));
    EXPECT_EQ(gatheredFrom(c.chunks, c.offered), want);
  }
}

// The position answered is the place in Gathered(), which is not the upstream's index: the call
// with id "b" has index 0 and position 2. The steps share one gatherer and each relies on those
// before it.
TEST(ToolCallFragmentsTest, AnswersTheCallEachFragmentWentTo) {
  ToolCallFragments g;
  // Each use adds to g; the pair gives EXPECT_EQ something it can compare and print.
  auto added = [&](const ToolCallFragment& f) {
    const ToolCallFragments::Added a = g.Add(f);
    return std::pair<size_t, bool>(a.at, a.began);
  };
  using At = std::pair<size_t, bool>;
  EXPECT_EQ(added({.Index = 0, .ID = "a", .Name = "f"}), At(0, true));
  EXPECT_EQ(added({.Index = 1, .Name = "g"}), At(1, true));
  // Without an id the fragment goes to the call last begun under its index, here still the first.
  EXPECT_EQ(added({.Index = 0, .Arguments = "{}"}), At(0, false));
  // A new id with a name begins a call, and from here on index 0 leads to position 2.
  EXPECT_EQ(added({.Index = 0, .ID = "b", .Name = "h"}), At(2, true));
  EXPECT_EQ(added({.Index = 0, .ID = "b", .Arguments = "{}"}), At(2, false));
  // The id is new but brings no name, so the arguments are added to the call with id "b", which
  // keeps its id.
  EXPECT_EQ(added({.Index = 0, .ID = "c", .Arguments = "[]"}), At(2, false));
  // The checks below index up to element 2, so the test has to stop here if there are fewer calls.
  ASSERT_EQ(g.Gathered().size(), 3u);
  EXPECT_EQ(g.Gathered()[0].Arguments, "{}");
  EXPECT_EQ(g.Gathered()[2].Name, "h");
  EXPECT_EQ(g.Gathered()[2].ID, "b");
  EXPECT_EQ(g.Gathered()[2].Arguments, "{}[]");
  EXPECT_EQ(g.Gathered()[2].Index, 0);
  // A call without an id gets its minted tail once, when it begins.
  EXPECT_TRUE(g.Gathered()[0].Minted.empty());
  EXPECT_FALSE(g.Gathered()[1].Minted.empty());
  // A copy taken before the late id arrives, to compare with afterwards.
  const std::string minted = g.Gathered()[1].Minted;
  g.Add({.Index = 1, .ID = "late", .Arguments = "{}"});
  EXPECT_EQ(g.Gathered()[1].Minted, minted);
  // The late id is not taken over, so the call is known by its minted tail throughout.
  EXPECT_EQ(g.Gathered()[1].ID, "");
}

// Neither choice of the first chunk has an index, and the first in the list is served: the text
// "other" and the reason "length" of the second leave no trace. The usage stands outside the
// choices and is read as well.
TEST(StreamAnswerReaderTest, ReadsTheServedChoiceAndContentAsAList) {
  StreamAnswerReader reader;
  auto step = reader.Read(
      R"({"model":"m1","choices":[{"delta":{"content":[{"type":"text","text":"Al"},{"text":"pha"}]},)"
      R"("finish_reason":" stop "},{"delta":{"content":"other"},"finish_reason":"length"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2}})");
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_EQ(step->Model, "m1");
  // The parts "Al" and "pha" are joined, the second even though it has no type.
  EXPECT_EQ(step->Text, "Alpha");
  EXPECT_TRUE(step->TextAsParts);
  // The spaces around the upstream's " stop " are trimmed.
  EXPECT_EQ(step->FinishReason, "stop");
  ASSERT_TRUE(step->Usage);
  EXPECT_EQ(step->Usage->PromptTokens, 3);
  EXPECT_EQ(step->Usage->CompletionTokens, 2);

  // The served choice is the first, with an empty delta, so the tool call in the second must not
  // be gathered.
  auto second =
      reader.Read(R"({"choices":[{"delta":{}},{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Calls.empty());

  // Index 0 is served wherever it stands; a chunk with no such choice adds
  // nothing.
  auto later =
      reader.Read(R"({"choices":[{"index":1,"delta":{"content":"other"}},{"index":0,"delta":{"content":"mine"}}]})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Text, "mine");
  auto none = reader.Read(R"({"choices":[{"index":1,"delta":{"content":"other"},"finish_reason":"length"}]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text, "");
  EXPECT_EQ(none->FinishReason, "");
  // Over the four chunks the text adds up to "Alpha" and "mine", and the finish reason of the
  // first chunk outlasts the later ones that bring none.
  const Answer sofar = reader.Sofar();
  EXPECT_EQ(sofar.Text, "Alphamine");
  EXPECT_EQ(sofar.FinishReason, "stop");
  EXPECT_TRUE(sofar.Calls.empty());
}

}  // namespace
}  // namespace vastolin::ai
