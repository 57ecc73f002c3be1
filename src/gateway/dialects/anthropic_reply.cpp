#include "gateway/dialects/anthropic_reply.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace vastolin::gateway {

bool anthropicShowsCall(const ai::AnswerCall& c) {
  return c.Function && ai::CallShown(c) && ai::ArgumentsObject(c);
}

nlohmann::ordered_json anthropicToolUseBlock(const ai::AnswerCall& c) {
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  if (!base::TrimSpace(c.Arguments).empty())
    if (auto args = base::ParseOrderedJSON(c.Arguments); args && args->is_object()) input = std::move(*args);
  // The block's own members are in name order, as those of the other
  // blocks; the input keeps the order of the upstream's arguments.
  return nlohmann::ordered_json{
      {"id", ai::ShownCallID(c, "toolu_")}, {"input", std::move(input)}, {"name", c.Name}, {"type", "tool_use"}};
}

std::string anthropicText(const ai::Answer& a) { return a.Text + a.Refusal; }

std::string_view anthropicStopReason(const ai::Answer& a, bool toolUse, int64_t completionTokens, int64_t maxTokens) {
  if (ai::FilteredAnswer(a) || !a.Refusal.empty()) return "refusal";
  if (ai::CutAnswer(a)) return "max_tokens";
  if (toolUse) return "tool_use";
  if (maxTokens > 0 && completionTokens >= maxTokens) return "max_tokens";
  return "end_turn";
}

int64_t anthropicInputTokens(int64_t promptTokens, int64_t cacheRead, int64_t cacheCreation) {
  return std::max<int64_t>(promptTokens - cacheRead - cacheCreation, 0);
}

}  // namespace vastolin::gateway
