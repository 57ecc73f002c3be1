/*
 * Replays the ledger window into one modelStat per route, which summarizeModelStat then reduces to
 * counts and a median. The replay depends on row order, since a success wipes the failures counted
 * before it. demotionCauseText words the resulting count and last outcome.
 */
#include "gateway/usage/route_stats.h"

#include <algorithm>

#include <fmt/format.h>

#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

namespace {

// The longest outcome word that a cause text shows as it is.
constexpr size_t kMaxCauseWord = 32;

}  // namespace

int countedFailureIndex(std::string_view outcome) {
  for (size_t i = 0; i < countedFailureOutcomes.size(); ++i)
    if (countedFailureOutcomes[i] == outcome) return static_cast<int>(i);
  return -1;
}

int64_t medianLatency(std::vector<int64_t> latencies) {
  if (latencies.empty()) return kNoLatencyMs;
  const size_t mid = latencies.size() / 2;
  // Only the element at mid has to land in its sorted place, so a full sort is not needed: 10, 40,
  // 20, 30 gives mid 2 and the result 30.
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
      // Only the count restarts; last keeps the older failure's outcome, so it can be set while
      // failures is 0.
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
  // One other character, such as a digit or capital, hides the whole word.
  for (char c : last)
    if (!((c >= 'a' && c <= 'z') || c == '_')) plain = false;
  return fmt::format("{} tool failures since the last success, the last was {}", failures,
                     plain ? last : std::string_view("unknown"));
}

}  // namespace vastolin::gateway
