// The usage ledger in use and the one fold that follows it (usage_fold.h),
// which a machine's configuration shares with its seat configurations: the
// ledger's files are read once, when the ledger is set, and every
// configuration asks the same fold, each for its own plan set-up. The
// caches of what a configuration asked sit with that configuration
// (config/usage_signals.h), so nothing here is kept per set-up and a seat
// that goes away leaves nothing behind.
//
// Thread safety: safe from any thread. The ledger pointer is atomic; the
// fold sits under the source's mutex, which serialises its queries (the
// fold wants its owner to) and is held only for one query, never for a read
// of the files except when the statistics clock goes back. The ledger's
// appends never wait for it (they fold their row under the fold's own).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "gateway/usage/plan_spend.h"
#include "gateway/usage/route_stats.h"

namespace vastolin::gateway {

class UsageLedger;
class usageFold;

class usageSource {
 public:
  usageSource();
  ~usageSource();
  usageSource(const usageSource&) = delete;
  usageSource& operator=(const usageSource&) = delete;

  // The usage ledger in use; null while none is open.
  std::shared_ptr<UsageLedger> ledger() const;
  // Puts ledger in use and folds what its files hold now, once, with the
  // statistics clock of that moment; later rows are folded as they are
  // appended. Null puts none in use.
  void setLedger(std::shared_ptr<UsageLedger> ledger, base::Time now);

  // The statistics by route key over the last 24 hours at clock, folded
  // from ledger, which the caller loaded from ledger() (a fold of its own
  // when the ledger in use changed since).
  std::shared_ptr<const routeStatsMap> stats(const std::shared_ptr<UsageLedger>& ledger, base::Time clock) const;
  // Base provider key to tokens spent since its plan's start, for every
  // plan of setup, folded from ledger like stats.
  std::shared_ptr<const planSpendMap> plans(const std::shared_ptr<UsageLedger>& ledger, const planSetup& setup,
                                            base::Time clock) const;

 private:
  // The fold over ledger, a new one for another ledger; mu_ is held.
  usageFold& foldFor(const std::shared_ptr<UsageLedger>& ledger, base::Time now) const;

  std::atomic<std::shared_ptr<UsageLedger>> ledger_{};
  mutable std::mutex mu_;
  mutable std::shared_ptr<usageFold> fold_{};  // guarded by mu_
};

}  // namespace vastolin::gateway
