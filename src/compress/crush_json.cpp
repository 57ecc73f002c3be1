#include "compress/crush_json.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "compress/crush.h"

namespace vastolin::compress {

namespace internal {

namespace {

constexpr size_t maxObjectMembers = 80;
constexpr size_t maxStringBytes = 400;
constexpr std::string_view ellipsis = "\u2026";
// Beyond any exponent a double reaches, and small enough that adding a
// token's length cannot overflow.
constexpr int64_t maxTokenExponent = int64_t{1} << 40;

// The value a JSON number token says: 0.digits x 10^exponent, digits without
// leading or trailing zeros (none for a zero), and the sign, which a zero
// keeps as well.
struct decimalValue {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
  friend bool operator==(const decimalValue&, const decimalValue&) = default;
};

// token is a number as the JSON grammar has it.
decimalValue decimalValueOf(std::string_view token) {
  decimalValue d;
  size_t i = 0;
  if (i < token.size() && token[i] == '-') {
    d.negative = true;
    ++i;
  }
  int64_t point = 0;  // digits before the decimal point, leading zeros left out
  bool fraction = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    const char c = token[i];
    if (c == '.') {
      fraction = true;
    } else if (d.digits.empty() && c == '0') {
      if (fraction) --point;
    } else {
      if (!fraction) ++point;
      d.digits += c;
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return d;
  int64_t exp = 0;
  bool negativeExp = false;
  if (i < token.size()) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negativeExp = token[i++] == '-';
    for (; i < token.size(); ++i) exp = std::min(exp * 10 + (token[i] - '0'), maxTokenExponent);
  }
  d.exponent = point + (negativeExp ? -exp : exp);
  return d;
}

// The shortest form of a number, or its own text when the shortest form
// would say another value: a tool output's ids and amounts reach the model
// as they were.
void appendNumber(std::string& out, const nlohmann::json& value, std::string_view text,
                  std::optional<base::JSONSpan> span) {
  const std::string shortest = base::MustWriteJSON(value);
  if (span) {
    const std::string_view own = span->Of(text);
    if (own != shortest && decimalValueOf(own) != decimalValueOf(shortest)) {
      out += own;
      return;
    }
  }
  out += shortest;
}

void appendMemberName(std::string& out, bool& first, std::string_view name) {
  if (!first) out += ',';
  first = false;
  base::AppendJSONString(out, name);
  out += ':';
}

void appendObject(std::string& out, const nlohmann::json& value, std::string_view text,
                  std::optional<base::JSONSpan> span, size_t depth, size_t maxDepth, size_t maxArr) {
  const auto& members = value.get_ref<const nlohmann::json::object_t&>();
  // The value spans of the members, the last one of a repeated name, as the
  // decoded object keeps it. Members deeper than maxDepth need none.
  std::vector<base::JSONMember> scanned;
  std::unordered_map<std::string_view, base::JSONSpan> spans;
  if (span && depth + 1 <= maxDepth && !members.empty()) {
    if (auto found = base::SkimObjectMembers(text, span->begin)) scanned = std::move(*found);
    for (const base::JSONMember& m : scanned) spans.insert_or_assign(m.key, m.value_span);
  }
  auto spanOf = [&](std::string_view name) -> std::optional<base::JSONSpan> {
    if (auto it = spans.find(name); it != spans.end()) return it->second;
    return std::nullopt;
  };

  // Members in the decoded object's order, which is by name; the mark of a
  // cut object goes where its name sorts, in place of a kept member of
  // that name.
  const bool cut = members.size() > maxObjectMembers;
  bool markWritten = !cut;
  bool first = true;
  size_t kept = 0;
  out += '{';
  for (const auto& [name, member] : members) {
    if (kept == maxObjectMembers) break;
    ++kept;
    if (!markWritten && name >= ellipsis) {
      appendMemberName(out, first, ellipsis);
      base::AppendJSONString(out, "truncated");
      markWritten = true;
      if (name == ellipsis) continue;
    }
    appendMemberName(out, first, name);
    truncateJSON(out, member, text, spanOf(name), depth + 1, maxDepth, maxArr);
  }
  if (!markWritten) {
    appendMemberName(out, first, ellipsis);
    base::AppendJSONString(out, "truncated");
  }
  out += '}';
}

void appendArray(std::string& out, const nlohmann::json& value, std::string_view text,
                 std::optional<base::JSONSpan> span, size_t depth, size_t maxDepth, size_t maxArr) {
  const auto& items = value.get_ref<const nlohmann::json::array_t&>();
  std::vector<base::JSONSpan> spans;
  if (span && depth + 1 <= maxDepth && !items.empty()) {
    if (auto found = base::SkimArrayElements(text, span->begin); found && found->size() == items.size())
      spans = std::move(*found);
  }
  const size_t keep = std::min(items.size(), maxArr);
  out += '[';
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) out += ',';
    truncateJSON(out, items[i], text, spans.empty() ? std::nullopt : std::optional(spans[i]), depth + 1, maxDepth,
                 maxArr);
  }
  if (items.size() > maxArr) {
    if (keep > 0) out += ',';
    out += '{';
    base::AppendJSONString(out, ellipsis);
    out += ':';
    out += std::to_string(items.size() - maxArr);
    out += '}';
  }
  out += ']';
}

// The bytes of the one value of a text that a JSON reader accepted.
base::JSONSpan documentSpan(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return {begin, end};
}

}  // namespace

void truncateJSON(std::string& out, const nlohmann::json& value, std::string_view text,
                  std::optional<base::JSONSpan> span, size_t depth, size_t maxDepth, size_t maxArr) {
  using nlohmann::json;
  if (depth > maxDepth) {
    base::AppendJSONString(out, ellipsis);
    return;
  }
  switch (value.type()) {
    case json::value_t::object:
      appendObject(out, value, text, span, depth, maxDepth, maxArr);
      return;
    case json::value_t::array:
      appendArray(out, value, text, span, depth, maxDepth, maxArr);
      return;
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.size() <= maxStringBytes) {
        base::AppendJSONString(out, s);
      } else {
        base::AppendJSONString(out, s.substr(0, maxStringBytes) + std::string(ellipsis));
      }
      return;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      appendNumber(out, value, text, span);
      return;
    default:
      out += base::MustWriteJSON(value);
      return;
  }
}

}  // namespace internal

std::string CrushJSON(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Crush(text);
  std::string out;
  out.reserve(std::min(text.size(), size_t{64} << 10));
  internal::truncateJSON(out, *doc, text, internal::documentSpan(text), 0, 6, 40);
  return out;
}

}  // namespace vastolin::compress
