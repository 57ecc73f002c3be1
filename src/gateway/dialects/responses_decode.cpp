#include "gateway/dialects/responses_decode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "gateway/dialects/chat_decode.h"

namespace vastolin::gateway {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kInputShapeMessage = "input must be a string or an array of input items";

// The body members that are translated into the routed request or that no
// chat upstream takes.
constexpr std::array<std::string_view, 24> kResponsesOwnMembers = {
    "model", "input", "instructions", "tools", "tool_choice", "temperature", "stream", "previous_response_id",
    "store", "include", "reasoning", "client_metadata", "prompt_cache_key", "prompt_cache_retention", "text",
    "truncation", "metadata", "max_output_tokens", "max_tool_calls", "service_tier", "background", "conversation",
    "safety_identifier", "prompt"};

// One element of an "input" list, content, output and a custom tool
// call's input still raw.
struct inputItem {
  std::string type, role, callID, id, name, space, arguments;
  json content, output, input;
};

std::optional<inputItem> decodeInputItem(const json& v) {
  auto rd = base::OrderedObjectReader::Of(v, "input item");
  if (!rd) return std::nullopt;
  inputItem item;
  rd->Field("type", item.type);
  rd->Field("role", item.role);
  rd->Field("call_id", item.callID);
  rd->Field("id", item.id);
  rd->Field("name", item.name);
  rd->Field("namespace", item.space);
  rd->Field("arguments", item.arguments);
  rd->Field("content", item.content);
  rd->Field("output", item.output);
  rd->Field("input", item.input);
  if (rd->Err()) return std::nullopt;
  return item;
}

base::Error itemError(std::string_view format, size_t i) {
  return base::Error::New(fmt::format(fmt::runtime(format), i));
}

base::Result<ai::ChatMessage> itemMessage(const inputItem& item, size_t i, const responseItemLookup& lookup) {
  ai::ChatMessage m;
  if (item.type.empty() || item.type == "message") {
    m.Role = std::string(base::TrimSpace(item.role));
    if (m.Role.empty()) return base::Fail(itemError("input[{}].role is required", i));
    auto text = decodeTextContent(item.content);
    if (!text) return base::Fail(base::Errorf("input[{}].content: {}", i, text.error()));
    m.Content = std::move(*text);
    return m;
  }
  // A custom tool's call goes upstream as the call of the function that
  // stands for it.
  const bool custom = item.type == "custom_tool_call" || item.type == "custom_tool_call_output";
  if (item.type == "function_call" || item.type == "custom_tool_call") {
    std::string callID(base::TrimSpace(item.callID));
    if (callID.empty()) callID = base::TrimSpace(item.id);
    if (callID.empty() || base::TrimSpace(item.name).empty())
      return base::Fail(itemError(custom ? "input[{}] custom tool call requires call_id and name"
                                         : "input[{}] function call requires call_id and name",
                                  i));
    if (custom && !item.input.is_null() && !item.input.is_string())
      return base::Fail(itemError("input[{}] is invalid", i));
    ai::ToolCall call;
    call.ID = std::move(callID);
    call.Type = "function";
    // A member of a namespace goes upstream under the name it was offered
    // by.
    call.Function.Name = flattenedToolName(item.space, item.name);
    call.Function.Arguments =
        custom ? customToolArguments(item.input.is_string() ? item.input.get<std::string>() : "") : item.arguments;
    m.Role = "assistant";
    m.NullContent = true;  // a turn of calls without text, as chat says it
    m.ToolCalls.push_back(std::move(call));
    return m;
  }
  if (item.type == "function_call_output" || item.type == "custom_tool_call_output") {
    m.ToolCallID = base::TrimSpace(item.callID);
    if (m.ToolCallID.empty())
      return base::Fail(itemError(custom ? "input[{}] custom tool output requires call_id"
                                         : "input[{}] function output requires call_id",
                                  i));
    auto text = decodeTextContent(item.output);
    if (!text) return base::Fail(base::Errorf("input[{}].output: {}", i, text.error()));
    m.Role = "tool";
    m.Content = std::move(*text);
    return m;
  }
  if (item.type == "item_reference") {
    const std::string_view id = base::TrimSpace(item.id);
    if (id.empty()) return base::Fail(itemError("input[{}] item reference requires id", i));
    std::optional<ai::ChatMessage> stored;
    if (lookup) stored = lookup(id);
    if (!stored)
      return base::Fail(base::Error::New(fmt::format(
          "input[{}] refers to item {}, which is not stored here: it is unknown, expired, or belongs to another user",
          i, base::Quote(id))));
    if (!stored->ToolCalls.empty() && stored->Content.empty()) stored->NullContent = true;
    return std::move(*stored);
  }
  return base::Fail(
      base::Error::New(fmt::format("input[{}] has unsupported item type {}", i, base::Quote(item.type))));
}

// The member of an object as a string; none when absent or not a string.
std::optional<std::string> stringMember(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether a tool (or a member of a namespace) reaches a chat upstream.
bool offeredTool(const json& tool) {
  const std::optional<std::string> type = stringMember(tool, "type");
  return type == "function" || type == "custom";
}

// The type a dropped tool is named by, once in unoffered; what is not a
// tool at all is not named.
void noteUnoffered(const json& tool, std::vector<std::string>& unoffered) {
  if (!tool.is_object()) return;
  std::string type = stringMember(tool, "type").value_or("");
  if (type.empty()) type = "(no type)";
  if (std::find(unoffered.begin(), unoffered.end(), type) == unoffered.end()) unoffered.push_back(std::move(type));
}

// A tool of the flattened list and where it stands in the request:
// "tools[i]", or "tools[i].tools[j]" for a member of a namespace, with the
// namespace's name and the member's own when it is one.
struct placedTool {
  json tool;
  std::string place;
  std::optional<namespacedTool> member{};
};

// Each namespace replaced by its function and custom members, in place;
// the other members are named in unoffered. A member is named by the
// namespace's name before its own only when its own is not blank, so that
// a nameless member is refused as one, not sent as the bare prefix.
std::vector<placedTool> flattenTools(const std::vector<json>& tools, std::vector<std::string>& unoffered) {
  std::vector<placedTool> flat;
  flat.reserve(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const json& tool = tools[i];
    if (stringMember(tool, "type") != "namespace") {
      flat.push_back({tool, fmt::format("tools[{}]", i)});
      continue;
    }
    const std::string prefix = stringMember(tool, "name").value_or("");
    auto members = tool.find("tools");
    if (members == tool.end() || !members->is_array()) continue;
    for (size_t j = 0; j < members->size(); ++j) {
      const json& member = (*members)[j];
      if (!offeredTool(member)) {
        noteUnoffered(member, unoffered);
        continue;
      }
      json copy = member;
      std::optional<namespacedTool> named;
      if (std::optional<std::string> name = stringMember(member, "name"); name && !base::TrimSpace(*name).empty()) {
        copy["name"] = flattenedToolName(prefix, *name);
        if (!prefix.empty()) named = namespacedTool{.Namespace = prefix, .Name = *name};
      }
      flat.push_back({std::move(copy), fmt::format("tools[{}].tools[{}]", i, j), std::move(named)});
    }
  }
  return flat;
}

// The structured output that "text.format" asks for: the format object
// when its type is "json_schema" or "json_object"; none for "text", for no
// format and for a format of another kind, which the chat form cannot say.
const json* askedFormat(const json& body) {
  if (!body.is_object()) return nullptr;
  auto text = body.find("text");
  if (text == body.end() || !text->is_object()) return nullptr;
  auto format = text->find("format");
  if (format == text->end() || !format->is_object()) return nullptr;
  const std::optional<std::string> type = stringMember(*format, "type");
  return type == "json_schema" || type == "json_object" ? &*format : nullptr;
}

// The effort "reasoning" asks for, which chat completions takes as
// "reasoning_effort" with the same word; none unless it is a string that is
// not blank.
std::optional<std::string> reasoningEffort(const json& body) {
  auto reasoning = body.find("reasoning");
  if (reasoning == body.end()) return std::nullopt;
  std::optional<std::string> effort = stringMember(*reasoning, "effort");
  if (!effort || base::TrimSpace(*effort).empty()) return std::nullopt;
  return effort;
}

}  // namespace

void copySchemaMembers(const json& format, json& out) {
  for (const auto& [key, value] : format.items())
    if (key == "name" || key == "schema" || key == "strict" || key == "description") out[key] = value;
}

base::Result<responsesRequest> decodeResponsesRequest(const json& body) {
  auto rd = base::OrderedObjectReader::Of(body, "responses request");
  if (!rd) return base::Fail(rd.error());
  responsesRequest req;
  rd->Field("model", req.Model);
  rd->Field("instructions", req.Instructions);
  rd->Field("temperature", req.Temperature);
  rd->Field("stream", req.Stream);
  rd->Field("previous_response_id", req.PreviousResponseID);
  rd->Field("store", req.Store);
  if (base::Error err = rd->Err()) return base::Fail(err);
  if (const json* input = rd->Find("input")) req.Input = *input;
  if (const json* conversation = rd->Find("conversation")) req.Conversation = *conversation;
  if (base::Error err = decodeToolMembers(*rd, req.Tools, req.ToolChoice)) return base::Fail(err);
  return req;
}

base::Result<std::vector<ai::ChatMessage>> responseInputMessages(const json& input, const responseItemLookup& lookup) {
  if (input.is_null()) return base::Fail(base::Error::New(std::string(kInputRequiredMessage)));
  std::vector<ai::ChatMessage> out;
  if (input.is_string()) {
    ai::ChatMessage m;
    m.Role = "user";
    m.Content = input.get<std::string>();
    out.push_back(std::move(m));
    return out;
  }
  if (!input.is_array()) return base::Fail(base::Error::New(std::string(kInputShapeMessage)));
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    std::optional<inputItem> item = decodeInputItem(input[i]);
    if (!item) return base::Fail(itemError("input[{}] is invalid", i));
    base::Result<ai::ChatMessage> m = itemMessage(*item, i, lookup);
    if (!m) return base::Fail(m.error());
    // Calls made side by side in one answer come back as consecutive items
    // (or references to them); a chat upstream takes them only as one
    // assistant message whose calls the tool messages after it answer.
    if (!m->ToolCalls.empty() && !out.empty() && !out.back().ToolCalls.empty()) {
      std::move(m->ToolCalls.begin(), m->ToolCalls.end(), std::back_inserter(out.back().ToolCalls));
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<responseToolSet> responseTools(const std::vector<json>& tools) {
  responseToolSet out;
  const std::vector<placedTool> flat = flattenTools(tools, out.Unoffered);
  out.Tools.reserve(flat.size());
  for (const auto& [tool, place, member] : flat) {
    // Hosted tools (web search and the like) have no chat counterpart.
    if (!offeredTool(tool)) {
      noteUnoffered(tool, out.Unoffered);
      continue;
    }
    const bool custom = stringMember(tool, "type") == "custom";
    if (auto fn = tool.find("function"); !custom && fn != tool.end() && fn->is_object()) {
      out.Tools.push_back(json{{"type", "function"}, {"function", *fn}});
      continue;
    }
    const std::optional<std::string> name = stringMember(tool, "name");
    if (!name || base::TrimSpace(*name).empty())
      return base::Fail(base::Error::New(place + ".name is required"));
    if (member) out.Namespaces.insert_or_assign(*name, *member);
    if (custom) {
      out.Tools.push_back(customToolFunction(tool, *name));
      out.Custom.insert(*name);
      continue;
    }
    // The tool's own members in the order sent.
    json fn = json::object();
    for (const auto& [key, value] : tool.items())
      if (key == "name" || key == "description" || key == "parameters" || key == "strict") fn[key] = value;
    out.Tools.push_back(json{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

base::Result<std::optional<json>> responseToolChoice(const std::optional<json>& choice, const responseToolSet& tools) {
  if (!choice) return choice;
  const std::optional<std::string> type = stringMember(*choice, "type");
  const bool named = type == "function" || type == "custom";
  std::string shown;
  if (choice->is_string()) {
    shown = base::Quote(choice->get<std::string>());
  } else if (type && !named && *type != "allowed_tools") {
    // A hosted tool's choice: no tool of the chat form is one.
    return base::Fail(base::Error::New(
        fmt::format("tool_choice names the tool {}, which this gateway does not offer; only function and custom "
                    "tools reach the model",
                    base::Quote(*type))));
  } else {
    shown = type ? "of type " + base::Quote(*type) : std::string("as sent");
  }
  if (tools.Tools.empty()) {
    if (choice->is_string() && (*choice == "auto" || *choice == "none")) return std::optional<json>();
    std::string unoffered;
    for (const std::string& t : tools.Unoffered) unoffered += (unoffered.empty() ? "" : ", ") + base::Quote(t);
    return base::Fail(base::Error::New(
        tools.Unoffered.empty()
            ? fmt::format("tool_choice {} cannot be met: the request has no tools", shown)
            : fmt::format("tool_choice {} cannot be met: this gateway does not offer the tools {}; only function and "
                          "custom tools reach the model",
                          shown, unoffered)));
  }
  if (!named) return choice;
  const std::optional<std::string> name = stringMember(*choice, "name");
  if (!name || name->empty()) return choice;
  return std::optional<json>(json{{"type", "function"}, {"function", {{"name", *name}}}});
}

ai::JSONMap responseExtra(const json& body) {
  ai::JSONMap extra;
  if (!body.is_object()) return extra;
  std::optional<json> maxOutput;
  if (auto it = body.find("max_output_tokens"); it != body.end() && it->is_number()) maxOutput = *it;
  const std::optional<std::string> cacheKey = stringMember(body, "prompt_cache_key");
  for (const auto& [key, value] : body.items()) {
    bool own = false;
    for (std::string_view member : kResponsesOwnMembers) own = own || key == member;
    if (!own) extra.insert_or_assign(key, value);
  }
  if (maxOutput && maxOutput->get<double>() > 0) extra.insert_or_assign("max_tokens", *maxOutput);
  if (cacheKey && !base::TrimSpace(*cacheKey).empty()) extra.insert_or_assign("prompt_cache_key", *cacheKey);
  if (std::optional<json> format = responseFormat(body)) extra.insert_or_assign("response_format", std::move(*format));
  if (std::optional<std::string> effort = reasoningEffort(body)) extra.insert_or_assign("reasoning_effort", *effort);
  return extra;
}

std::optional<json> responseFormat(const json& body) {
  const json* format = askedFormat(body);
  if (format == nullptr) return std::nullopt;
  if (stringMember(*format, "type") == "json_object") return json{{"type", "json_object"}};
  json schema = json::object();
  copySchemaMembers(*format, schema);
  return json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

json responseTextConfig(const json& body) {
  const json* format = askedFormat(body);
  if (format == nullptr) return json{{"format", {{"type", "text"}}}};
  json shown = {{"type", *stringMember(*format, "type")}};
  if (shown["type"] == "json_schema") copySchemaMembers(*format, shown);
  return json{{"format", std::move(shown)}};
}

}  // namespace vastolin::gateway
