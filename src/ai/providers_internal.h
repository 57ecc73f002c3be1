// The building blocks of the OpenAI-compatible provider's sends, apart from
// the provider so that only its own sources and their tests see them: the
// message rewrite and the timing of a send. The reading of an answer is in
// answer_reader.h; what a failed answer makes of a send's result, in
// upstream_failure.h.
//
// Thread safety: the functions are pure; the structs are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"

namespace vastolin::ai::internal {

// Every upstream but the official OpenAI API gets role "developer" as
// "system".
bool systemForDeveloper(std::string_view baseURL);

// The "messages" member of a request body (null for no messages), each
// message as WireMessage writes it for that upstream.
nlohmann::ordered_json upstreamMessages(std::string_view baseURL, const std::vector<ChatMessage>& messages);

// One read of an answer's body: at most the given bytes, waiting at most
// the given time (then net::ErrReadIdleTimeout).
using boundedBodyRead = std::function<base::Result<std::string>(size_t, base::Duration)>;

// The whole body of an answer whose status speaks alone, read by read within
// wait from now: none when it is longer than maxSpeakingBodyBytes, broke off
// or did not end in time, and the status then speaks alone.
std::optional<std::string> speakingWords(const boundedBodyRead& read, base::Duration wait);

// The names of the fields a refusal's text says are refused, in the order
// they stand, as refusedFieldRe reads them (upstream_failure.h).
std::vector<std::string> refusedFields(std::string_view text);

// Whole milliseconds from start until now (steady clock), for DurationMs.
int64_t elapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace vastolin::ai::internal
