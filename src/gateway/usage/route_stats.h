// The route statistics that the usage ledger yields, per route over the
// last 24 hours: the counted failures since the last success, the last
// failure's outcome and the latencies of the successes. The plain fold here
// is the reference; usage_fold.h keeps the same values up to date row by
// row.
//
// Thread safety: the functions are pure apart from reading the ledger,
// which is safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

class UsageLedger;

inline constexpr base::Duration modelStatsWindow = std::chrono::hours(24);
inline constexpr base::Duration modelStatsMaxAge = std::chrono::seconds(300);
inline constexpr int64_t defaultDemoteAfterFailures = 3;
// The latency of a route without a measured success: above any real one.
inline constexpr int64_t kNoLatencyMs = int64_t{1} << 40;

// The outcome of a successful attempt.
inline constexpr std::string_view kOutcomeOK = "ok";
// The outcomes that count as failures of a route; every other outcome
// neither counts nor resets the count.
inline constexpr std::array<std::string_view, 7> countedFailureOutcomes = {
    "quota", "timeout", "rate_limited", "auth_rejected", "raw_tool_markup", "quota_or_rate_limit",
    "unsupported_capability"};
// The index of a counted failure outcome, or -1.
int countedFailureIndex(std::string_view outcome);

// The statistics of one route as the plain fold gives them.
struct modelStat {
  int64_t failures = 0;             // counted failures since the last success in the window
  std::string last{};               // the outcome of the last counted failure
  std::vector<int64_t> latencies{};  // latency of every success in the window, in ledger order
  friend bool operator==(const modelStat&, const modelStat&) = default;
};
using modelStatMap = std::map<std::string, modelStat>;

// What planning reads of one route: modelStat with the latencies reduced to
// their count and median, which is all that is ever asked of them.
struct routeStats {
  int64_t failures = 0;
  std::string last{};
  int64_t successes = 0;
  int64_t medianLatency = kNoLatencyMs;  // element n/2 of the sorted latencies
  friend bool operator==(const routeStats&, const routeStats&) = default;
};
// By route key (routeStatsKey).
using routeStatsMap = std::map<std::string, routeStats>;

// What modelStats answers for one route.
struct modelSignal {
  bool demoted = false;
  int64_t latencyMs = kNoLatencyMs;  // the median latency of its successes
  friend bool operator==(const modelSignal&, const modelSignal&) = default;
};

// The element at index n/2 of the sorted latencies; kNoLatencyMs for none.
int64_t medianLatency(std::vector<int64_t> latencies);
routeStats summarizeModelStat(const modelStat& s);

// A new statistics map from every row of the ledger whose time is not
// before now minus the window, read from the first row with PageWhere.
// The incremental fold gives the same results; this one is the reference.
modelStatMap foldModelStats(const UsageLedger& ledger, base::Time now);

// The cause text of a demoted route: "%d tool failures since the last
// success, the last was %s", the outcome shown as "unknown" unless it is 1
// to 32 characters of a-z and "_".
std::string demotionCauseText(int64_t failures, std::string_view last);

}  // namespace vastolin::gateway
