// What the buffered Anthropic answer and the Anthropic event stream read
// alike from the serving upstream's answer, so that one answer reads the
// same either way.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace vastolin::gateway {

// Why the answer ended: "tool_use" when tool_use blocks were written (the
// calls are the answer, even cut); otherwise "refusal" when the upstream's
// content filter ended it ("content_filter"); otherwise "max_tokens" when
// the upstream says it cut the answer at an output limit ("length"), which
// may be one of its own below the request's, or its completion tokens reach
// the request's maxTokens; otherwise "end_turn", whatever other word the
// upstream gave (a "tool_calls" without any call included).
std::string_view anthropicStopReason(bool toolCalls, std::string_view finishReason, int64_t completionTokens,
                                     int64_t maxTokens);

// Anthropic's "input_tokens" leave out the prompt cache's reads and writes,
// which a chat completions upstream counts in its prompt tokens: the
// prompt tokens less both, at least 0.
int64_t anthropicInputTokens(int64_t promptTokens, int64_t cacheRead, int64_t cacheCreation);

}  // namespace vastolin::gateway
