// Translating a Responses request into the routed chat form, and the result
// object built from a routed answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer_reader.h"
#include "ai/types.h"
#include "gateway/dialects/responses_decode.h"
#include "gateway/dialects/responses_result.h"
#include "gateway/names/model_names.h"

namespace vastolin::gateway {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Each message goes through its own MarshalJSON and is parsed back, so a comparison is between
// JSON values: spacing and member order do not count, while a null member and an absent one still
// differ. No messages give an empty array, not null, because out starts as one.
json wire(const std::vector<ai::ChatMessage>& messages) {
  json out = json::array();
  for (const ai::ChatMessage& m : messages) out.push_back(json::parse(m.MarshalJSON()));
  return out;
}

// The items are read in order and a run of calls gathers in one assistant message, which ends at
// the first item that is not a call. Roles and call ids lose the blanks around them, so " call_1 "
// in a call still meets "call_1" in its output.
TEST(ResponsesDecode, InputItemsBecomeChatMessages) {
  struct inputCase {
    const char* name;
    json input;
    // Compared as wire() writes it. An assistant message that only calls has a null content, where
    // a user message sent with a null content has an empty string.
    json want;
  };
  // A function call without a call_id takes its item id instead: "fc_2" becomes the tool call's
  // id, and the output that names "fc_2" finds it. A custom call's free text is wrapped as the
  // string member input of a JSON object, so its quotes and line breaks come out escaped, and a
  // custom call without an input gets {"input":""}. Function and custom calls side by side share
  // one message.
  const std::vector<inputCase> cases = {
      {"a string", "hi", json::parse(R"([{"role":"user","content":"hi"}])")},
      {"an empty string", "", json::parse(R"([{"role":"user","content":""}])")},
      {"an empty list", json::array(), json::array()},
      {"messages of any role, text blocks joined",
       json::parse(R"([{"type":"message","id":"m1","role":" developer ","content":[{"type":"input_text","text":"a"},
                        {"type":"input_text","text":"b"}]},
                       {"role":"user","content":"c"},
                       {"type":"message","role":"assistant","content":[{"type":"output_text","text":"d"}]},
                       {"role":"user","content":null}])"),
       json::parse(R"([{"role":"developer","content":"ab"},{"role":"user","content":"c"},
                       {"role":"assistant","content":"d"},{"role":"user","content":""}])")},
      {"consecutive function calls, one message holding them in order, and their outputs",
       json::parse(R"([{"type":"function_call","call_id":" call_1 ","name":"f","arguments":"{\"a\":1}"},
                       {"type":"function_call","id":"fc_2","name":"g","arguments":""},
                       {"type":"function_call","call_id":"call_3","name":"h","arguments":"{}"},
                       {"type":"function_call_output","call_id":"call_1","output":"one"},
                       {"type":"function_call_output","call_id":"fc_2","output":[{"type":"input_text","text":"two"}]},
                       {"type":"function_call_output","call_id":"call_3","output":"three"}])"),
       json::parse(R"([
         {"role":"assistant","content":null,"tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
           {"id":"fc_2","type":"function","function":{"name":"g","arguments":""}},
           {"id":"call_3","type":"function","function":{"name":"h","arguments":"{}"}}]},
         {"role":"tool","content":"one","tool_call_id":"call_1"},
         {"role":"tool","content":"two","tool_call_id":"fc_2"},
         {"role":"tool","content":"three","tool_call_id":"call_3"}])")},
      {"custom tool calls beside a function call, and their outputs",
       json::parse(R"([{"type":"custom_tool_call","id":"ctc_1","call_id":"call_1","name":"apply_patch",
                        "input":"*** Begin Patch\n\"x\"\n"},
                       {"type":"function_call","call_id":"call_2","name":"f","arguments":"{}"},
                       {"type":"custom_tool_call","id":"call_3","name":"free"},
                       {"type":"custom_tool_call_output","call_id":"call_1","output":"Done!"},
                       {"type":"function_call_output","call_id":"call_2","output":"two"},
                       {"type":"custom_tool_call_output","call_id":"call_3","output":[{"type":"input_text","text":"3"}]}])"),
       json::parse(R"([
         {"role":"assistant","content":null,"tool_calls":[
           {"id":"call_1","type":"function","function":{"name":"apply_patch",
             "arguments":"{\"input\":\"*** Begin Patch\\n\\\"x\\\"\\n\"}"}},
           {"id":"call_2","type":"function","function":{"name":"f","arguments":"{}"}},
           {"id":"call_3","type":"function","function":{"name":"free","arguments":"{\"input\":\"\"}"}}]},
         {"role":"tool","content":"Done!","tool_call_id":"call_1"},
         {"role":"tool","content":"two","tool_call_id":"call_2"},
         {"role":"tool","content":"3","tool_call_id":"call_3"}])")},
      {"calls apart from each other, one message each",
       json::parse(R"([{"type":"message","role":"assistant","content":"first"},
                       {"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"},
                       {"type":"function_call_output","call_id":"call_1","output":"one"},
                       {"type":"function_call","call_id":"call_2","name":"f","arguments":"{}"},
                       {"type":"function_call_output","call_id":"call_2","output":"two"}])"),
       json::parse(R"([
         {"role":"assistant","content":"first"},
         {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},
         {"role":"tool","content":"one","tool_call_id":"call_1"},
         {"role":"assistant","content":null,"tool_calls":[{"id":"call_2","type":"function","function":{"name":"f","arguments":"{}"}}]},
         {"role":"tool","content":"two","tool_call_id":"call_2"}])")},
  };
  for (const inputCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = responseInputMessages(c.input);
    // The assertion leaves the test at the first row that fails, since the next line would read
    // messages out of a result that holds an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(wire(*got), c.want);
  }
}

