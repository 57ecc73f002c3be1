// The incremental fold of the usage ledger behind the route statistics and
// the free-plan spend. It reads the rows already in the ledger's files once,
// when it is made, and from then on folds each row as the ledger appends it
// (it observes the ledger), so a query reads no file and sees a row as soon
// as its Append returns; rows leave the statistics when their time falls out
// of the 24-hour window, rows the ledger's writer could not write leave both
// values when it says so, and rows of ledger files that rotation removed
// leave both values, so once the ledger's queue is written the results
// equal those of a full fold at the same clock (the ledger being the only
// writer of its files). A row is counted under its file only once the
// writer has settled it there. When the clock goes back it starts over with
// one more read of the files, the only other time it reads them.
//
// Nothing it holds depends on a plan set-up: the tokens are kept per
// provider name and UTC day, and plans sums them for whichever set-up asks,
// so configurations whose providers split into different key slots share
// one fold and one read of the files.
//
// Per route the rows in the window are kept in blocks in ledger order, with
// a tree of block summaries (failures since the last success, the last
// failure, the oldest time) and the success latencies split in two halves
// around the median: a new row, an expired row and a query each cost a
// bounded amount of work whatever the size of the window. Rows that nobody
// asks about stay held until a query expires them or rotation removes their
// file, so the rows held are bounded by the ledger's own files, and so are
// the token days, one per provider name and day that the files hold.
//
// Thread safety: the ledger's appends fold their rows under the fold's
// mutex (while they hold the ledger's numbering lock), and its writer
// settles them under it (while it holds the writer's lock), so the fold
// never calls the ledger under its own; a read of the files takes it row by
// row, and what the ledger tells meanwhile waits until the read is done. The
// owner serialises the calls of stats and plans.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
  // Reads the ledger's files and follows the ledger from then on. With now,
  // rows that are already out of the window at now are not held for the
  // statistics.
  explicit usageFold(std::shared_ptr<UsageLedger> ledger, std::optional<base::Time> now = std::nullopt);
  ~usageFold();
  usageFold(const usageFold&) = delete;
  usageFold& operator=(const usageFold&) = delete;

  const UsageLedger* ledger() const { return ledger_.get(); }

  // The statistics of every route over the rows whose time is not before
  // now minus the window.
  std::shared_ptr<const routeStatsMap> stats(base::Time now);
  // The spend of every plan of the set-up, summed from the token days of
  // its entries' names since their plans' starts.
  std::shared_ptr<const planSpendMap> plans(const planSetup& setup);

  // Rows held for the statistics (live and not yet compacted away); for
  // tests and the benchmark.
  size_t heldRows() const;
  // How often the fold has read the ledger's files; for tests.
  int64_t fileReads() const {
    std::lock_guard lock(mu_);
    return fileReads_;
  }

 private:
  struct routeState;
  class follower;
  // What the fold reads of a row.
  struct rowFacts {
    base::Time Time;
    std::string_view Provider, Model, Outcome;
    int64_t LatencyMs, InputTokens, OutputTokens;
  };
  static constexpr size_t kNoRoute = static_cast<size_t>(-1);
  // The tokens and rows of one provider name on one UTC day.
  struct tokenDay {
    uint64_t tokens = 0;  // sums saturate; a plan's spend is capped at the largest int64, as the plain fold's is
    int64_t rows = 0;
  };
  // By trimmed, lower-cased provider name, then day.
  using tokenDays = std::map<std::string, std::map<std::chrono::sys_days, tokenDay>>;
  // What a row added to the values, kept until the writer settles it.
  struct folded {
    int64_t id = 0;
    size_t route = kNoRoute;  // the route it was held under
    int64_t number = 0;       // its number there
    std::string provider{};   // the name its tokens count under
    std::chrono::sys_days day{};
    uint64_t tokens = 0;
  };
  // A row, a settlement or a rotation that came while the files were read.
  struct pendingEvent {
    enum what { row, settle, rotation } kind = row;
    int64_t id = 0;  // the row's id; for a rotation the last id settled then
    int64_t file = 0;  // where a settled row went
    base::Time time{};
    std::string provider{}, model{}, outcome{};
    int64_t latency = 0, input = 0, output = 0;
    std::vector<int64_t> files{};  // a rotation's files
  };
  // What one ledger file gave: per route the numbers of its rows there, and
  // its token days.
  struct fileRecord {
    std::map<size_t, std::pair<int64_t, int64_t>> spans;
    tokenDays spend;
  };

  // Told by the ledger, under one of its locks.
  void appended(const UsageRow& row, int64_t id);
  void settled(std::span<const usageWrite> rows);
  void rotated(const std::vector<int64_t>& files, int64_t seq);
  // Forgets every row until readFiles, which the caller runs next without
  // mu_; mu_ is held.
  void reset();
  // Folds the files, then what came meanwhile; mu_ is not held.
  void readFiles();
  // Adds a row to the values; what it added is settled next.
  folded addRow(const rowFacts& row, int64_t id);
  // Counts a folded row under the file it lies in, or (file 0) takes it
  // out of the values again.
  void settle(const folded& row, int64_t file);
  // A settlement from the writer, for the oldest rows awaiting one.
  void settleID(int64_t id, int64_t file);
  void markDirty(size_t route);
  // Adds part to a name's day, or takes it away again.
  static void addTokens(tokenDays& days, const std::string& provider, std::chrono::sys_days day,
                        const tokenDay& part);
  static void takeTokens(tokenDays& days, const std::string& provider, std::chrono::sys_days day,
                         const tokenDay& part);
  void dropFile(int64_t file);
  // Drops what came from files no longer listed.
  void keepFiles(const std::vector<int64_t>& present);

  std::shared_ptr<UsageLedger> ledger_;
  std::shared_ptr<follower> follower_;

  // Everything below is guarded by mu_.
  mutable std::mutex mu_;
  bool reading_ = false;  // a read of the files runs: appends wait in pending_
  std::vector<pendingEvent> pending_{};
  std::deque<folded> unsettled_{};  // in id order
  int64_t fileReads_ = 0;
  std::optional<base::Time> windowStart_{};

  std::vector<std::unique_ptr<routeState>> routes_{};
  std::unordered_map<std::string, size_t> routeIndex_{};
  std::map<int64_t, fileRecord> files_{};
  tokenDays spend_{};

  std::vector<size_t> dirty_{};  // routes changed since the last publication
  std::shared_ptr<const routeStatsMap> statsValue_{};
};

}  // namespace vastolin::gateway
