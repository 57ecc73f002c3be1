// Decoding an Anthropic messages request: the request's own members, the
// system prompt and the conversation translated into the routed chat form
// (tool_use blocks become tool calls of the assistant message, tool_result
// blocks tool messages right after it, cache_control marks stay on text
// blocks, thinking blocks are left out), the tools, the tool choice and the
// structured output in their chat form, and the character-based input
// estimate that both the messages and the token count endpoints report.
//
// Member names match exactly first, else ignoring ASCII case; members that
// a record does not know are ignored; null leaves a member unset; a value
// of the wrong type fails the whole request. Every function works on an
// already parsed document, so no input can make them read beyond it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/error.h"

namespace vastolin::gateway {

inline constexpr std::string_view kAnthropicLimitsMessage =
    "max_tokens must be positive and messages must not be empty";
inline constexpr std::string_view kAnthropicNoMessages = "messages must not be empty";
inline constexpr std::string_view kAnthropicToolMessage = "each tool requires a name and input_schema";
// A tool choice of type "any" or "tool" in a request without tools.
inline constexpr std::string_view kToolChoiceWithoutToolsMessage =
    "tool_choice of type any or tool requires tools: the request has none";
// A thread lives on the server that keeps it; this gateway keeps none, so a
// request that names one would lose the turns before it.
inline constexpr std::string_view kAnthropicThreadMessage =
    "thread is not supported: this gateway keeps no threads; send the whole conversation in messages";

// One tool as sent; other members of a tool are ignored.
struct anthropicTool {
  std::string Name{};
  std::string Description{};
  std::optional<nlohmann::ordered_json> InputSchema{};  // an object; none when absent or null
};

// A messages request as read.
struct anthropicRequest {
  std::string Model{};
  int64_t MaxTokens = 0;
  nlohmann::ordered_json System{};                 // null when absent
  std::vector<nlohmann::ordered_json> Messages{};  // the elements, each still to be read
  // Each element of Messages as its text stood in the body, for the input
  // estimate.
  std::vector<std::string> MessageTexts{};
  std::vector<anthropicTool> Tools{};
  nlohmann::ordered_json ToolChoice{};  // null when absent
  bool DisableParallelToolUse = false;   // the tool choice's "disable_parallel_tool_use"
  // The structured output asked for: "output_config"."format", else the
  // older top-level "output_format"; an object, null when neither is given.
  nlohmann::ordered_json OutputFormat{};
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<int64_t> TopK{};
  std::vector<std::string> StopSequences{};
  bool Stream = false;
  nlohmann::json Thread{};  // null when absent
};

// The request in body (a JSON object, or null: no members). An error for
// any other document and for a member of the wrong type.
base::Result<anthropicRequest> decodeAnthropicRequest(std::string_view body);

// The text of a value that may be a string or a list of text blocks, the
// blocks' texts joined with joiner: empty for null. Errors: "must be a
// string or text blocks", "must contain text blocks", "unsupported block
// type <quoted type>".
base::Result<std::string> anthropicText(const nlohmann::ordered_json& raw, std::string_view joiner = {});

// The text blocks of a content value, each {"type", "text"} with its
// "cache_control" when that is an object; none unless at least one carries
// one (and none for a value that is not a list of objects).
std::optional<std::vector<nlohmann::ordered_json>> cacheMarkedBlocks(const nlohmann::ordered_json& raw);

// The system prompt and the messages in the routed chat form, in order.
// Every error text names the element (and block) it is about and is fit to
// show to the client.
base::Result<std::vector<ai::ChatMessage>> anthropicMessages(const anthropicRequest& req);

// The name a chat completions json_schema format needs, which an Anthropic
// format has none of.
inline constexpr std::string_view kAnthropicSchemaName = "structured_output";

// The chat-form "response_format" of the structured output the request asks
// for: a format of type "json_schema" becomes {"type":"json_schema",
// "json_schema":{its members as copySchemaMembers copies them, "name"
// kAnthropicSchemaName unless it has a non-empty one, "strict": true}}, as
// Anthropic's structured output is always strict; none for no format and
// for one of another type.
std::optional<nlohmann::ordered_json> anthropicResponseFormat(const anthropicRequest& req);

// The tools in their chat form, in the order sent; an error (with
// kAnthropicToolMessage) when a tool's name is blank or it has no schema.
base::Result<std::vector<nlohmann::ordered_json>> anthropicTools(const std::vector<anthropicTool>& tools);

// The chat-form tool choice; none for null. Errors: "tool_choice is
// invalid", "tool_choice type tool requires name", "unsupported
// tool_choice type <quoted type>".
base::Result<std::optional<nlohmann::ordered_json>> anthropicToolChoice(const nlohmann::ordered_json& raw);

// The input token estimate, at least 1: a quarter of the characters (code
// points, rounded up) of the system text, of each message element as it
// stood in the body and of the tool list.
int64_t estimateAnthropicInput(const anthropicRequest& req);

// A quarter of the code points of text, rounded up; an invalid byte counts
// as one.
int64_t quarterRunes(std::string_view text);

}  // namespace vastolin::gateway
