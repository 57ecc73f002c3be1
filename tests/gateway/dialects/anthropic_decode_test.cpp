// Decoding of Anthropic messages requests: the translationCase of system and
// messages into the routed chat form with every refusal text, the tools and
// the tool choice, and the request members' types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/dialects/anthropic_decode.h"

namespace vastolin::gateway {
namespace {

using nlohmann::json;

// The chat messages of a request body (with a max_tokens of its own), as
// the upstream would get them; or the error text.
std::string translated(const std::string& members) {
  // The braces and max_tokens are added here, so members must be a non-empty, comma-separated list
  // without outer braces. An empty string would leave a trailing comma and fail in the decoder
  // before any translation ran. Line breaks inside the raw strings are plain JSON whitespace.
  auto req = decodeAnthropicRequest("{\"max_tokens\":1," + members + "}");
  // The prefix keeps a decoder failure apart from a translation refusal. The refusal cases expect
  // texts without it, so they also prove that the body decoded and that anthropicMessages was the
  // one to refuse. For example, "messages":["hi"] decodes and is refused only in translation.
  if (!req) return "decode: " + req.error().Message();
  auto messages = anthropicMessages(*req);
  if (!messages) return messages.error().Message();
  // Starting from an array rather than a default json makes a request that yields no messages dump
  // as [] and not as null.
  json out = json::array();
  for (const ai::ChatMessage& m : *messages) out.push_back(json(m.ToJSON()));
  return out.dump();
}

// Parsing and dumping brings the expectation into the same text form as translated: whitespace
// goes and object members are sorted by key, so {"role":"user","content":"hi"} becomes
// {"content":"hi","role":"user"}. Array order is kept, so the order of messages still counts. So
// does every character inside a string, which is why the order of members within a tool call's
// arguments is really tested. Text that isn't valid JSON throws.
std::string chatJSON(const char* text) { return json::parse(text).dump(); }

// One Anthropic turn can become several chat messages or none. Chat completions want the tool
// messages directly after the assistant message that made the calls, so results move ahead of text
// and of system elements standing in between. A user turn of "note: ", result t1, "go on", result
// t2 comes out as tool 42, tool 7, then one user message "note: go on".
TEST(AnthropicMessages, TranslatesSystemAndMessagesInOrder) {
  struct translationCase {
    const char* name;
    // The body's members without the outer braces, which translated adds.
    std::string members;
    std::string want;  // chat messages as JSON
  };
  // Some cases differ only in a detail that matters. Plain text blocks join with nothing between
  // them ("a" and "b" give "ab"), while the blocks of a tool result join with a newline ("4\n2").
  // A null tool input is passed on as the arguments "null", though leaving input out is refused in
  // the next test. An empty string as user content gives a message, but an empty block list, an
  // empty system text or a turn of thinking alone gives none. One cache mark is enough to keep the
  // text as blocks.
  const std::vector<translationCase> cases = {
      {"string system and string content",
       R"("system":"be brief","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}])",
       chatJSON(R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"},
                {"role":"assistant","content":"yo"}])")},
      {"empty and null system add nothing", R"("system":"","messages":[{"role":"user","content":"hi"}])",
       chatJSON(R"([{"role":"user","content":"hi"}])")},
      {"null system", R"("system":null,"messages":[{"role":"user","content":"hi"}])",
       chatJSON(R"([{"role":"user","content":"hi"}])")},
      {"system blocks with a cache mark keep their blocks",
       R"("system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b"}],
          "messages":[{"role":"user","content":"hi"}])",
       chatJSON(R"([{"role":"system","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},
                                            {"type":"text","text":"b"}]},
                {"role":"user","content":"hi"}])")},
      {"system blocks without a cache mark are one text",
       R"("system":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"messages":[{"role":"user","content":"hi"}])",
       chatJSON(R"([{"role":"system","content":"ab"},{"role":"user","content":"hi"}])")},
      {"text beside tool results follows them, whichever block came first",
       R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}},
                                                     {"type":"tool_use","id":"t2","name":"f","input":{}}]},
                      {"role":"user","content":[{"type":"text","text":"note: "},
                                                {"type":"tool_result","tool_use_id":"t1","content":"42","is_error":false},
                                                {"type":"text","text":"go on"},
                                                {"type":"tool_result","tool_use_id":"t2","content":"7"}]}])",
       chatJSON(R"([{"role":"assistant","content":null,"tool_calls":[
                   {"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}},
                   {"id":"t2","type":"function","function":{"name":"f","arguments":"{}"}}]},
                {"role":"tool","content":"42","tool_call_id":"t1"},{"role":"tool","content":"7","tool_call_id":"t2"},
                {"role":"user","content":"note: go on"}])")},
      {"system elements between a call and its results go after the results",
       R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]},
                      {"role":"system","content":"mind the tests"},
                      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"42"},
                                                {"type":"text","text":"go on"}]}])",
       chatJSON(R"([{"role":"assistant","content":null,"tool_calls":[
                   {"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]},
                {"role":"tool","content":"42","tool_call_id":"t1"},{"role":"system","content":"mind the tests"},
                {"role":"user","content":"go on"}])")},
      {"two texts around a tool use: one message, arguments in the order sent",
       R"("messages":[{"role":"assistant","content":[{"type":"text","text":"let me "},
                        {"type":"tool_use","id":"t1","name":"look","input":{"z":1,"a":{"y":"<x>","b":null}}},
                        {"type":"text","text":"look"}]}])",
       chatJSON(R"([{"role":"assistant","content":"let me look","tool_calls":[{"id":"t1","type":"function",
                 "function":{"name":"look","arguments":"{\"z\":1,\"a\":{\"y\":\"\\u003cx\\u003e\",\"b\":null}}"}}]}])")},
      {"a tool use alone, with a null input",
       R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":null},
                                                     {"type":"tool_use","id":"t2","name":"g","input":{}}]}])",
       chatJSON(R"([{"role":"assistant","content":null,"tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"f","arguments":"null"}},
                 {"id":"t2","type":"function","function":{"name":"g","arguments":"{}"}}]}])")},
      {"only tool results give only tool messages; their content may be blocks, one per line, or absent",
       R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",
                                                 "content":[{"type":"text","text":"4"},{"type":"text","text":"2"}]},
                                                {"type":"tool_result","tool_use_id":"t2"}]}])",
       chatJSON(
           R"([{"role":"tool","content":"4\n2","tool_call_id":"t1"},{"role":"tool","content":"","tool_call_id":"t2"}])")},
      {"empty blocks add nothing, an empty string adds an empty message",
       R"("messages":[{"role":"user","content":[]},{"role":"user","content":""}])",
       chatJSON(R"([{"role":"user","content":""}])")},
      {"a null text counts as empty",
       R"("messages":[{"role":"user","content":[{"type":"text","text":null},{"type":"text","text":"x"}]}])",
       chatJSON(R"([{"role":"user","content":"x"}])")},
      {"cache marks on message blocks keep the text blocks only",
       R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r"},
                        {"type":"text","text":"q","cache_control":{"type":"ephemeral"}}]}])",
       chatJSON(R"([{"role":"tool","content":"r","tool_call_id":"t1"},
                {"role":"user","content":[{"type":"text","text":"q","cache_control":{"type":"ephemeral"}}]}])")},
      {"a cache_control that is not an object marks nothing",
       R"("messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":"ephemeral"}]}])",
       chatJSON(R"([{"role":"user","content":"q"}])")},
      {"system elements between the turns stay system messages in place",
       R"("system":"top","messages":[{"role":"user","content":"hi"},
            {"role":"system","content":[{"type":"text","text":"mid","cache_control":{"type":"ephemeral"}}]},
            {"role":"system","content":"plain"},{"role":"system","content":""},
            {"role":"assistant","content":"yo"}])",
       chatJSON(R"([{"role":"system","content":"top"},{"role":"user","content":"hi"},
                {"role":"system","content":[{"type":"text","text":"mid","cache_control":{"type":"ephemeral"}}]},
                {"role":"system","content":"plain"},{"role":"assistant","content":"yo"}])")},
      {"thinking blocks of the history are left out, the rest of the turn stays",
       R"("messages":[{"role":"user","content":"hi"},
                      {"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig"},
                                                     {"type":"redacted_thinking","data":"opaque"},
                                                     {"type":"text","text":"Reading."},
                                                     {"type":"tool_use","id":"t1","name":"f","input":{}}]},
                      {"role":"assistant","content":[{"type":"thinking","thinking":"only this","signature":"s"}]}])",
       chatJSON(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"Reading.","tool_calls":[
                   {"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]}])")},
      {"members the dialect does not read are ignored",
       R"("thinking":{"type":"enabled"},"metadata":{"user_id":"u"},"context_management":{},"output_config":{},
          "messages":[{"role":"user","content":"hi","extra":1}])",
       chatJSON(R"([{"role":"user","content":"hi"}])")},
  };
  for (const translationCase& c : cases) {
    // All cases share a single expectation, so without the trace a failure would not tell which
    // case it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(translated(c.members), c.want);
  }
}

