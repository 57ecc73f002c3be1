#include "gateway/config/usage_signals.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/usage/usage_fold.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

namespace {

// The common cache step: the cached value while it belongs to this ledger
// at this Seq and is younger than modelStatsMaxAge, else build(clock),
// stored. statsMu stays held across the build, so one fold runs at a time.
template <class V, class Build>
std::shared_ptr<const V> cachedLedgerRead(const Config& config, const std::shared_ptr<UsageLedger>& ledger,
                                          ledgerCache<V>& slot, Build build) {
  const int64_t seq = ledger->Seq();
  const base::Time clock = config.statsNow();
  std::lock_guard lock(config.statsMu);
  if (slot.value && slot.ledger == ledger && slot.seq == seq && clock - slot.at < modelStatsMaxAge) {
    return slot.value;
  }
  std::shared_ptr<const V> value = build(clock);
  slot = ledgerCache<V>{ledger, seq, clock, value};
  return value;
}

// The incremental fold over this ledger; a new one for another ledger.
// statsMu is held.
usageFold& foldFor(const Config& config, const std::shared_ptr<UsageLedger>& ledger) {
  if (!config.statsFold || config.statsFold->ledger() != ledger.get()) {
    config.statsFold = std::make_shared<usageFold>(ledger, freePlanSetup(config.Providers));
  }
  return *config.statsFold;
}

}  // namespace

base::Time Config::statsNow() const { return now ? now() : base::Now(); }

std::shared_ptr<const routeStatsMap> Config::ledgerStats() const {
  std::shared_ptr<UsageLedger> ledger = usageLedger();
  if (!ledger) return nullptr;
  return cachedLedgerRead(*this, ledger, stats, [&](base::Time clock) { return foldFor(*this, ledger).stats(clock); });
}

std::shared_ptr<const planSpendMap> Config::freePlanSpent() const {
  std::shared_ptr<UsageLedger> ledger = usageLedger();
  if (!ledger) return std::make_shared<const planSpendMap>();
  return cachedLedgerRead(*this, ledger, plans, [&](base::Time) {
    return foldFor(*this, ledger).plans(freePlanSetup(Providers));
  });
}

modelSignal Config::modelStats(std::string_view provider, std::string_view model) const {
  std::shared_ptr<const routeStatsMap> all = ledgerStats();
  if (!all) return {};
  auto it = all->find(routeStatsKey(provider, model));
  if (it == all->end()) return {};
  const int64_t demoteAfter = DemoteAfterFailures > 0 ? DemoteAfterFailures : defaultDemoteAfterFailures;
  return {it->second.failures >= demoteAfter, it->second.medianLatency};
}

std::string Config::demotionCause(std::string_view provider, std::string_view model) const {
  if (!modelStats(provider, model).demoted) return "";
  std::shared_ptr<const routeStatsMap> all = ledgerStats();
  if (!all) return "";
  auto it = all->find(routeStatsKey(provider, model));
  if (it == all->end()) return "";
  return demotionCauseText(it->second.failures, it->second.last);
}

}  // namespace vastolin::gateway
