// The one reading of a call's arguments as the JSON value the model meant
// (ArgumentsJSON, answer.h): the text as written when it reads, else each
// string of it read the way its writer wrote it.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ai/answer.h"
#include "base/json.h"

namespace vastolin::ai {

namespace {

bool argumentsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool argumentsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t argumentsSkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && argumentsSpace(text[at])) ++at;
  return at;
}

// The length of the JSON escape that begins at text[at], a backslash: 2, or
// 6 for a "u" escape with its four hex digits; 0 when it begins none.
size_t argumentsEscapeLength(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return 2;
    case 'u':
      if (at + 6 > text.size()) return 0;
      for (size_t k = at + 2; k < at + 6; ++k)
        if (!argumentsHexDigit(text[k])) return 0;
      return 6;
    default: return 0;
  }
}

// Whether a quote whose next character is text[after] ends its string: what
// follows it, past white space, is the end, a closing bracket, a colon, or
// a comma followed by what may begin the next member or element.
bool argumentsQuoteEnds(std::string_view text, size_t after) {
  size_t at = argumentsSkipSpace(text, after);
  if (at == text.size()) return true;
  const char c = text[at];
  if (c == '}' || c == ']' || c == ':') return true;
  if (c != ',') return false;
  at = argumentsSkipSpace(text, at + 1);
  if (at == text.size()) return true;
  const char next = text[at];
  if (next == '"' || next == '{' || next == '[' || next == '-' || (next >= '0' && next <= '9')) return true;
  for (std::string_view word : {"true", "false", "null"})
    if (text.substr(at, word.size()) == word) return true;
  return false;
}

// A character JSON does not take raw inside a string, as its escape.
void argumentsAppendControl(std::string& out, char c) {
  switch (c) {
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    default: out.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(c)));
  }
}

bool argumentsControl(char c) { return static_cast<unsigned char>(c) < 0x20; }

// The string whose text begins at text[from] (after its opening quote)
// written as JSON reads what its writer meant, onto out, with its closing
// quote; answers where its closing quote was, text.size() when it has none.
// A string that holds a backslash beginning no escape (one before its
// closing quote among them) was written unescaped: each of its backslashes
// is the backslash, but for one before a quote that does not end it. A raw
// control character is that character.
size_t argumentsMeantString(std::string_view text, size_t from, std::string& out) {
  bool unescaped = false;
  size_t end = from;
  while (end < text.size() && text[end] != '"') {
    if (text[end] != '\\') {
      ++end;
      continue;
    }
    if (end + 1 < text.size() && text[end + 1] == '"' && argumentsQuoteEnds(text, end + 2)) {
      unescaped = true;
      ++end;
      break;
    }
    const size_t n = argumentsEscapeLength(text, end);
    if (n == 0) unescaped = true;
    end += n == 0 ? 1 : n;
  }
  end = std::min(end, text.size());
  for (size_t i = from; i < end; ++i) {
    const char c = text[i];
    if (argumentsControl(c)) {
      argumentsAppendControl(out, c);
    } else if (c != '\\') {
      out.push_back(c);
    } else if (!unescaped) {
      const size_t n = std::max<size_t>(argumentsEscapeLength(text, i), 1);
      out.append(text.substr(i, n));
      i += n - 1;
    } else if (i + 1 < end && text[i + 1] == '"') {
      out.append("\\\"");
      ++i;
    } else {
      out.append("\\\\");
    }
  }
  if (end < text.size()) out.push_back('"');
  return end;
}

// text with each of its strings written as argumentsMeantString reads it.
std::string argumentsAsMeant(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '"') i = argumentsMeantString(text, i + 1, out);
  }
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> ArgumentsJSON(std::string_view arguments) {
  if (auto v = base::ParseOrderedJSON(arguments)) return std::move(*v);
  const std::string meant = argumentsAsMeant(arguments);
  if (meant == arguments) return std::nullopt;
  if (auto v = base::ParseOrderedJSON(meant)) return std::move(*v);
  return std::nullopt;
}

}  // namespace vastolin::ai
