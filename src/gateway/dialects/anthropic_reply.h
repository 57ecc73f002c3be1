// What the buffered Anthropic answer and the Anthropic event stream read
// alike from the serving upstream's answer, so that one answer reads the
// same either way.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/answer.h"

namespace vastolin::gateway {

// The calls written as tool_use blocks: those an Anthropic client is shown
// (ai::CallShownIn, the Anthropic view). Each call left out is logged,
// named, once per call of each writer's answer.
std::vector<const ai::AnswerCall*> anthropicShownCalls(const ai::Answer& a);

// The block of such a call, under ShownCallID with "toolu_": {"id",
// "input" (the arguments as ai::ArgumentsJSON reads them, in their order,
// {} for none), "name", "type"}.
nlohmann::ordered_json anthropicToolUseBlock(const ai::AnswerCall& c);

// The "output_tokens" of the answer, in both reply forms: the upstream's
// completion tokens when above 0, else the estimate of what the client is
// shown as text (a quarter of the runes of the text and the refusal).
int64_t anthropicOutputTokens(const ai::Answer& a);

// Why the answer ended: "refusal" when the upstream's content filter ended
// it ("content_filter") or the model refused; otherwise "max_tokens" when
// the upstream says it cut the answer at an output limit ("length"), which
// may be one of its own below the request's; otherwise "tool_use" when
// tool_use blocks were written; otherwise "max_tokens" when its completion
// tokens reach the request's maxTokens; otherwise "end_turn", whatever
// other word the upstream gave (a "tool_calls" without any call included).
// The finish the upstream gave wins over the calls: a cut call is no call
// to run.
std::string_view anthropicStopReason(const ai::Answer& a, bool toolUse, int64_t completionTokens, int64_t maxTokens);

// Anthropic's "input_tokens" leave out the prompt cache's reads and writes,
// which a chat completions upstream counts in its prompt tokens: the
// prompt tokens less both, at least 0.
int64_t anthropicInputTokens(int64_t promptTokens, int64_t cacheRead, int64_t cacheCreation);

}  // namespace vastolin::gateway
