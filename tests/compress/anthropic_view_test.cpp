/*
 * Runs Anthropic request bodies through PrepareWire and checks which bytes come back changed. The
 * helpers build a three-message conversation whose tool results hold a log that Tool shortens
 * well, so a rewrite shows up wherever the rules allow one. A successful call with an empty Body
 * stands for a request left as sent, which is distinct from the error given for a body that cannot
 * be read. What is read for context only is observed through the Post callback, and the last test
 * calls the internal conversion of turns to chat messages directly.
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

// The fifty lines share one normalized form and their part numbers stay far below ten times the
// median (49 against 25), so Crush folds them into one line. The name in each line keeps two logs
// distinct, so a test can tell which one was replaced.
std::string buildLog(std::string_view what) {
  std::string log;
  for (int i = 0; i < 50; ++i) log += fmt::format("Downloading {} part {} of 50\n", what, i);
  return log;
}

// A conversation whose last user turn holds the given blocks.
std::string anthropicBody(std::string_view lastBlocks) {
  // A result names its tool only by id, so the assistant turn supplies the names: t1 is bash and
  // t2 is Read_File. lastBlocks is pasted in as raw JSON.
  return R"({"model":"claude-x","max_tokens":100,
"messages":[{"role":"user","content":"build it"},
{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"bash","input":{"c":1}},{"type":"tool_use","id":"t2","name":"Read_File","input":null}]},
{"role":"user","content":[)" +
         std::string(lastBlocks) + "]}]}";
}

// content goes in as raw JSON, so callers pass a quoted token or a block list, not plain text.
// extra must begin with a comma, as it directly follows the content value.
std::string result(std::string_view id, std::string_view content, std::string_view extra = "") {
  return fmt::format(R"({{"type":"tool_result","tool_use_id":"{}","content":{}{}}})", id, content, extra);
}

TEST(AnthropicView, OnlyTheLastToolResultOfTheLiveTurnChanges) {
  const std::string a = buildLog("a"), b = buildLog("b");
  const std::string body = anthropicBody(result("t1", token(a)) + ", " + result("t1", token(b)));
  auto r = PrepareWire("anthropic", body, preparationOptions());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Log a folds as well as b does, so a rewrite of the first result would show here as a second
  // difference.
  EXPECT_TRUE(onlyStringReplaced(body, r->Body, token(b), Tool(b).Out));

  // Outside the live zone both results are shortened.
  Options all;
  all.Crush = true;
  r = PrepareWire("anthropic", body, all);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, anthropicBody(result("t1", fixtures::token(Tool(a).Out)) + ", " +
                                   result("t1", fixtures::token(Tool(b).Out))));
}

TEST(AnthropicView, AOneTextBlockResultIsWrittenAtItsText) {
  const std::string log = buildLog("x");
  // The uneven blanks around the block show that the list is not written anew: just the string
  // token of its text is replaced.
  const std::string body = anthropicBody(result("t1", "[ {\"type\":\"text\", \"text\": " + token(log) + "} ]"));
  auto r = PrepareWire("anthropic", body, preparationOptions());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(onlyStringReplaced(body, r->Body, token(log), Tool(log).Out));
  // Also without a type.
  const std::string untyped = anthropicBody(result("t1", "[{\"text\":" + token(log) + "}]"));
  r = PrepareWire("anthropic", untyped, preparationOptions());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(onlyStringReplaced(untyped, r->Body, token(log), Tool(log).Out));
}

// Each case holds the foldable log but breaks one condition for a rewrite, so the empty Body comes
// from that condition and not from a text too small to shorten.
TEST(AnthropicView, LeavesBodiesThatMustNotChangeAsSent) {
  const std::string log = token(buildLog("x"));
  struct Case {
    std::string name, blocks;
  };
  const Case cases[] = {
      {"a text block after the results", result("t1", log) + R"(, {"type":"text","text":"now fix it"})"},
      {"a text block before the results", R"({"type":"text","text":"here"}, )" + result("t1", log)},
      {"a failed tool result", result("t1", log, R"(,"is_error":true)")},
      {"a result of two text blocks",
       result("t1", "[{\"type\":\"text\",\"text\":" + log + "},{\"type\":\"text\",\"text\":\"b\"}]")},
      {"a result of one image block", result("t1", "[{\"type\":\"image\",\"text\":" + log + "}]")},
      {"a protected tool, named by its use", result("t2", log)},
      {"a cache marker on the result", result("t1", log, R"(,"cache_control":{"type":"ephemeral"})")},
      {"content twice in different case", result("t1", log, R"(,"Content":"x")")},
      {"content in another case only", R"({"type":"tool_result","tool_use_id":"t1","Content":)" + log + "}"},
      {"a text block's text twice",
       result("t1", "[{\"type\":\"text\",\"text\":" + log + ",\"TEXT\":\"x\"}]")},
      // The block does not decode, so the view holds the raw JSON of the
      // list, not the string at the text's span.
      {"a text block that does not decode", result("t1", "[{\"type\":\"text\",\"text\":" + log + ",\"id\":5}]")},
  };
  for (const Case& c : cases) {
    const std::string body = anthropicBody(c.blocks);
    // The protected name is given in lower case while the body says Read_File, so the name found
    // through id t2 must match without regard to case. The other cases use t1, which is bash and
    // not protected here.
    auto r = PrepareWire("anthropic", body, preparationOptions({"read_file"}));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Body, "") << c.name;
  }
  // Blocks read from one of two content members of the turn.
  const std::string twice = R"({"messages":[{"role":"user","content":"go"},{"role":"user","content":[)" +
                            result("t1", log) + R"(],"Content":[]}]})";
  // With both spellings present the turn's blocks have no single source, and the body is left
  // alone instead of refused.
  auto r = PrepareWire("anthropic", twice, preparationOptions());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Body, "");
}

TEST(AnthropicView, ReadsTheSystemPromptAndFailedResultsForContextOnly) {
  const std::string body = R"({"system":[{"type":"text","text":"one"},{"type":"image","source":{}},{"text":"two"}],
"messages":[{"role":"user","content":"go"},{"role":"user","content":[)" +
                           result("t1", token(buildLog("x")), R"(,"is_error":true)") + "]}]}";
  std::vector<WireMessage> seen;
  Options o;
  o.Crush = true;
  // The messages are copied so that they can be inspected after PrepareWire returns.
  o.Post = [&](const std::vector<WireMessage>& msgs, const std::vector<std::string>&) {
    seen = msgs;
    return int64_t{0};
  };
  auto r = PrepareWire("anthropic", body, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Crush is on without a limit to the live turn, so it is the is_error flag that keeps this log
  // from being shortened.
  EXPECT_EQ(r->Body, "");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Role, "system");
  // The image block adds neither text nor a separator, and the block without a type counts as
  // text.
  EXPECT_EQ(seen[0].Content, "one\ntwo");
  EXPECT_EQ(seen[2].Role, "tool");
  EXPECT_EQ(seen[2].ToolCallID, "t1");
  EXPECT_EQ(seen[2].Content, "Error: " + buildLog("x"));
}

TEST(AnthropicView, RefusesBodiesThatDoNotRead) {
  struct Case {
    std::string body, message;
  };
  // The last two cases refuse Messages, and Content at the level of a turn, because of their
  // letter case. The same slip inside a tool_result merely leaves the body unchanged.
  const Case cases[] = {
      {"[1]", "json: cannot unmarshal array into anthropic request of type object"},
      {"null", "not a JSON object"},
      {R"({"messages":"x"})", R"(json: cannot unmarshal string into field "messages" of type array)"},
      {R"({"messages":[1]})", "json: cannot unmarshal number into anthropic message of type object"},
      {R"({"messages":[{"role":1}]})", R"(json: cannot unmarshal number into field "role" of type string)"},
      {R"({"Messages":[{"role":"user","content":"x"}]})", "messages mismatch"},
      {R"({"messages":[{"role":"user","Content":[{"type":"text","text":"x"}]}]})", "blocks mismatch"},
  };
  for (const Case& c : cases) {
    auto r = PrepareWire("anthropic", c.body, preparationOptions());
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.message) << c.body;
  }
  // An empty text, a cut one and one with data after the closing brace are recognised by the type
  // of the error, not by its wording.
  for (std::string_view bad : {"", "{", R"({"messages":[]} x)"}) {
    auto r = PrepareWire("anthropic", bad, preparationOptions());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().As<base::JSONSyntaxError>(), nullptr) << r.error().Message();
  }
}

// One turn can become several messages or none: two tool results give two tool messages, an
// assistant's text and tool uses share one, and an assistant turn with nothing but thinking
// disappears.
TEST(AnthropicView, TurnsBecomeChatMessages) {
  using internal::anthropicChat;
  auto roles = [](const std::vector<internal::wireMsg>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.Role + ":" + m.Content);
    return out;
  };
  // An empty role reads as user. Content is JSON text, so the string arrives with its quotes and
  // loses them in decoding.
  EXPECT_EQ(roles(anthropicChat({.Role = "", .Content = "\"hi\""})), (std::vector<std::string>{"user:hi"}));
  EXPECT_EQ(roles(anthropicChat({.Role = "user", .Content = R"([{"type":"tool_result","content":"a"},
      {"type":"tool_result","content":[{"type":"text","text":"b"},{"type":"image"},{"text":"c"}]}])"})),
            (std::vector<std::string>{"tool:a", "tool:b\n[image omitted]\nc"}));
  // No text and no result: one user message with an empty text.
  EXPECT_EQ(roles(anthropicChat({.Role = "user", .Content = R"([{"type":"tool_use","id":"x"}])"})),
            (std::vector<std::string>{"user:"}));
  EXPECT_EQ(roles(anthropicChat({.Role = "user", .Content = R"([{"type":"text","text":"a"},{"type":"image"}])"})),
            (std::vector<std::string>{"user:a\n[image omitted]"}));
  EXPECT_TRUE(anthropicChat({.Role = "assistant", .Content = R"([{"type":"thinking"}])"}).empty());

  const auto calls = anthropicChat({.Role = "assistant", .Content = R"([{"type":"text","text":"ok"},
      {"type":"tool_use","id":"u1","name":"bash","input": {"a" : 1} },{"type":"tool_use","id":"u2","name":"ls","input":null}])"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Content, "ok");
  ASSERT_EQ(calls[0].ToolCalls.size(), 2u);
  // arguments is a string with the input's own JSON text: blanks inside the braces stay, those
  // around the object go. A null input becomes an empty object.
  EXPECT_EQ(calls[0].ToolCalls[0],
            (nlohmann::json{{"id", "u1"}, {"type", "function"}, {"function", {{"name", "bash"}, {"arguments", "{\"a\" : 1}"}}}}));
  EXPECT_EQ(calls[0].ToolCalls[1]["function"]["arguments"], "{}");

  // Content that is not a list of blocks is its JSON text.
  EXPECT_EQ(internal::decodeAnthropicContent("[1]").text, "[1]");
  EXPECT_FALSE(internal::decodeAnthropicContent("[1]").isBlocks);
  EXPECT_EQ(internal::decodeAnthropicContent(R"({"a":1})").text, R"({"a":1})");
  // null counts as no content, so its text is empty and not the word null.
  EXPECT_EQ(internal::decodeAnthropicContent(" null ").text, "");
  EXPECT_TRUE(internal::decodeAnthropicContent("[]").isBlocks);
}

}  // namespace
}  // namespace vastolin::compress
