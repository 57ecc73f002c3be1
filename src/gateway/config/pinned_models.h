// Pinned models: the pins of ai.yaml, the candidates that automatic routing
// may offer while a coding ranking is in use (a pinned, free or ranked
// model), the models a provider lists and the pins that none of them
// matches. The ranked automatic chain built over them is route planning's
// (planning/ranked_chain.h). The Config methods of this concern are
// declared in config.h.
//
// Thread safety: the Config methods read the catalog snapshot in use and
// the capability store under its read lock, one after the other, and may
// run on any request or probe task.
#pragma once

#include <cstdint>

namespace vastolin::gateway {

// The top ranked families a coding client keeps when auto_top_models is
// absent.
inline constexpr int64_t defaultAutoTopModels = 3;
// The pin and position keys of a route that has none.
inline constexpr int64_t kNotPinned = int64_t{1} << 20;
inline constexpr int64_t kNoRankPosition = int64_t{1} << 20;

}  // namespace vastolin::gateway
