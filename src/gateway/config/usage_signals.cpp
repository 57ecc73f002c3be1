#include "gateway/config/usage_signals.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/usage_fold.h"
#include "gateway/frontend/usage_ledger.h"

namespace vastolin::gateway {

namespace {

// The longest outcome word that a cause text shows as it is.
constexpr size_t kMaxCauseWord = 32;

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

int countedFailureIndex(std::string_view outcome) {
  for (size_t i = 0; i < countedFailureOutcomes.size(); ++i)
    if (countedFailureOutcomes[i] == outcome) return static_cast<int>(i);
  return -1;
}

std::string routeStatsKey(std::string_view provider, std::string_view model) {
  return normalizeProvider(provider) + "|" + normalizeCapabilityModel(model);
}

int64_t medianLatency(std::vector<int64_t> latencies) {
  if (latencies.empty()) return kNoLatencyMs;
  const size_t mid = latencies.size() / 2;
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(mid), latencies.end());
  return latencies[mid];
}

routeStats summarizeModelStat(const modelStat& s) {
  return routeStats{s.failures, s.last, static_cast<int64_t>(s.latencies.size()), medianLatency(s.latencies)};
}

modelStatMap foldModelStats(const UsageLedger& ledger, base::Time now) {
  modelStatMap out;
  // The filter never keeps a row, so one page sees the whole window.
  (void)ledger.PageWhere(now - modelStatsWindow, "", 1, [&](const UsageRow& row) {
    if (row.Provider.empty()) return false;
    modelStat& s = out[routeStatsKey(row.Provider, row.Model)];
    if (row.Outcome == kOutcomeOK) {
      s.failures = 0;
      s.latencies.push_back(row.LatencyMs);
    } else if (countedFailureIndex(row.Outcome) >= 0) {
      ++s.failures;
      s.last = row.Outcome;
    }
    return false;
  });
  return out;
}

std::string demotionCauseText(int64_t failures, std::string_view last) {
  bool plain = !last.empty() && last.size() <= kMaxCauseWord;
  for (char c : last)
    if (!((c >= 'a' && c <= 'z') || c == '_')) plain = false;
  return fmt::format("{} tool failures since the last success, the last was {}", failures,
                     plain ? last : std::string_view("unknown"));
}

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
