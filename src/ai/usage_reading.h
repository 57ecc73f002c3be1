// The reading of an upstream's "usage" object, buffered and streamed alike.
// Counts never cost an answer: a count of the wrong type, a fraction, or one
// no answer can hold (token_count.h) is passed over, and so is a details
// member that is no count, or a details value that is no object.
//
// Thread safety: pure functions.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "ai/answer.h"
#include "base/json.h"

namespace vastolin::ai {

// Reads a "usage" value; anything but an object reads as no counts.
// Cached prompt tokens come from the first of
// "prompt_tokens_details"."cached_tokens", "prompt_cache_hit_tokens" and
// "cache_read_input_tokens" that is given, cache creation tokens from
// "cache_creation_input_tokens", reasoning tokens from
// "completion_tokens_details"."reasoning_tokens"; both details objects are
// kept as given, their counts only, in their order.
TokenUsage ReadUsage(const nlohmann::ordered_json& usage);

// The counts of a completion or a chunk, read from where its upstream put
// them: the top-level "usage" when it is an object; else the served
// choice's own "usage" (some upstreams put a stream's counts in the choice
// of its last chunk); else "x_groq"."usage". None when no place holds an
// object. top reads the completion or chunk; choice is its served choice,
// or null.
std::optional<TokenUsage> ReadUsageOf(const base::OrderedObjectReader& top, const nlohmann::ordered_json* choice);

// Whether the usage counts anything: a prompt or a completion count above
// zero. An upstream that writes a usage of zeros in every chunk of its
// stream (MiniMax) gives its counts in a later one.
bool UsageCounted(const TokenUsage& usage);

}  // namespace vastolin::ai