// Indexes in the texts count from 0 over the arrays as sent. Blocks that translation drops still
// count: a server_tool_use after a thinking block is reported as content[1]. With several bad
// blocks the first one is named, so a system of text, image and doc reports "image".
TEST(AnthropicMessages, RefusalsNameTheElementAndBlock) {
  struct translationRefusal {
    std::string members;
    std::string want;
  };
  // Roles are matched exactly, so "User" is refused. The role system is accepted although the role
  // text doesn't list it: a system element without content gets the content error, not the role
  // error. A tool_use needs a non-empty id and name and an input that is present and not a string,
  // while a tool_result needs a non-empty tool_use_id.
  const std::vector<translationRefusal> cases = {
      {R"("messages":[{"role":"user","content":"a"},{"role":"tool","content":"b"}])",
       "messages[1] must have role user or assistant"},
      {R"("messages":[{"role":"User","content":"a"}])", "messages[0] must have role user or assistant"},
      {R"("messages":[{"content":"a"}])", "messages[0] must have role user or assistant"},
      {R"("messages":[{"role":5,"content":"a"}])", "messages[0] must have role user or assistant"},
      {R"("messages":["hi"])", "messages[0] must have role user or assistant"},
      {R"("messages":[{"role":"user"}])", "messages[0].content must not be empty"},
      {R"("messages":[{"role":"user","content":null}])", "messages[0].content must not be empty"},
      {R"("messages":[{"role":"system"}])", "messages[0].content must not be empty"},
      {R"("messages":[{"role":"user","content":5}])", "messages[0].content must be text or content blocks"},
      {R"("messages":[{"role":"user","content":{"type":"text"}}])",
       "messages[0].content must be text or content blocks"},
      {R"("messages":[{"role":"user","content":["a"]}])", "messages[0].content blocks are invalid"},
      {R"("messages":[{"role":"user","content":[{"type":"text"}]}])", "messages[0].content[0].text must be a string"},
      {R"("messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":1}]}])",
       "messages[0].content[1].text must be a string"},
      {R"("messages":[{"role":"user","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}])",
       "messages[0].content[0]: tool_use is valid only in assistant messages"},
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f","input":{}}]}])",
       "messages[0].content[0]: invalid tool_use block"},
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"","input":{}}]}])",
       "messages[0].content[0]: invalid tool_use block"},
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":"{}"}]}])",
       "messages[0].content[0]: invalid tool_use block"},
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f"}]}])",
       "messages[0].content[0]: invalid tool_use block"},
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"t"}]}])",
       "messages[0].content[0]: tool_result is valid only in user messages"},
      {R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":""}]}])",
       "messages[0].content[0]: tool_result requires tool_use_id"},
      {R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",
                                                 "content":[{"type":"image","source":{}}]}]}])",
       R"(messages[0].content[0].content: unsupported block type "image")"},
      {R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":7}]}])",
       "messages[0].content[0].content: must be a string or text blocks"},
      {R"("messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","source":{}}]}])",
       R"(messages[0].content[1]: unsupported Anthropic block type "image" (images and server-side tools are not supported))"},
      {R"("messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},
                                                     {"type":"server_tool_use","id":"s1","name":"web_search"}]}])",
       R"(messages[0].content[1]: unsupported Anthropic block type "server_tool_use" (images and server-side tools are not supported))"},
      {R"("messages":[{"role":"user","content":[{"text":"a"}]}])",
       R"(messages[0].content[0]: unsupported Anthropic block type "" (images and server-side tools are not supported))"},
      {R"("system":5,"messages":[{"role":"user","content":"a"}])", "system: must be a string or text blocks"},
      {R"("system":[1],"messages":[{"role":"user","content":"a"}])", "system: must contain text blocks"},
      {R"("system":[{"type":"text","text":"a"},{"type":"image"},{"type":"doc"}],"messages":[{"role":"user","content":"a"}])",
       R"(system: unsupported block type "image")"},
      {R"("messages":[{"role":"user","content":"a"},{"role":"system","content":[{"type":"image"}]}])",
       R"(messages[1].content: unsupported block type "image")"},
  };
  for (const translationRefusal& c : cases) {
    // These cases have no name, so the request members themselves identify a failing one.
    SCOPED_TRACE(c.members);
    // The whole text is compared, so rewording a refusal in the decoder means changing it here
    // too.
    EXPECT_EQ(translated(c.members), c.want);
  }
}

