#include "gateway/usage/usage_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kLedgerReadChunk = 64 << 10;

// Reads the lines of an open file from a byte offset, up to an optional
// byte bound, with the ledger's line limit.
class lineReader {
 public:
  enum class status { line, tooLong, end };

  // limit < 0: read to the end of the file.
  lineReader(int fd, int64_t offset, int64_t limit) : fd_(fd), base_(offset), limit_(limit) {}

  // The next line without its line feed; `terminated` is false for a last
  // line that ends at the end of the file (or at the bound) without one.
  // The view is valid until the next call.
  status next(std::string_view& line, bool& terminated) {
    size_t scanned = start_;
    while (true) {
      const size_t lf = buf_.find('\n', scanned);
      if (lf != std::string::npos && lf - start_ < kMaxUsageLineBytes) {
        line = std::string_view(buf_).substr(start_, lf - start_);
        terminated = true;
        start_ = lf + 1;
        return status::line;
      }
      if (buf_.size() - start_ >= kMaxUsageLineBytes) return status::tooLong;
      // Only what is left of the current line is kept before reading on.
      scanned = buf_.size() - start_;
      buf_.erase(0, start_);
      base_ += static_cast<int64_t>(start_);
      start_ = 0;
      if (!fill()) {
        if (buf_.empty()) return status::end;
        line = buf_;
        terminated = false;
        start_ = buf_.size();
        return status::line;
      }
    }
  }

  // The file offset just past the last line returned.
  int64_t consumed() const { return base_ + static_cast<int64_t>(start_); }

 private:
  // Reads one more chunk; false at the end of the file or the bound, or on
  // an error (which ends the reading like the end of the file).
  bool fill() {
    const int64_t at = base_ + static_cast<int64_t>(buf_.size());
    size_t want = kLedgerReadChunk;
    if (limit_ >= 0) {
      if (at >= limit_) return false;
      want = std::min<size_t>(want, static_cast<size_t>(limit_ - at));
    }
    const size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
      n = ::pread(fd_, buf_.data() + old, want, at);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
  }

  int fd_;
  int64_t base_;   // file offset of buf_[0]
  int64_t limit_;  // bound of the read, or -1
  std::string buf_;
  size_t start_ = 0;  // start of the next line in buf_
};

int openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The first and last row ids of a file; none when it cannot be opened or
// holds no line with a decimal text id. tooLong, when given, tells whether
// an over-long line ended the scan.
std::optional<std::pair<int64_t, int64_t>> scanIDs(const std::string& path, bool* tooLong = nullptr) {
  const int fd = openRead(path);
  if (fd < 0) return std::nullopt;
  base::FdCloser closer{fd};
  std::optional<std::pair<int64_t, int64_t>> ids;
  lineReader reader(fd, 0, -1);
  std::string_view line;
  bool terminated = false;
  lineReader::status st;
  while ((st = reader.next(line, terminated)) == lineReader::status::line) {
    auto doc = base::ParseJSON(line);
    if (!doc || !doc->is_object()) continue;
    auto r = base::ObjectReader::Of(*doc, "usage row");
    if (!r) continue;
    const nlohmann::json* v = r->Find("id");
    if (v == nullptr || !v->is_string()) continue;
    auto id = parseRowID(v->get_ref<const std::string&>());
    if (!id) continue;
    if (!ids) ids.emplace(*id, *id);
    ids->second = *id;
  }
  if (tooLong != nullptr) *tooLong = st == lineReader::status::tooLong;
  return ids;
}

std::vector<usageSegment> listSegments(const std::string& dir) {
  std::vector<usageSegment> out;
  auto names = base::ListFiles(dir, "usage.*.jsonl");
  if (!names) return out;
  constexpr std::string_view kPrefix = "usage.";
  constexpr std::string_view kSuffix = ".jsonl";
  for (const std::string& name : *names) {
    if (name == kUsageActiveFile) continue;
    if (name.size() < kPrefix.size() + kSuffix.size()) continue;
    const std::string_view middle =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    auto first = parseRowID(middle);
    if (!first) continue;
    out.push_back({*first, dir + "/" + name});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const usageSegment& a, const usageSegment& b) { return a.first < b.first; });
  return out;
}

int64_t fdSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Whether a file of `size` bytes ends in a line it did not finish (a row
// torn by a crash or a failed write). One that cannot be read counts as
// finished.
bool ledgerEndsMidLine(const std::string& path, int64_t size) {
  if (size <= 0) return false;
  const int fd = openRead(path);
  if (fd < 0) return false;
  base::FdCloser closer{fd};
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

}  // namespace

std::string usageSegmentName(int64_t first) { return fmt::format("usage.{:020d}.jsonl", first); }

UsageLedger::UsageLedger(std::string dir, int64_t maxBytes, int keep, size_t queueRows)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes),
      keep_(keep),
      queue_(queueRows > 0 ? queueRows : kUsageQueueRows,
             [this](std::vector<queuedRow>& batch) { writeBatch(batch); }) {}

