// Usage-derived route signals and free token plans: what route planning
// reads of the usage ledger. Per route, over the last 24 hours: the counted
// failures since the last success, the last failure's outcome and the
// median latency of the successes, from which a route is demoted; per
// provider with a free token plan, the tokens spent since the plan's start.
// usageSignals is the part of one configuration that answers them: its own
// caches over the usage source it shares with the configurations of its
// machine (usage_source.h: the ledger in use and the one fold that follows
// it, which reads the ledger's files once, when the ledger is set, and folds
// every row appended after that as it is appended, so planning never reads
// the ledger from disk). A seat's providers split into key slots of their
// own, so its plan set-up is not its machine's: each configuration's caches
// answer for the set-up it asks with. The values are cached while the
// ledger is unchanged, for at most modelStatsMaxAge, so a planning call
// costs the same however many rows the window holds. Its callers hand it
// the plan set-up of the configuration's providers (freePlanSetup,
// free_plan.h) and the statistics clock (Config::statsNow); the route
// signals read from it (modelStats, demotionCause, freePlanState) are
// planning's (planning/route_judgement.h).
//
// Thread safety: usageSignals is safe from any thread: its caches sit under
// its own mutex, which no other configuration takes, and the source has its
// own lock (usage_source.h). The cached values are immutable once published
// and may be read by many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

class usageSource;
struct ProviderEntry;

class usageSignals {
 public:
  // Over a new usage source of its own, with no ledger in use.
  usageSignals();
  // Over source, shared with the configurations that hold it too. Never null.
  explicit usageSignals(std::shared_ptr<usageSource> source);
  ~usageSignals();
  usageSignals(const usageSignals&) = delete;
  usageSignals& operator=(const usageSignals&) = delete;

  // The usage source these caches read, for a seat configuration's own.
  const std::shared_ptr<usageSource>& source() const { return source_; }

  // The usage ledger in use; null while none is open.
  std::shared_ptr<UsageLedger> ledger() const;
  // Puts ledger in use for every configuration of the source and folds what
  // its files hold now, once, at the statistics clock now; later rows are
  // folded as they are appended. Null puts none in use.
  void setLedger(std::shared_ptr<UsageLedger> ledger, base::Time now);

  // The statistics by route key over the last 24 hours at clock: cached
  // while the ledger's Revision is unchanged, for less than
  // modelStatsMaxAge; null without a ledger.
  std::shared_ptr<const routeStatsMap> stats(base::Time clock) const;
  // Base provider key to tokens spent since its plan's start, for every
  // plan of setup, cached like stats and for that set-up; empty without a
  // ledger.
  std::shared_ptr<const planSpendMap> plans(const planSetup& setup, base::Time clock) const;
  // plans with the plan set-up of providers.
  std::shared_ptr<const planSpendMap> plans(const std::vector<ProviderEntry>& providers, base::Time clock) const;

 private:
  const std::shared_ptr<usageSource> source_;
  mutable std::mutex mu_;
  mutable ledgerCache<routeStatsMap> stats_{};  // guarded by mu_
  mutable ledgerCache<planSpendMap> plans_{};   // guarded by mu_
  mutable planSetup plansSetup_{};              // guarded by mu_: the set-up plans_ was folded for
};

}  // namespace vastolin::gateway
