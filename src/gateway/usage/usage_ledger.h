// The usage ledger: the append-only record of traffic, one JSON row per line
// in usage.jsonl of its folder. Each row gets the next id (1, 2, ...; ids go
// on across restarts) as it is appended, and is written behind the caller:
// rows queue in id order (base/batch_queue.h) and the writer thread encodes
// and writes them, a batch with one write, so an append makes no write of
// its own. When the active file reaches its size limit it is renamed to a
// segment "usage.<first id, 20 digits>.jsonl", a new active file is begun,
// and only the newest segments are kept. Readers page through the rows in
// id order with a cursor, or follow the tail of the ledger from a file
// position (ReadTail); each read first waits for the rows queued before it,
// so every row appended before a read began is in it. Observers are told of
// each row as it is appended, of where the writer put it, and of each
// rotation, so that a fold kept in memory is current when Append returns
// and never reads back what this process wrote.
//
// Thread safety: any number of threads may append and read at once. A
// mutex serialises the numbering of rows (with the observers' appended
// calls and the queueing, so ids are queued in order) and Close; a second
// one, the writer's, serialises rotation, the writes, the observers' other
// calls and the snapshot that begins each read; the observer list changes
// under both. The files are read without either, through handles of the
// reader's own. A full queue makes Append wait. SetClock and onFileRead
// are meant for set-up before use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/batch_queue.h"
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
// Rows queued for the writer at most; an append that finds them all
// waiting waits too.
inline constexpr size_t kUsageQueueRows = 1024;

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
  // The last id settled by the writer at the last ReadTail's snapshot:
  // every row numbered up to it was delivered or is out of every reader's
  // reach.
  int64_t seq = 0;
};

// Where the writer put one row: into the file whose first row id is `file`,
// or (file 0) nowhere a reader reaches: a failed write, no active file, or
// behind an over-long line in its file.
struct usageWrite {
  int64_t id = 0;
  int64_t file = 0;
  friend bool operator==(const usageWrite&, const usageWrite&) = default;
};

// Follows the ledger. Its calls must be short and must not take a lock that
// is ever held while calling into the ledger.
class usageObserver {
 public:
  virtual ~usageObserver() = default;
  // A row numbered `id` and dated, as Append queues it: under the ledger's
  // numbering lock, in id order.
  virtual void appended(const UsageRow& row, int64_t id) = 0;
  // From the writer, in id order, for every row numbered (also rows
  // numbered before the observer came, which it was not told of): where
  // each row went. So the rows settled with a file are the rows a full read
  // shows.
  virtual void settled(std::span<const usageWrite> rows) = 0;
  // From the writer, a rotation: the first ids of the files the ledger
  // holds now, oldest first and the active file last, and the last id
  // settled; rows settled after it lie in the new active file or later.
  virtual void rotated(const std::vector<int64_t>& files, int64_t seq) = 0;
};

class UsageLedger {
 public:
  UsageLedger(const UsageLedger&) = delete;
  UsageLedger& operator=(const UsageLedger&) = delete;
  ~UsageLedger();

  // Numbers the row (any id it had is replaced), gives it the current time
  // when its time is zero, tells the observers and queues it for the
  // writer, waiting while the queue is full. Never reports: a closed ledger
  // (or one whose active file was lost) or a row that cannot be encoded
  // drops it (the id is then given to the next row); a failed write is
  // logged and its id stays used, as does the id of a row queued when the
  // active file is lost. After a failed write, or when the active file was
  // opened ending without a line feed, the next row begins on a line of its
  // own.
  void Append(UsageRow row);
  // The id of the last row numbered.
  int64_t Seq() const;
  // Moves on with every row numbered and every change the writer reports
  // to observers that can change what they hold (a rotation, a row not
  // written): a value derived from the observers stays current while it
  // stays the same.
  int64_t Revision() const { return revision_.load(); }
  // Returns once every row numbered before the call is written (or known
  // lost).
  void Flush();
  // Writes the rows queued and closes the active file; appends are dropped
  // from then on, reading still works. The close error, or none when
  // already closed.
  base::Error Close();

  // The rows whose id is above the cursor `after` (empty: from the first),
  // whose time is at or after `since` (zero: no bound) and that `keep`
  // accepts, in id order, at most `limit` of them (0 or less: 500; at most
  // 1000). keep sees each row of that id and time window once, in id order,
  // until the page is full and one more match is found. Every row numbered
  // before the call began is read (rows numbered meanwhile may be too). Rows
  // that keep refuses still move the next cursor while the page is not
  // full.
  UsagePage PageWhere(base::Time since, std::string_view after, int limit,
                      const std::function<bool(const UsageRow&)>& keep) const;
  // PageWhere keeping every row, or with a tenant only that tenant's rows.
  UsagePage Page(base::Time since, std::string_view after, int limit, std::string_view tenant) const;

