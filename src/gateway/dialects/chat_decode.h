// Decoding an OpenAI-style chat request: the request's own members, its
// messages (content as text or a list of text blocks, tool calls, and the
// members it does not translate, kept as sent), the members passed through
// to the upstream untouched, and the
// router's raw tool calls turned back into reply tool calls. The Anthropic
// and Responses adapters share decodeTextContent and toolCalls.
//
// Member names match exactly first, else ignoring ASCII case; members that a
// record does not know are ignored; null leaves a member unset; a value of
// the wrong type is an error. Every function works on an already parsed
// document, so no input can make them read beyond it.
//
// Thread safety: pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat_wire.h"
#include "ai/types.h"
#include "base/error.h"
#include "base/json.h"

namespace vastolin::gateway {

// The content block types whose text a message's content takes, compared
// exactly.
inline constexpr std::string_view kTextBlockTypes[] = {"text", "input_text", "output_text"};

// A chat request as read.
struct chatRequest {
  std::string Model{};
  // The "messages" member of the decoded body, an array; null when absent
  // or null. It points into that body, which must outlive it.
  const nlohmann::ordered_json* Messages = nullptr;
  std::vector<nlohmann::ordered_json> Tools{};         // each a JSON object
  std::optional<nlohmann::ordered_json> ToolChoice{};  // none when absent or null
  double Temperature = 0;                              // 0 when absent or null
  bool Stream = false;
  // "stream_options.include_usage": whether the client asked for the
  // stream's usage chunk (the gateway asks the upstream for it anyway).
  bool IncludeUsage = false;
  // Whether the body asks for more than one choice: a number "n" above 1
  // (any other "n" travels on as it came).
  bool SeveralChoices = false;
};

// The "tools" and "tool_choice" members as both OpenAI dialects carry them:
// tools an array of objects (absent or null: none), a tool choice that is
// not null kept as sent. A member of another type fails.
base::Error decodeToolMembers(const base::OrderedObjectReader& rd, std::vector<nlohmann::ordered_json>& tools,
                              std::optional<nlohmann::ordered_json>& toolChoice);

// The request members of body (an object, or null: no members). An error
// for any other value and for a member of the wrong type: "messages" must
// be an array, "tools" an array of objects.
base::Result<chatRequest> decodeChatRequest(const nlohmann::ordered_json& body);
// The request points into body: a temporary would dangle.
base::Result<chatRequest> decodeChatRequest(const nlohmann::ordered_json&& body) = delete;

// The text of a message's content: empty for null; a string's text; the
// "text" of every block of a list joined with nothing between. Errors:
// "must contain text blocks" (a list that is not of objects with text
// members), "block <i> has unsupported type <quoted type>" (the first block
// whose type is not a text type), "must be a string or text block array"
// (any other value).
base::Result<std::string> decodeTextContent(const nlohmann::ordered_json& raw);

// One tool call: "id", "type" and "function" with "name" and "arguments",
// every one text; its other members ("custom" and the like) kept as sent.
base::Result<ai::ToolCall> decodeToolCall(const nlohmann::ordered_json& v);

// The messages of a list, in order, each with its members other than
// "role", "content", "name", "tool_call_id" and "tool_calls" kept as sent,
// and a null content kept null. Errors: "messages[<i>] is invalid" for
// an element that is not a message (not an object, a member of the wrong
// type, a tool call whose arguments are not text), and
// "messages[<i>].content: <cause>" for content that is not text.
base::Result<std::vector<ai::ChatMessage>> decodeChatMessages(const nlohmann::ordered_json& list);

// The members of body that go to the upstream as they are: all but
// "model", "messages", "tools", "tool_choice", "temperature" and "stream"
// (in any letter case, as the request reader matched them so). None for a
// body that is not an object.
ai::JSONMap chatExtra(const nlohmann::ordered_json& body);

// The wire of a chat request whose body (the text doc was read from, notes
// what the read found) may lend its own bytes to the upstream bodies: a
// view of every message whose encoding would give it back member for member
// ("role" text, "content" text or null, "name" and "tool_call_id" when not
// empty, "tool_calls" when a non-empty list of calls that give themselves
// back so, each spelt so, and members passed on as sent), and of the
// "tools" array; a member holding a number other than an integer is left
// to the encoding, which may write it otherwise. None when no message
// may go as written, when the text does not say exactly what doc holds, or
// when more than one member of the body is "messages" ignoring case. The
// wire keeps body.
std::shared_ptr<ai::ChatWire> chatWire(const std::shared_ptr<const std::string>& body,
                                       const nlohmann::ordered_json& doc, const base::JSONReadNotes& notes);

// The routed form of a decoded chat request: its messages, tools, tool
// choice, temperature, the pass-through members of doc, and the wire of
// body (the text doc was read from, notes what the read found), which it
// takes.
ai::Request routedChatRequest(chatRequest req, std::vector<ai::ChatMessage> messages,
                              const nlohmann::ordered_json& doc, const base::JSONReadNotes& notes, std::string body);

// The router's raw tool calls as reply tool calls; none at all when the list
// is empty or any element is not a tool call.
std::vector<ai::ToolCall> toolCalls(const std::vector<nlohmann::ordered_json>& raw);

}  // namespace vastolin::gateway
