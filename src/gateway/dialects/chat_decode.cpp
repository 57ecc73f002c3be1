#include "gateway/dialects/chat_decode.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace vastolin::gateway {

namespace {

using json = nlohmann::ordered_json;

// The request members that the routed request carries itself; the rest
// travels to the upstream as it came.
constexpr std::array<std::string_view, 6> kOwnMembers = {"model", "messages", "tools", "tool_choice",
                                                         "temperature", "stream"};

bool isTextBlockType(std::string_view type) {
  return std::find(std::begin(kTextBlockTypes), std::end(kTextBlockTypes), type) != std::end(kTextBlockTypes);
}

struct textBlock {
  std::string type;
  std::string text;
};

// A list of content blocks; none when an element is not a block.
std::optional<std::vector<textBlock>> decodeBlocks(const json& list) {
  std::vector<textBlock> blocks;
  blocks.reserve(list.size());
  for (const json& item : list) {
    auto rd = base::OrderedObjectReader::Of(item, "content block");
    if (!rd) return std::nullopt;
    textBlock b;
    rd->Field("type", b.type);
    rd->Field("text", b.text);
    if (rd->Err()) return std::nullopt;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// The members of a message the gateway reads; any other goes upstream as
// it came.
constexpr std::array<std::string_view, 5> kMessageMembers = {"role", "content", "name", "tool_call_id",
                                                             "tool_calls"};
// The members of a tool call the gateway reads.
constexpr std::array<std::string_view, 3> kToolCallMembers = {"id", "type", "function"};

// Whether name is one of known in any ASCII case, as the reader matches it.
template <size_t N>
bool readMember(std::string_view name, const std::array<std::string_view, N>& known) {
  return std::any_of(known.begin(), known.end(), [&](std::string_view k) { return base::ASCIIEqualFold(name, k); });
}

// The members of an object that are none of known, as they came.
template <size_t N>
ai::JSONMap otherMembers(const json& v, const std::array<std::string_view, N>& known) {
  ai::JSONMap out;
  for (const auto& [key, value] : v.items())
    if (!readMember(key, known)) out.emplace(key, value);
  return out;
}

// One message as it comes over the wire, content still raw (null when
// absent), pointing into v.
base::Result<ai::ChatMessage> decodeWireMessage(const json& v, const json*& content) {
  auto rd = base::OrderedObjectReader::Of(v, "chat message");
  if (!rd) return base::Fail(rd.error());
  ai::ChatMessage m;
  rd->Field("role", m.Role);
  rd->Field("name", m.Name);
  rd->Field("tool_call_id", m.ToolCallID);
  if (const json* c = rd->Find("content")) content = c;
  if (base::Error err = rd->Err()) return base::Fail(err);
  // Thinking upstreams want their reasoning back as they gave it, so what
  // the gateway has no use for is not its to drop.
  m.Extra = otherMembers(v, kMessageMembers);
  if (const json* calls = rd->Find("tool_calls"); calls != nullptr && !calls->is_null()) {
    if (!calls->is_array()) return base::Fail(base::FieldTypeError(*calls, "tool_calls", "array of tool calls"));
    for (const json& call : *calls) {
      auto tc = decodeToolCall(call);
      if (!tc) return base::Fail(tc.error());
      m.ToolCalls.push_back(std::move(*tc));
    }
  }
  return m;
}

bool nonEmptyText(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Whether a value holds a number that is not an integer of 64 bits. Its
// text may differ from the encoding ("1.0" is written "1", a long integer
// loses digits), and a reader that keeps such texts apart would see
// another value; integers are written exactly as they are read.
bool holdsFraction(const json& v) {
  std::vector<const json*> todo = {&v};
  while (!todo.empty()) {
    const json* at = todo.back();
    todo.pop_back();
    if (at->is_number_float()) return true;
    if (at->is_structured())
      for (const json& item : *at) todo.push_back(&item);
  }
  return false;
}

// A member ToJSON writes as it came: one the reader does not know, holding
// no fraction.
template <size_t N>
bool passedMember(std::string_view key, const json& value, const std::array<std::string_view, N>& known) {
  return !readMember(key, known) && !holdsFraction(value);
}

// A tool call that ToolCall::ToJSON gives back member for member.
bool wireToolCall(const json& v) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (key == "id" || key == "type") {
      if (!nonEmptyText(value)) return false;
    } else if (key == "function") {
      if (!value.is_object() || value.size() != 2) return false;
      const auto name = value.find("name");
      const auto arguments = value.find("arguments");
      if (name == value.end() || arguments == value.end() || !name->is_string() || !arguments->is_string())
        return false;
    } else if (!passedMember(key, value, kToolCallMembers)) {
      return false;
    }
  }
  return true;
}

// A message that ChatMessage::ToJSON gives back member for member, as
// decodeChatMessages reads it: anything it would drop, rename, fill in or
// turn into text (empty texts and lists, content blocks, members of
// another spelling) makes it one to encode, and so does a member it passes
// on that holds a fraction.
bool wireMessage(const json& v) {
  if (!v.is_object()) return false;
  bool role = false;
  bool content = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "role") {
      if (!value.is_string()) return false;
      role = true;
    } else if (key == "content") {
      if (!value.is_string() && !value.is_null()) return false;
      content = true;
    } else if (key == "name" || key == "tool_call_id") {
      if (!nonEmptyText(value)) return false;
    } else if (key == "tool_calls") {
      if (!value.is_array() || value.empty() || !std::all_of(value.begin(), value.end(), wireToolCall)) return false;
    } else if (!passedMember(key, value, kMessageMembers)) {
      return false;
    }
  }
  return role && content;
}

