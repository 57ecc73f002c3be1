#include "gateway/usage/usage_fold.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/saturating.h"
#include "base/text.h"

namespace vastolin::gateway {

namespace {

constexpr size_t kBlockRows = 256;
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::max();

// What a row is to the statistics.
enum : uint8_t { kDead = 0, kSuccess = 1, kNeutral = 2, kFailureBase = 3 };

struct heldRow {
  int64_t time;     // nanoseconds since the epoch
  int64_t latency;  // for a success
  uint8_t kind;     // kDead, kSuccess, kNeutral or kFailureBase + failure index
};

// The fold of a run of rows in ledger order. failures counts those after
// the run's last success (all of them when it has none).
struct summary {
  int64_t failures = 0;
  int64_t live = 0;
  int64_t minTime = kNoTime;
  int8_t lastFailure = -1;
  bool hasSuccess = false;
};

summary combine(const summary& a, const summary& b) {
  summary s;
  s.hasSuccess = a.hasSuccess || b.hasSuccess;
  s.failures = b.hasSuccess ? b.failures : a.failures + b.failures;
  s.live = a.live + b.live;
  s.minTime = std::min(a.minTime, b.minTime);
  s.lastFailure = b.lastFailure >= 0 ? b.lastFailure : a.lastFailure;
  return s;
}

summary ofRow(const heldRow& r) {
  summary s;
  if (r.kind == kDead) return s;
  s.live = 1;
  s.minTime = r.time;
  if (r.kind == kSuccess) {
    s.hasSuccess = true;
  } else if (r.kind >= kFailureBase) {
    s.failures = 1;
    s.lastFailure = static_cast<int8_t>(r.kind - kFailureBase);
  }
  return s;
}

// A multiset of latencies split at the median: every element of lo is at
// most every element of hi, and hi holds the upper half (one more for an odd
// count), so the element at index n/2 of the sorted whole is hi's least.
class medianSet {
 public:
  void insert(int64_t v) {
    if (hiN_ == 0 || v >= hi_.begin()->first) {
      ++hi_[v];
      ++hiN_;
    } else {
      ++lo_[v];
      ++loN_;
    }
    balance();
  }
  void erase(int64_t v) {
    // A value at or above hi's least is in hi: were it in lo, it would equal
    // hi's least, which is in hi.
    if (hiN_ > 0 && v >= hi_.begin()->first) {
      take(hi_, v);
      --hiN_;
    } else {
      take(lo_, v);
      --loN_;
    }
    balance();
  }
  int64_t count() const { return loN_ + hiN_; }
  int64_t median() const { return hiN_ == 0 ? kNoLatencyMs : hi_.begin()->first; }

 private:
  static void take(std::map<int64_t, int64_t>& m, int64_t v) {
    auto it = m.find(v);
    if (it == m.end()) return;
    if (--it->second == 0) m.erase(it);
  }
  void balance() {
    while (hiN_ > loN_ + 1) {
      const int64_t v = hi_.begin()->first;
      take(hi_, v);
      --hiN_;
      ++lo_[v];
      ++loN_;
    }
    while (loN_ > hiN_) {
      const int64_t v = std::prev(lo_.end())->first;
      take(lo_, v);
      --loN_;
      ++hi_[v];
      ++hiN_;
    }
  }
  std::map<int64_t, int64_t> lo_, hi_;
  int64_t loN_ = 0, hiN_ = 0;
};

int64_t nanosOf(base::Time t) { return t.time_since_epoch().count(); }

}  // namespace

// The rows of one route in the window, in ledger order, in blocks of
// kBlockRows. A row's number is its position since the route began; blocks
// that emptied at the front are freed. A segment tree over the blocks keeps
// their summaries, so the route's own is the root.
struct usageFold::routeState {
  std::string key;
  bool dirty = false;  // listed in dirty_
  std::vector<std::vector<heldRow>> blocks;  // blocks[i] holds rows of block slotBase + i
  int64_t slotBase = 0;
  size_t front = 0;  // blocks before it were freed
  size_t cap = 1;    // leaves of the tree, a power of two at least blocks.size()
  std::vector<summary> tree = std::vector<summary>(2);
  medianSet latencies;

