/*
 * Finds values inside raw JSON text and reads them without losing their byte positions.
 * objectSpans and arraySpans list the members or elements at an offset, objectMembers looks
 * members up by name, and the remaining helpers decode strings and message content. Spans are
 * offsets into the text that was passed in, so they must be resolved against that same text, which
 * has to outlive every view taken from it.
 */
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "compress/wire_view.h"

namespace vastolin::compress::internal {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the first byte at or after pos that is not JSON white space.
size_t skipJSONSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isJSONSpace(text[pos])) ++pos;
  // Gives text.size() when only white space is left, so callers test the bound before they read a
  // byte.
  return pos;
}

// A value of the JSON kind whose text begins with first, for the wording of
// type errors.
nlohmann::json kindSample(char first) {
  // Only the kind of the sample matters, not its value. Digits and the minus sign fall to the
  // default, a number.
  switch (first) {
    case '{':
      return nlohmann::json::object();
    case '[':
      return nlohmann::json::array();
    case '"':
      return "";
    case 't':
    case 'f':
      return true;
    case 'n':
      return nullptr;
    default:
      return 0;
  }
}

}  // namespace

// Matches the exact name and searches from the end, so the last duplicate wins: {"a":1,"a":2}
// gives the span of 2.
std::optional<base::JSONSpan> objectMembers::Span(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == name) return it->value_span;
  return std::nullopt;
}

// Stricter than Span, for a value that is to be overwritten. {"output":"x","Output":"y"} gives
// nothing, because a reader that ignores case could take either one, and a lone "Output" gives
// nothing because the name is not exact.
std::optional<base::JSONSpan> objectMembers::Sole(std::string_view name) const {
  const base::JSONMember* found = nullptr;
  for (const auto& m : members_) {
    if (!base::ASCIIEqualFold(m.key, name)) continue;
    if (found != nullptr) return std::nullopt;
    found = &m;
  }
  if (found == nullptr || found->key != name) return std::nullopt;
  return found->value_span;
}

// An exact name beats one that differs in case, wherever they stand. Among exact matches the last
// wins, among the others the first. The pointer leads into members_ and lives no longer than this
// object.
const base::JSONMember* objectMembers::Field(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == name) return &*it;
  for (const auto& m : members_)
    if (base::ASCIIEqualFold(m.key, name)) return &m;
  return nullptr;
}

// A missing member and a null both succeed and leave out untouched, so the caller's initial value
// serves as the default.
base::Error objectMembers::String(std::string_view name, std::string& out) const {
  const base::JSONMember* m = Field(name);
  if (m == nullptr) return base::Error();
  const std::string_view value = m->value_span.Of(text_);
  if (value == "null") return base::Error();
  if (value.front() != '"') return fieldTypeError(value, name, "string");
  auto s = decodeJSONString(value);
  if (!s) return s.error();
  out = std::move(*s);
  return base::Error();
}

base::Error objectMembers::Bool(std::string_view name, bool& out) const {
  const base::JSONMember* m = Field(name);
  if (m == nullptr) return base::Error();
  const std::string_view value = m->value_span.Of(text_);
  if (value == "null") return base::Error();
  if (value == "true" || value == "false") {
    out = value == "true";
    return base::Error();
  }
  return fieldTypeError(value, name, "bool");
}

// A missing member gives an empty view, while a null member gives the text "null"; wireChatContent
// treats both as empty content.
std::string_view objectMembers::Raw(std::string_view name) const {
  const base::JSONMember* m = Field(name);
  return m == nullptr ? std::string_view() : m->value_span.Of(text_);
}

base::Result<objectMembers> objectSpans(std::string_view text, size_t pos) {
  pos = skipJSONSpace(text, pos);
  if (pos >= text.size() || text[pos] != '{') return base::Fail(ErrNotJSONObject);
  auto members = base::ScanObjectMembers(text, pos);
  if (!members) return base::Fail(members.error());
  return objectMembers(text, std::move(*members));
}

base::Result<std::vector<base::JSONSpan>> arraySpans(std::string_view text, size_t pos) {
  pos = skipJSONSpace(text, pos);
  if (pos >= text.size() || text[pos] != '[') return base::Fail(ErrNotJSONArray);
  return base::ScanArrayElements(text, pos);
}

