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
  // The one reading of arguments as a value (ai::ArgumentsJSON), which
  // the stream's input agrees with.
  std::optional<nlohmann::ordered_json> args = ai::ArgumentsJSON(arguments);
  if (args)
    if (std::optional<std::string> input = customStringMember(*args, kCustomInputParameter)) return std::move(*input);
  return std::string(arguments);
}

std::string customInputStream::feed(std::string_view piece) {
  arguments_.append(piece);
  if (phase_ == phase::opening && !open()) return {};
  if (phase_ != phase::inside) return {};
  std::string added = showInside();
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

std::string customInputStream::showInside() {
  const std::string_view a = arguments_;
  std::string out;
  while (at_ < a.size()) {
    const char c = a[at_];
    if (c == '"') {
      phase_ = phase::closed;
      break;
    }
    // How a backslash reads, and so every character after it, may hang on
    // what is still to come (customToolInput reads the whole input): the
    // rest shows at the call's close.
    if (c == '\\') {
      phase_ = phase::held;
      break;
    }
    out.push_back(c);
    ++at_;
  }
  return out;
}

}  // namespace vastolin::gateway