  int64_t nextRow() const {
    if (blocks.empty()) return slotBase * static_cast<int64_t>(kBlockRows);
    return (slotBase + static_cast<int64_t>(blocks.size()) - 1) * static_cast<int64_t>(kBlockRows) +
           static_cast<int64_t>(blocks.back().size());
  }
  const summary& root() const { return tree[1]; }

  summary blockSummary(size_t i) const {
    summary s;
    for (const heldRow& r : blocks[i]) s = combine(s, ofRow(r));
    return s;
  }
  void setLeaf(size_t i, const summary& s) {
    size_t p = cap + i;
    tree[p] = s;
    for (p /= 2; p >= 1; p /= 2) tree[p] = combine(tree[2 * p], tree[2 * p + 1]);
  }
  void rebuild() {
    cap = 1;
    while (cap < blocks.size()) cap *= 2;
    tree.assign(2 * cap, summary{});
    for (size_t i = 0; i < blocks.size(); ++i) tree[cap + i] = blockSummary(i);
    for (size_t p = cap - 1; p >= 1; --p) tree[p] = combine(tree[2 * p], tree[2 * p + 1]);
  }

  // Appends a row; gives its number.
  int64_t append(const heldRow& r) {
    const int64_t number = nextRow();
    if (blocks.empty() || blocks.back().size() == kBlockRows) {
      blocks.emplace_back();
      blocks.back().reserve(kBlockRows);
      if (blocks.size() > cap) {
        blocks.back().push_back(r);
        rebuild();
        if (r.kind == kSuccess) latencies.insert(r.latency);
        return number;
      }
    }
    blocks.back().push_back(r);
    const size_t i = blocks.size() - 1;
    setLeaf(i, combine(tree[cap + i], ofRow(r)));
    if (r.kind == kSuccess) latencies.insert(r.latency);
    return number;
  }

  void kill(heldRow& r) {
    if (r.kind == kSuccess) latencies.erase(r.latency);
    r.kind = kDead;
  }

  // Kills every row older than the window start, visiting only the blocks
  // that hold one. True when a row died.
  bool expire(int64_t windowStart) {
    if (root().minTime >= windowStart) return false;
    expireNode(1, windowStart);
    compact();
    return true;
  }
  void expireNode(size_t node, int64_t windowStart) {
    if (tree[node].minTime >= windowStart) return;
    if (node >= cap) {
      const size_t i = node - cap;
      for (heldRow& r : blocks[i])
        if (r.kind != kDead && r.time < windowStart) kill(r);
      tree[node] = blockSummary(i);
      return;
    }
    expireNode(2 * node, windowStart);
    expireNode(2 * node + 1, windowStart);
    tree[node] = combine(tree[2 * node], tree[2 * node + 1]);
  }

  // Kills the rows numbered first to last. True when a row died.
  bool killRange(int64_t first, int64_t last) {
    bool any = false;
    const int64_t lowest = (slotBase + static_cast<int64_t>(front)) * static_cast<int64_t>(kBlockRows);
    first = std::max(first, lowest);
    last = std::min(last, nextRow() - 1);
    for (int64_t n = first; n <= last;) {
      const size_t i = static_cast<size_t>(n / static_cast<int64_t>(kBlockRows) - slotBase);
      const int64_t blockEnd = std::min(last, (n / static_cast<int64_t>(kBlockRows) + 1) * static_cast<int64_t>(kBlockRows) - 1);
      bool touched = false;
      for (; n <= blockEnd; ++n) {
        heldRow& r = blocks[i][static_cast<size_t>(n % static_cast<int64_t>(kBlockRows))];
        if (r.kind != kDead) {
          kill(r);
          touched = true;
        }
      }
      if (touched) {
        setLeaf(i, blockSummary(i));
        any = true;
      }
    }
    if (any) compact();
    return any;
  }