// One bad item fails the whole input, even after good ones, and the index in the message is its
// zero-based place in the array as sent. The messages are compared whole, so any change of wording
// has to be made here too.
TEST(ResponsesDecode, InputErrorsNameTheItem) {
  struct badCase {
    json input;
    std::string message;
  };
  // A member of the wrong JSON type makes the item "invalid", while a missing or blank one is
  // named in the message. A function call may stand on its id alone, but an output may not:
  // {"type":"function_call_output","id":"c"} is refused for want of a call_id. A null input counts
  // as none sent, unlike a number or an object.
  const std::vector<badCase> cases = {
      {nullptr, "input is required"},
      {5, "input must be a string or an array of input items"},
      {json::object(), "input must be a string or an array of input items"},
      {json::parse(R"(["text"])"), "input[0] is invalid"},
      {json::parse(R"([{"role":"user","content":"a"},{"type":"function_call","call_id":"c","name":"f","arguments":{}}])"),
       "input[1] is invalid"},
      {json::parse(R"([{"type":"message","content":"a"}])"), "input[0].role is required"},
      {json::parse(R"([{"role":"  ","content":"a"}])"), "input[0].role is required"},
      {json::parse(R"([{"role":"user","content":[{"type":"input_image","image_url":"x"}]}])"),
       R"(input[0].content: block 0 has unsupported type "input_image")"},
      {json::parse(R"([{"role":"user","content":7}])"), "input[0].content: must be a string or text block array"},
      {json::parse(R"([{"type":"function_call","call_id":"c","name":" "}])"),
       "input[0] function call requires call_id and name"},
      {json::parse(R"([{"type":"function_call","name":"f"}])"), "input[0] function call requires call_id and name"},
      {json::parse(R"([{"type":"function_call_output","id":"c","output":"x"}])"),
       "input[0] function output requires call_id"},
      {json::parse(R"([{"type":"function_call_output","call_id":"c","output":{"a":1}}])"),
       "input[0].output: must be a string or text block array"},
      {json::parse(R"([{"type":"custom_tool_call","call_id":"c","input":"x"}])"),
       "input[0] custom tool call requires call_id and name"},
      {json::parse(R"([{"type":"custom_tool_call","call_id":"c","name":"f","input":{"a":1}}])"), "input[0] is invalid"},
      {json::parse(R"([{"type":"custom_tool_call_output","output":"x"}])"),
       "input[0] custom tool output requires call_id"},
      {json::parse(R"([{"role":"user","content":"a"},{"type":"reasoning","id":"rs_1","summary":[]}])"),
       R"(input[1] has unsupported item type "reasoning")"},
  };
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto got = responseInputMessages(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// What a store of one earlier answer finds: its text and its two calls.
std::optional<ai::ChatMessage> storedAnswerItem(std::string_view id) {
  ai::ChatMessage m;
  m.Role = "assistant";
  // The match is exact, so the lookup has to be given the id already trimmed: the reference to "
  // msg_1 " below is found only that way.
  if (id == "msg_1") {
    m.Content = "looking";
    return m;
  }
  // These are item ids, not call ids. The stored item fc_1 holds the call call_1, and it is call_1
  // that the later function output names. Any other id is answered with nullopt, which the decoder
  // turns into its "not stored" error.
  if (id != "fc_1" && id != "fc_2") return std::nullopt;
  ai::ToolCall call;
  call.ID = id == "fc_1" ? "call_1" : "call_2";
  call.Type = "function";
  call.Function.Name = "f";
  call.Function.Arguments = "{}";
  // Each lookup gives a message with one call and no text. Putting neighbouring calls into one
  // message is left to responseInputMessages.
  m.ToolCalls.push_back(call);
  return m;
}

// A reference must read exactly as if the client had sent the stored item itself, including how it
// joins with the calls next to it. The second half covers references that lead nowhere, which fail
// the request instead of being skipped.
TEST(ResponsesDecode, ItemReferencesBecomeWhatTheStoredItemsSaid) {
  const json calls = json::parse(R"([
    {"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}},
    {"id":"call_2","type":"function","function":{"name":"f","arguments":"{}"}}])");
  const json outputs = json::parse(R"([{"role":"tool","content":"one","tool_call_id":"call_1"},
                                       {"role":"tool","content":"two","tool_call_id":"call_2"}])");
  // Puts the two tool results after the expected messages, in chat form. The argument is a copy,
  // so each case extends its own list.
  auto history = [&](json messages) {
    for (const json& o : outputs) messages.push_back(o);
    return messages;
  };
  const json answerOutputs = json::parse(R"([{"type":"function_call_output","call_id":"call_1","output":"one"},
                                             {"type":"function_call_output","call_id":"call_2","output":"two"}])");
  // The counterpart of history() on the request side: the same two results as Responses items,
  // naming call_1 and call_2 and not the item ids fc_1 and fc_2. They match only if the references
  // were resolved to the stored call ids.
  auto input = [&](json items) {
    for (const json& o : answerOutputs) items.push_back(o);
    return items;
  };
  struct referenceCase {
    const char* name;
    json input;
    json want;
  };
  // In the first case msg_1 gives a text message of its own, then fc_1 opens a message of calls
  // and fc_2 joins it: two assistant messages, not one with text and calls and not three. In the
  // second, the referred call_1 and the call_2 written out in full share a message, so the way a
  // call was given does not split a run.
  const std::vector<referenceCase> cases = {
      {"the text, then the calls referred to side by side in one message",
       input(json::parse(R"([{"role":"user","content":"q"},{"type":"item_reference","id":" msg_1 "},
                             {"type":"item_reference","id":"fc_1"},{"type":"item_reference","id":"fc_2"}])")),
       history(json::array({{{"role", "user"}, {"content", "q"}},
                            {{"role", "assistant"}, {"content", "looking"}},
                            {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}))},
      {"a call referred to beside a call repeated",
       input(json::parse(R"([{"type":"item_reference","id":"fc_1"},
                             {"type":"function_call","call_id":"call_2","name":"f","arguments":"{}"}])")),
       history(json::array({{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}))},
  };
  for (const referenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = responseInputMessages(c.input, storedAnswerItem);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(wire(*got), c.want);
  }

  struct badCase {
    json input;
    // An empty lookup is allowed and finds nothing: the reference to msg_1 is then refused in the
    // same words as an unknown id, although storedAnswerItem would know it.
    responseItemLookup lookup;
    std::string message;
  };
  const std::string notStored =
      "which is not stored here: it is unknown, expired, or belongs to another user";
  // The id is checked before the lookup is asked. A blank one gets "requires id", though
  // storedAnswerItem would have answered it with nullopt and so "not stored", and a number makes
  // the item invalid.
  const std::vector<badCase> bad = {
      {json::parse(R"([{"role":"user","content":"q"},{"type":"item_reference","id":"msg_gone"}])"), storedAnswerItem,
       R"(input[1] refers to item "msg_gone", )" + notStored},
      {json::parse(R"([{"type":"item_reference","id":"msg_1"}])"), {}, R"(input[0] refers to item "msg_1", )" + notStored},
      {json::parse(R"([{"type":"item_reference","id":"  "}])"), storedAnswerItem, "input[0] item reference requires id"},
      {json::parse(R"([{"type":"item_reference","id":7}])"), storedAnswerItem, "input[0] is invalid"},
      // An item without a type is a message, whatever else it holds.
      {json::parse(R"([{"id":"msg_1"}])"), storedAnswerItem, "input[0].role is required"},
  };
  for (const badCase& c : bad) {
    SCOPED_TRACE(c.input.dump());
    auto got = responseInputMessages(c.input, c.lookup);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ResponsesDecode, StructuredOutputGoesUpstreamAsTheChatResponseFormat) {
  // Every member in the order sent, the schema's own too.
  using json = nlohmann::ordered_json;
  // In this scope json is the ordered type, whose equality also depends on the order of members.
  // Under the sorted type a schema whose members had been rearranged would still compare equal.
  const json schema = json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
  struct formatCase {
    const char* name;
    json text;
    json upstream;  // null: no response_format
    // The format as responseTextConfig gives it: flat, with name and schema beside the type, where
    // the chat form nests them under json_schema. It is never null, since whatever is not a JSON
    // format falls back to {"type":"text"}.
    json shown;
  };
  // Of a json_schema format only name, schema, strict and description are carried over, and only
  // those that were sent: the member extra and the verbosity beside the format are dropped. A
  // format of another kind or of the wrong type is no error and sends nothing upstream.
  const std::vector<formatCase> cases = {
      {"a json schema, its members as sent",
       {{"format", {{"type", "json_schema"}, {"name", "place"}, {"schema", schema}, {"strict", true},
                    {"description", "Where"}, {"extra", 1}}},
        {"verbosity", "low"}},
       {{"type", "json_schema"},
        {"json_schema", {{"name", "place"}, {"schema", schema}, {"strict", true}, {"description", "Where"}}}},
       {{"type", "json_schema"}, {"name", "place"}, {"schema", schema}, {"strict", true}, {"description", "Where"}}},
      {"a json schema with only a name and a schema",
       {{"format", {{"type", "json_schema"}, {"name", "place"}, {"schema", schema}}}},
       {{"type", "json_schema"}, {"json_schema", {{"name", "place"}, {"schema", schema}}}},
       {{"type", "json_schema"}, {"name", "place"}, {"schema", schema}}},
      {"a json object", {{"format", {{"type", "json_object"}}}}, {{"type", "json_object"}}, {{"type", "json_object"}}},
      {"text", {{"format", {{"type", "text"}}}}, nullptr, {{"type", "text"}}},
      {"another kind", {{"format", {{"type", "grammar"}, {"syntax", "x"}}}}, nullptr, {{"type", "text"}}},
      {"no format", {{"verbosity", "high"}}, nullptr, {{"type", "text"}}},
      {"a format of the wrong type", {{"format", "json_object"}}, nullptr, {{"type", "text"}}},
      {"a text of the wrong type", "json", nullptr, {{"type", "text"}}},
      {"no text", nullptr, nullptr, {{"type", "text"}}},
  };
  for (const formatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The body also holds a response_format of its own, which shows who wins: a JSON format under
    // text replaces it, and in the other rows it passes through untouched.
    json body = {{"model", "m"}, {"input", "x"}, {"response_format", {{"type", "client's own"}}}};
    if (!c.text.is_null()) body["text"] = c.text;
    const ai::JSONMap extra = responseExtra(body);
    ASSERT_TRUE(extra.contains("response_format"));
    EXPECT_EQ(extra.at("response_format"), c.upstream.is_null() ? body["response_format"] : c.upstream);
    EXPECT_FALSE(extra.contains("text"));
    EXPECT_EQ(responseTextConfig(body), (json{{"format", c.shown}}));
    // With the client's own member gone, the format can only come from text, and nullopt is the
    // answer for each row that has none to send.
    body.erase("response_format");
    EXPECT_EQ(responseFormat(body), c.upstream.is_null() ? std::nullopt : std::optional<json>(c.upstream));
  }
}

// The answer has three parts: the function tools to send upstream in request order, the names of
// those that were custom tools, and the hosted tools that are left out. Leaving a hosted tool out
// is no error, but a function or custom tool without a name is.
TEST(ResponsesDecode, ToolsAreFlattenedAndTranslated) {
  // A namespace is dissolved into its members, whose names get its name in front with nothing
  // added between: "mcp__fs__" and "read" give "mcp__fs__read". Its own description is lost, and a
  // member that is not an object is passed over. A function already in chat form stays as it is,
  // and a description of null or a strict of false is kept as sent.
  const json tools = json::parse(R"([
    {"type":"function","name":"exec","description":"run","parameters":{"type":"object"},"strict":false},
    {"type":"namespace","name":"mcp__fs__","description":"dropped","tools":[
      {"type":"function","name":"read","parameters":{"type":"object"}},
      {"type":"custom","name":"patch"},
      {"type":"web_search"},
      "not an object"]},
    {"type":"web_search","search_context_size":"low"},
    {"type":"function","function":{"name":"chat_form","parameters":{}}},
    {"type":"function","name":"nulls","description":null},
    {"type":"custom","name":"math_exp","description":"Evaluates an expression.",
     "format":{"type":"grammar","syntax":"lark","definition":"start: NUMBER"}},
    {"type":"custom","name":"free","format":{"type":"text"}},
    {"type":"custom","name":"digits","format":{"type":"grammar","syntax":"regex","definition":"[0-9]+"}},
    {"type":"file_search"}
  ])");
  auto got = responseTools(std::vector<nlohmann::ordered_json>(tools.begin(), tools.end()));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Each custom tool becomes a function with this schema, one required string named input, because
  // its input is free text and a function takes a JSON object. A grammar has no place in the
  // schema, so it is told in the description, after a blank line if the tool had one already;
  // format text adds nothing.
  const json input = json::parse(R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],
                                     "additionalProperties":false})");
  EXPECT_EQ(json(got->Tools), json::parse(R"([
    {"type":"function","function":{"name":"exec","description":"run","parameters":{"type":"object"},"strict":false}},
    {"type":"function","function":{"name":"mcp__fs__read","parameters":{"type":"object"}}},
    {"type":"function","function":{"name":"mcp__fs__patch","parameters":)" + input.dump() + R"(}},
    {"type":"function","function":{"name":"chat_form","parameters":{}}},
    {"type":"function","function":{"name":"nulls","description":null}},
    {"type":"function","function":{"name":"math_exp","parameters":)" + input.dump() + R"(,
      "description":"Evaluates an expression.\n\nThe input must follow this lark grammar:\nstart: NUMBER"}},
    {"type":"function","function":{"name":"free","parameters":)" + input.dump() + R"(}},
    {"type":"function","function":{"name":"digits","parameters":)" + input.dump() + R"(,
      "description":"The input must match this regular expression:\n[0-9]+"}}
  ])"));
  // Names as the model sees them, the namespace's in front, in sorted order and not in request
  // order. They are needed later to tell which of the answer's calls belong to custom tools, since
  // upstream they are functions like the rest.
  EXPECT_THAT(got->Custom, ElementsAre("digits", "free", "math_exp", "mcp__fs__patch"));
  // Each type once, in the order first met: web_search stands both in the namespace and at the top
  // level.
  EXPECT_THAT(got->Unoffered, ElementsAre("web_search", "file_search"));

  // Only hosted tools: nothing to route with.
  auto hosted = responseTools({json{{"type", "web_search"}}});
  // A request with only hosted tools is still accepted here. Whether that matters depends on the
  // tool choice, which responseToolChoice judges with the Unoffered list.
  ASSERT_TRUE(hosted.has_value());
  EXPECT_TRUE(hosted->Tools.empty());
  EXPECT_THAT(hosted->Unoffered, ElementsAre("web_search"));

  // The error names where the nameless tool stands in the request: a
  // namespace member by its namespace's place and its own, judged by its
  // own name before the namespace's is put before it; a tool after a
  // namespace by its own place.
  struct namelessCase {
    const char* tools;
    const char* message;
  };
  // Members that are dropped still count. In the second row web_search is left out, yet the blank
  // custom tool after it is tools[0].tools[1]. In the fourth row the namespace yields two tools,
  // but the one after it is tools[1], its place in the request, not tools[2].
  const std::vector<namelessCase> namelessCases = {
      {R"([{"type":"function","name":"exec"},
           {"type":"namespace","name":"ns","tools":[{"type":"function","name":"read"},{"type":"function"}]}])",
       "tools[1].tools[1].name is required"},
      {R"([{"type":"namespace","name":"ns_","tools":[{"type":"web_search"},{"type":"custom","name":"   "}]}])",
       "tools[0].tools[1].name is required"},
      {R"([{"type":"namespace","name":"ns_","tools":[{"type":"function","name":""}]}])",
       "tools[0].tools[0].name is required"},
      {R"([{"type":"namespace","name":"ns_","tools":[{"type":"function","name":"a"},{"type":"function","name":"b"}]},
           {"type":"custom","name":" "}])",
       "tools[1].name is required"},
      {R"([{"type":"function","name":" "}])", "tools[0].name is required"},
      {R"([{"type":"custom"}])", "tools[0].name is required"},
  };
  for (const namelessCase& c : namelessCases) {
    const json sent = json::parse(c.tools);
    auto nameless = responseTools(std::vector<nlohmann::ordered_json>(sent.begin(), sent.end()));
    ASSERT_FALSE(nameless.has_value()) << c.tools;
    EXPECT_EQ(nameless.error().Message(), c.message) << c.tools;
  }
}

