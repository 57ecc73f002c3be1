/*
 * Checks PrepareWire on Responses request bodies, where tool calls and their outputs are items of
 * one input list. The helpers put a log that folds well into an output, and the tests then look at
 * whether the body changed, what Post was shown and which error came back. An empty Body after a
 * successful call means that nothing was rewritten. Protected names and tool names are resolved
 * through call_id, so the calls must be in the list along with the outputs.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compress/tool.h"
#include "compress/wire.h"
#include "compress/wire_testing.h"
#include "compress/wire_view.h"

namespace vastolin::compress {
namespace {

using fixtures::onlyStringReplaced;
using fixtures::preparationOptions;
using fixtures::token;

// Both numbers vary too little to stand out: the shards reach 49 with a median of 25, the times 6
// with a median of 3. The whole log therefore folds into one line.
std::string checkLog() {
  std::string log;
  for (int i = 0; i < 50; ++i) log += fmt::format("[info] checked shard {} in {}ms\n", i, i % 7);
  return log;
}

// Call c1 belongs to Read_File, which some tests protect, and c2 to bash. items is raw JSON
// appended after the calls.
std::string responsesBody(std::string_view items) {
  return R"({"model":"gpt-x","instructions":"Be brief.","input":[{"role":"user","content":"go"},
{"type":"function_call","call_id":"c1","name":"Read_File","arguments":"{}"},
{"type":"function_call","call_id":"c2","name":"bash","arguments":"{}"},)" +
         std::string(items) + "]}";
}

// value is raw JSON, either a quoted token or a list of parts, and extra must start with its own
// comma.
std::string output(std::string_view call, std::string_view value, std::string_view extra = "") {
  return fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":{}{}}})", call, value, extra);
}

TEST(ResponsesView, LeavesBodiesThatMustNotChangeAsSent) {
  const std::string log = token(checkLog());
  struct Case {
    std::string name, items;
  };
  // A list of parts is left alone even with a single text in it, unlike the one-block list of an
  // Anthropic result. An empty cache_control object is already enough to count as a marker.
  const Case cases[] = {
      {"an output given as parts", output("c2", "[{\"type\":\"input_text\",\"text\":" + log + "}]")},
      {"a protected tool, named by its call", output("c1", log)},
      {"a developer message", R"({"role":"developer","content":)" + log + "}"},
      {"a cache marker on the output", output("c2", log, R"(,"cache_control":{})")},
      {"output twice in different case", output("c2", log, R"(,"Output":"x")")},
      {"output in another case only", R"({"type":"function_call_output","call_id":"c2","OUTPUT":)" + log + "}"},
      {"a user message", R"({"role":"user","content":)" + log + "}"},
  };
  for (const Case& c : cases) {
    const std::string body = responsesBody(c.items);
    auto r = PrepareWire("responses", body, preparationOptions({"read_file"}));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Body, "") << c.name;
  }
}

TEST(ResponsesView, ItemsOfOtherTypesCountTowardsTheCacheMarker) {
  const std::string log = checkLog();
  // The marker sits on the reasoning item at index 3; the output after it
  // may change, the one before may not.
  const std::string body = responsesBody(output("c2", token(log)) +
                                         R"(, {"type":"reasoning","summary":[],"cache_control":{"type":"ephemeral"}}, )" +
                                         output("c2", token(log + "\n")));
  // The added newline makes the second output a different string from the first, so the check can
  // tell which of them was replaced.
  Options o;
  o.Crush = true;
  o.AfterLastCacheBreakpoint = true;
  auto r = PrepareWire("responses", body, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(onlyStringReplaced(body, r->Body, token(log + "\n"), Tool(log + "\n").Out));
}

TEST(ResponsesView, ReadsInstructionsAndMessagesForContext) {
  std::vector<WireMessage> seen;
  Options o;
  o.Crush = true;
  o.Post = [&](const std::vector<WireMessage>& msgs, const std::vector<std::string>&) {
    seen = msgs;
    return int64_t{0};
  };
  auto r = PrepareWire("responses", R"({"instructions":"Be brief.","input":"a plain prompt"})", o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, "");
  // An input given as a plain string adds no message, so Post sees the instructions alone.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Role, "system");
  EXPECT_EQ(seen[0].Content, "Be brief.");

  r = PrepareWire("responses", R"({"instructions":"","input":[null,{"type":"message","role":"developer","content":[{"type":"input_text","text":"a"},{"text":"b"}]},
    {"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":1}"},{"type":"function_call_output","call_id":"c","output":"done"},
    {"type":"function_call_output","call_id":"c","output":["x"]}]})",
                   o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Empty instructions give no message, while each of the five items gives one. The null item
  // becomes a message with an empty role, which keeps messages and items in step.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].Role, "");
  EXPECT_EQ(seen[1].Role, "system");
  EXPECT_EQ(seen[1].Content, "b");  // only parts of type text, or of none
  ASSERT_EQ(seen[2].ToolCalls.size(), 1u);
  EXPECT_EQ(seen[2].ToolCalls[0]["function"]["arguments"], "\"{\\\"x\\\":1}\"");  // the raw JSON text
  // The output carries no name itself; f comes from the call with the same call_id.
  EXPECT_EQ(seen[3].Name, "f");
  EXPECT_EQ(seen[3].Content, "done");
  // An output given as a list is shown to Post with empty content.
  EXPECT_EQ(seen[4].Content, "");
}

TEST(ResponsesView, RefusesBodiesThatDoNotRead) {
  struct Case {
    std::string body, message;
  };
  // A string in the input list is refused, although a null there is accepted as an empty item.
  const Case cases[] = {
      {"[1]", "not a JSON object"},
      {R"({"input":["x"]})", "json: cannot unmarshal string into responses item of type object"},
      {R"({"input":[{"type":5}]})", R"(json: cannot unmarshal number into field "type" of type string)"},
      {R"({"input":[{"call_id":[]}]})", R"(json: cannot unmarshal array into field "call_id" of type string)"},
  };
  for (const Case& c : cases) {
    auto r = PrepareWire("responses", c.body, preparationOptions());
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace vastolin::compress
