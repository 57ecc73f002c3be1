// The inside of PrepareWire: the views that read a body as chat messages
// with the byte span of each replaceable text, the span readers they share,
// and the planning of the splices. Seen by the package's sources and their
// tests only.
//
// Every span is absolute: an offset into the whole body. A member's span
// covers its value without the white space around it.
//
// Thread safety: pure functions; call them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_scan.h"
#include "compress/wire.h"

namespace vastolin::compress::internal {

inline const base::Error ErrNotJSONObject = base::Error::New("not a JSON object");
inline const base::Error ErrNotJSONArray = base::Error::New("not a JSON array");
inline const base::Error ErrMessagesMismatch = base::Error::New("messages mismatch");
inline const base::Error ErrBlocksMismatch = base::Error::New("blocks mismatch");

// The members of one JSON object in document order, duplicates included.
// Decoding looks a field up leniently (Field); the spans that get rewritten
// are found by exact name, and only a member that no other member of its
// object could be taken for (Sole) is ever written over.
class objectMembers {
 public:
  objectMembers() = default;
  objectMembers(std::string_view text, std::vector<base::JSONMember> members)
      : text_(text), members_(std::move(members)) {}

  // The span of the last member named exactly name.
  std::optional<base::JSONSpan> Span(std::string_view name) const;
  // The span of the member named exactly name when no other member's name
  // equals it ignoring case; otherwise (duplicates, or none) nothing.
  std::optional<base::JSONSpan> Sole(std::string_view name) const;
  // The member a field decodes from: the last exact match, else the first
  // member whose name equals it ignoring ASCII case.
  const base::JSONMember* Field(std::string_view name) const;

  // Lenient field decoding: an absent member or null leaves out as it was;
  // a value of another JSON type is an error.
  base::Error String(std::string_view name, std::string& out) const;
  base::Error Bool(std::string_view name, bool& out) const;
  // The field's JSON text as sent ("null" included); empty when absent.
  std::string_view Raw(std::string_view name) const;

  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
  std::vector<base::JSONMember> members_;
};

// The members of the object that starts at pos of text (after white space);
// "not a JSON object" when no object starts there.
base::Result<objectMembers> objectSpans(std::string_view text, size_t pos);
// The element spans of the array that starts at pos; "not a JSON array"
// when none does.
base::Result<std::vector<base::JSONSpan>> arraySpans(std::string_view text, size_t pos);
// The elements of the top-level member key when it holds an array; none
// when it is absent or holds anything else.
base::Result<std::vector<base::JSONSpan>> arrayField(std::string_view body, const objectMembers& members,
                                                     std::string_view key);
// Index of the last item whose bytes hold "cache_control" in quotes; -1.
int lastCached(std::string_view body, const std::vector<base::JSONSpan>& items);
// The bytes, trimmed of white space, begin with a double quote.
bool isJSONString(std::string_view bytes);

// A record decoded leniently from the value at pos: an object's members, or
// none for null; any other value is the error "json: cannot unmarshal <kind>
// into <what> of type object".
base::Result<objectMembers> readRecord(std::string_view text, size_t pos, std::string_view what);
// "json: cannot unmarshal <kind> into field "<field>" of type <type>", the
// kind being that of the JSON value text.
base::Error fieldTypeError(std::string_view value, std::string_view field, std::string_view type);
// The value of a JSON string token.
base::Result<std::string> decodeJSONString(std::string_view token);

// The text of a chat "content" value: a string, the text parts of an array,
// or the JSON text of any other value.
base::Result<std::string> wireChatContent(std::string_view raw);

// One message of a view in the chat form.
struct wireMsg {
  std::string Role{};
  std::string Content{};
  std::vector<nlohmann::json> ToolCalls{};
  std::string ToolCallID{};
  std::string Name{};
};

// The editable view of one body: per message its chat form, the span of the
// JSON string that holds its text, whether that string may be replaced and
// the index of the body's message element it came from (-1 for a top-level
// member). The spans of writable messages never overlap.
struct wireView {
  std::vector<wireMsg> msgs;
  std::vector<base::JSONSpan> spans;
  std::vector<bool> writable;
  std::vector<int> src;
  // The last element of the message array that holds a cache marker; -1.
  int cached = -1;

  void add(wireMsg msg, base::JSONSpan span, bool canWrite, int from);
};

base::Result<wireView> chatWireView(std::string_view body);
base::Result<wireView> anthropicWireView(std::string_view body);
base::Result<wireView> responsesWireView(std::string_view body);

// Anthropic content: blocks, or else a text.
struct anthropicBlock {
  std::string Type{};
  std::string Text{};
  std::string ID{};
  std::string Name{};
  std::string_view Input{};  // raw JSON
  std::string ToolUseID{};
  std::string_view Content{};  // raw JSON
  bool IsError = false;
};
struct anthropicContent {
  std::vector<anthropicBlock> blocks{};
  std::string text{};
  bool isBlocks = false;
};
struct anthropicMsg {
  std::string Role{};
  std::string_view Content{};  // raw JSON
};
anthropicContent decodeAnthropicContent(std::string_view raw);
std::string anthropicText(std::string_view raw, std::string_view separator, bool imageStub);
std::vector<wireMsg> anthropicChat(const anthropicMsg& message);
// The string of one tool result that may be replaced; {0, 0} when none.
base::JSONSpan anthropicResultSpan(std::string_view body, base::JSONSpan block, const anthropicBlock& decoded);

// The text each message is to have.
std::vector<std::string> prepareContents(const std::vector<wireMsg>& messages, const Options& options);
bool protectedTool(const std::vector<std::string>& list, std::string_view name);
std::string toolNameOf(const std::vector<wireMsg>& messages, size_t index);
// text as one JSON string, "<", ">" and "&" as they are.
std::string encodeJSONString(std::string_view text);

// One splice: the span of the body and the JSON string written over it.
struct edit {
  base::JSONSpan span;
  std::string text;
};

// The splices of one call, sorted by span, with the bytes they save and the
// saving the Post hook claims.
struct wirePlan {
  std::vector<edit> edits;
  int64_t applied = 0;
  int64_t postSaved = 0;
};
base::Result<wirePlan> planWire(std::string_view kind, std::string_view body, const Options& options);

}  // namespace vastolin::compress::internal
