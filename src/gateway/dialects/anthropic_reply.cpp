#include "gateway/dialects/anthropic_reply.h"

#include <algorithm>

namespace vastolin::gateway {

int64_t anthropicInputTokens(int64_t promptTokens, int64_t cacheRead, int64_t cacheCreation) {
  return std::max<int64_t>(promptTokens - cacheRead - cacheCreation, 0);
}

}  // namespace vastolin::gateway