// The one member of members named name ignoring ASCII case; null when none
// or more than one is.
const base::JSONMember* onlyMember(const std::vector<base::JSONMember>& members, std::string_view name) {
  const base::JSONMember* found = nullptr;
  for (const base::JSONMember& m : members) {
    if (!base::ASCIIEqualFold(m.key, name)) continue;
    if (found != nullptr) return nullptr;
    found = &m;
  }
  return found;
}

}  // namespace

base::Error decodeToolMembers(const base::OrderedObjectReader& rd, std::vector<json>& tools,
                              std::optional<json>& toolChoice) {
  if (const json* list = rd.Find("tools"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return base::FieldTypeError(*list, "tools", "array of objects");
    for (const json& t : *list) {
      if (!t.is_object()) return base::FieldTypeError(t, "tools", "object");
      tools.push_back(t);
    }
  }
  if (const json* choice = rd.Find("tool_choice"); choice != nullptr && !choice->is_null()) toolChoice = *choice;
  return {};
}

base::Result<chatRequest> decodeChatRequest(const json& body) {
  auto rd = base::OrderedObjectReader::Of(body, "chat request");
  if (!rd) return base::Fail(rd.error());
  chatRequest req;
  rd->Field("model", req.Model);
  rd->Field("temperature", req.Temperature);
  rd->Field("stream", req.Stream);
  if (base::Error err = rd->Err()) return base::Fail(err);
  if (const json* options = rd->Find("stream_options"); options != nullptr && !options->is_null()) {
    auto ord = base::OrderedObjectReader::Of(*options, "stream_options");
    if (!ord) return base::Fail(ord.error());
    ord->Field("include_usage", req.IncludeUsage);
    if (base::Error err = ord->Err()) return base::Fail(err);
  }
  const json* n = rd->Find("n");
  req.SeveralChoices = n != nullptr && n->is_number() && n->get<double>() > 1;

  if (const json* m = rd->Find("messages"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return base::Fail(base::FieldTypeError(*m, "messages", "array"));
    req.Messages = m;
  }
  if (base::Error err = decodeToolMembers(*rd, req.Tools, req.ToolChoice)) return base::Fail(err);
  return req;
}

base::Result<std::string> decodeTextContent(const json& raw) {
  if (raw.is_null()) return std::string();
  if (raw.is_string()) return raw.get<std::string>();
  if (!raw.is_array()) return base::Fail(base::Error::New("must be a string or text block array"));
  std::optional<std::vector<textBlock>> blocks = decodeBlocks(raw);
  if (!blocks) return base::Fail(base::Error::New("must contain text blocks"));
  std::string text;
  for (size_t i = 0; i < blocks->size(); ++i) {
    const textBlock& b = (*blocks)[i];
    if (!isTextBlockType(b.type))
      return base::Fail(base::Error::New(fmt::format("block {} has unsupported type {}", i, base::Quote(b.type))));
    text += b.text;
  }
  return text;
}

base::Result<ai::ToolCall> decodeToolCall(const json& v) {
  auto rd = base::OrderedObjectReader::Of(v, "tool call");
  if (!rd) return base::Fail(rd.error());
  ai::ToolCall tc;
  rd->Field("id", tc.ID);
  rd->Field("type", tc.Type);
  if (base::Error err = rd->Err()) return base::Fail(err);
  if (const json* fn = rd->Find("function")) {
    auto frd = base::OrderedObjectReader::Of(*fn, "tool call function");
    if (!frd) return base::Fail(frd.error());
    frd->Field("name", tc.Function.Name);
    frd->Field("arguments", tc.Function.Arguments);
    if (base::Error err = frd->Err()) return base::Fail(err);
  }
  const json* fn = rd->Find("function");
  tc.HasFunction = fn != nullptr && !fn->is_null();
  tc.Extra = otherMembers(v, kToolCallMembers);
  return tc;
}

base::Result<std::vector<ai::ChatMessage>> decodeChatMessages(const json& list) {
  std::vector<ai::ChatMessage> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  static const json kAbsent;  // null
  for (size_t i = 0; i < list.size(); ++i) {
    const json* content = &kAbsent;
    // The reader's own words name members of our types, not the client's
    // message: they are not passed on.
    auto m = decodeWireMessage(list[i], content);
    if (!m) return base::Fail(base::Error::New(fmt::format("messages[{}] is invalid", i)));
    auto text = decodeTextContent(*content);
    if (!text) return base::Fail(base::Errorf("messages[{}].content: {}", i, text.error()));
    m->Content = std::move(*text);
    // An assistant turn of calls says null; an upstream may refuse "" there.
    m->NullContent = content != &kAbsent && content->is_null();
    out.push_back(std::move(*m));
  }
  return out;
}

std::shared_ptr<ai::ChatWire> chatWire(const std::shared_ptr<const std::string>& body, const json& doc,
                                       const base::JSONReadNotes& notes) {
  if (body == nullptr || !notes.Faithful) return nullptr;
  auto rd = base::OrderedObjectReader::Of(doc, "chat request");
  if (!rd) return nullptr;
  const json* list = rd->Find("messages");
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  // The body is known to be JSON that says what doc holds, so a skim finds
  // its spans; the same member as the reader's, being the only one of its
  // name in any letter case.
  const std::string_view text = *body;
  base::Result<std::vector<base::JSONMember>> members = base::SkimObjectMembers(text);
  if (!members) return nullptr;
  const base::JSONMember* messages = onlyMember(*members, "messages");
  if (messages == nullptr) return nullptr;
  base::Result<std::vector<base::JSONSpan>> spans = base::SkimArrayElements(text, messages->value_span.begin);
  if (!spans || spans->size() != list->size()) return nullptr;

  std::vector<std::string_view> raw(list->size());
  bool any = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!wireMessage((*list)[i])) continue;
    raw[i] = (*spans)[i].Of(text);
    any = true;
  }
  if (!any) return nullptr;
  std::string_view tools;
  size_t toolCount = 0;
  if (const json* t = rd->Find("tools"); t != nullptr && t->is_array() && !t->empty() && !holdsFraction(*t)) {
    if (const base::JSONMember* m = onlyMember(*members, "tools")) {
      tools = m->value_span.Of(text);
      toolCount = t->size();
    }
  }
  return std::make_shared<ai::ChatWire>(body, messages->value_span.Of(text), std::move(raw), tools, toolCount);
}

