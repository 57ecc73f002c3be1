#include "ai/answer.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::ai {

namespace {
// As many bytes as the gateway's other random ids: twelve characters.
constexpr size_t kMintedBytes = 9;

bool argumentsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

// text with each backslash that begins no escape doubled, so that JSON
// reads it as the backslash itself; none when there is no such backslash.
std::optional<std::string> withLoneBackslashesEscaped(std::string_view text) {
  std::string out;
  bool lone = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const size_t n = argumentsEscapeLength(text, i);
    if (n == 0) {
      out.append("\\\\");
      lone = true;
      continue;
    }
    out.append(text.substr(i, n));
    i += n - 1;
  }
  if (!lone) return std::nullopt;
  return out;
}
}  // namespace

std::string MintCallTail() { return base::Base64RawURLEncode(base::RandomBytes(kMintedBytes)); }

bool CallShown(const AnswerCall& c) { return !c.Function || !c.Name.empty(); }

bool CallShownIn(const AnswerCall& c, CallView v) {
  switch (v) {
    case CallView::Chat:
    case CallView::Responses: return CallShown(c);
    case CallView::Anthropic:
      return c.Function && (c.Type.empty() || c.Type == "function") && !c.Name.empty() && ArgumentsObject(c);
  }
  return false;
}

std::string ShownCallID(const AnswerCall& c, std::string_view prefix) {
  if (!c.ID.empty()) return c.ID;
  return std::string(prefix) + c.Minted;
}

nlohmann::ordered_json ChatCallJSON(const AnswerCall& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (c.ID.empty()) out["id"] = ShownCallID(c, "call_");
  for (const auto& [key, value] : c.Given.items()) out[key] = value;
  if (c.Function && (c.Type.empty() || c.Type == "function")) {
    nlohmann::ordered_json& fn = out["function"];
    if (!fn.is_object()) fn = {{"name", c.Name}};
    // A client reads the arguments as text: none is "{}", as the other
    // dialects write it.
    fn["arguments"] = c.Arguments.empty() ? std::string("{}") : c.Arguments;
  }
  return out;
}

std::optional<nlohmann::ordered_json> ArgumentsJSON(std::string_view arguments) {
  if (auto v = base::ParseOrderedJSON(arguments)) return std::move(*v);
  // Only a text with a lone backslash is read again; any other fault stays
  // one.
  const std::optional<std::string> meant = withLoneBackslashesEscaped(arguments);
  if (!meant) return std::nullopt;
  if (auto v = base::ParseOrderedJSON(*meant)) return std::move(*v);
  return std::nullopt;
}

bool ArgumentsObject(const AnswerCall& c) {
  if (base::TrimSpace(c.Arguments).empty()) return true;
  // A model that gives "null" gives no arguments.
  const std::optional<nlohmann::ordered_json> v = ArgumentsJSON(c.Arguments);
  return v && (v->is_object() || v->is_null());
}

std::vector<const AnswerCall*> ShownCalls(const Answer& a, CallView v) {
  std::vector<const AnswerCall*> out;
  for (const AnswerCall& c : a.Calls)
    if (CallShownIn(c, v)) out.push_back(&c);
  return out;
}

bool HasShownCall(const Answer& a, CallView v) {
  for (const AnswerCall& c : a.Calls)
    if (CallShownIn(c, v)) return true;
  return false;
}

std::string CleanAnswerText(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (char c : content)
    if (c != '\0') out.push_back(c);
  return out;
}

bool FilteredAnswer(const Answer& a) { return a.FinishReason == kFinishContentFilter; }

bool CutAnswer(const Answer& a) { return a.FinishReason == kFinishLength; }

bool FailedFinish(std::string_view finish) {
  for (std::string_view failed : {"error", "insufficient_system_resource", "network_error"})
    if (base::ASCIIEqualFold(finish, failed)) return true;
  return false;
}

bool BlankAnswer(const Answer& a, CallView v) {
  if (FilteredAnswer(a) || CutAnswer(a) || !base::TrimSpace(a.Refusal).empty() || HasShownCall(a, v)) return false;
  return base::TrimSpace(CleanAnswerText(a.Text)).empty();
}

std::string_view ChatFinishReason(const Answer& a) {
  if (CutAnswer(a) || FilteredAnswer(a)) return a.FinishReason;
  return HasShownCall(a) ? "tool_calls" : "stop";
}

}  // namespace vastolin::ai