  // Frees full blocks at the front that hold no live row, and once most
  // slots are freed, drops them from the vector.
  void compact() {
    // The last block stays: new rows go there.
    while (front + 1 < blocks.size() && tree[cap + front].live == 0) {
      std::vector<heldRow>().swap(blocks[front]);
      ++front;
    }
    if (front >= 64 && front * 2 >= blocks.size()) {
      blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(front));
      slotBase += static_cast<int64_t>(front);
      front = 0;
      rebuild();
    }
  }

  size_t held() const {
    size_t n = 0;
    for (size_t i = front; i < blocks.size(); ++i) n += blocks[i].size();
    return n;
  }

  routeStats stats() const {
    routeStats s;
    s.failures = root().failures;
    if (root().lastFailure >= 0) s.last = std::string(countedFailureOutcomes[static_cast<size_t>(root().lastFailure)]);
    s.successes = latencies.count();
    s.medianLatency = latencies.median();
    return s;
  }
};

// The fold's observer of the ledger; the fold removes it before it goes.
class usageFold::follower final : public usageObserver {
 public:
  explicit follower(usageFold* fold) : fold_(fold) {}
  void appended(const UsageRow& row, int64_t id) override { fold_->appended(row, id); }
  void settled(std::span<const usageWrite> rows) override { fold_->settled(rows); }
  void rotated(const std::vector<int64_t>& files, int64_t seq) override { fold_->rotated(files, seq); }

 private:
  usageFold* fold_;
};

usageFold::usageFold(std::shared_ptr<UsageLedger> ledger, std::optional<base::Time> now)
    : ledger_(std::move(ledger)), follower_(std::make_shared<follower>(this)) {
  if (now) windowStart_ = *now - modelStatsWindow;
  reading_ = true;
  ledger_->Observe(follower_);
  readFiles();
}

usageFold::~usageFold() { ledger_->Unobserve(follower_.get()); }

void usageFold::appended(const UsageRow& row, int64_t id) {
  std::lock_guard lock(mu_);
  if (!reading_) {
    unsettled_.push_back(addRow(rowFacts{row.Time, row.Provider, row.Model, row.Outcome, row.LatencyMs,
                                         row.InputTokens, row.OutputTokens},
                                id));
    return;
  }
  pending_.push_back(pendingEvent{.kind = pendingEvent::row,
                                  .id = id,
                                  .time = row.Time,
                                  .provider = row.Provider,
                                  .model = row.Model,
                                  .outcome = row.Outcome,
                                  .latency = row.LatencyMs,
                                  .input = row.InputTokens,
                                  .output = row.OutputTokens});
}

void usageFold::settled(std::span<const usageWrite> rows) {
  std::lock_guard lock(mu_);
  for (const usageWrite& w : rows) {
    if (!reading_) {
      settleID(w.id, w.file);
    } else {
      pending_.push_back(pendingEvent{.kind = pendingEvent::settle, .id = w.id, .file = w.file});
    }
  }
}

void usageFold::rotated(const std::vector<int64_t>& files, int64_t seq) {
  std::lock_guard lock(mu_);
  if (!reading_) {
    keepFiles(files);
    return;
  }
  pending_.push_back(pendingEvent{.kind = pendingEvent::rotation, .id = seq, .files = files});
}

void usageFold::reset() {
  reading_ = true;
  windowStart_.reset();
  routes_.clear();
  routeIndex_.clear();
  files_.clear();
  spend_.clear();
  unsettled_.clear();
  dirty_.clear();
  statsValue_.reset();
}

void usageFold::addTokens(tokenDays& days, const std::string& provider, std::chrono::sys_days day,
                          const tokenDay& part) {
  tokenDay& d = days[provider][day];
  d.tokens = base::SaturatingAdd(d.tokens, part.tokens);
  d.rows += part.rows;
}

