/*
 * Walks the message list once, tracking which tool calls still await an answer, and returns the
 * error text for the first violation met. A second function wraps such text in a JSON error body.
 * No state survives a call, and a missing or non-string field reads as an empty string.
 */
#include "support/chat_history.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vastolin::support {

namespace {

using nlohmann::json;

std::string stringAt(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The call ids of an assistant message's tool calls; none for any other
// message.
std::vector<std::string> callIDs(const json& message) {
  std::vector<std::string> ids;
  if (stringAt(message, "role") != "assistant") return ids;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return ids;
  // An object without a string id still adds an empty id, which a tool message lacking
  // tool_call_id then matches.
  for (const json& call : *calls)
    if (call.is_object()) ids.push_back(stringAt(call, "id"));
  return ids;
}

std::string unanswered(const std::vector<std::string>& open) {
  std::string list;
  for (const std::string& id : open) list += (list.empty() ? "" : ", ") + id;
  return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
         "'tool_call_id'. The following tool_call_ids did not have response messages: " +
         list;
}

}  // namespace

std::string chatHistoryProblem(const json& messages) {
  if (!messages.is_array()) return {};
  // The calls of the last assistant message with calls, while only tool
  // messages have followed it; those not yet answered are open.
  std::vector<std::string> calls, open;
  bool inCalls = false;
  for (const json& m : messages) {
    if (!m.is_object()) return {};
    if (stringAt(m, "role") == "tool") {
      const std::string id = stringAt(m, "tool_call_id");
      // Searches calls rather than open, so a repeated answer to one id is accepted.
      if (!inCalls || std::find(calls.begin(), calls.end(), id) == calls.end())
        return "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with "
               "'tool_calls'.";
      std::erase(open, id);
      continue;
    }
    // Must precede the reassignment of open: with calls a and b and only a answered, a user
    // message here yields the error listing b.
    if (!open.empty()) return unanswered(open);
    calls = callIDs(m);
    open = calls;
    // A message without calls ends the run, so later tool messages are refused even for ids called
    // earlier.
    inCalls = !calls.empty();
  }
  if (!open.empty()) return unanswered(open);
  return {};
}

std::string chatHistoryRefusal(const std::string& problem) {
  return json{{"error", {{"message", problem}, {"type", "invalid_request_error"}, {"param", "messages"}, {"code", nullptr}}}}
      .dump();
}

}  // namespace vastolin::support
