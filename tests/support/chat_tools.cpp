/*
 * Checks a chat request's tool members in a fixed order and stops at the first broken rule: the
 * members that need tools beside them, then each tool in turn, its type before its name. The
 * refusal names the offending member in "param".
 */
#include "support/chat_tools.h"

#include <string_view>

#include <fmt/format.h>

namespace vastolin::support {

namespace {

using nlohmann::json;

std::string apiRefusal(const std::string& message, const std::string& param, const json& code) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}}}}
      .dump();
}

// A member the API takes only beside a non-empty tools list.
std::string onlyBesideTools(std::string_view member) {
  return apiRefusal(fmt::format("Invalid value for '{0}': '{0}' is only allowed when 'tools' are specified.", member),
                    std::string(member), nullptr);
}

}  // namespace

std::string chatToolsRefusal(const json& body) {
  if (!body.is_object()) return {};
  auto tools = body.find("tools");
  const bool hasTools = tools != body.end() && tools->is_array() && !tools->empty();
  // contains() has to come first, as operator[] on a const object needs an existing key. A null
  // member counts as absent.
  for (std::string_view member : {"tool_choice", "parallel_tool_calls"})
    if (body.contains(member) && !body[std::string(member)].is_null() && !hasTools) return onlyBesideTools(member);
  if (!hasTools) return {};
  for (size_t i = 0; i < tools->size(); ++i) {
    const json& tool = (*tools)[i];
    // value() throws on anything but an object, so such a tool gets an empty type and is refused
    // below.
    const std::string type = tool.is_object() ? tool.value("type", "") : "";
    if (type != "function" && type != "custom")
      return apiRefusal(fmt::format("Invalid value: '{}'. Supported values are: 'function' and 'custom'.", type),
                        fmt::format("tools[{}].type", i), "invalid_value");
    // The type is also the key of the nested object: a second tool of just {"type":"function"}
    // yields {} here and is refused with "tools[1].function.name".
    const json named = tool.value(type, json::object());
    if (!named.is_object() || !named.contains("name") || !named["name"].is_string())
      return apiRefusal(fmt::format("Missing required parameter: 'tools[{}].{}.name'.", i, type),
                        fmt::format("tools[{}].{}.name", i, type), "missing_required_parameter");
  }
  return {};
}

}  // namespace vastolin::support
