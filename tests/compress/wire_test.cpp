/*
 * Tests the rewriting of request bodies from the whole down to its parts. The PrepareWire tests
 * build a JSON body as text, splice in a tool output already encoded by token, and compare the
 * answer byte for byte with the body sent, taking the expected replacement from a direct call of
 * Tool. An empty Body in an answer means that nothing changed, while an error means that the body
 * or its kind could not be read. The later tests call the internal steps directly: choosing which
 * messages may change, finding the spans of members and items, locating the last cache marker, and
 * naming the tool behind a message.
 */
#include "compress/wire.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "compress/fixtures.h"
#include "compress/tool.h"
#include "compress/wire_testing.h"
#include "compress/wire_view.h"

namespace vastolin::compress {
namespace {

using fixtures::onlyStringReplaced;
using fixtures::preparationOptions;
using fixtures::token;

// A long, repetitive test log.
std::string testLog() {
  std::string log;
  // The lines differ only in their number, so the log folds into a single line with a count. It is
  // 2330 bytes long, ten lines of 38 bytes and fifty of 39, which leaves plenty to save.
  for (int i = 0; i < 60; ++i) log += fmt::format("tests/test_api.py::test_case_{} PASSED\n", i);
  return log;
}

// A chat body in a client's own layout: spacing, member order, escapes,
// numbers and members the rewrite does not read.
std::string chatBody(std::string_view lastContent) {
  return std::string(R"({ "model" : "gpt-x",
  "messages" : [
    {"role": "system", "content": "Be brief \u00e9 \/ ok"},
    {"content": "run the tests", "role": "user"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"run_tests","arguments":"{\"path\":\"./...\"}"}}]},
    {"role":"tool","tool_call_id":"call_1",   "content":)") +
         std::string(lastContent) + R"(  , "x-extra": [1.0e0, -0, {"k": "v"}]}
  ],
  "temperature":0.50,
  "stream":true }
)";
}

TEST(PrepareWire, ChangesOnlyTheLastToolOutputOfAChatBody) {
  const std::string log = testLog();
  const std::string body = chatBody(token(log));
  auto r = PrepareWire("chat", body, preparationOptions());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string want = Tool(log).Out;
  // Spelling the text out pins the result of Tool itself. Without this line a change in Tool would
  // shift the expected and the actual text together and go unnoticed.
  EXPECT_EQ(want, "tests/test_api.py::test_case_# passed [\u00D760]\n");
  EXPECT_TRUE(onlyStringReplaced(body, r->Body, token(log), want));
  EXPECT_EQ(r->BytesSaved, static_cast<int64_t>(body.size() - r->Body.size()));
  // These options carry no Post hook, so no part of the saving is claimed for it.
  EXPECT_EQ(r->CompactBytesSaved, 0);
}

