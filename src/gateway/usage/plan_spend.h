// What the usage fold needs to know of free token plans: which ledger rows
// count toward which provider's plan, and the tokens spent per plan.
//
// Thread safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vastolin::gateway {

// By base provider key: tokens spent since the plan's start.
using planSpendMap = std::map<std::string, int64_t>;

// Which ledger rows count toward which plan. A plan starts at midnight UTC
// of its day, so the fold can keep the tokens by day and answer any set-up.
struct planSetup {
  std::map<std::string, std::chrono::sys_days> starts{};  // base provider key to plan start (a later entry wins)
  std::map<std::string, std::string> bases{};             // trimmed, lower-cased entry name to its base key
  friend bool operator==(const planSetup&, const planSetup&) = default;
};

}  // namespace vastolin::gateway
