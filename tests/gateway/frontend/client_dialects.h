// The three dialects a client may speak to the routed endpoints, for the
// road tests that ask the same of each.
//
// Thread safety: constants and a pure function.
#pragma once

#include <string>
#include <string_view>

namespace vastolin::gateway::testing {

enum class dialect { chat, anthropic, responses };

inline constexpr dialect kDialects[] = {dialect::chat, dialect::anthropic, dialect::responses};

// The dialect as a test's trace names it.
inline std::string_view dialectName(dialect d) {
  switch (d) {
    case dialect::chat: return "chat completions";
    case dialect::anthropic: return "Anthropic messages";
    case dialect::responses: return "Responses";
  }
  return "";
}

// The dialect as a parameterised test's name ends: letters only.
inline std::string dialectTestName(dialect d) {
  switch (d) {
    case dialect::chat: return "Chat";
    case dialect::anthropic: return "Anthropic";
    case dialect::responses: return "Responses";
  }
  return "";
}

}  // namespace vastolin::gateway::testing