// The last tool output of a body of each kind, written where its view reads
// it.
std::string bodyOfKind(std::string_view kind, std::string_view output) {
  // A kind other than "chat" and "anthropic" gets the responses layout at the end, without a
  // check. As in chatBody, output has to be an encoded JSON value.
  const std::string out(output);
  if (kind == "chat") return chatBody(out);
  if (kind == "anthropic") {
    return R"({"model":"claude-x","max_tokens":1024,"system":[{"type":"text","text":"Be brief."}],
 "messages":[{"role":"user","content":"run it"},
  {"role":"assistant","content":[{"type":"text","text":"Running."},{"type":"tool_use","id":"toolu_1","name":"bash","input":{"cmd":"make"}}]},
  {"role":"user","content":[ {"type":"tool_result","tool_use_id":"toolu_1","content":)" +
           out + R"(} ]}]})";
  }
  return R"({"model":"gpt-x","instructions":"Be brief.","input":[
 {"role":"user","content":[{"type":"input_text","text":"run it"}]},
 {"type":"function_call","call_id":"call_9","name":"bash","arguments":"{\"cmd\":\"make\"}"},
 {"type":"function_call_output","call_id":"call_9","output":)" +
         out + R"(}],"store":false})";
}

TEST(PrepareWire, RewritesEachKindAndFamilyByteExactly) {
  struct Fixture {
    std::string family, text;
  };
  const Fixture outputs[] = {
      {"log", fixtures::serviceLog()},
      {"json", fixtures::largeArrayText()},
      {"git-diff", fixtures::longDiff()},
  };
  for (std::string_view kind : {"chat", "anthropic", "responses"}) {
    for (const Fixture& f : outputs) {
      SCOPED_TRACE(fmt::format("{} {}", kind, f.family));
      const Result want = Tool(f.text);
      ASSERT_EQ(want.Family, f.family);
      // A text that Tool cannot shorten would leave the body unchanged and its answer empty, and
      // the comparison below would then fail for a reason unrelated to the kind of body.
      ASSERT_GT(want.Net, 0);
      const std::string body = bodyOfKind(kind, token(f.text));
      // Guards the hand-written layouts: a slip in the literals would otherwise look like a
      // failure of the rewrite.
      ASSERT_TRUE(base::ScanDocument(body).has_value());
      auto r = PrepareWire(kind, body, preparationOptions());
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_TRUE(onlyStringReplaced(body, r->Body, token(f.text), want.Out));
      // Compares the sum of both counters, since together they account for the whole difference in
      // length, however it is divided between them.
      EXPECT_EQ(r->BytesSaved + r->CompactBytesSaved, static_cast<int64_t>(body.size() - r->Body.size()));
    }
  }
}

TEST(PrepareWire, LeavesChatBodiesThatMustNotChangeAsSent) {
  // The same log is shortened in the first test, so an unchanged body here is due to the rule that
  // the case names and not to a text with nothing to save.
  const std::string log = token(testLog());
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"a cache marker in the last message",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","content":)" + log +
           R"(,"cache_control":{"type":"ephemeral"}}]})"},
      {"a cache marker deep inside the last message",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","content":)" + log +
           R"(,"meta":[{"cache_control":1}]}]})"},
      {"a protected tool by its name",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","name":" Read_File ","content":)" + log + "}]}"},
      {"a protected tool by its call",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"READ_FILE"}}]},{"role":"tool","tool_call_id":"c1","content":)" +
           log + "}]}"},
      {"the last message is the first user message",
       R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":)" + log + "}]}"},
      {"a message without a role is a user message", R"({"messages":[{"content":)" + log + "}]}"},
      {"the last message is a system message",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"system","content":)" + log + "}]}"},
      {"content given as parts",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","content":[{"type":"text","text":)" + log +
           "}]}]}"},
      {"content under another case only",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","Content":)" + log + "}]}"},
      {"content twice in different case",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","content":)" + log + R"(,"Content":"x"}]})"},
      {"content twice in different case, the exact one last",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","CONTENT":"x","content":)" + log + "}]}"},
      {"content twice", R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","content":)" + log +
                            ",\"content\":" + log + "}]}"},
      {"a result that is not valid JSON",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","content":)" + log + "}]} trailing"},
  };
  for (const Case& c : cases) {
    // The protected name matters to two cases only. " Read_File " and "READ_FILE" both have to
    // match it, so the comparison ignores case and the spaces around a message's own name.
    auto r = PrepareWire("chat", c.body, preparationOptions({"read_file"}));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    // These bodies are no errors: the call succeeds and its empty Body tells the caller to send
    // what it already has. That holds even for the case with trailing text after the object.
    EXPECT_EQ(r->Body, "") << c.name;
    EXPECT_EQ(r->BytesSaved, 0) << c.name;
  }
  // The same body with the marker in an earlier message is rewritten.
  auto r = PrepareWire(
      "chat",
      R"({"messages":[{"role":"user","content":"hi","cache_control":{}},{"role":"tool","content":)" + log + "}]}",
      preparationOptions());
  ASSERT_TRUE(r.has_value());
  // This is the control for the table above: a marker before the last message does not protect it,
  // so the unchanged bodies there are not simply the result of a marker being somewhere in the
  // request.
  EXPECT_NE(r->Body, "");
}

