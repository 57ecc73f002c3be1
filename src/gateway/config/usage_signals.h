// Usage-derived route signals and free token plans: what route planning
// reads of the usage ledger. Per route, over the last 24 hours: the counted
// failures since the last success, the last failure's outcome and the
// median latency of the successes, from which a route is demoted; per
// provider with a free token plan, the tokens spent since the plan's start.
// usageSignals is the part of a configuration that holds the ledger in use
// and the fold that follows it (usage_fold.h): the fold reads the ledger's
// files once, when the ledger is set, and folds every row appended after
// that as it is appended, so planning never reads the ledger from disk. Its values are cached
// while the ledger is unchanged, for at most modelStatsMaxAge, so a planning
// call costs the same however many rows the window holds. Its callers
// hand it the plan set-up of the configuration's providers
// (freePlanSetup, free_plan.h) and the statistics clock (Config::statsNow);
// the route signals read from it (modelStats, demotionCause, freePlanState)
// are planning's (planning/route_judgement.h).
//
// Thread safety: usageSignals is safe from any thread: the ledger pointer is
// atomic, the fold's queries and the caches sit under its mutex, which the
// ledger's appends never wait for (they fold their row under the fold's
// own). The cached values are immutable once published and may be read by
// many threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gateway/usage/plan_spend.h"
#include "gateway/usage/route_stats.h"

namespace vastolin::gateway {

// One cached fold: the ledger and its Revision at the fold, the statistics
// clock then, and the folded value.
template <class V>
struct ledgerCache {
  std::shared_ptr<UsageLedger> ledger{};
  int64_t revision = 0;
  base::Time at{};
  std::shared_ptr<const V> value{};
};

class usageFold;
struct ProviderEntry;

class usageSignals {
 public:
  usageSignals();
  ~usageSignals();
  usageSignals(const usageSignals&) = delete;
  usageSignals& operator=(const usageSignals&) = delete;

  // The usage ledger in use; null while none is open.
  std::shared_ptr<UsageLedger> ledger() const;
  // Puts ledger in use and folds what its files hold now, once, with the
  // plan set-up and the statistics clock of that moment; later rows are
  // folded as they are appended. Null puts none in use.
  void setLedger(std::shared_ptr<UsageLedger> ledger, const planSetup& setup, base::Time now);
  // setLedger with the plan set-up of providers.
  void setLedger(std::shared_ptr<UsageLedger> ledger, const std::vector<ProviderEntry>& providers, base::Time now);

  // The statistics by route key over the last 24 hours at clock: cached
  // while the ledger's Revision is unchanged, for less than
  // modelStatsMaxAge; null without a ledger.
  std::shared_ptr<const routeStatsMap> stats(base::Time clock) const;
  // Base provider key to tokens spent since its plan's start, for every
  // plan of setup, cached like stats; empty without a ledger.
  std::shared_ptr<const planSpendMap> plans(const planSetup& setup, base::Time clock) const;
  // plans with the plan set-up of providers.
  std::shared_ptr<const planSpendMap> plans(const std::vector<ProviderEntry>& providers, base::Time clock) const;

 private:
  // The fold over ledger, a new one for another ledger; mu_ is held.
  usageFold& foldFor(const std::shared_ptr<UsageLedger>& ledger, base::Time now) const;

  std::atomic<std::shared_ptr<UsageLedger>> ledger_{};
  mutable std::mutex mu_;
  mutable ledgerCache<routeStatsMap> stats_{};    // guarded by mu_
  mutable ledgerCache<planSpendMap> plans_{};     // guarded by mu_
  mutable std::shared_ptr<usageFold> fold_{};     // guarded by mu_
  planSetup setup_{};                              // guarded by mu_: the set-up of the last setLedger
};

}  // namespace vastolin::gateway