  // Delivers, in id order, every row written since `tail` that a full
  // PageWhere from the first row would show (every row that decodes, whose
  // id is above 0 and at most the last id settled when its snapshot was
  // taken, after the rows queued before the call), each with the
  // first id of the file it lies in, and moves `tail` past them. A line in
  // the active file that has no line feed yet waits for the next call.
  // Returns the first ids of the ledger's files when the call began, oldest
  // first and the active file last: a fold drops what it took from files no
  // longer listed.
  std::vector<int64_t> ReadTail(usageTail& tail,
                                const std::function<void(const UsageRow& row, int64_t file)>& fn) const;

  const std::string& dir() const { return dir_; }
  // The rotated files, oldest first, once the rows queued are written.
  std::vector<usageSegment> segments() const;
  // The clock that dates rows without a time; empty means the system clock.
  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  // The hook called with the path of each of the ledger's files that a
  // read (PageWhere, ReadTail) opens, before it opens it, so a test counts
  // what reads the files; empty: none. It may run under the writer's lock,
  // so it must not call the ledger.
  void onFileRead(std::function<void(const std::string& path)> hook) { readHook_ = std::move(hook); }

  // Adds an observer, told of every row appended from now on; Unobserve
  // removes it, and once it returns no call to it is running.
  void Observe(std::shared_ptr<usageObserver> observer);
  void Unobserve(const usageObserver* observer);

 private:
  friend base::Result<std::shared_ptr<UsageLedger>> OpenUsageLedger(const std::string&, int64_t, int, size_t);
  UsageLedger(std::string dir, int64_t maxBytes, int keep, size_t queueRows);

  struct queuedRow {
    int64_t id;
    UsageRow row;
  };
  // A consistent view of the files for one read.
  struct snapshot {
    std::vector<usageSegment> segments;
    int64_t activeAt = 0;
    int64_t seq = 0;
    int activeFd = -1;        // a read handle of the active file, or -1
    int64_t activeBytes = 0;  // its size at the snapshot
  };
  // One row of a write: its id, where its line lies in the buffer, and
  // unreachable_ once that line is in the file (the row is reached only
  // when it is false).
  struct runRow {
    int64_t id;
    size_t start, end;
    bool unreachableAfter;
    bool encoded;
  };
  // Flushes, then takes the snapshot.
  snapshot takeSnapshot() const;
  // The writer's part: the batch in order, rotating where the size limit
  // falls. With fileMu_ held, the helpers below.
  void writeBatch(std::vector<queuedRow>& batch);
  // Writes rows from batch[i] on with one write, as many as the active file
  // takes before its limit; gives the index of the first row it did not
  // settle.
  size_t writeRunLocked(std::vector<queuedRow>& batch, size_t i);
  void settleLocked(int64_t id, int64_t file);
  // Tells the observers of the rows settled since the last call.
  void tellSettledLocked();
  void rotateLocked();
  void openActiveLocked();
  // The first ids of the files present, oldest first, the active one last.
  std::vector<int64_t> fileIDsLocked() const;
  std::string activePath() const;
  // Opens one of the files read-only for a read, through the read hook; -1
  // when it cannot be opened.
  int openForRead(const std::string& path) const;

  const std::string dir_;
  const int64_t maxBytes_;
  const int keep_;
  base::NowFunc now_{};
  std::function<void(const std::string& path)> readHook_{};

  // The numbering lock.
  mutable std::mutex mu_;
  int64_t seq_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  // What Seq and Revision show, moved once the observers know.
  std::atomic<int64_t> published_{0};
  std::atomic<int64_t> revision_{0};
  // The writer lost the active file (a failed reopen): appends are dropped.
  std::atomic<bool> noFile_{false};

  // The writer's lock.
  mutable std::mutex fileMu_;
  // Guarded by fileMu_.
  int fd_ = -1;
  int64_t size_ = 0;
  bool midLine_ = false;  // the active file ends in a torn line
  int64_t activeAt_ = 1;
  // The active file holds an over-long line: its later rows are out of
  // every reader's reach, so they are settled as not written.
  bool unreachable_ = false;
  int64_t written_ = 0;  // the last id settled
  bool failing_ = false;  // the last write failed: rows are tried one by one
  std::string buf_{};
  std::vector<runRow> run_{};
  std::vector<usageWrite> settled_{};  // not yet told
  bool lostSinceTold_ = false;

  // Changed under both locks, read under either.
  std::vector<std::shared_ptr<usageObserver>> observers_{};

  // Last, so that it is drained before anything it writes with goes.
  // Mutable: a read flushes it.
  mutable base::BatchQueue<queuedRow> queue_;
};

// Opens the ledger in dir (created with its parents, owner-only), recovering
// the last row id from the active file, else from the segments. maxBytes at
// or below 0 means 8 MiB, keep at or below 0 means 8, queueRows 0 means
// kUsageQueueRows.
base::Result<std::shared_ptr<UsageLedger>> OpenUsageLedger(const std::string& dir, int64_t maxBytes = 0,
                                                           int keep = 0, size_t queueRows = 0);

}  // namespace vastolin::gateway