TEST(PrepareWire, RefusesChatBodiesThatDoNotRead) {
  struct Case {
    std::string kind, body, message;
  };
  const Case cases[] = {
      {"chat", "[]", "not a JSON object"},
      {"chat", "", "not a JSON object"},
      {"chat", "\"messages\"", "not a JSON object"},
      {"chat", R"({"messages":["hi"]})", "json: cannot unmarshal string into chat message of type object"},
      {"chat", R"({"messages":[null]})", "not a JSON object"},
      {"chat", R"({"messages":[{"role":5}]})", R"(json: cannot unmarshal number into field "role" of type string)"},
      {"chat", R"({"messages":[{"content":[1]}]})", "json: cannot unmarshal number into content part of type object"},
      {"chat", R"({"messages":[{"tool_calls":{}}]})",
       R"(json: cannot unmarshal object into field "tool_calls" of type array)"},
      {"chat", R"({"messages":[{"tool_calls":[7]}]})",
       R"(json: cannot unmarshal number into field "tool_calls" of type object)"},
      {"xml", "{}", R"(unknown prepare kind "xml")"},
      {"", "{}", R"(unknown prepare kind "")"},
  };
  for (const Case& c : cases) {
    auto r = PrepareWire(c.kind, c.body, preparationOptions());
    // Unlike the bodies of the previous test, these must give an error and not an empty answer,
    // and the exact wording is part of what is checked.
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.message) << c.body;
  }
  // Kinds are matched with their case, so "Chat" is unknown. The error must also be recognisable
  // as ErrWireKind, so that callers need not compare its text.
  auto kind = PrepareWire("Chat", "{}", {});
  ASSERT_FALSE(kind.has_value());
  EXPECT_TRUE(kind.error().Is(ErrWireKind));

  // Syntax errors come from the scanner, with the offset.
  for (std::string_view bad : {R"({"messages":[1,]})", R"({"messages":[{"content":"x)", "{\"a\" 1}"}) {
    auto r = PrepareWire("chat", bad, preparationOptions());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().As<base::JSONSyntaxError>(), nullptr) << r.error().Message();
  }
}

// A missing, null, empty or wrongly typed "messages" succeeds with nothing to change, whereas a
// wrong type inside a message is an error in the test above. The last body holds a log that would
// shrink if "Messages" were taken for "messages".
TEST(PrepareWire, AnswersNothingForChatBodiesWithoutMessages) {
  const std::string log = token(testLog());
  for (const std::string& body : {std::string("{}"), std::string(R"({"messages":"hi"})"),
                                  std::string(R"({"messages":null})"), std::string(R"({"messages":[]})"),
                                  R"({"Messages":[{"role":"user","content":"a"},{"role":"tool","content":)" + log +
                                      "}]}"}) {
    auto r = PrepareWire("chat", body, preparationOptions());
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().Message();
    EXPECT_EQ(r->Body, "") << body;
  }
}

// Each message has the same text, so the position of a changed entry in the result shows which
// roles and places were eligible.
std::vector<internal::wireMsg> conversation(const std::string& text) {
  return {
      {.Role = "system", .Content = text},   {.Role = "user", .Content = text},
      {.Role = "assistant", .Content = text}, {.Role = "user", .Content = text},
      {.Role = "tool", .Content = text},      {.Role = "developer", .Content = text},
  };
}

