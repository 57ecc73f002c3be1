// The usage ledger: the append-only record of traffic, one JSON row per line
// in usage.jsonl of its folder. Each row gets the next id (1, 2, ...; ids go
// on across restarts). When the active file reaches its size limit it is
// renamed to a segment "usage.<first id, 20 digits>.jsonl", a new active file
// is begun, and only the newest segments are kept. Readers page through the
// rows in id order with a cursor, or follow the tail of the ledger from a
// file position (ReadTail). Observers are told of each row as it is written
// and of each rotation, so that a fold kept in memory never reads back what
// this process wrote.
//
// Thread safety: one mutex serialises appends, rotation, Seq, Close, the
// observer list and the snapshot that begins each read; the files are read
// without it, through handles of the reader's own, so any number of readers
// and writers may run at once. Observers are called under that mutex, in id
// order. SetClock is meant for set-up before use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {

inline constexpr int64_t defaultUsageMaxBytes = 8 << 20;
inline constexpr int defaultUsageKeep = 8;
inline constexpr int defaultUsagePage = 500;
inline constexpr int maxUsagePage = 1000;
// The longest line any reader takes, its line feed included; a longer line
// ends the reading of its file.
inline constexpr size_t kMaxUsageLineBytes = 1 << 20;
inline constexpr std::string_view kUsageActiveFile = "usage.jsonl";

// A rotated file: the id of its first row (from its name) and its path.
struct usageSegment {
  int64_t first = 0;
  std::string path{};
  friend bool operator==(const usageSegment&, const usageSegment&) = default;
};

// The segment file name of a first row id: "usage.00000000000000000001.jsonl".
std::string usageSegmentName(int64_t first);

// One page of rows.
struct UsagePage {
  std::vector<UsageRow> rows{};  // in id order; empty, never missing
  std::string next{};            // the next cursor: a row id as text
  bool more = false;             // a further matching row exists
  base::Error err{};             // only a malformed cursor
};

// Where a tail reader stands: in the file whose first row id is `file`,
// just past the last whole line it took. A fresh position (file 0) starts
// at the oldest file.
struct usageTail {
  int64_t file = 0;
  int64_t offset = 0;
  bool ended = false;  // an over-long line put the rest of that file out of reach
  // The ledger's Seq when the last ReadTail began: every row numbered up to
  // it was delivered or is out of every reader's reach.
  int64_t seq = 0;
};

// Follows the ledger as it is written. Its calls come under the ledger's
// mutex, in id order: they must be short and must not take a lock that is
// ever held while calling into the ledger.
class usageObserver {
 public:
  virtual ~usageObserver() = default;
  // A row written whole, numbered `id` and dated, into the file whose first
  // row id is `file`. Rows that a reader of the files could not reach (a
  // failed write, and everything after an over-long line in its file) are
  // not reported, so the rows reported are the rows a full read shows.
  virtual void appended(const UsageRow& row, int64_t id, int64_t file) = 0;
  // A rotation: the first ids of the files the ledger holds now, oldest
  // first and the active file last, and the last id numbered.
  virtual void rotated(const std::vector<int64_t>& files, int64_t seq) = 0;
};

class UsageLedger {
 public:
  UsageLedger(const UsageLedger&) = delete;
  UsageLedger& operator=(const UsageLedger&) = delete;
  ~UsageLedger();

  // Numbers the row (any id it had is replaced), gives it the current time
  // when its time is zero, and writes it with one write. Never reports: a
  // closed ledger or a row that cannot be encoded drops it (the id is then
  // given to the next row); a failed write is logged and its id stays used.
  // After a failed write, or when the active file was opened ending without
  // a line feed, the next row begins on a line of its own.
  void Append(UsageRow row);
  // The id of the last row numbered.
  int64_t Seq() const;
  // Closes the active file; appends are dropped from then on, reading still
  // works. The close error, or none when already closed.
  base::Error Close();

  // The rows whose id is above the cursor `after` (empty: from the first),
  // whose time is at or after `since` (zero: no bound) and that `keep`
  // accepts, in id order, at most `limit` of them (0 or less: 500; at most
  // 1000). keep sees each row of that id and time window once, in id order,
  // until the page is full and one more match is found. Only rows numbered
  // before the call began are read. Rows that keep refuses still move the
  // next cursor while the page is not full.
  UsagePage PageWhere(base::Time since, std::string_view after, int limit,
                      const std::function<bool(const UsageRow&)>& keep) const;
  // PageWhere keeping every row, or with a tenant only that tenant's rows.
  UsagePage Page(base::Time since, std::string_view after, int limit, std::string_view tenant) const;

  // Delivers, in id order, every row written since `tail` that a full
  // PageWhere from the first row would show (every row that decodes, whose
  // id is above 0 and at most Seq at the start of the call), each with the
  // first id of the file it lies in, and moves `tail` past them. A line in
  // the active file that has no line feed yet waits for the next call.
  // Returns the first ids of the ledger's files when the call began, oldest
  // first and the active file last: a fold drops what it took from files no
  // longer listed.
  std::vector<int64_t> ReadTail(usageTail& tail,
                                const std::function<void(const UsageRow& row, int64_t file)>& fn) const;

  const std::string& dir() const { return dir_; }
  // The rotated files, oldest first.
  std::vector<usageSegment> segments() const;
  // The clock that dates rows without a time; empty means the system clock.
  void SetClock(base::NowFunc now) { now_ = std::move(now); }

  // Adds an observer, told of every row written from now on; Unobserve
  // removes it, and once it returns no call to it is running.
  void Observe(std::shared_ptr<usageObserver> observer);
  void Unobserve(const usageObserver* observer);

 private:
  friend base::Result<std::shared_ptr<UsageLedger>> OpenUsageLedger(const std::string&, int64_t, int);
  UsageLedger(std::string dir, int64_t maxBytes, int keep);

  // A consistent view of the files for one read.
  struct snapshot {
    std::vector<usageSegment> segments;
    int64_t activeAt = 0;
    int64_t seq = 0;
    int activeFd = -1;        // a read handle of the active file, or -1
    int64_t activeBytes = 0;  // its size at the snapshot
  };
  snapshot takeSnapshot() const;
  void rotateLocked();
  void openActiveLocked();
  // The first ids of the files present, oldest first, the active one last.
  std::vector<int64_t> fileIDsLocked() const;
  std::string activePath() const;

  const std::string dir_;
  const int64_t maxBytes_;
  const int keep_;
  base::NowFunc now_{};

  mutable std::mutex mu_;
  // Guarded by mu_.
  int fd_ = -1;
  int64_t size_ = 0;
  bool midLine_ = false;  // the active file ends in a torn line
  int64_t seq_ = 0;
  int64_t activeAt_ = 1;
  // The active file holds an over-long line: its later rows are out of
  // every reader's reach, so they are not reported either.
  bool unreachable_ = false;
  std::vector<std::shared_ptr<usageObserver>> observers_{};
};

// Opens the ledger in dir (created with its parents, owner-only), recovering
// the last row id from the active file, else from the segments. maxBytes at
// or below 0 means 8 MiB, keep at or below 0 means 8.
base::Result<std::shared_ptr<UsageLedger>> OpenUsageLedger(const std::string& dir, int64_t maxBytes = 0,
                                                           int keep = 0);

}  // namespace vastolin::gateway