TEST(AnthropicRequest, MembersOfTheWrongTypeFailTheWholeRequest) {
  // Most of these bodies hold a single member and no messages or max_tokens. That absence isn't
  // what fails them, since the structured output test below decodes bodies just as bare. The
  // numbers 1.5 and 0.5 show that max_tokens and top_k take integers only. A tool_choice object is
  // checked for the type of disable_parallel_tool_use, though a tool_choice that is a bare string
  // passes the decoder, as the request below shows.
  const std::vector<std::string> bad = {
      "not json",
      "[]",
      R"({"model":5})",
      R"({"max_tokens":"8"})",
      R"({"max_tokens":1.5})",
      R"({"messages":{"role":"user"}})",
      R"({"tools":{}})",
      R"({"tools":[1]})",
      R"({"tools":[{"name":5}]})",
      R"({"tools":[{"name":"f","description":[]}]})",
      R"({"tools":[{"name":"f","input_schema":"object"}]})",
      R"({"temperature":"hot"})",
      R"({"top_p":"x"})",
      R"({"top_k":0.5})",
      R"({"stop_sequences":"END"})",
      R"({"stop_sequences":[1]})",
      R"({"stream":"yes"})",
      R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":"yes"}})",
      R"({"output_config":"json"})",
      R"({"output_config":{"format":"json_schema"}})",
      R"({"output_format":[]})",
  };
  for (const std::string& body : bad) {
    SCOPED_TRACE(body);
    // Only the failure is pinned here, not its text.
    EXPECT_FALSE(decodeAnthropicRequest(body).has_value());
  }

  // Nulls leave members unset; member names match in any letter case; the
  // members that stay raw keep any type.
  auto req = decodeAnthropicRequest(
      R"({"Model":"m","MAX_TOKENS":9,"temperature":null,"top_k":3,"stop_sequences":["a"],"system":7,
          "tool_choice":"auto","tools":[{"name":"f","input_schema":null}],"messages":[1, {"a" : 2}]})");
  // This has to stop the test, because the lines below dereference req, which is undefined when it
  // holds an error.
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->Model, "m");
  EXPECT_EQ(req->MaxTokens, 9);
  EXPECT_FALSE(req->Temperature.has_value());
  EXPECT_EQ(req->TopK, 3);
  EXPECT_EQ(req->StopSequences, std::vector<std::string>{"a"});
  // A system of the wrong type gets through the decoder. It is refused later by anthropicMessages,
  // as the case with "system":5 shows.
  EXPECT_EQ(req->System, 7);
  // The bare string is kept as sent, and anthropicToolChoice is where it is refused as invalid.
  EXPECT_EQ(req->ToolChoice, "auto");
  // The size is asserted first because the next line indexes the first tool.
  ASSERT_EQ(req->Tools.size(), 1u);
  // A null schema ends up like an absent one, so anthropicTools refuses such a tool with the same
  // text in both cases.
  EXPECT_FALSE(req->Tools[0].InputSchema.has_value());
  // The elements keep the text they were sent in.
  EXPECT_EQ(req->MessageTexts, (std::vector<std::string>{"1", R"({"a" : 2})"}));
}