TEST(ResponsesDecode, ToolChoiceAndPassThroughMembers) {
  // The sets differ in what a choice can still mean: offered has two tools to call, hostedOnly
  // lost both of its tools, and none had no tools to begin with. The last two give different error
  // texts.
  const responseToolSet offered = *responseTools({json{{"type", "function"}, {"name", "f"}},
                                                  json{{"type", "custom"}, {"name", "c"}}, json{{"type", "web_search"}}});
  const responseToolSet hostedOnly = *responseTools({json{{"type", "web_search"}}, json{{"type", "file_search"}}});
  const responseToolSet none;
  // Folds the three outcomes into one JSON value for comparing: an object with the error's
  // message, "(none)" when no choice is to be sent, or the choice itself. The error has to be
  // tested first, because only a successful result holds the optional.
  auto choice = [](const json& sent, const responseToolSet& tools) -> json {
    base::Result<std::optional<json>> got = responseToolChoice(sent, tools);
    if (!got) return json{{"error", got.error().Message()}};
    return got->has_value() ? **got : json("(none)");
  };
  EXPECT_EQ(choice(json{{"type", "function"}, {"name", "f"}}, offered),
            json::parse(R"({"type":"function","function":{"name":"f"}})"));
  // A custom tool went upstream as a function, so choosing it has to name a function as well.
  EXPECT_EQ(choice(json{{"type", "custom"}, {"name", "c"}}, offered),
            json::parse(R"({"type":"function","function":{"name":"c"}})"));
  // Passed on unchanged while there are tools: the plain words, a function choice without a usable
  // name, and a type that names no single tool, even if a name stands beside it.
  for (const json& asSent : {json("auto"), json("required"), json{{"type", "function"}},
                             json{{"type", "function"}, {"name", ""}}, json{{"type", "allowed_tools"}, {"name", "f"}}}) {
    EXPECT_EQ(choice(asSent, offered), asSent);
  }
  EXPECT_FALSE(responseToolChoice(std::nullopt, none)->has_value());

  // With no tool left, chat completions takes no choice at all.
  const std::string unoffered = R"(this gateway does not offer the tools "web_search", "file_search"; only function )"
                                "and custom tools reach the model";
  struct leftCase {
    json sent;
    const responseToolSet* tools;
    json want;
  };
  // Without tools, "auto" and "none" are dropped, as the answer can honour them anyway. "required"
  // or a named tool asks for a call that cannot happen, so it is an error and not silently
  // ignored. A hosted type is refused even where other tools are left, and even if the request
  // never listed it: offered lost web_search, not web_search_preview.
  const std::vector<leftCase> left = {
      {"auto", &hostedOnly, "(none)"},
      {"none", &none, "(none)"},
      {"required", &hostedOnly, {{"error", R"(tool_choice "required" cannot be met: )" + unoffered}}},
      {"required", &none, {{"error", R"(tool_choice "required" cannot be met: the request has no tools)"}}},
      {{{"type", "custom"}, {"name", "c"}},
       &hostedOnly,
       {{"error", R"(tool_choice of type "custom" cannot be met: )" + unoffered}}},
      {{{"type", "web_search_preview"}},
       &offered,
       {{"error", R"(tool_choice names the tool "web_search_preview", which this gateway does not offer; only )"
                  "function and custom tools reach the model"}}},
  };
  for (const leftCase& c : left) {
    SCOPED_TRACE(c.sent.dump());
    EXPECT_EQ(choice(c.sent, *c.tools), c.want);
  }

  // Only what chat completions takes and nothing else handles is left. max_output_tokens is
  // renamed to max_tokens and its 300 beats the client's own 9; the effort inside reasoning
  // becomes the flat reasoning_effort. Members such as temperature, stream and store do not appear
  // in the result.
  const json body = json::parse(R"({
    "model":"m","input":"x","instructions":"i","tools":[],"tool_choice":"auto","temperature":1,"stream":true,
    "previous_response_id":"p","store":false,"include":["a"],"reasoning":{"effort":"high"},"client_metadata":{},
    "prompt_cache_key":"key-1","prompt_cache_retention":"24h","text":{},"truncation":"auto","metadata":{},
    "max_output_tokens":300,"max_tool_calls":2,"service_tier":"auto","background":false,"conversation":"c",
    "safety_identifier":"s","prompt":{},
    "top_p":0.5,"user":"u","parallel_tool_calls":true,"max_tokens":9})");
  EXPECT_EQ(json(responseExtra(body)),
            json::parse(R"({"top_p":0.5,"user":"u","parallel_tool_calls":true,"max_tokens":300,"prompt_cache_key":"key-1",
                            "reasoning_effort":"high"})"));

  // A limit is sent only if it is a positive number: zero, a negative and a number written as text
  // are left out without an error.
  const std::vector<json> nothingSent = {json(0), json(-5), json("300")};
  // The loop indexes this list and nothingSent by the same i, so this one must be at least as
  // long. Its fourth entry, a reasoning that is no object, lies past the end of nothingSent and is
  // checked after the loop through back().
  const std::vector<json> noEffort = {json{{"effort", "  "}}, json{{"effort", 1}}, json{{"summary", "auto"}}, json("low")};
  for (size_t i = 0; i < nothingSent.size(); ++i) {
    SCOPED_TRACE(i);
    const ai::JSONMap extra =
        responseExtra({{"max_output_tokens", nothingSent[i]}, {"prompt_cache_key", "  "}, {"reasoning", noEffort[i]}});
    EXPECT_TRUE(extra.empty()) << json(extra).dump();
  }
  EXPECT_TRUE(responseExtra({{"reasoning", noEffort.back()}}).empty());
  // A body that is not an object yields no members instead of throwing.
  EXPECT_TRUE(responseExtra(json::array()).empty());
}

