#include "gateway/dialects/responses_custom_tools.h"

#include <optional>

#include "ai/answer.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::gateway {

namespace {


constexpr std::string_view kCustomInputParameter = "input";

std::optional<std::string> customStringMember(const nlohmann::ordered_json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the tool's "format" asks of the input, for the model to read: a
// grammar's syntax and definition (at the top of the format, or in its
// "grammar" object); empty for free-form text and for a format that names
// no definition.
std::string inputFormatText(const nlohmann::ordered_json& tool) {
  auto format = tool.find("format");
  if (format == tool.end() || !format->is_object()) return {};
  if (customStringMember(*format, "type") != "grammar") return {};
  const nlohmann::ordered_json* grammar = &*format;
  if (auto nested = format->find("grammar"); nested != format->end() && nested->is_object()) grammar = &*nested;
  const std::string definition = customStringMember(*grammar, "definition").value_or("");
  if (base::TrimSpace(definition).empty()) return {};
  const std::string syntax(base::TrimSpace(customStringMember(*grammar, "syntax").value_or("")));
  if (syntax == "regex") return "The input must match this regular expression:\n" + definition;
  return "The input must follow this " + (syntax.empty() ? std::string() : syntax + " ") + "grammar:\n" + definition;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of four hex digits at s[at..at+4); none when one is not a hex
// digit.
std::optional<char32_t> hexQuad(std::string_view s, size_t at) {
  char32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

nlohmann::ordered_json customToolFunction(const nlohmann::ordered_json& tool, const std::string& name) {
  std::string description = customStringMember(tool, "description").value_or("");
  if (const std::string format = inputFormatText(tool); !format.empty())
    description += (base::TrimSpace(description).empty() ? "" : "\n\n") + format;
  nlohmann::ordered_json fn = {{"name", name},
             {"parameters",
              {{"type", "object"},
               {"properties", {{std::string(kCustomInputParameter), {{"type", "string"}}}}},
               {"required", {std::string(kCustomInputParameter)}},
               {"additionalProperties", false}}}};
  if (!description.empty()) fn["description"] = std::move(description);
  return nlohmann::ordered_json{{"type", "function"}, {"function", std::move(fn)}};
}

std::string customToolArguments(std::string_view input) {
  return "{\"" + std::string(kCustomInputParameter) + "\":" + base::WriteJSONString(input, false) + "}";
}

std::string customToolInput(std::string_view arguments) {
  // Read as the model meant them: a lone backslash in the input is the
  // backslash (ai::ArgumentsJSON), as the stream's decoding reads it.
  std::optional<nlohmann::ordered_json> args = ai::ArgumentsJSON(arguments);
  if (args)
    if (std::optional<std::string> input = customStringMember(*args, kCustomInputParameter)) return std::move(*input);
  return std::string(arguments);
}

std::string customInputStream::feed(std::string_view piece) {
  arguments_.append(piece);
  if (phase_ == phase::opening && !open()) return {};
  if (phase_ != phase::inside) return {};
  std::string added = decodeInside();
  shown_.append(added);
  return added;
}

// Finds `{ "input" : "` at the start of the arguments, white space allowed
// between; true once found. Arguments that cannot begin so turn the
// stream's phase to other.
bool customInputStream::open() {
  const std::string_view a = arguments_;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < a.size() && jsonSpace(a[i])) ++i;
  };
  // Each is true when the text so far matches, false to wait for more.
  auto expect = [&](std::string_view token) {
    for (char c : token) {
      if (i == a.size()) return false;
      if (a[i] != c) {
        phase_ = phase::other;
        return false;
      }
      ++i;
    }
    return true;
  };
  skipSpace();
  if (!expect("{")) return false;
  skipSpace();
  if (!expect("\"" + std::string(kCustomInputParameter) + "\"")) return false;
  skipSpace();
  if (!expect(":")) return false;
  skipSpace();
  if (!expect("\"")) return false;
  at_ = i;
  phase_ = phase::inside;
  return true;
}

std::string customInputStream::decodeInside() {
  const std::string_view a = arguments_;
  std::string out;
  while (at_ < a.size()) {
    const char c = a[at_];
    if (c == '"') {
      phase_ = phase::closed;
      ++at_;
      break;
    }
    if (c != '\\') {
      out.push_back(c);
      ++at_;
      continue;
    }
    if (at_ + 1 >= a.size()) break;
    char plain = 0;
    bool lone = false;
    switch (a[at_ + 1]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      // A backslash that begins no escape is the backslash itself, as the
      // whole arguments read (ai::ArgumentsJSON); what follows it is read
      // on its own.
      default: lone = true; break;
    }
    if (lone) {
      out.push_back('\\');
      ++at_;
      continue;
    }
    if (plain != 0) {
      out.push_back(plain);
      at_ += 2;
      continue;
    }
    if (at_ + 6 > a.size()) break;
    std::optional<char32_t> unit = hexQuad(a, at_ + 2);
    if (!unit) {
      // A "u" without its four hex digits begins no escape either.
      out.push_back('\\');
      ++at_;
      continue;
    }
    size_t used = 6;
    char32_t rune = *unit;
    if (rune >= 0xD800 && rune <= 0xDBFF) {
      // The high half of a pair: its low half must follow as an escape of
      // its own, which may still be on its way.
      const bool cannotPair = (at_ + 6 < a.size() && a[at_ + 6] != '\\') || (at_ + 7 < a.size() && a[at_ + 7] != 'u');
      if (!cannotPair && at_ + 12 > a.size()) break;
      std::optional<char32_t> low = cannotPair ? std::nullopt : hexQuad(a, at_ + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
        used = 12;
      } else {
        rune = base::kRuneError;
      }
    } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
      rune = base::kRuneError;
    }
    base::AppendRune(out, rune);
    at_ += used;
  }
  return out;
}

}  // namespace vastolin::gateway