// Positions 0 and 1, the system and first user messages, stay whole under both option sets. The
// second user message at position 3 may change, so it is being first that protects and not the
// role. With LiveZone only position 5, the last, is left to change.
TEST(PrepareContents, SparesTheSystemAndTheFirstUserMessage) {
  const std::string log = testLog();
  const std::string crushed = Tool(log).Out;
  Options all;
  all.Crush = true;
  EXPECT_EQ(internal::prepareContents(conversation(log), all),
            (std::vector<std::string>{log, log, crushed, crushed, crushed, crushed}));
  Options live = all;
  live.LiveZone = true;
  EXPECT_EQ(internal::prepareContents(conversation(log), live),
            (std::vector<std::string>{log, log, log, log, log, crushed}));
  // Without Crush and hooks nothing changes.
  EXPECT_EQ(internal::prepareContents(conversation(log), Options{}), std::vector<std::string>(6, log));
}

TEST(PrepareContents, HooksComeFirstAndProtectedToolsStayAsTheyAre) {
  const std::string log = testLog();
  std::vector<internal::wireMsg> msgs = {
      {.Role = "user", .Content = "first"},
      {.Role = "tool", .Content = log, .Name = "shorten"},
      {.Role = "tool", .Content = log, .Name = "other"},
      {.Role = "function", .Content = "f", .Name = "kept"},
      {.Role = "assistant", .Content = "a"},
  };
  // Records each name the hook is asked about, in order. The first user message and the protected
  // tool must not show up in it, while the assistant message is asked about with an empty name.
  std::vector<std::string> asked;
  Options o;
  // Written in another case than the message's "kept", so the match has to ignore case.
  o.ProtectTools = {"KEPT"};
  o.Expand = [](std::string_view t) { return std::string(t) + "+"; };
  o.ToolHook = [&](std::string_view name, std::string_view text) -> std::optional<std::string> {
    asked.push_back(std::string(name));
    // Returns the last character of what the hook received. The log itself ends in a newline, so
    // the "+" in "short:+" proves that Expand ran before the hook.
    if (name == "shorten") return "short:" + std::string(text.substr(text.size() - 1));
    return std::nullopt;
  };
  const auto texts = internal::prepareContents(msgs, o);
  // The hook sees the expanded text; a declined message goes to Tool, with
  // Crush off; the protected one keeps its expansion; the assistant message
  // is not expanded.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "short:+", Tool(log + "+").Out, "f+", "a"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"shorten", "other", ""}));
}

TEST(PrepareWire, PostHookSeesNamedMessagesAndItsClaimIsBounded) {
  const std::string log = testLog();
  const std::string body =
      R"({"messages":[{"role":"user","content":"go"},{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"run","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":)" +
      token(log) + "}]}";
  std::vector<WireMessage> seen;
  std::vector<std::string> seenTexts;
  // The Post hook captures this by reference, so the loop below can change the claim between calls
  // while using the same options.
  int64_t claim = 0;
  Options o = preparationOptions();
  o.Post = [&](const std::vector<WireMessage>& msgs, const std::vector<std::string>& texts) {
    seen = msgs;
    seenTexts = texts;
    return claim;
  };
  // A run without the hook gives the total saving, which the hook may divide but not change.
  auto plain = PrepareWire("chat", body, preparationOptions());
  ASSERT_TRUE(plain.has_value());
  const int64_t saved = plain->BytesSaved;
  // Keeps the claims below distinct: a claim of 10 has to be a true part of the saving and not be
  // cut down to it.
  ASSERT_GT(saved, 100);
  // Pairs a claim with the share expected in CompactBytesSaved, which is the claim held between 0
  // and the real saving. If 500 bytes were saved, a claim of 1000 would count as 500, 10 as 10 and
  // -5 as 0, with BytesSaved keeping the remaining 0, 490 and 500.
  for (auto [c, wantCompact] : std::vector<std::pair<int64_t, int64_t>>{
           {saved * 2, saved}, {saved, saved}, {10, 10}, {0, 0}, {-5, 0}}) {
    claim = c;
    auto r = PrepareWire("chat", body, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Body, plain->Body);
    EXPECT_EQ(r->CompactBytesSaved, wantCompact) << c;
    EXPECT_EQ(r->BytesSaved, saved - wantCompact) << c;
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Role, "tool");
  EXPECT_EQ(seen[2].Name, "run");  // found through the call
  EXPECT_EQ(seen[2].Content, log);
  EXPECT_EQ(seen[1].ToolCalls.size(), 1u);
  // The texts line up with the messages by position. Content still holds the original log while
  // the text at the same position is the shortened one, so the hook can compare the two.
  EXPECT_EQ(seenTexts[2], Tool(log).Out);
}

