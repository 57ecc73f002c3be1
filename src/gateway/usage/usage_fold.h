// The incremental fold of the usage ledger behind the route statistics and
// the free-plan spend. It follows the ledger's tail (UsageLedger::ReadTail),
// so each fold reads only the rows written since the last one; rows leave
// the statistics when their time falls out of the 24-hour window, and rows
// of ledger files that rotation removed leave both values, so the results
// always equal those of a full fold at the same clock. When the clock goes
// back or the plan set-up changes, it starts over from the first row.
//
// Per route the rows in the window are kept in blocks in ledger order, with
// a tree of block summaries (failures since the last success, the last
// failure, the oldest time) and the success latencies split in two halves
// around the median: a new row, an expired row and a query each cost a
// bounded amount of work whatever the size of the window.
//
// Thread safety: none; the owner serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "gateway/usage/plan_spend.h"
#include "gateway/usage/route_stats.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

class usageFold {
 public:
  usageFold(std::shared_ptr<const UsageLedger> ledger, planSetup setup);
  ~usageFold();
  usageFold(const usageFold&) = delete;
  usageFold& operator=(const usageFold&) = delete;

  const UsageLedger* ledger() const { return ledger_.get(); }

  // The statistics of every route over the rows whose time is not before
  // now minus the window.
  std::shared_ptr<const routeStatsMap> stats(base::Time now);
  // The spend of every plan of the set-up (a set-up other than the last
  // one starts the fold over).
  std::shared_ptr<const planSpendMap> plans(const planSetup& setup);

  // Rows held for the statistics (live and not yet compacted away); for
  // tests and the benchmark.
  size_t heldRows() const;

 private:
  struct routeState;
  // What one ledger file gave: per route the numbers of its rows there, and
  // per plan the tokens and rows counted.
  struct fileRecord {
    std::map<size_t, std::pair<int64_t, int64_t>> spans;
    std::map<std::string, std::pair<uint64_t, int64_t>> spend;
  };

  void reset();
  // Reads the rows written since the last call.
  void sync();
  void addRow(const UsageRow& row, int64_t file);
  void dropFile(int64_t file);

  std::shared_ptr<const UsageLedger> ledger_;
  usageTail tail_{};
  std::optional<base::Time> windowStart_{};
  planSetup setup_{};

  std::vector<std::unique_ptr<routeState>> routes_{};
  std::unordered_map<std::string, size_t> routeIndex_{};
  std::map<int64_t, fileRecord> files_{};
  // Base key to (tokens, rows counted).
  std::map<std::string, std::pair<uint64_t, int64_t>> spend_{};

  std::vector<size_t> dirty_{};  // routes changed since the last publication
  bool spendDirty_ = true;
  std::shared_ptr<const routeStatsMap> statsValue_{};
  std::shared_ptr<const planSpendMap> plansValue_{};
};

}  // namespace vastolin::gateway