// A missing member or one that is not an array counts as an empty list, not as an error.
base::Result<std::vector<base::JSONSpan>> arrayField(std::string_view body, const objectMembers& members,
                                                     std::string_view key) {
  const auto span = members.Span(key);
  if (!span || span->Of(body).front() != '[') return std::vector<base::JSONSpan>{};
  return arraySpans(body, span->begin);
}

// Searches the raw bytes of each item, so a marker at any depth counts. Escaped quotes around the
// word inside a string do not match, since a backslash stands before the closing quote.
int lastCached(std::string_view body, const std::vector<base::JSONSpan>& items) {
  for (size_t i = items.size(); i-- > 0;)
    if (items[i].Of(body).find("\"cache_control\"") != std::string_view::npos) return static_cast<int>(i);
  return -1;
}

// Looks at the first byte after white space only; whether the string is well formed shows when it
// is decoded.
bool isJSONString(std::string_view bytes) {
  const size_t pos = skipJSONSpace(bytes, 0);
  return pos < bytes.size() && bytes[pos] == '"';
}

// A null reads as a record without members, so each of its fields is simply missing. Other values
// that are not objects give an error naming what.
base::Result<objectMembers> readRecord(std::string_view text, size_t pos, std::string_view what) {
  pos = skipJSONSpace(text, pos);
  if (pos < text.size() && text[pos] == '{') return objectSpans(text, pos);
  auto value = base::ScanValue(text, pos);
  if (!value) return base::Fail(value.error());
  const std::string_view v = value->Of(text);
  if (v == "null") return objectMembers(text, {});
  return base::Fail(base::Error::New(
      fmt::format("json: cannot unmarshal {} into {} of type object", base::JSONKindName(kindSample(v.front())), what)));
}

base::Error fieldTypeError(std::string_view value, std::string_view field, std::string_view type) {
  return base::FieldTypeError(kindSample(value.empty() ? 'n' : value.front()), field, type);
}

base::Result<std::string> decodeJSONString(std::string_view token) {
  auto v = base::ParseJSON(token);
  if (!v) return base::Fail(v.error());
  if (!v->is_string()) return base::Fail(base::FieldTypeError(*v, "text", "string"));
  return std::move(v->get_ref<std::string&>());
}

// Reduces the forms of content to one text: a string is decoded, the text parts of an array are
// joined with nothing between them, and a number, boolean or object keeps its raw JSON. For
// example [{"type":"text","text":"a"},{"type":"image"},{"text":"b"}] gives "ab".
base::Result<std::string> wireChatContent(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return std::string();
  if (t.front() == '"') return decodeJSONString(t);
  if (t.front() != '[') return std::string(t);
  auto parts = arraySpans(t, 0);
  if (!parts) return base::Fail(parts.error());
  std::string text;
  for (const base::JSONSpan& span : *parts) {
    auto part = readRecord(t, span.begin, "content part");
    if (!part) return base::Fail(part.error());
    // Parts are plain maps: their members are matched by exact name.
    const auto type = part->Span("type");
    if (type) {
      const std::string_view typeText = type->Of(t);
      if (typeText.front() == '"') {
        auto name = decodeJSONString(typeText);
        if (!name) return base::Fail(name.error());
        // A part whose type is missing, empty or not a string still counts as text; only another
        // named type is skipped.
        if (!name->empty() && *name != "text") continue;
      }
    }
    const auto value = part->Span("text");
    if (!value || value->Of(t).front() != '"') continue;
    auto s = decodeJSONString(value->Of(t));
    if (!s) return base::Fail(s.error());
    text += *s;
  }
  return text;
}

// The one place that grows the four lists together, which keeps index i on the same message in all
// of them, as planWire relies on.
void wireView::add(wireMsg msg, base::JSONSpan span, bool canWrite, int from) {
  msgs.push_back(std::move(msg));
  spans.push_back(span);
  writable.push_back(canWrite);
  src.push_back(from);
}

}  // namespace vastolin::compress::internal