// Decoding checks the types of the members, not their meaning: the input [1] passes here, though
// responseInputMessages would refuse the item. Member names match whatever their case, as "Model"
// shows, and a null member counts as not sent.
TEST(ResponsesDecode, TheRequestMembersHaveTheirTypes) {
  auto req = decodeResponsesRequest(json::parse(R"({"Model":"m","input":[1],"store":false,"temperature":0.5,
    "tools":[{"type":"web_search"}],"tool_choice":null,"instructions":null})"));
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->Model, "m");
  EXPECT_EQ(req->Input, json::parse("[1]"));
  EXPECT_EQ(req->Store, false);
  EXPECT_EQ(req->Temperature, 0.5);
  EXPECT_EQ(req->Tools.size(), 1u);
  EXPECT_FALSE(req->ToolChoice.has_value());
  EXPECT_TRUE(req->Instructions.empty());
  // A null body is an empty request, while an array or a string in its place is an error, as the
  // last two entries below show.
  EXPECT_TRUE(decodeResponsesRequest(nullptr).has_value());
  for (const char* bad : {R"({"model":1})", R"({"stream":"yes"})", R"({"store":"no"})", R"({"tools":{}})",
                          R"({"tools":["x"]})", R"({"instructions":["a"]})", R"({"previous_response_id":5})",
                          R"({"temperature":"hot"})", "[]", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeResponsesRequest(json::parse(bad)).has_value());
  }
}

