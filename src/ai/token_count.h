// Token counts as upstreams report them: the largest count an answer can
// hold, the test of a count member no answer can hold, and the total of an
// answer's counts.
//
// Thread safety: the functions may be called from any thread; the note of
// a count taken as absent is logged once per process, so an upstream that
// sends such counts on every answer cannot flood the log.
#pragma once

#include <cstdint>
#include <string_view>

#include "ai/types.h"
#include "base/json.h"

namespace vastolin::ai {

// No model's context window or output limit comes near 2^40 (about 1.1e12)
// tokens, so a larger count, like a negative one, is an upstream's mistake.
// Counts within it cannot make a total of a few of them overflow, and
// millions of them still fit a 64-bit running sum.
inline constexpr int64_t kMaxTokenCount = int64_t{1} << 40;

// Whether the member name of r is a number no answer can hold: below zero
// or above kMaxTokenCount (one beyond 64 bits included). The first such
// count of the process is logged ("WARNING upstream token count taken as
// absent: ..."), so that a reader that takes it as absent says so once.
// For the two readers of base/json.h.
template <class J>
bool implausibleTokenMember(base::BasicObjectReader<J>& r, std::string_view name);

// Prompt plus completion tokens, capped at the largest int64 instead of
// wrapping.
int64_t TotalTokens(const TokenUsage& usage);

}  // namespace vastolin::ai
