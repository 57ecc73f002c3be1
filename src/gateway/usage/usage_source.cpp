/*
 * Pairs the ledger in use with one fold over it and answers queries from that fold. setLedger
 * replaces both under mu_, while ledger() reads the atomic pointer without the lock, so a caller
 * may arrive with a ledger that has since been replaced; foldFor settles that by comparing
 * pointers.
 */
#include "gateway/usage/usage_source.h"

#include <utility>

#include "gateway/usage/usage_fold.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

usageSource::usageSource() = default;
usageSource::~usageSource() = default;

std::shared_ptr<UsageLedger> usageSource::ledger() const { return ledger_.load(); }

void usageSource::setLedger(std::shared_ptr<UsageLedger> ledger, base::Time now) {
  std::lock_guard lock(mu_);
  // Stored as a copy, because ledger is still tested and moved from below.
  ledger_.store(ledger);
  fold_.reset();
  if (ledger) fold_ = std::make_shared<usageFold>(std::move(ledger), now);
}

usageFold& usageSource::foldFor(const std::shared_ptr<UsageLedger>& ledger, base::Time now) const {
  // Only when a setLedger ran between the caller's load and its lock.
  if (!fold_ || fold_->ledger() != ledger.get()) fold_ = std::make_shared<usageFold>(ledger, now);
  // The reference is good only while mu_ is held, since a later call may replace fold_.
  return *fold_;
}

std::shared_ptr<const routeStatsMap> usageSource::stats(const std::shared_ptr<UsageLedger>& ledger,
                                                        base::Time clock) const {
  std::lock_guard lock(mu_);
  return foldFor(ledger, clock).stats(clock);
}

std::shared_ptr<const planSpendMap> usageSource::plans(const std::shared_ptr<UsageLedger>& ledger,
                                                       const planSetup& setup, base::Time clock) const {
  std::lock_guard lock(mu_);
  // Here clock matters only if foldFor has to build a new fold.
  return foldFor(ledger, clock).plans(setup);
}

}  // namespace vastolin::gateway