TEST(PrepareWire, KeepsTextsWhoseStringIsNotShorter) {
  const std::string body = R"({"messages":[{"role":"user","content":"go"},{"role":"tool","content":"aaaaaaaaaa"}]})";
  auto withHook = [](std::string text) {
    Options o = preparationOptions();
    // The hook keeps its own copy of text, because it is called after withHook has returned and
    // its parameter is gone.
    o.ToolHook = [text](std::string_view, std::string_view) -> std::optional<std::string> { return text; };
    return o;
  };
  // Six newlines are fewer bytes than ten letters but twice as many once
  // escaped.
  auto r = PrepareWire("chat", body, withHook("\n\n\n\n\n\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, "");
  // Bytes that are not UTF-8 are written as U+FFFD: kept when that is
  // shorter, the message left as it was when not.
  r = PrepareWire("chat", body, withHook("\xFF"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(onlyStringReplaced(body, r->Body, "\"aaaaaaaaaa\"", "\xFF"));
  EXPECT_EQ(r->Body, R"({"messages":[{"role":"user","content":"go"},{"role":"tool","content":"\ufffd"}]})");
  r = PrepareWire("chat", body, withHook("\xFF\xFE"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, "");
  // "<" and "&" stay as they are, so that a text needs no more room.
  r = PrepareWire("chat", body, withHook("<&>"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body, R"({"messages":[{"role":"user","content":"go"},{"role":"tool","content":"<&>"}]})");
}

TEST(PrepareWire, SparesEverythingUpToTheLastCacheMarker) {
  const std::string a = testLog();
  // Once encoded, the quotes around cache_control carry backslashes, so this mention must not
  // count as a marker. If it did, the last message would be protected and nothing would be
  // rewritten.
  const std::string b = "note: \"cache_control\" is mentioned here\n" + testLog();
  const std::string body = R"({"messages":[{"role":"user","content":"go"},{"role":"tool","content":)" + token(a) +
                           R"(,"cache_control":{"type":"ephemeral"}},{"role":"tool","content":)" + token(b) + "}]}";
  // LiveZone stays off so that both tool outputs are eligible and the marker alone decides between
  // them.
  Options o;
  o.Crush = true;
  o.AfterLastCacheBreakpoint = true;
  auto r = PrepareWire("chat", body, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(onlyStringReplaced(body, r->Body, token(b), Tool(b).Out));
  // Without the rule both outputs change.
  o.AfterLastCacheBreakpoint = false;
  r = PrepareWire("chat", body, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Body.find(token(a)), std::string::npos);
  EXPECT_EQ(r->Body.find(token(b)), std::string::npos);
  EXPECT_TRUE(base::ScanDocument(r->Body).has_value());
}

TEST(WireSpans, RangesCoverValuesAndLastDuplicates) {
  // The text starts with spaces and goes on after the closing brace, so objectSpans has to skip
  // the first and stop at the end of the object without requiring a whole document.
  const std::string text = R"(  { "a" : 1 , "A": "x", "a":[2 ] , "b" :"s" } tail)";
  auto m = internal::objectSpans(text, 0);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->Span("a").has_value());
  // Of two members with exactly this name the later one wins, and its span keeps the inner space
  // of the value as written.
  EXPECT_EQ(m->Span("a")->Of(text), "[2 ]");
  EXPECT_FALSE(m->Sole("a").has_value());  // three members read as "a"
  ASSERT_TRUE(m->Sole("b").has_value());
  EXPECT_EQ(m->Sole("b")->Of(text), "\"s\"");
  EXPECT_FALSE(m->Span("B").has_value());
  EXPECT_FALSE(m->Sole("B").has_value());  // not by that exact name
  EXPECT_EQ(m->Raw("B"), "\"s\"");          // though decoding finds it

  EXPECT_TRUE(internal::objectSpans("[]", 0).error().Is(internal::ErrNotJSONObject));
  EXPECT_TRUE(internal::arraySpans(text, 0).error().Is(internal::ErrNotJSONArray));
  // A member that is not an array gives an empty list and no error, unlike arraySpans called on
  // the wrong type.
  auto none = internal::arrayField(text, *m, "b");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto two = internal::arrayField(text, *m, "a");
  ASSERT_TRUE(two.has_value());
  // The count comes from the last "a", the array [2 ], and not from the number 1 that the first
  // one holds.
  EXPECT_EQ(two->size(), 1u);

  EXPECT_TRUE(internal::isJSONString(" \"x\""));
  EXPECT_FALSE(internal::isJSONString("[\"x\"]"));
}

TEST(WireSpans, TheCacheMarkerIsTheQuotedWordAnywhereInAnItem) {
  // The second item has the word as a value and still counts. In the third a backslash stands
  // between the word and its closing quote, so the quoted word does not occur there.
  const std::string items = R"([{"cache_control":{}}, {"a":"cache_control"}, {"a":"no \"cache_control\" here"}, 1])";
  auto spans = internal::arraySpans(items, 0);
  ASSERT_TRUE(spans.has_value());
  EXPECT_EQ(internal::lastCached(items, *spans), 1);
  EXPECT_EQ(internal::lastCached(items, {(*spans)[0]}), 0);
  EXPECT_EQ(internal::lastCached(items, {(*spans)[2], (*spans)[3]}), -1);
}

TEST(ToolNames, ComeFromTheMessageOrTheLatestCallWithItsID) {
  using nlohmann::json;
  std::vector<internal::wireMsg> msgs = {
      {.Role = "assistant", .ToolCalls = {json{{"id", "a"}, {"function", {{"name", "first"}}}}}},
      {.Role = "assistant",
       .ToolCalls = {json{{"id", "a"}, {"function", {{"name", ""}}}}, json{{"id", 7}, {"function", {{"name", "n"}}}},
                     json{{"id", "b"}, {"function", {{"name", "other"}}}}}},
      {.Role = "tool", .ToolCallID = "a"},
      {.Role = "tool", .ToolCallID = "b", .Name = "  given "},
      {.Role = "tool", .ToolCallID = "missing"},
      {.Role = "tool"},
  };
  EXPECT_EQ(internal::toolNameOf(msgs, 2), "first");  // a call without a name does not end the search
  // The message's own name is used, trimmed, ahead of "other" from the call with the same id.
  EXPECT_EQ(internal::toolNameOf(msgs, 3), "given");
  EXPECT_EQ(internal::toolNameOf(msgs, 4), "");
  EXPECT_EQ(internal::toolNameOf(msgs, 5), "");

  EXPECT_TRUE(internal::protectedTool({"Read_File"}, " read_file "));
  // Case is folded beyond ASCII: the two spellings differ only in a capital and a small accented
  // E.
  EXPECT_TRUE(internal::protectedTool({"\u00C9DIT"}, "\u00E9dit"));
  EXPECT_FALSE(internal::protectedTool({" read_file"}, "read_file"));  // entries are not trimmed
  // A blank name trims to nothing, and even an empty entry must not match it, or an empty entry
  // would protect messages whose tool is unknown.
  EXPECT_FALSE(internal::protectedTool({""}, " "));
}

}  // namespace
}  // namespace vastolin::compress
