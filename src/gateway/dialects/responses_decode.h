// Decoding a Responses request into the routed chat form: the request's own
// members, its input items (a string, messages, function calls and their
// outputs, references to stored output items), its tools (namespaces
// flattened, hosted tools dropped), its tool choice, its structured output
// and the members passed through to the upstream.
//
// The request's members match exactly first, else ignoring ASCII case;
// unknown members are ignored; null leaves a member unset; a member of the
// wrong type is an error. Every function works on an already parsed
// document.
//
// Thread safety: pure functions; responseInputMessages calls its lookup on
// the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/error.h"
#include "gateway/dialects/responses_custom_tools.h"
#include "gateway/dialects/responses_namespaces.h"

namespace vastolin::gateway {

inline constexpr std::string_view kInputRequiredMessage = "input is required";
// A conversation object lives on the server that keeps it; this gateway
// keeps none, so a request that names one would lose the turns before it.
inline constexpr std::string_view kConversationUnkeptMessage =
    "conversation is not supported: this gateway keeps no conversation objects; continue a conversation with "
    "previous_response_id, or send the whole history in input";

// A Responses request as read.
struct responsesRequest {
  std::string Model{};
  nlohmann::ordered_json Input{};  // null when absent or null
  std::string Instructions{};
  std::vector<nlohmann::ordered_json> Tools{};         // each a JSON object
  std::optional<nlohmann::ordered_json> ToolChoice{};  // none when absent or null
  std::optional<double> Temperature{};
  bool Stream = false;
  std::string PreviousResponseID{};
  std::optional<bool> Store{};  // none: store
  nlohmann::json Conversation{};  // null when absent or null
};

// The request members of body (an object, or null: no members). An error
// for any other value and for a member of the wrong type; "tools" must be a
// list of objects.
base::Result<responsesRequest> decodeResponsesRequest(const nlohmann::ordered_json& body);

// What a stored output item of the caller's scope said, by the item's id,
// as an assistant message (its text, or its one tool call); none when no
// such item is stored.
using responseItemLookup = std::function<std::optional<ai::ChatMessage>(std::string_view id)>;

// The input in the routed chat form: a string is one user message; a list
// gives one message per item, in order. Items of type "message" (or of no
// type) keep their trimmed role and their content as text;
// "function_call" items become an assistant message with their tool call,
// "custom_tool_call" items one with the call of the function that stands
// for the custom tool (its arguments customToolArguments of the input),
// either named by flattenedToolName of its "namespace" and its "name";
// "function_call_output" and "custom_tool_call_output" items a tool
// message; "item_reference" items what lookup finds under their trimmed
// "id". Consecutive calls (call items, or references to them) make one
// message holding all their calls in order. Errors, i the item's
// zero-based index: "input is required" (absent or null), "input must be a
// string or an array of input items", "input[i] is invalid" (also for a
// custom tool call whose input is not a string), "input[i].role is
// required", "input[i].content: <cause>", "input[i] function call requires
// call_id and name" (or "custom tool call"), "input[i] function output
// requires call_id" (or "custom tool output"), "input[i].output: <cause>",
// "input[i] item reference requires id", "input[i] refers to item <quoted
// id>, which is not stored here: it is unknown, expired, or belongs to
// another user" (also for every reference when lookup is empty) and
// "input[i] has unsupported item type <quoted type>".
base::Result<std::vector<ai::ChatMessage>> responseInputMessages(const nlohmann::ordered_json& input,
                                                                 const responseItemLookup& lookup = {});

// The tools of a request in the chat form.
struct responseToolSet {
  std::vector<nlohmann::ordered_json> Tools{};  // in the order sent
  customToolNames Custom{};             // the functions that stand for custom tools
  toolNamespaces Namespaces{};          // the functions that stand for members of namespaces
  // The types of the tools dropped (hosted tools), in the order sent, each
  // once.
  std::vector<std::string> Unoffered{};
};

// The tools in the chat form: each namespace replaced by its function and
// custom members, named by the namespace's name directly followed by the
// member's (each such name in Namespaces, by the member it stands for,
// unless the namespace's name is empty); tools that are neither functions
// nor custom tools dropped (and named in Unoffered); a function with a
// "function" object kept as it is, any other turned into {"type":
// "function","function":{name, and description, parameters and strict when
// given}}; a custom tool turned into its chat function
// (customToolFunction). The error "tools[i].name is required" for a
// function or custom tool whose name is missing or blank,
// "tools[i].tools[j].name is required" for such a member of a namespace
// (whose own name is judged before the namespace's is put before it).
base::Result<responseToolSet> responseTools(const std::vector<nlohmann::ordered_json>& tools);

// The tool choice in the chat form, for the tools as translated: an object
// of type "function" or "custom" with a non-empty name becomes
// {"type":"function","function":{"name":...}}; an object of a hosted tool's
// type is an error, as no tool here could meet it. With no tool left,
// "auto" and "none" send no choice, since chat completions takes one only
// beside tools, and any other choice is an error. The errors name the
// tools this gateway does not offer. Any other value goes as it came.
base::Result<std::optional<nlohmann::ordered_json>> responseToolChoice(const std::optional<nlohmann::ordered_json>& choice,
                                                               const responseToolSet& tools);

// The members of body that go upstream as they are ("top_p", "user",
// "parallel_tool_calls" and the like): all but those the request translates
// or that have no chat counterpart (matched exactly); a positive
// "max_output_tokens" comes back as "max_tokens", replacing the client's
// own, a non-blank "prompt_cache_key" stays, the structured output of
// "text.format" comes as "response_format" (responseFormat), replacing the
// client's own, and a non-blank "reasoning.effort" as "reasoning_effort"
// with the same word. None for a body that is not an object.
ai::JSONMap responseExtra(const nlohmann::ordered_json& body);

// The chat form of the structured output that "text.format" asks for: a
// format of type "json_schema" becomes {"type":"json_schema","json_schema":
// {"name","schema","strict","description", those sent, as sent}}, one of
// type "json_object" {"type":"json_object"}; none for type "text", for no
// format and for any other kind.
std::optional<nlohmann::ordered_json> responseFormat(const nlohmann::ordered_json& body);

// The members of a json_schema format that the chat form carries ("name",
// "schema", "strict", "description", those present), as sent and in the
// order sent, copied from format into out; the Anthropic structured output
// is built on it too.
void copySchemaMembers(const nlohmann::ordered_json& format, nlohmann::ordered_json& out);

// The result's "text": {"format": the format acted on}, the members of a
// "json_schema" format that go upstream as sent, {"type":"json_object"}, or
// {"type":"text"} when nothing was asked that goes upstream.
nlohmann::ordered_json responseTextConfig(const nlohmann::ordered_json& body);

}  // namespace vastolin::gateway
