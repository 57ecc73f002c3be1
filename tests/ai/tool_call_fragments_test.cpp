#include "ai/tool_call_fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/stream_chunk.h"
#include "base/json.h"

namespace vastolin::ai {
namespace {

using nlohmann::ordered_json;

// The fragments of one chunk payload per element, gathered.
std::vector<ordered_json> gatheredFrom(const std::vector<std::string>& chunks) {
  ToolCallFragments g;
  for (const std::string& payload : chunks) {
    auto chunk = ParseStreamChunk(payload);
    EXPECT_TRUE(chunk) << payload;
    if (!chunk) continue;
    for (const ToolCallFragment& f : chunk->ToolCalls) g.Add(f);
  }
  return g.Calls();
}

std::string fragment(const std::string& call) {
  return R"({"choices":[{"delta":{"tool_calls":[)" + call + "]}}]}";
}

TEST(ToolCallFragmentsTest, GathersEachUpstreamsCutOfACall) {
  const std::string lookup = R"({"id":"call_n1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}})";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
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
      {"an id that comes after the first fragment is the call's",
       {fragment(R"({"index":0,"function":{"name":"lookup"}})"),
        fragment(R"({"index":0,"id":"call_n1","type":"function","function":{"arguments":"{\"q\":\"a\"}"}})")},
       {lookup}},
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
    for (const std::string& w : c.want) want.push_back(ordered_json::parse(w));
    EXPECT_EQ(gatheredFrom(c.chunks), want);
  }
}

TEST(ToolCallFragmentsTest, AnswersTheCallEachFragmentWentTo) {
  ToolCallFragments g;
  EXPECT_EQ(g.Add({.Index = 0, .ID = "a", .Name = "f"}), 0u);
  EXPECT_EQ(g.Add({.Index = 1, .Name = "g"}), 1u);
  EXPECT_EQ(g.Add({.Index = 0, .Arguments = "{}"}), 0u);
  EXPECT_EQ(g.Add({.Index = 0, .ID = "b", .Name = "h"}), 2u);
  EXPECT_EQ(g.Add({.Index = 0, .ID = "b", .Arguments = "{}"}), 2u);
  ASSERT_EQ(g.Gathered().size(), 3u);
  EXPECT_EQ(g.Gathered()[0].Arguments, "{}");
  EXPECT_EQ(g.Gathered()[2].Name, "h");
  EXPECT_EQ(g.Gathered()[2].Index, 0);
}

TEST(StreamChunkTest, ReadsTheFirstChoiceAndContentAsParts) {
  auto chunk = ParseStreamChunk(
      R"({"model":"m1","choices":[{"delta":{"content":[{"type":"text","text":"Al"},{"text":"pha"}]},)"
      R"("finish_reason":" stop "},{"delta":{"content":"other"},"finish_reason":"length"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":2}})");
  ASSERT_TRUE(chunk) << chunk.error().Message();
  EXPECT_EQ(chunk->Model, "m1");
  EXPECT_EQ(chunk->Content, "Alpha");
  EXPECT_EQ(chunk->FinishReason, "stop");
  ASSERT_TRUE(chunk->Usage);
  EXPECT_EQ(chunk->Usage->PromptTokens, 3);
  EXPECT_EQ(chunk->Usage->CompletionTokens, 2);

  auto second = ParseStreamChunk(
      R"({"choices":[{"delta":{}},{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ToolCalls.empty());
}

}  // namespace
}  // namespace vastolin::ai
