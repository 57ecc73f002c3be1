/*
 * Turns the plan fields of provider entries into start days and adds up the ledger tokens that
 * count against them. freePlanSetup maps entry names to normalized provider names, and
 * foldFreePlanSpent credits ledger rows through that map. FreePlans does not read the ledger
 * itself: it takes the sums from usageSignals and joins them to the entries by the same normalized
 * name.
 */
#include "gateway/config/free_plan.h"

#include <chrono>
#include <set>

#include "base/saturating.h"
#include "base/text.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/settings.h"
#include "gateway/config/usage_signals.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

namespace {

// True for an empty text too; decodePlanDate has fixed the lengths before it asks.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only and has no overflow check, which holds for the four digits at most that it
// is given.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A sum past the range stops at its cap instead of wrapping into a small or
// negative spend; the incremental fold counts the same way.
int64_t addTokens(int64_t total, const UsageRow& row) {
  return base::SaturatingAdd(total, spendTokens(row.InputTokens, row.OutputTokens));
}

}  // namespace

std::optional<planDate> decodePlanDate(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(number(y)), std::chrono::month(number(m)),
                                         std::chrono::day(number(d))};
  // Digits alone do not make a date: 2026-02-30 gets this far and is refused here.
  if (!date.ok()) return std::nullopt;
  // Compared as days, which hold every four-digit year: the day's midnight
  // in nanoseconds is only made once it is known to fit.
  const std::chrono::sys_days day(date);
  if (day < kFirstPlanDay) return planDate{base::Time(kFirstPlanDay), true};
  if (day > kLastPlanDay) return planDate{base::Time(kLastPlanDay), true};
  return planDate{base::Time(day), false};
}

std::optional<base::Time> parsePlanDate(std::string_view text) {
  std::optional<planDate> date = decodePlanDate(text);
  if (!date) return std::nullopt;
  return date->start;
}

std::optional<base::Time> ProviderEntry::planStart() const {
  if (FreePlanTokens <= 0) return std::nullopt;
  return parsePlanDate(FreePlanStart);
}

planSetup freePlanSetup(const std::vector<ProviderEntry>& providers) {
  planSetup setup;
  for (const ProviderEntry& e : providers) {
    if (!e.Enabled) continue;
    std::optional<base::Time> start = e.planStart();
    if (!start) continue;
    const std::string base = normalizeProvider(e.declaredName());
    // planStart gives a midnight UTC: the day is exact.
    setup.starts[base] = std::chrono::floor<std::chrono::days>(*start);
    // Keyed trimmed and lower-cased, the form in which a row's Provider is looked up; several
    // entry names may lead to one base.
    setup.bases[base::TrimmedLower(e.Name)] = base;
  }
  return setup;
}

planSpendMap foldFreePlanSpent(const std::vector<ProviderEntry>& providers, const UsageLedger& ledger) {
  planSpendMap spend;
  const planSetup setup = freePlanSetup(providers);
  // Also guards the next line, which dereferences begin() of the map.
  if (setup.starts.empty()) return spend;
  std::chrono::sys_days earliest = setup.starts.begin()->second;
  for (const auto& [base, start] : setup.starts) earliest = std::min(earliest, start);
  // The filter never keeps a row, so one page sees every row since then.
  (void)ledger.PageWhere(earliest, "", 1, [&](const UsageRow& row) {
    auto base = setup.bases.find(base::TrimmedLower(row.Provider));
    if (base == setup.bases.end()) return false;
    // The read begins at the earliest start of all plans, so each row is checked against its own
    // plan's start. With plans from 1 March and 1 June, an April row counts for the first only.
    if (row.Time >= setup.starts.at(base->second)) spend[base->second] = addTokens(spend[base->second], row);
    return false;
  });
  return spend;
}

std::vector<FreePlan> FreePlans(const std::vector<ProviderEntry>& providers, const usageSignals& usage,
                                base::Time clock) {
  std::vector<FreePlan> out;
  std::set<std::string> reported;
  std::shared_ptr<const planSpendMap> spend;
  for (const ProviderEntry& e : providers) {
    if (!e.Enabled) continue;
    std::optional<base::Time> start = e.planStart();
    if (!start) continue;
    const std::string base = normalizeProvider(e.declaredName());
    // Entries that share a normalized name give one plan, taken from the first of them.
    if (!reported.insert(base).second) continue;
    // Asked for once, at the first plan found, so a configuration without plans never touches the
    // usage.
    if (!spend) spend = usage.plans(providers, clock);
    auto it = spend->find(base);
    FreePlan plan;
    plan.Provider = e.declaredName();
    plan.Size = e.FreePlanTokens;
    plan.Spent = it == spend->end() ? 0 : it->second;
    // Subtracted as unsigned, where wrapping is defined; the cast back restores the sign, so 1000
    // less 1500 gives -500.
    plan.Remaining = static_cast<int64_t>(static_cast<uint64_t>(plan.Size) - static_cast<uint64_t>(plan.Spent));
    plan.Start = *start;
    out.push_back(std::move(plan));
  }
  return out;
}

}  // namespace vastolin::gateway