void usageFold::takeTokens(tokenDays& days, const std::string& provider, std::chrono::sys_days day,
                           const tokenDay& part) {
  auto ofName = days.find(provider);
  if (ofName == days.end()) return;
  auto d = ofName->second.find(day);
  if (d == ofName->second.end()) return;
  // A sum that reached its cap no longer knows its parts; it never goes
  // below nothing.
  d->second.tokens = base::SaturatingSub(d->second.tokens, part.tokens);
  d->second.rows -= part.rows;
  // A day without rows goes, and a name without days: what is held stays
  // bounded by the rows the files hold.
  if (d->second.rows > 0) return;
  ofName->second.erase(d);
  if (ofName->second.empty()) days.erase(ofName);
}

usageFold::folded usageFold::addRow(const rowFacts& row, int64_t id) {
  // Every row's tokens are kept, whatever plans there are now: a set-up
  // that asks later finds them.
  folded out{.id = id,
              .provider = base::TrimmedLower(row.Provider),
              .day = std::chrono::floor<std::chrono::days>(row.Time),
              .tokens = static_cast<uint64_t>(spendTokens(row.InputTokens, row.OutputTokens))};
  addTokens(spend_, out.provider, out.day, {out.tokens, 1});

  if (row.Provider.empty()) return out;
  if (windowStart_ && row.Time < *windowStart_) return out;
  uint8_t kind = kNeutral;
  if (row.Outcome == kOutcomeOK) {
    kind = kSuccess;
  } else if (int f = countedFailureIndex(row.Outcome); f >= 0) {
    kind = static_cast<uint8_t>(kFailureBase + f);
  }
  const std::string key = routeStatsKey(row.Provider, row.Model);
  auto [it, inserted] = routeIndex_.try_emplace(key, routes_.size());
  if (inserted) {
    routes_.push_back(std::make_unique<routeState>());
    routes_.back()->key = key;
  }
  out.route = it->second;
  out.number = routes_[out.route]->append({nanosOf(row.Time), row.LatencyMs, kind});
  markDirty(out.route);
  return out;
}

void usageFold::settle(const folded& row, int64_t file) {
  if (file == 0) {
    // Never written where a reader finds it: as if never appended.
    if (row.route != kNoRoute && routes_[row.route]->killRange(row.number, row.number)) markDirty(row.route);
    takeTokens(spend_, row.provider, row.day, {row.tokens, 1});
    return;
  }
  fileRecord& record = files_[file];
  if (row.route != kNoRoute) {
    auto [span, fresh] = record.spans.try_emplace(row.route, row.number, row.number);
    if (!fresh) span->second.second = row.number;
  }
  addTokens(record.spend, row.provider, row.day, {row.tokens, 1});
}

void usageFold::settleID(int64_t id, int64_t file) {
  // Rows appended before the fold began are settled too: they are not
  // waiting here, and were read with the files.
  while (!unsettled_.empty() && unsettled_.front().id < id) unsettled_.pop_front();
  if (unsettled_.empty() || unsettled_.front().id != id) return;
  settle(unsettled_.front(), file);
  unsettled_.pop_front();
}

void usageFold::dropFile(int64_t file) {
  auto it = files_.find(file);
  if (it == files_.end()) return;
  for (const auto& [index, span] : it->second.spans)
    if (routes_[index]->killRange(span.first, span.second)) markDirty(index);
  for (const auto& [provider, days] : it->second.spend)
    for (const auto& [day, part] : days) takeTokens(spend_, provider, day, part);
  files_.erase(it);
}

void usageFold::keepFiles(const std::vector<int64_t>& present) {
  const std::set<int64_t> listed(present.begin(), present.end());
  std::vector<int64_t> gone;
  for (const auto& [file, record] : files_)
    if (!listed.contains(file)) gone.push_back(file);
  for (int64_t file : gone) dropFile(file);
}

