// The building blocks of the OpenAI-compatible provider's sends, apart from
// the provider so that only its own sources and their tests see them: the
// usage and completion parses, the message rewrite and the event-stream
// chunk reader. What a failed answer makes of a send's result is in
// upstream_failure.h.
//
// Thread safety: the functions are pure; the structs are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_call_fragments.h"
#include "ai/types.h"
#include "base/error.h"

namespace vastolin::ai::internal {

// What a chat-completions answer says.
struct parsedCompletion {
  std::string Content{};
  std::vector<nlohmann::ordered_json> ToolCalls{};  // as the upstream gave them
  JSONMap Reasoning{};                               // the first choice's (ProviderResult::Reasoning)
  std::optional<nlohmann::ordered_json> Logprobs{};  // the first choice's, as given
  std::string FinishReason{};  // the first choice's, trimmed
  TokenUsage Usage{};
};

// Reads a "usage" object, buffered or streamed alike (null reads as all
// zero); `what` names it in a type error. A member of the wrong type is an
// error. Cached prompt tokens come from the first of
// "prompt_tokens_details"."cached_tokens", "prompt_cache_hit_tokens" and
// "cache_read_input_tokens" that is given, cache creation tokens from
// "cache_creation_input_tokens", reasoning tokens from
// "completion_tokens_details"."reasoning_tokens"; both details objects are
// kept as given. Each count is read by readTokenCount: one no answer can
// hold is absent (0 for the prompt and completion tokens), and a details
// object keeps none.
base::Result<TokenUsage> parseUsageTokens(const nlohmann::json& usage, std::string_view what);
base::Result<TokenUsage> parseUsageTokens(const nlohmann::ordered_json& usage, std::string_view what);

// Decodes a completion body. The content is the first non-blank of
// "response", "text", "output" and "result", else the first choice's
// message content, as written (white space kept); tool calls, the
// message's reasoning members, "logprobs" and the finish reason are the
// first choice's, the reason trimmed. A body that is not JSON, or a member
// of another type than expected, is an error.
base::Result<parsedCompletion> parseCompletionBody(std::string_view body);

// Every upstream but the official OpenAI API gets role "developer" as
// "system".
bool systemForDeveloper(std::string_view baseURL);

// The "messages" member of a request body (null for no messages), each
// message as WireMessage writes it for that upstream.
nlohmann::ordered_json upstreamMessages(std::string_view baseURL, const std::vector<ChatMessage>& messages);

// The running values of one streamed attempt.
struct streamState {
  std::string text{};
  TokenUsage usage{};
  ToolCallFragments toolCalls{};
  std::string finishReason{};  // the last non-blank one, trimmed
  int64_t usageChunks = 0;     // chunks that carried a usage object
};

// Reads one chunk payload (a data line's text after "data:", trimmed) by
// ParseStreamChunk into the running values and returns its finish reason,
// trimmed (empty when none), which also replaces the running one when not
// empty. A chunk ParseStreamChunk refuses fails, leaving the running values
// untouched.
base::Result<std::string> parseStreamDelta(std::string_view payload, streamState& state);

// Whole milliseconds from start until now (steady clock), for DurationMs.
int64_t elapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace vastolin::ai::internal