// A name is refused when it is blank but otherwise passed on untrimmed: " " fails, while " f "
// keeps its spaces. A missing description becomes an empty string, and an empty schema object is
// accepted.
TEST(AnthropicRequest, ToolsBecomeChatToolsAndNeedANameAndSchema) {
  auto req = decodeAnthropicRequest(
      R"({"tools":[{"name":"look","description":"finds","input_schema":{"type":"object"},"cache_control":{}},
                   {"name":" f ","input_schema":{},"defer_loading":true}]})");
  ASSERT_TRUE(req.has_value());
  auto tools = anthropicTools(req->Tools);
  ASSERT_TRUE(tools.has_value());
  // Both sides are compared as JSON values, so member order doesn't matter here. An extra member
  // would still show up, which proves that cache_control and defer_loading are not carried over.
  EXPECT_EQ(json(*tools), json::parse(R"([
    {"type":"function","function":{"name":"look","description":"finds","parameters":{"type":"object"}}},
    {"type":"function","function":{"name":" f ","description":"","parameters":{}}}])"));

  // A blank name, a missing name, a missing schema and a null schema all end in the same message.
  for (const char* body : {R"({"tools":[{"name":" ","input_schema":{}}]})", R"({"tools":[{"input_schema":{}}]})",
                           R"({"tools":[{"name":"f"}]})", R"({"tools":[{"name":"f","input_schema":null}]})"}) {
    SCOPED_TRACE(body);
    auto r = decodeAnthropicRequest(body);
    // Decoding must succeed, so that the refusal checked below is known to come from
    // anthropicTools.
    ASSERT_TRUE(r.has_value());
    auto t = anthropicTools(r->Tools);
    // Asserted rather than expected, since error() may only be read when there is no value.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), "each tool requires a name and input_schema");
  }
}

