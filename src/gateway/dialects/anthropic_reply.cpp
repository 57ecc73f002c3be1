#include "gateway/dialects/anthropic_reply.h"

#include <algorithm>

#include "ai/types.h"

namespace vastolin::gateway {

std::string_view anthropicStopReason(bool toolCalls, std::string_view finishReason, int64_t completionTokens,
                                     int64_t maxTokens) {
  if (toolCalls) return "tool_use";
  if (finishReason == ai::kFinishContentFilter) return "refusal";
  if (finishReason == ai::kFinishLength || (maxTokens > 0 && completionTokens >= maxTokens)) return "max_tokens";
  return "end_turn";
}

int64_t anthropicInputTokens(int64_t promptTokens, int64_t cacheRead, int64_t cacheCreation) {
  return std::max<int64_t>(promptTokens - cacheRead - cacheCreation, 0);
}

}  // namespace vastolin::gateway
