#include "gateway/config/usage_signals.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/free_plan.h"
#include "gateway/usage/usage_fold.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

namespace {

// The common cache step: the cached value while it belongs to this ledger
// at this Revision and is younger than modelStatsMaxAge, else build(),
// stored. Revision, not Seq: the writer changes what the fold holds
// (rotation, rows it could not write) after the rows were numbered.
// The caller holds the part's mutex across the build, so one fold runs at a
// time.
template <class V, class Build>
std::shared_ptr<const V> cachedLedgerRead(const std::shared_ptr<UsageLedger>& ledger, int64_t revision, base::Time clock,
                                          ledgerCache<V>& slot, Build build) {
  if (slot.value && slot.ledger == ledger && slot.revision == revision && clock - slot.at < modelStatsMaxAge) {
    return slot.value;
  }
  std::shared_ptr<const V> value = build();
  slot = ledgerCache<V>{ledger, revision, clock, value};
  return value;
}

}  // namespace

usageSignals::usageSignals() = default;
usageSignals::~usageSignals() = default;

std::shared_ptr<UsageLedger> usageSignals::ledger() const { return ledger_.load(); }

void usageSignals::setLedger(std::shared_ptr<UsageLedger> ledger, const planSetup& setup, base::Time now) {
  std::lock_guard lock(mu_);
  ledger_.store(ledger);
  setup_ = setup;
  fold_.reset();
  if (ledger) fold_ = std::make_shared<usageFold>(ledger, setup, now);
}

usageFold& usageSignals::foldFor(const std::shared_ptr<UsageLedger>& ledger, base::Time now) const {
  // Only when a setLedger ran between the caller's load and its lock.
  if (!fold_ || fold_->ledger() != ledger.get()) fold_ = std::make_shared<usageFold>(ledger, setup_, now);
  return *fold_;
}

void usageSignals::setLedger(std::shared_ptr<UsageLedger> ledger, const std::vector<ProviderEntry>& providers,
                             base::Time now) {
  setLedger(std::move(ledger), freePlanSetup(providers), now);
}

std::shared_ptr<const routeStatsMap> usageSignals::stats(base::Time clock) const {
  std::shared_ptr<UsageLedger> ledger = ledger_.load();
  if (!ledger) return nullptr;
  const int64_t revision = ledger->Revision();
  std::lock_guard lock(mu_);
  return cachedLedgerRead(ledger, revision, clock, stats_,
                          [&] { return foldFor(ledger, clock).stats(clock); });
}

std::shared_ptr<const planSpendMap> usageSignals::plans(const planSetup& setup, base::Time clock) const {
  std::shared_ptr<UsageLedger> ledger = ledger_.load();
  if (!ledger) return std::make_shared<const planSpendMap>();
  const int64_t revision = ledger->Revision();
  std::lock_guard lock(mu_);
  return cachedLedgerRead(ledger, revision, clock, plans_,
                          [&] { return foldFor(ledger, clock).plans(setup); });
}

std::shared_ptr<const planSpendMap> usageSignals::plans(const std::vector<ProviderEntry>& providers,
                                                       base::Time clock) const {
  return plans(freePlanSetup(providers), clock);
}

base::Time Config::statsNow() const { return seams.now ? seams.now() : base::Now(); }

}  // namespace vastolin::gateway
