// The view of an Anthropic messages body: the system prompt and every turn
// in the chat form; only the texts of tool results may be replaced.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "compress/wire_view.h"

namespace vastolin::compress::internal {

namespace {

// Stands in the message text where an image was; the image data itself is not carried over.
constexpr std::string_view imageStubText = "[image omitted]";

// Input and Content stay raw JSON, because how they are read depends on the block's type. The
// first member that gives an error fails the whole block.
base::Result<anthropicBlock> decodeAnthropicBlock(const objectMembers& record) {
  anthropicBlock b;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"type", &b.Type},
                           {"text", &b.Text},
                           {"id", &b.ID},
                           {"name", &b.Name},
                           {"tool_use_id", &b.ToolUseID}}) {
    if (base::Error err = record.String(name, *out)) return base::Fail(err);
  }
  b.Input = record.Raw("input");
  b.Content = record.Raw("content");
  if (base::Error err = record.Bool("is_error", b.IsError)) return base::Fail(err);
  return b;
}

// The messages of an Anthropic body, decoded leniently from its record.
base::Result<std::vector<anthropicMsg>> decodeAnthropicMessages(std::string_view body, const objectMembers& record) {
  std::vector<anthropicMsg> msgs;
  const base::JSONMember* member = record.Field("messages");
  // A missing or null "messages" counts as an empty list here and not as an error;
  // anthropicWireView looks the member up again through arrayField.
  if (member == nullptr) return msgs;
  const std::string_view raw = member->value_span.Of(body);
  if (raw == "null") return msgs;
  if (raw.front() != '[') return base::Fail(fieldTypeError(raw, "messages", "array"));
  auto elements = arraySpans(body, member->value_span.begin);
  if (!elements) return base::Fail(elements.error());
  for (const base::JSONSpan& element : *elements) {
    auto m = readRecord(body, element.begin, "anthropic message");
    if (!m) return base::Fail(m.error());
    anthropicMsg msg;
    if (base::Error err = m->String("role", msg.Role)) return base::Fail(err);
    msg.Content = m->Raw("content");
    msgs.push_back(msg);
  }
  return msgs;
}

// Turns one Anthropic message into chat messages. Each tool result becomes a tool message of its
// own, in block order, and the joined text with the tool calls follows as one last message. User
// blocks tool_result A, text "go", tool_result B thus give tool A, tool B, then user "go". Blocks
// of other types are skipped.
std::vector<wireMsg> anthropicTurn(std::string_view role, const anthropicContent& content) {
  const std::string turnRole = role.empty() ? "user" : std::string(role);
  if (!content.isBlocks) return {wireMsg{.Role = turnRole, .Content = content.text}};
  std::vector<std::string> texts;
  std::vector<nlohmann::json> calls;
  std::vector<wireMsg> out;
  for (const anthropicBlock& b : content.blocks) {
    if (b.Type == "text" || b.Type.empty()) {
      if (!b.Text.empty()) texts.push_back(b.Text);
    } else if (b.Type == "image") {
      texts.emplace_back(imageStubText);
    } else if (b.Type == "tool_use") {
      std::string_view args = base::TrimSpace(b.Input);
      // Missing, blank or null input becomes an empty object, so that the arguments text still
      // parses as JSON.
      if (args.empty() || args == "null") args = "{}";
      // The chat form carries arguments as a string holding JSON text, not as a nested object.
      calls.push_back({{"id", b.ID}, {"type", "function"}, {"function", {{"name", b.Name}, {"arguments", args}}}});
    } else if (b.Type == "tool_result") {
      std::string text = anthropicText(b.Content, "\n", true);
      if (b.IsError) text = "Error: " + text;
      out.push_back(wireMsg{.Role = "tool", .Content = std::move(text), .ToolCallID = b.ToolUseID});
    }
  }
  const std::string text = base::JoinStrings(texts, "\n");
  // Only an assistant turn carries its calls on. It adds nothing when it has neither text nor
  // calls, while another role that produced no message at all still yields one with empty text. A
  // turn made only of tool results gets no empty message after them.
  if (turnRole == "assistant") {
    if (!text.empty() || !calls.empty())
      out.push_back(wireMsg{.Role = turnRole, .Content = text, .ToolCalls = std::move(calls)});
  } else if (!text.empty() || out.empty()) {
    out.push_back(wireMsg{.Role = turnRole, .Content = text});
  }
  return out;
}

}  // namespace

// Does not fail: content is read as blocks only if every element of the array decodes, and as a
// string if it is a JSON string. Whatever else arrives is kept as its own raw JSON in text.
// Missing or null content gives empty text.
anthropicContent decodeAnthropicContent(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (t.front() == '[') {
    if (auto elements = arraySpans(t, 0)) {
      anthropicContent c{.isBlocks = true};
      for (const base::JSONSpan& element : *elements) {
        auto record = readRecord(t, element.begin, "anthropic block");
        auto block = record ? decodeAnthropicBlock(*record) : base::Fail(record.error());
        if (!block) {
          // One bad element gives up the block reading of the whole list, and the raw array
          // becomes the text.
          c.isBlocks = false;
          break;
        }
        c.blocks.push_back(std::move(*block));
      }
      if (c.isBlocks) return c;
    }
  }
  if (t.front() == '"') {
    if (auto s = decodeJSONString(t)) return {.text = std::move(*s)};
  }
  return {.text = std::string(t)};
}

