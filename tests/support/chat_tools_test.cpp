/*
 * Feeds request bodies to chatToolsRefusal and checks which member each refusal blames, or that
 * nothing is returned for a body it takes. The rows compare "param" and the error type; the
 * wording is checked once, after the loop, for "tool_choice".
 */
#include "support/chat_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vastolin::support {
namespace {

using nlohmann::json;

TEST(ChatTools, ToolMembersGoOnlyBesideNamedFunctionTools) {
  const json fn = {{"type", "function"}, {"function", {{"name", "f"}}}};
  struct toolsCase {
    const char* name;
    json body;
    std::string param;  // of the refusal; empty: taken
  };
  // An empty list counts as no tools and a null choice as no choice. The hosted tool stands
  // second, after a valid one, so its index in "param" is 1.
  const std::vector<toolsCase> cases = {
      {"no tool members", {{"messages", json::array()}}, ""},
      {"a choice beside tools", {{"tools", {fn}}, {"tool_choice", "required"}, {"parallel_tool_calls", false}}, ""},
      {"a custom tool", {{"tools", {{{"type", "custom"}, {"custom", {{"name", "c"}}}}}}}, ""},
      {"a choice without tools", {{"tool_choice", "auto"}}, "tool_choice"},
      {"a choice beside an empty list", {{"tools", json::array()}, {"tool_choice", {{"type", "function"}}}},
       "tool_choice"},
      {"parallel calls without tools", {{"parallel_tool_calls", true}}, "parallel_tool_calls"},
      {"a null choice without tools", {{"tool_choice", nullptr}}, ""},
      {"a hosted tool", {{"tools", {fn, {{"type", "web_search"}}}}}, "tools[1].type"},
      {"a nameless function", {{"tools", {{{"type", "function"}, {"function", {{"description", "d"}}}}}}},
       "tools[0].function.name"},
  };
  for (const toolsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = chatToolsRefusal(c.body);
    // An accepted body gives an empty string, which is not JSON: parsing it would throw, hence the
    // continue.
    if (c.param.empty()) {
      EXPECT_EQ(refusal, "");
      continue;
    }
    const json got = json::parse(refusal);
    EXPECT_EQ(got["error"]["param"], c.param);
    EXPECT_EQ(got["error"]["type"], "invalid_request_error");
  }
  // The member's name must appear twice in the message, as the value refused and as the subject of
  // the rule.
  EXPECT_EQ(json::parse(chatToolsRefusal({{"tool_choice", "auto"}}))["error"]["message"],
            "Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are specified.");
}

}  // namespace
}  // namespace vastolin::support
