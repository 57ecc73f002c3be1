// The reading of an upstream's "usage" object, buffered and streamed alike.
// Counts never cost an answer: a count of the wrong type, a fraction, or one
// no answer can hold (token_count.h) is passed over, and so is a details
// member that is no count, or a details value that is no object.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "ai/answer.h"

namespace vastolin::ai {

// Reads a "usage" value; anything but an object reads as no counts.
// Cached prompt tokens come from the first of
// "prompt_tokens_details"."cached_tokens", "prompt_cache_hit_tokens" and
// "cache_read_input_tokens" that is given, cache creation tokens from
// "cache_creation_input_tokens", reasoning tokens from
// "completion_tokens_details"."reasoning_tokens"; both details objects are
// kept as given, their counts only, in their order.
TokenUsage ReadUsage(const nlohmann::ordered_json& usage);

}  // namespace vastolin::ai