// Flattens content to text. Empty text blocks are kept here, unlike in anthropicTurn: "a", "", "b"
// joined by a newline give an empty line between a and b. Without imageStub images leave no trace.
std::string anthropicText(std::string_view raw, std::string_view separator, bool imageStub) {
  anthropicContent c = decodeAnthropicContent(raw);
  if (!c.isBlocks) return std::move(c.text);
  std::vector<std::string> parts;
  for (const anthropicBlock& b : c.blocks) {
    if (b.Type == "text" || b.Type.empty()) {
      parts.push_back(b.Text);
    } else if (b.Type == "image" && imageStub) {
      parts.emplace_back(imageStubText);
    }
  }
  return base::JoinStrings(parts, separator);
}

std::vector<wireMsg> anthropicChat(const anthropicMsg& message) {
  return anthropicTurn(message.Role, decodeAnthropicContent(message.Content));
}

// Finds the JSON string, quotes included, that may be replaced for one tool result; an empty span
// means the result must stay as it is. It accepts a plain string content, or a list of exactly one
// text block whose text is a string.
base::JSONSpan anthropicResultSpan(std::string_view body, base::JSONSpan block, const anthropicBlock& decoded) {
  // The view shows an error result with "Error: " in front, which the body does not contain, so
  // its text and its bytes would not correspond.
  if (decoded.IsError) return {};
  auto members = objectSpans(body, block.begin);
  if (!members) return {};
  // Only a content member that no other member could be read as.
  const auto content = members->Sole("content");
  if (!content) return {};
  const std::string_view value = content->Of(body);
  if (value.front() == '"') return *content;
  if (value.front() != '[') return {};
  auto elements = arraySpans(body, content->begin);
  // With several parts the view holds their joined text, and no single string in the body stands
  // for that.
  if (!elements || elements->size() != 1 || body[elements->front().begin] != '{') return {};
  auto part = objectSpans(body, elements->front().begin);
  if (!part) return {};
  std::string type;
  if (part->String("type", type)) type.clear();
  if (!type.empty() && type != "text") return {};
  const auto text = part->Sole("text");
  if (!text || text->Of(body).front() != '"') return {};
  return *text;
}

// Reads the body twice, once decoded for the message texts and once as spans for the places to
// replace, and pairs the two by index. Wherever their counts disagree it fails, since a shifted
// index would put one message's replacement into another.
base::Result<wireView> anthropicWireView(std::string_view body) {
  wireView view;
  if (auto doc = base::ScanDocument(body); !doc) return base::Fail(doc.error());
  auto record = readRecord(body, 0, "anthropic request");
  if (!record) return base::Fail(record.error());
  auto msgs = decodeAnthropicMessages(body, *record);
  if (!msgs) return base::Fail(msgs.error());
  // A body of null decodes but has no members to take spans of.
  if (base::TrimSpace(body).front() != '{') return base::Fail(ErrNotJSONObject);

  const std::string_view system = record->Raw("system");
  if (!system.empty() && system != "null") {
    std::string text = anthropicText(system, "\n", false);
    // The system prompt comes first in the view. It belongs to no element of "messages", hence the
    // index -1, and it is never offered for replacement.
    if (!text.empty()) view.add(wireMsg{.Role = "system", .Content = std::move(text)}, {}, false, -1);
  }
  auto elements = arrayField(body, *record, "messages");
  if (!elements) return base::Fail(elements.error());
  if (elements->size() != msgs->size()) return base::Fail(ErrMessagesMismatch);
  view.cached = lastCached(body, *elements);

  for (size_t mi = 0; mi < msgs->size(); ++mi) {
    const anthropicContent content = decodeAnthropicContent((*msgs)[mi].Content);
    std::vector<wireMsg> chat = anthropicTurn((*msgs)[mi].Role, content);
    std::vector<base::JSONSpan> targets;
    if (content.isBlocks) {
      auto members = objectSpans(body, (*elements)[mi].begin);
      if (!members) return base::Fail(members.error());
      const auto blocksSpan = members->Span("content");
      if (!blocksSpan) return base::Fail(ErrBlocksMismatch);
      auto blocks = arraySpans(body, blocksSpan->begin);
      if (!blocks || blocks->size() != content.blocks.size()) return base::Fail(ErrBlocksMismatch);
      // Collects one target per tool_result in block order, the order in which anthropicTurn emits
      // its tool messages. A result that must not change still takes its place with an empty span,
      // or the later ones would shift.
      for (size_t b = 0; b < blocks->size(); ++b)
        if (content.blocks[b].Type == "tool_result")
          targets.push_back(anthropicResultSpan(body, (*blocks)[b], content.blocks[b]));
      // Blocks read from one of several content members in different case
      // may not be the ones the upstream reads: none of them is replaced.
      if (!members->Sole("content")) std::fill(targets.begin(), targets.end(), base::JSONSpan{});
    }
    const size_t tools = static_cast<size_t>(
        std::count_if(chat.begin(), chat.end(), [](const wireMsg& m) { return m.Role == "tool"; }));
    // A message whose own role is "tool" yields a tool message without a tool_result block: plain
    // string content gives one such message and no target. The list is then refilled with empty
    // spans, which keeps next in range and replaces nothing.
    if (tools != targets.size()) targets.assign(tools, base::JSONSpan{});
    size_t next = 0;
    for (wireMsg& m : chat) {
      if (m.Role == "tool") {
        const base::JSONSpan span = targets[next++];
        view.add(std::move(m), span, span.size() > 0, static_cast<int>(mi));
      } else {
        view.add(std::move(m), {}, false, static_cast<int>(mi));
      }
    }
  }
  return view;
}

}  // namespace vastolin::compress::internal
