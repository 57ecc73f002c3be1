/*
 * Runs a table of message lists through chatHistoryProblem and compares the returned text exactly
 * with the expected one, where an empty text means the history is accepted. Small lambdas build
 * the messages, so a row shows little more than the order of roles and call ids. A last check
 * covers chatHistoryRefusal, which wraps such a text in a JSON error body.
 */
#include "support/chat_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vastolin::support {
namespace {

using nlohmann::json;

constexpr char kStrayTool[] =
    "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
std::string unanswered(const std::string& ids) {
  return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
         "'tool_call_id'. The following tool_call_ids did not have response messages: " +
         ids;
}

TEST(ChatHistory, ToolMessagesAnswerTheCallsOfTheAssistantMessageBeforeThem) {
  const json user = {{"role", "user"}, {"content", "q"}};
  auto calls = [](std::vector<std::string> ids) {
    json list = json::array();
    for (const std::string& id : ids) list.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "f"}}}});
    return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", list}};
  };
  auto tool = [](const std::string& id) { return json{{"role", "tool"}, {"tool_call_id", id}, {"content", "r"}}; };
  struct historyCase {
    const char* name;
    json messages;
    std::string problem;
  };
  // Replies may come in any order ("b" before "a" passes), but before any other message: in the
  // split case the second assistant message arrives while "a" is still open, so "a" is reported
  // rather than the stray reply after it.
  const std::vector<historyCase> cases = {
      {"no calls", {user, {{"role", "assistant"}, {"content", "a"}}, user}, ""},
      {"two calls in one message, both answered", {user, calls({"a", "b"}), tool("b"), tool("a"), user}, ""},
      {"the same calls split into two messages", {user, calls({"a"}), calls({"b"}), tool("a"), tool("b")},
       unanswered("a")},
      {"a tool message after a user message", {user, calls({"a"}), tool("a"), user, tool("a")}, kStrayTool},
      {"a tool message for a call of another message", {calls({"a"}), tool("a"), calls({"b"}), tool("a")},
       kStrayTool},
      {"a tool message first", {tool("a")}, kStrayTool},
      {"calls left unanswered at the end", {user, calls({"a", "b"}), tool("a")}, unanswered("b")},
      {"not a list", json::object(), ""},
  };
  for (const historyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chatHistoryProblem(c.messages), c.problem);
  }
  // Both sides are parsed, so key order and spacing don't matter. The text can be spliced into the
  // raw string because it holds no character that JSON must escape.
  EXPECT_EQ(json::parse(chatHistoryRefusal(kStrayTool)),
            json::parse(R"({"error":{"message":")" + std::string(kStrayTool) +
                        R"(","type":"invalid_request_error","param":"messages","code":null}})"));
}

}  // namespace
}  // namespace vastolin::support
