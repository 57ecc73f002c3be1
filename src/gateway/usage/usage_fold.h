// The incremental fold of the usage ledger behind the route statistics and
// the free-plan spend. It reads the rows already in the ledger's files once,
// when it is made, and from then on is handed each row as the ledger writes
// it (an observer of the ledger), so a query reads no file; rows leave the
// statistics when their time falls out of the 24-hour window, and rows of
// ledger files that rotation removed leave both values, so the results
// always equal those of a full fold at the same clock (the ledger being the
// only writer of its files). When the clock goes back or the plan set-up
// changes, it starts over with one more read of the files, the only other
// time it reads them; so it does when more rows came in unasked than it
// holds for the next query (kFoldInboxRows).
//
// Per route the rows in the window are kept in blocks in ledger order, with
// a tree of block summaries (failures since the last success, the last
// failure, the oldest time) and the success latencies split in two halves
// around the median: a new row, an expired row and a query each cost a
// bounded amount of work whatever the size of the window.
//
// Thread safety: the rows handed over by the ledger wait in an inbox under
// a lock of its own, taken by the ledger's appends; everything else has no
// lock: the owner serialises every call (and must not hold a lock there
// that an append of the ledger waits for).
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

// The most rows that wait for the next query; past it they are dropped and
// that query reads the files again instead.
inline constexpr size_t kFoldInboxRows = 4096;

class usageFold {
 public:
  // Reads the ledger's files and follows the ledger from then on. With now,
  // rows that are already out of the window at now are not held.
  usageFold(std::shared_ptr<UsageLedger> ledger, planSetup setup, std::optional<base::Time> now = std::nullopt);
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
  // How often the fold has read the ledger's files; for tests.
  int64_t fileReads() const { return fileReads_; }

 private:
  struct routeState;
  class inbox;
  // What the fold reads of a row.
  struct rowFacts {
    base::Time Time;
    std::string_view Provider, Model, Outcome;
    int64_t LatencyMs, InputTokens, OutputTokens;
  };
  // What one ledger file gave: per route the numbers of its rows there, and
  // per plan the tokens and rows counted.
  struct fileRecord {
    std::map<size_t, std::pair<int64_t, int64_t>> spans;
    std::map<std::string, std::pair<uint64_t, int64_t>> spend;
  };

  // Forgets every row and reads the files again.
  void reset();
  void readFiles();
  // Takes the rows and rotations the ledger reported since the last call.
  void sync();
  void addRow(const rowFacts& row, int64_t file);
  void dropFile(int64_t file);
  // Drops what came from files no longer listed.
  void keepFiles(const std::vector<int64_t>& present);

  std::shared_ptr<UsageLedger> ledger_;
  std::shared_ptr<inbox> inbox_;
  // The ledger's Seq when the files were last read: rows up to it and
  // rotations before it came with that read.
  int64_t readSeq_ = 0;
  bool needRead_ = false;  // the next sync reads the files first
  int64_t fileReads_ = 0;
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