ai::JSONMap chatExtra(const json& body) {
  ai::JSONMap extra;
  if (!body.is_object()) return extra;
  for (const auto& [key, value] : body.items()) {
    const std::string lower = base::ASCIIToLower(key);
    const bool own = std::find(kOwnMembers.begin(), kOwnMembers.end(), lower) != kOwnMembers.end();
    if (!own) extra.emplace(key, value);
  }
  return extra;
}

ai::Request routedChatRequest(chatRequest req, std::vector<ai::ChatMessage> messages, const json& doc,
                              const base::JSONReadNotes& notes, std::string body) {
  ai::Request out;
  out.Messages = std::move(messages);
  out.Tools = std::move(req.Tools);
  out.ToolChoice = std::move(req.ToolChoice);
  out.Temperature = req.Temperature;
  out.Extra = chatExtra(doc);
  out.Calls = ai::CallView::Chat;
  // The body's own bytes may stand for its messages and tools upstream.
  out.Wire = chatWire(std::make_shared<const std::string>(std::move(body)), doc, notes);
  return out;
}

std::vector<ai::ToolCall> toolCalls(const std::vector<json>& raw) {
  std::vector<ai::ToolCall> out;
  out.reserve(raw.size());
  for (const json& item : raw) {
    auto tc = decodeToolCall(item);
    if (!tc) return {};
    out.push_back(std::move(*tc));
  }
  return out;
}

}  // namespace vastolin::gateway