UsageLedger::~UsageLedger() {
  queue_.Close();
  std::lock_guard lock(fileMu_);
  if (fd_ >= 0) ::close(fd_);
}

std::string UsageLedger::activePath() const { return dir_ + "/" + std::string(kUsageActiveFile); }

int UsageLedger::openForRead(const std::string& path) const {
  if (readHook_) readHook_(path);
  return openRead(path);
}

Result<std::shared_ptr<UsageLedger>> OpenUsageLedger(const std::string& dir, int64_t maxBytes, int keep,
                                                     size_t queueRows) {
  if (Error err = base::MkdirAll(dir, 0700)) return Fail(Errorf("create usage ledger dir: {}", err));
  if (maxBytes <= 0) maxBytes = defaultUsageMaxBytes;
  if (keep <= 0) keep = defaultUsageKeep;
  std::shared_ptr<UsageLedger> l(new UsageLedger(dir, maxBytes, keep, queueRows));
  // Not shared yet: the locks only keep the contract of the fields.
  std::scoped_lock lock(l->mu_, l->fileMu_);
  if (auto ids = scanIDs(l->activePath(), &l->unreachable_)) {
    l->seq_ = ids->second;
    l->activeAt_ = ids->first;
  } else {
    int64_t seq = 0;
    for (const usageSegment& s : listSegments(dir))
      if (auto segIDs = scanIDs(s.path)) seq = std::max(seq, segIDs->second);
    l->seq_ = seq;
    l->activeAt_ = seq + 1;
  }
  l->written_ = l->seq_;
  l->published_ = l->seq_;
  int fd;
  do {
    fd = ::open(l->activePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(Errorf("open usage ledger: {}", base::OSError(fmt::format("open {}", l->activePath()), errno)));
  }
  l->fd_ = fd;
  l->size_ = fdSize(fd);
  l->midLine_ = ledgerEndsMidLine(l->activePath(), l->size_);
  return l;
}

void UsageLedger::Append(UsageRow row) {
  // A cost that is not finite is the one thing the encoding refuses: such
  // a row takes no id.
  if (!std::isfinite(row.CostUSD)) return;
  std::lock_guard lock(mu_);
  if (closed_ || noFile_.load()) return;
  const int64_t id = ++seq_;
  row.ID = std::to_string(id);
  if (row.Time == base::Time{}) row.Time = now_ ? now_() : base::Now();
  for (const auto& o : observers_) o->appended(row, id);
  published_.store(id);
  revision_.fetch_add(1);
  // Queued under the numbering lock, so the queue holds the rows in id
  // order.
  queue_.Push(queuedRow{id, std::move(row)});
}

void UsageLedger::Flush() { queue_.Flush(); }

void UsageLedger::writeBatch(std::vector<queuedRow>& batch) {
  std::lock_guard lock(fileMu_);
  size_t i = 0;
  while (i < batch.size()) {
    if (fd_ >= 0 && size_ >= maxBytes_) {
      // The observers learn of the rows before the rotation first.
      tellSettledLocked();
      rotateLocked();
    }
    if (fd_ < 0) {
      settleLocked(batch[i].id, 0);
      ++i;
      continue;
    }
    i = writeRunLocked(batch, i);
  }
  tellSettledLocked();
}

size_t UsageLedger::writeRunLocked(std::vector<queuedRow>& batch, size_t i) {
  buf_.clear();
  run_.clear();
  // A row must not continue a torn one: both would be lost.
  if (midLine_) buf_.push_back('\n');
  bool unreachable = unreachable_;
  for (size_t j = i; j < batch.size(); ++j) {
    // The size limit is looked at before each row, as if each had a write
    // of its own: the run ends before the row that finds it reached. After
    // a failed write each row has one, until a write succeeds again.
    if (j > i && (failing_ || size_ + static_cast<int64_t>(buf_.size()) >= maxBytes_)) break;
    auto line = encodeUsageRow(batch[j].row);
    const size_t start = buf_.size();
    if (line) {
      // Readers stop at a line this long, and take nothing after it in its
      // file.
      if (line->size() >= kMaxUsageLineBytes) unreachable = true;
      buf_ += *line;
      buf_ += '\n';
    }
    run_.push_back({batch[j].id, start, buf_.size(), unreachable, line.has_value()});
  }

  size_t done = 0;
  Error err;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::OSError(fmt::format("write {}", activePath()), errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  failing_ = static_cast<bool>(err);
  auto reached = [&](const runRow& r) { return r.encoded && !r.unreachableAfter; };
  if (!err) {
    midLine_ = false;
    unreachable_ = unreachable;
    for (const runRow& r : run_) settleLocked(r.id, reached(r) ? activeAt_ : 0);
    return i + run_.size();
  }

  // The rows wholly written stand; the one the write failed in is lost, and
  // the rows after it are tried again.
  size_t k = 0;
  while (k < run_.size() && run_[k].end <= done) {
    settleLocked(run_[k].id, reached(run_[k]) ? activeAt_ : 0);
    ++k;
  }
  if (done > 0) midLine_ = buf_[done - 1] != '\n';
  if (k < run_.size()) {
    const runRow& torn = run_[k];
    // What was written of it becomes a line of its own once the next row
    // ends it.
    unreachable_ = torn.unreachableAfter || (done > torn.start && done - torn.start >= kMaxUsageLineBytes);
    settleLocked(torn.id, 0);
    ++k;
  } else {
    unreachable_ = unreachable;
  }
  base::Logf("usage ledger write failed err={}", err.Message());
  return i + k;
}

void UsageLedger::settleLocked(int64_t id, int64_t file) {
  written_ = id;
  if (file == 0) lostSinceTold_ = true;
  if (!observers_.empty()) settled_.push_back({id, file});
}

void UsageLedger::tellSettledLocked() {
  if (!settled_.empty()) {
    for (const auto& o : observers_) o->settled(settled_);
    settled_.clear();
  }
  // A row not written leaves what the observers hold.
  if (lostSinceTold_) {
    lostSinceTold_ = false;
    revision_.fetch_add(1);
  }
}

void UsageLedger::Observe(std::shared_ptr<usageObserver> observer) {
  std::scoped_lock lock(mu_, fileMu_);
  observers_.push_back(std::move(observer));
}

void UsageLedger::Unobserve(const usageObserver* observer) {
  std::scoped_lock lock(mu_, fileMu_);
  std::erase_if(observers_, [&](const std::shared_ptr<usageObserver>& o) { return o.get() == observer; });
  // Rows settled but not yet told belong to the next call of the others.
}

std::vector<int64_t> UsageLedger::fileIDsLocked() const {
  std::vector<int64_t> files;
  for (const usageSegment& s : listSegments(dir_)) files.push_back(s.first);
  files.push_back(activeAt_);
  return files;
}

void UsageLedger::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  if (size_ > 0) {
    const std::string target = dir_ + "/" + usageSegmentName(activeAt_);
    Error err = base::RetrySharing([&] { return base::Rename(activePath(), target); });
    if (err) {
      base::Logf("usage ledger rotate failed err={}", err.Message());
    } else {
      activeAt_ = written_ + 1;
      unreachable_ = false;
    }
  }
  std::vector<usageSegment> segs = listSegments(dir_);
  for (size_t i = 0; i + static_cast<size_t>(keep_) < segs.size(); ++i) (void)base::RemoveFile(segs[i].path);
  openActiveLocked();
  if (!observers_.empty()) {
    const std::vector<int64_t> files = fileIDsLocked();
    for (const auto& o : observers_) o->rotated(files, written_);
  }
  revision_.fetch_add(1);
}

void UsageLedger::openActiveLocked() {
  int fd;
  do {
    fd = ::open(activePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Error err = base::OSError(fmt::format("open {}", activePath()), errno);
    base::Logf("usage ledger reopen failed err={}", err.Message());
    noFile_.store(true);
    return;
  }
  fd_ = fd;
  size_ = fdSize(fd);
  midLine_ = ledgerEndsMidLine(activePath(), size_);
}

int64_t UsageLedger::Seq() const { return published_.load(); }

Error UsageLedger::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  // No row is numbered from here on: what was is written first.
  queue_.Flush();
  std::lock_guard lock(fileMu_);
  if (fd_ < 0) return Error();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::OSError(fmt::format("close {}", activePath()), errno);
  return Error();
}

std::vector<usageSegment> UsageLedger::segments() const {
  queue_.Flush();
  std::lock_guard lock(fileMu_);
  return listSegments(dir_);
}

UsageLedger::snapshot UsageLedger::takeSnapshot() const {
  // Every row numbered before the read began is written, or known lost,
  // before the snapshot: a row at or below its last id is whole in a file.
  // An Append tells its observers before it queues the row: passing
  // through the numbering lock first lets every row that an observer has
  // heard of reach the queue, so the flush writes it too and a reader that
  // starts over from the files cannot miss a row it was told of.
  { std::lock_guard numbering(mu_); }
  queue_.Flush();
  snapshot s;
  std::lock_guard lock(fileMu_);
  s.segments = listSegments(dir_);
  s.activeAt = activeAt_;
  s.seq = written_;
  // Opened under the lock, so that a rotation after the snapshot cannot put
  // a new file in place of the one the snapshot describes; its size now
  // bounds the read to rows that were whole when the snapshot was taken.
  s.activeFd = openForRead(activePath());
  if (s.activeFd >= 0) s.activeBytes = fdSize(s.activeFd);
  return s;
}

UsagePage UsageLedger::PageWhere(base::Time since, std::string_view after, int limit,
                                 const std::function<bool(const UsageRow&)>& keep) const {
  UsagePage page;
  auto parsed = parseCursor(after);
  if (!parsed) {
    page.next = std::string(after);
    page.err = parsed.error();
    return page;
  }
  const int64_t cursor = *parsed;
  snapshot snap = takeSnapshot();
  base::FdCloser activeCloser{snap.activeFd};
  if (limit <= 0) limit = defaultUsagePage;
  if (limit > maxUsagePage) limit = maxUsagePage;
  page.next = after.empty() ? std::string("0") : std::string(after);
  const bool bounded = since != base::Time{};

  struct file {
    int64_t first;
    const std::string* path;  // null for the active file
  };
  std::vector<file> files;
  for (const usageSegment& s : snap.segments) files.push_back({s.first, &s.path});
  files.push_back({snap.activeAt, nullptr});

  for (size_t i = 0; i < files.size(); ++i) {
    const bool active = files[i].path == nullptr;
    // A segment whose successor begins at or below cursor + 1 holds only
    // rows at or below the cursor.
    if (!active && files[i + 1].first <= cursor + 1) continue;
    int fd = snap.activeFd;
    base::FdCloser closer{-1};
    int64_t bound = snap.activeBytes;
    if (!active) {
      fd = openForRead(*files[i].path);
      closer.Reset(fd);
      bound = -1;
    }
    if (fd < 0) continue;
    lineReader reader(fd, 0, bound);
    std::string_view line;
    bool terminated = false;
    while (reader.next(line, terminated) == lineReader::status::line) {
      auto row = decodeUsageRow(line);
      if (!row) continue;
      auto id = parseRowID(row->ID);
      if (!id || *id <= cursor || *id > snap.seq) continue;
      const bool matches = !(bounded && row->Time < since) && keep(*row);
      if (static_cast<int>(page.rows.size()) >= limit) {
        if (matches) {
          page.more = true;
          return page;
        }
        continue;
      }
      page.next = row->ID;
      if (matches) page.rows.push_back(std::move(*row));
    }
  }
  return page;
}

UsagePage UsageLedger::Page(base::Time since, std::string_view after, int limit, std::string_view tenant) const {
  const std::string want(tenant);
  return PageWhere(since, after, limit,
                   [&](const UsageRow& row) { return want.empty() || row.Tenant == want; });
}

std::vector<int64_t> UsageLedger::ReadTail(usageTail& tail,
                                           const std::function<void(const UsageRow&, int64_t)>& fn) const {
  snapshot snap = takeSnapshot();
  base::FdCloser activeCloser{snap.activeFd};
  tail.seq = snap.seq;
  std::vector<int64_t> firsts;
  for (const usageSegment& s : snap.segments) firsts.push_back(s.first);
  firsts.push_back(snap.activeAt);
  const size_t activeIndex = firsts.size() - 1;

  // Where to go on: the file of the position, else (it is gone) the first
  // file after it.
  size_t i = 0;
  int64_t offset = 0;
  if (tail.file != 0) {
    i = firsts.size();
    for (size_t j = 0; j < firsts.size(); ++j) {
      if (firsts[j] == tail.file) {
        i = j;
        offset = tail.offset;
        if (tail.ended) {
          ++i;
          offset = 0;
        }
        break;
      }
      if (firsts[j] > tail.file) {
        i = j;
        break;
      }
    }
  }

  for (; i < firsts.size(); ++i, offset = 0) {
    const bool active = i == activeIndex;
    tail = {firsts[i], offset, false, snap.seq};
    // A full read from the first row passes over a segment whose successor
    // begins at 1; so does the tail.
    if (!active && firsts[i + 1] <= 1) continue;
    int fd = snap.activeFd;
    base::FdCloser closer{-1};
    int64_t bound = snap.activeBytes;
    if (!active) {
      fd = openForRead(snap.segments[i].path);
      closer.Reset(fd);
      bound = -1;
    }
    if (fd < 0) continue;
    lineReader reader(fd, offset, bound);
    std::string_view line;
    bool terminated = false;
    while (true) {
      const lineReader::status st = reader.next(line, terminated);
      if (st == lineReader::status::tooLong) {
        tail.ended = true;
        break;
      }
      if (st == lineReader::status::end) break;
      if (active && !terminated) break;
      tail.offset = reader.consumed();
      auto row = decodeUsageRow(line);
      if (!row) continue;
      auto id = parseRowID(row->ID);
      if (!id || *id <= 0 || *id > snap.seq) continue;
      fn(*row, firsts[i]);
    }
  }
  return firsts;
}

}  // namespace vastolin::gateway