TEST(ResponsesResult, OutputItemsUsageAndShownModel) {
  ai::Response resp;
  // The answer as the reader reads a completion; arguments given as an
  // object come as its JSON text.
  auto read = ai::ReadCompletion(R"({"choices":[{"message":{"content":"text","tool_calls":[
    {"id":"c1","type":"function","function":{"name":"f","arguments":""}},
    {"id":"given","type":"function","function":{"name":"g","arguments":{"not":"text"}}},
    {"type":"function","function":{"name":"idless","arguments":"{}"}},
    {"id":"nameless","type":"function","function":{"arguments":"{}"}},
    {"id":"c2","type":"function","function":{"name":"h","arguments":"{\"x\":1}"}}]}}],
    "usage":{"prompt_tokens":7,"completion_tokens":3}})");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  resp.Answer = std::move(*read);
  resp.Model = "Vendor/Big_Model";
  resp.Tier = "free";
  // The name asked for is an automatic one, so the model shown is the one that served:
  // "Vendor/Big_Model" loses its vendor, is lowercased with a hyphen for the underscore, and takes
  // the tier as its ending. The blanks around the requested name are ignored, but those in the
  // previous response's id are given back as sent.
  const json got = makeResponsesResult(" vastolin/auto ", " resp_prev ", true, resp);
  EXPECT_THAT(got["id"].get<std::string>(), MatchesRegex("resp_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(got["model"], "vastolin/big-model-free");
  EXPECT_EQ(got["previous_response_id"], " resp_prev ");
  EXPECT_EQ(got["status"], "completed");
  EXPECT_EQ(got["store"], true);
  // The total is the sum 7 + 3. There is no input_tokens_details, because that member appears only
  // with cached prompt tokens, as the bare answer further down has.
  EXPECT_EQ(got["usage"], json::parse(R"({"input_tokens":7,"output_tokens":3,"total_tokens":10,
                                          "output_tokens_details":{"reasoning_tokens":0}})"));
  // A json object is walked in sorted order, which is why the list below is alphabetical. It fixes
  // the whole set of members, so adding one to the result fails here.
  std::vector<std::string> members;
  for (const auto& [k, v] : got.items()) members.push_back(k);
  EXPECT_THAT(members, ElementsAre("created_at", "error", "id", "incomplete_details", "model", "object", "output",
                                   "parallel_tool_calls", "previous_response_id", "status", "store", "usage"));
  const json& output = got["output"];
  // One message and four of the five calls. After the skipped nameless call the positions no
  // longer run in step: output[3] is Calls[2], but output[4] is Calls[4].
  ASSERT_EQ(output.size(), 5u);
  EXPECT_EQ(output[0], responseMessageItem(output[0]["id"].get<std::string>(), "text"));
  EXPECT_THAT(output[0]["id"].get<std::string>(), MatchesRegex("msg_[A-Za-z0-9_-]{12}"));
  // Empty arguments show "{}"; a call without an id is shown under its
  // minted one; a function call without a name is not shown.
  EXPECT_EQ(output[1]["call_id"], "c1");
  EXPECT_EQ(output[1]["arguments"], "{}");
  EXPECT_THAT(output[1]["id"].get<std::string>(), MatchesRegex("fc_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(output[2]["call_id"], "given");
  EXPECT_EQ(output[2]["arguments"], R"({"not":"text"})");
  ASSERT_EQ(resp.Answer.Calls.size(), 5u);
  // The minted part is kept in the answer and not made up while the result is built, so whoever
  // shows this call from the same answer can give it the same id.
  EXPECT_EQ(output[3]["call_id"], "call_" + resp.Answer.Calls[2].Minted);
  EXPECT_THAT(output[3]["call_id"].get<std::string>(), MatchesRegex("call_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(output[3]["name"], "idless");
  EXPECT_EQ(output[4]["call_id"], "c2");
  EXPECT_EQ(output[4]["arguments"], "{\"x\":1}");
  for (const json& item : output) EXPECT_EQ(item["status"], "completed");

  // An answer with no text and no calls gives an empty output, not a message with empty text. A
  // model asked for by name is shown under that name, trimmed, with no prefix added, and a blank
  // previous id becomes null.
  ai::Response bare;
  bare.Answer.Usage.CachedPromptTokens = 4;
  const json nothing = makeResponsesResult(" pinned/model ", "  ", false, bare);
  EXPECT_EQ(nothing["output"], json::array());
  EXPECT_EQ(nothing["model"], "pinned/model");
  EXPECT_TRUE(nothing["previous_response_id"].is_null());
  EXPECT_EQ(nothing["store"], false);
  EXPECT_EQ(nothing["usage"]["input_tokens_details"], json::parse(R"({"cached_tokens":4})"));
  // An empty name and any ending in "/auto" count as automatic too. As this answer names no
  // serving model, the slug made from an empty model and tier is shown, not the word the client
  // sent.
  for (const char* automatic : {"auto", "", "team/auto"}) {
    SCOPED_TRACE(automatic);
    EXPECT_EQ(makeResponsesResult(automatic, "", true, bare)["model"], std::string(kPublicModelPrefix) + canonicalModelSlug("", ""));
  }
}

TEST(ResponsesResult, ACallTheOutputLimitCutIsIncomplete) {
  ai::Response resp;
  resp.Answer.FinishReason = "length";
  // The first call's arguments are complete JSON and the second's stop after the colon. Both
  // belong to an answer that ended at the limit, yet only the second is marked incomplete: an
  // item's status is judged for itself and not copied from the answer's.
  resp.Answer.Calls = {ai::AnswerCall{.ID = "whole", .Name = "f", .Arguments = "{}"},
                       ai::AnswerCall{.ID = "cut", .Name = "f", .Arguments = "{\"a\":"}};
  json got = makeResponsesResult("m", "", true, resp);
  EXPECT_EQ(got["status"], "incomplete");
  EXPECT_EQ(got["incomplete_details"], json::parse(R"({"reason":"max_output_tokens"})"));
  ASSERT_EQ(got["output"].size(), 2u);
  EXPECT_EQ(got["output"][0]["status"], "completed");
  EXPECT_EQ(got["output"][1]["status"], "incomplete");

  // The same arguments in an answer that was not cut are the model's own.
  resp.Answer.FinishReason = "tool_calls";
  // Broken arguments alone do not make a call incomplete; the finish reason has to say that the
  // limit was reached as well.
  got = makeResponsesResult("m", "", true, resp);
  EXPECT_EQ(got["status"], "completed");
  EXPECT_EQ(got["output"][1]["status"], "completed");
}

// The way back from the wrapping that responseInputMessages and responseTools apply: the text is
// taken out of the input member again, so the client sees what the model meant for the tool and
// not the JSON around it.
TEST(ResponsesResult, ACallOfACustomToolIsACustomToolCallItemWithItsInput) {
  struct inputCase {
    std::string arguments;
    std::string input;
  };
  // What a model writes other than the one input member is the input as
  // it stands.
  const std::vector<inputCase> cases = {
      {R"({"input":"*** Begin Patch\n+x = \"1\"\n"})", "*** Begin Patch\n+x = \"1\"\n"},
      {R"( { "input" : "" } )", ""},
      {R"({"input":5})", R"({"input":5})"},
      {"print(1)", "print(1)"},
      {"", ""},
  };
  for (const inputCase& c : cases) {
    SCOPED_TRACE(c.arguments);
    ai::Response resp;
    // Both calls carry the same arguments, so only the name decides: "patch" is in the set of
    // custom names given below, "read" is not and stays a function call.
    resp.Answer.Calls = {ai::AnswerCall{.ID = "call_1", .Name = "patch", .Arguments = c.arguments},
                         ai::AnswerCall{.ID = "call_2", .Name = "read", .Arguments = c.arguments}};
    const json output = makeResponsesResult("m", "", true, resp, customToolNames{"patch"})["output"];
    ASSERT_EQ(output.size(), 2u);
    EXPECT_THAT(output[0]["id"].get<std::string>(), MatchesRegex("ctc_[A-Za-z0-9_-]{12}"));
    // The item id is minted anew for each result, so it is read from the output to build the
    // expected item. The call id is the upstream's own and must come through unchanged, since the
    // tool's output will name it.
    EXPECT_EQ(output[0], responseCustomToolCallItem(output[0]["id"].get<std::string>(), "call_1", "patch", c.input));
    EXPECT_EQ(output[1]["type"], "function_call");
  }
}

}  // namespace
}  // namespace vastolin::gateway