void usageFold::readFiles() {
  // Without mu_: the ledger's calls take it while they hold the ledger's
  // locks, which the read takes too. reading_ keeps them in pending_.
  usageTail tail;
  const std::vector<int64_t> present = ledger_->ReadTail(tail, [this](const UsageRow& row, int64_t file) {
    std::lock_guard lock(mu_);
    const folded f = addRow(rowFacts{row.Time, row.Provider, row.Model, row.Outcome, row.LatencyMs,
                                     row.InputTokens, row.OutputTokens},
                            *parseRowID(row.ID));
    settle(f, file);
  });
  std::lock_guard lock(mu_);
  keepFiles(present);
  // Rows settled up to the read's last id came with the read; a rotation
  // at that id may have come after it.
  for (const pendingEvent& e : pending_) {
    switch (e.kind) {
      case pendingEvent::rotation:
        if (e.id >= tail.seq) keepFiles(e.files);
        break;
      case pendingEvent::row:
        if (e.id > tail.seq)
          unsettled_.push_back(
              addRow(rowFacts{e.time, e.provider, e.model, e.outcome, e.latency, e.input, e.output}, e.id));
        break;
      case pendingEvent::settle:
        if (e.id > tail.seq) settleID(e.id, e.file);
        break;
    }
  }
  pending_.clear();
  reading_ = false;
  ++fileReads_;
}

std::shared_ptr<const routeStatsMap> usageFold::stats(base::Time now) {
  const base::Time windowStart = now - modelStatsWindow;
  std::unique_lock lock(mu_);
  if (windowStart_ && windowStart < *windowStart_) {
    // Rows that left the window may belong to it again: start over.
    reset();
    windowStart_ = windowStart;
    lock.unlock();
    readFiles();
    lock.lock();
  }
  windowStart_ = windowStart;
  const int64_t start = nanosOf(windowStart);
  for (size_t i = 0; i < routes_.size(); ++i)
    if (routes_[i]->expire(start)) markDirty(i);

  if (!statsValue_ || !dirty_.empty()) {
    auto next = statsValue_ ? std::make_shared<routeStatsMap>(*statsValue_) : std::make_shared<routeStatsMap>();
    if (!statsValue_) {
      for (size_t i = 0; i < routes_.size(); ++i) markDirty(i);
    }
    for (size_t i : dirty_) {
      routeState& r = *routes_[i];
      r.dirty = false;
      if (r.root().live == 0) {
        next->erase(r.key);
      } else {
        (*next)[r.key] = r.stats();
      }
    }
    dirty_.clear();
    statsValue_ = std::move(next);
  }
  return statsValue_;
}

std::shared_ptr<const planSpendMap> usageFold::plans(const planSetup& setup) {
  // Base key to (tokens, rows counted): a plan that counted a row is in the
  // map, as in the plain fold, even when its rows carried no tokens.
  std::map<std::string, tokenDay> totals;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, base] : setup.bases) {
      auto start = setup.starts.find(base);
      auto days = spend_.find(name);
      if (start == setup.starts.end() || days == spend_.end()) continue;
      for (auto d = days->second.lower_bound(start->second); d != days->second.end(); ++d) {
        tokenDay& total = totals[base];
        total.tokens = base::SaturatingAdd(total.tokens, d->second.tokens);
        total.rows += d->second.rows;
      }
    }
  }
  auto out = std::make_shared<planSpendMap>();
  for (const auto& [base, total] : totals)
    if (total.rows > 0)
      (*out)[base] = static_cast<int64_t>(std::min<uint64_t>(total.tokens, std::numeric_limits<int64_t>::max()));
  return out;
}

void usageFold::markDirty(size_t route) {
  if (routes_[route]->dirty) return;
  routes_[route]->dirty = true;
  dirty_.push_back(route);
}

size_t usageFold::heldRows() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : routes_) n += r->held();
  return n;
}

}  // namespace vastolin::gateway