// The result has three outcomes: an error, success without a choice, and success with a choice in
// chat form. A JSON null is the second, not an error.
TEST(AnthropicToolChoice, ChatFormOrRefusal) {
  struct choiceCase {
    const char* raw;
    std::string want;  // the chat form's JSON, "none" for none, else the error
  };
  // Quotes matter in the expectations. The bare none stands for no choice at all, while "none" in
  // quotes is the chat choice none, dumped as a JSON string. Types are matched exactly, so "Auto"
  // is unsupported. A missing type is reported as the empty type, but a type or name that isn't a
  // string makes the whole choice invalid.
  const std::vector<choiceCase> cases = {
      {"null", "none"},
      {R"({"type":"auto","disable_parallel_tool_use":true})", R"("auto")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"any"})", R"("required")"},
      {R"({"type":"tool","name":"look"})", R"({"type":"function","function":{"name":"look"}})"},
      {R"({"type":"tool"})", "tool_choice type tool requires name"},
      {R"({"type":"tool","name":""})", "tool_choice type tool requires name"},
      {R"("auto")", "tool_choice is invalid"},
      {R"({"type":1})", "tool_choice is invalid"},
      {R"({"type":"tool","name":2})", "tool_choice is invalid"},
      {R"({"type":"Auto"})", R"(unsupported tool_choice type "Auto")"},
      {R"({})", R"(unsupported tool_choice type "")"},
  };
  for (const choiceCase& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = anthropicToolChoice(json::parse(c.raw));
    // The error is tested before the optional inside, because dereferencing a result that holds an
    // error is undefined.
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
    } else if (!*got) {
      // Reached when there is no choice. Comparing against the expectation makes a case that
      // wanted a choice or an error fail and print what it wanted.
      EXPECT_EQ("none", c.want);
    } else {
      // This compares text, not values, so the order of members counts: the function choice must
      // have "type" before "function".
      EXPECT_EQ((*got)->dump(), c.want);
    }
  }
}

