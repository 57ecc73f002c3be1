// What the buffered Anthropic answer and the Anthropic event stream read
// alike from the serving upstream's answer, so that one answer reads the
// same either way.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace vastolin::gateway {

// Anthropic's "input_tokens" leave out the prompt cache's reads and writes,
// which a chat completions upstream counts in its prompt tokens: the
// prompt tokens less both, at least 0.
int64_t anthropicInputTokens(int64_t promptTokens, int64_t cacheRead, int64_t cacheCreation);

}  // namespace vastolin::gateway
