// The ranking in use of a configuration and the on-demand watch through
// which a serving configuration adopts a newer installed ranking without a
// restart. No timer drives the watch: it runs when someone asks for the
// ranking, and looks at the file at most once per refresh interval.

#include <filesystem>
#include <memory>
#include <utility>

#include "base/files.h"
#include "gateway/config/coding_ranking.h"

namespace vastolin::gateway {

base::Duration rankingRefreshInterval = std::chrono::seconds(3);

std::atomic<uint64_t> RankingFileStats{0};
std::atomic<uint64_t> RankingFileReads{0};

fileStat statRankingFile(const std::string& home) {
  auto info = base::Stat((std::filesystem::path(home) / kRankingFile).string());
  if (!info) return {};
  return fileStat{info->mtime, info->size};
}

void rankingStore::set(CodingRanking ranking) {
  ranking_.store(std::make_shared<const CodingRanking>(std::move(ranking)));
}

void rankingStore::setSource(std::function<CodingRanking()> source) {
  std::lock_guard lock(watch_.mu);
  watch_.source = std::move(source);
}

std::function<CodingRanking()> rankingStore::source() const {
  std::lock_guard lock(watch_.mu);
  return watch_.source;
}

void rankingStore::refresh(const std::string& home, const base::NowFunc& clock) {
  if (home.empty()) return;
  const base::Time now = clock ? clock() : base::Now();
  // Held across the stat and the source's reads, so concurrent askers wait
  // for one check instead of each reading the files.
  std::lock_guard lock(watch_.mu);
  if (!watch_.source) return;
  if (watch_.home != home) {
    watch_.home = home;
    watch_.seen = false;
  }
  if (watch_.seen && now - watch_.checked < rankingRefreshInterval) return;
  RankingFileStats.fetch_add(1, std::memory_order_relaxed);
  const fileStat stat = statRankingFile(home);
  if (watch_.seen && stat == watch_.stat) {
    watch_.checked = now;
    return;
  }
  RankingFileReads.fetch_add(1, std::memory_order_relaxed);
  CodingRanking fresh = watch_.source();
  // Only a higher version is adopted: a deleted, damaged or older file
  // never lowers the ranking in use.
  const std::shared_ptr<const CodingRanking> current = ranking_.load();
  if (!current || fresh.Version > current->Version)
    ranking_.store(std::make_shared<const CodingRanking>(std::move(fresh)));
  watch_.stat = stat;
  watch_.checked = now;
  watch_.seen = true;
}

std::shared_ptr<const CodingRanking> rankingStore::inUse(const std::string& home, const base::NowFunc& clock) {
  refresh(home, clock);
  return current();
}

}  // namespace vastolin::gateway
