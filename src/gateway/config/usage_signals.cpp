#include "gateway/config/usage_signals.h"

#include <memory>
#include <utility>

#include "gateway/config/config.h"
#include "gateway/config/free_plan.h"
#include "gateway/usage/usage_ledger.h"
#include "gateway/usage/usage_source.h"

namespace vastolin::gateway {

namespace {

// The common cache step: the cached value while it belongs to this ledger
// at this Revision and is younger than modelStatsMaxAge, else build(),
// stored. Revision, not Seq: the writer changes what the fold holds
// (rotation, rows it could not write) after the rows were numbered.
// The caller holds the configuration's mutex across the build, so one
// build runs at a time per configuration.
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

usageSignals::usageSignals() : usageSignals(std::make_shared<usageSource>()) {}
usageSignals::usageSignals(std::shared_ptr<usageSource> source) : source_(std::move(source)) {}
usageSignals::~usageSignals() = default;

std::shared_ptr<UsageLedger> usageSignals::ledger() const { return source_->ledger(); }

void usageSignals::setLedger(std::shared_ptr<UsageLedger> ledger, base::Time now) {
  source_->setLedger(std::move(ledger), now);
}

std::shared_ptr<const routeStatsMap> usageSignals::stats(base::Time clock) const {
  std::shared_ptr<UsageLedger> ledger = source_->ledger();
  if (!ledger) return nullptr;
  const int64_t revision = ledger->Revision();
  std::lock_guard lock(mu_);
  return cachedLedgerRead(ledger, revision, clock, stats_, [&] { return source_->stats(ledger, clock); });
}

std::shared_ptr<const planSpendMap> usageSignals::plans(const planSetup& setup, base::Time clock) const {
  std::shared_ptr<UsageLedger> ledger = source_->ledger();
  if (!ledger) return std::make_shared<const planSpendMap>();
  const int64_t revision = ledger->Revision();
  std::lock_guard lock(mu_);
  // A value folded for another set-up says nothing of this one.
  if (plansSetup_ != setup) {
    plans_ = {};
    plansSetup_ = setup;
  }
  return cachedLedgerRead(ledger, revision, clock, plans_, [&] { return source_->plans(ledger, setup, clock); });
}

std::shared_ptr<const planSpendMap> usageSignals::plans(const std::vector<ProviderEntry>& providers,
                                                       base::Time clock) const {
  return plans(freePlanSetup(providers), clock);
}

base::Time Config::statsNow() const { return seams.now ? seams.now() : base::Now(); }

}  // namespace vastolin::gateway
