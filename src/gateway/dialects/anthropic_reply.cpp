#include "gateway/dialects/anthropic_reply.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/dialects/anthropic_decode.h"

namespace vastolin::gateway {

std::vector<const ai::AnswerCall*> anthropicShownCalls(const ai::Answer& a) {
  std::vector<const ai::AnswerCall*> out;
  for (const ai::AnswerCall& c : a.Calls) {
    if (ai::CallShownIn(c, ai::CallView::Anthropic)) {
      out.push_back(&c);
      continue;
    }
    // The upstream's words, cut and made printable: only what tells the
    // call apart, never its arguments.
    base::Logf("anthropic reply leaves out a tool call it cannot show as tool_use name={} id={} type={}",
               base::Quote(base::CutServerName(c.Name)), base::Quote(base::CutServerName(ai::ShownCallID(c, "toolu_"))),
               base::Quote(base::CutServerName(c.Type)));
  }
  return out;
}

nlohmann::ordered_json anthropicToolUseBlock(const ai::AnswerCall& c) {
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  // Read as the model meant them, by the reading that decided the call is
  // shown (ai::ArgumentsObject).
  if (!base::TrimSpace(c.Arguments).empty())
    if (auto args = ai::ArgumentsJSON(c.Arguments); args && args->is_object()) input = std::move(*args);
  // The block's own members are in name order, as those of the other
  // blocks; the input keeps the order of the upstream's arguments.
  return nlohmann::ordered_json{
      {"id", ai::ShownCallID(c, "toolu_")}, {"input", std::move(input)}, {"name", c.Name}, {"type", "tool_use"}};
}

int64_t anthropicOutputTokens(const ai::Answer& a) {
  if (a.Usage.CompletionTokens > 0) return a.Usage.CompletionTokens;
  return quarterRunes(a.Text + a.Refusal);
}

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