// A client's strict:false is overridden, and a missing or empty name becomes structured_output.
// When both members are sent, output_config.format is used and output_format is ignored.
TEST(AnthropicRequest, StructuredOutputBecomesAStrictJSONSchemaResponseFormat) {
  struct formatCase {
    const char* name;
    std::string body;
    std::string want;  // the response_format, "none" for none
  };
  // Shared by the inputs and the expected result, so the cases check that the schema passes
  // through unchanged. The precedence case gives output_format an empty schema instead, so taking
  // the wrong source would show.
  const std::string schema = R"({"type":"object","properties":{"answer":{"type":"string"}}})";
  const std::string want = R"({"json_schema":{"name":"structured_output","schema":)" + schema +
                           R"(,"strict":true},"type":"json_schema"})";
  const std::vector<formatCase> cases = {
      {"output_config.format", R"({"output_config":{"effort":"low","format":{"type":"json_schema","schema":)" + schema +
                                   "}}}",
       want},
      {"the older output_format", R"({"output_format":{"type":"json_schema","schema":)" + schema + "}}", want},
      {"output_config.format wins over output_format",
       R"({"output_format":{"type":"json_schema","schema":{}},"output_config":{"format":{"type":"json_schema","schema":)" +
           schema + "}}}",
       want},
      {"a name sent is kept, strict is always on",
       R"({"output_format":{"type":"json_schema","name":"reply","strict":false,"schema":{}}})",
       R"({"json_schema":{"name":"reply","schema":{},"strict":true},"type":"json_schema"})"},
      {"an empty name gets the default", R"({"output_format":{"type":"json_schema","name":"","schema":{}}})",
       R"({"json_schema":{"name":"structured_output","schema":{},"strict":true},"type":"json_schema"})"},
      {"no format", R"({"output_config":{"effort":"low"}})", "none"},
      {"a format of another type", R"({"output_config":{"format":{"type":"text"}}})", "none"},
  };
  for (const formatCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = decodeAnthropicRequest(c.body);
    // Asserted because anthropicResponseFormat takes the dereferenced request.
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    // An empty optional covers both a request without a format and a format whose type isn't
    // json_schema, such as "text". Neither is an error.
    std::optional<json> got = anthropicResponseFormat(*req);
    // The bare none isn't valid JSON and would make json::parse throw, so it is tested for first
    // and stands on both sides as a JSON string. The comparison is by value, so member order
    // doesn't matter.
    EXPECT_EQ(got ? *got : json("none"), c.want == "none" ? json("none") : json::parse(c.want));
  }
}

TEST(AnthropicText, StringOrTextBlocks) {
  // The "?" takes the place of an error, so a failure shows up as a plain mismatch instead of a
  // read of a missing value.
  EXPECT_EQ(anthropicText(json::parse(R"("a")")).value_or("?"), "a");
  // A default json is null, which counts as empty text and not as an error. An absent text and an
  // empty one therefore look the same to the caller.
  EXPECT_EQ(anthropicText(json()).value_or("?"), "");
  // The blocks are joined without a separator, unlike those of a tool result, which the
  // translation puts on lines of their own.
  EXPECT_EQ(anthropicText(json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")).value_or("?"),
            "ab");
  // A plain string has no blocks to keep, so there is no value.
  EXPECT_FALSE(cacheMarkedBlocks(json::parse(R"("a")")).has_value());
  // Blocks without a cache mark give no value either. The marked case is covered through the
  // translation cases above, where such blocks stay blocks instead of becoming one text.
  EXPECT_FALSE(cacheMarkedBlocks(json::parse(R"([{"type":"text","text":"a"}])")).has_value());
}

}  // namespace
}  // namespace vastolin::gateway
