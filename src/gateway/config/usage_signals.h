// Usage-derived route signals and free token plans: what route planning
// reads of the usage ledger. Per route, over the last 24 hours: the counted
// failures since the last success, the last failure's outcome and the
// median latency of the successes, from which a route is demoted; per
// provider with a free token plan, the tokens spent since the plan's start.
// The Config methods that serve these (statsNow, ledgerStats, modelStats,
// demotionCause, freePlanSpent, freePlanState, FreePlans) are declared in
// config.h; the folds are cached while the ledger is unchanged, for at most
// modelStatsMaxAge, and kept up to date incrementally (usage_fold.h), so a
// planning call costs the same however many rows the window holds.
//
// Thread safety: the free functions are pure apart from reading the ledger,
// which is safe from any thread. The cached values are immutable once
// published and may be read by many threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gateway/usage/route_stats.h"

namespace vastolin::gateway {

// One cached fold: the ledger and its last row id at the fold, the
// statistics clock then, and the folded value.
template <class V>
struct ledgerCache {
  std::shared_ptr<UsageLedger> ledger{};
  int64_t seq = 0;
  base::Time at{};
  std::shared_ptr<const V> value{};
};

class usageFold;

}  // namespace vastolin::gateway
