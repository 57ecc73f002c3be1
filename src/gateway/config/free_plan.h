// Free token plans: a provider that declares free_plan_tokens from a
// free_plan_start date is covered until the tokens recorded in the usage
// ledger since that date use the plan up; a spent plan moves the provider's
// free routes to the cheap level. The spend is folded by usageSignals
// (usage_signals.h); ProviderEntry::planStart is beside the entry, and
// freePlanState, which route planning asks, in planning/route_judgement.h.
//
// Thread safety: the functions are pure but for reading the ledger or the
// usage signals they are handed, which are safe from any thread; FreePlan
// is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gateway/usage/plan_spend.h"

namespace vastolin::gateway {

// The first and the last day whose midnight UTC a Time holds. A plan date
// outside them is held at the nearer one: a start beyond them would wrap
// around to another century (9999-12-31 to one in 1816, so that a plan not
// begun would count the usage of today), while the one it is held at keeps
// its meaning, a plan that starts after (or before) any row of the ledger.
inline constexpr std::chrono::sys_days kFirstPlanDay = std::chrono::ceil<std::chrono::days>(base::Time::min());
inline constexpr std::chrono::sys_days kLastPlanDay = std::chrono::floor<std::chrono::days>(base::Time::max());

// A decoded plan date: its midnight UTC, and whether the date was outside
// the days a Time holds and held at the nearer one.
struct planDate {
  base::Time start{};
  bool held = false;
};

// The plan date of a trimmed "YYYY-MM-DD" text (four-digit year, two-digit
// month and day, a real calendar day); none otherwise.
std::optional<planDate> decodePlanDate(std::string_view text);
// Midnight UTC of the plan date of text (decodePlanDate); none when it is
// no date.
std::optional<base::Time> parsePlanDate(std::string_view text);

struct ProviderEntry;
class UsageLedger;
class usageSignals;

// What freePlanState answers for a provider.
struct freePlanStatus {
  bool hasPlan = false;
  bool spent = false;  // the spend reached the plan's size
  friend bool operator==(const freePlanStatus&, const freePlanStatus&) = default;
};

// The plan set-up of the enabled entries that declare a plan.
planSetup freePlanSetup(const std::vector<ProviderEntry>& providers);

// A free token plan of one provider, for the status report.
struct FreePlan {
  std::string Provider{};  // the declared provider name
  int64_t Size = 0;        // free_plan_tokens
  int64_t Spent = 0;       // input plus output tokens since the start
  int64_t Remaining = 0;   // Size - Spent; negative when overspent
  base::Time Start{};      // midnight UTC of free_plan_start
  bool IsSpent() const { return Remaining <= 0; }
  friend bool operator==(const FreePlan&, const FreePlan&) = default;
};

// The spend map of the plans of providers by a plain read of the ledger
// from the earliest start.
planSpendMap foldFreePlanSpent(const std::vector<ProviderEntry>& providers, const UsageLedger& ledger);
// One plan per declared provider of providers that is enabled and has one,
// in order, with its spend from usage at clock.
std::vector<FreePlan> FreePlans(const std::vector<ProviderEntry>& providers, const usageSignals& usage,
                                base::Time clock);

}  // namespace vastolin::gateway
