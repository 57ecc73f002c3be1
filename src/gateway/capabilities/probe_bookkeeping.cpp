// The probes' own bookkeeping in the tool-capability store.
#include "gateway/capabilities/probe_bookkeeping.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

using base::Time;
using internal::logName;
using internal::logPersistFailure;

namespace {

// Sequence part of probe cycle ids, process-wide.
std::atomic<uint64_t> cycleSeq{0};

}  // namespace

// ---- Questions

std::optional<probeStopRecord> probeBookkeeping::probeStop(std::string_view provider) {
  const std::string pk = normalizeProvider(provider);
  core_.refresh();
  std::shared_lock lock(core_.mu);
  auto it = core_.records.stops.find(pk);
  if (it == core_.records.stops.end()) return std::nullopt;
  // The record is copied while the lock is held, since the iterator may not be used once another
  // task can change the map.
  return it->second;
}

std::vector<std::string> probeBookkeeping::listedModels(std::string_view provider) const {
  const std::string pk = normalizeProvider(provider);
  std::shared_lock lock(core_.mu);
  auto it = core_.records.listed.find(pk);
  // A provider with no recorded list and one that listed nothing look the same to the caller.
  return it == core_.records.listed.end() ? std::vector<std::string>{} : it->second;
}

int64_t probeBookkeeping::spendToday(std::string_view provider) const {
  const std::string pk = normalizeProvider(provider);
  const std::string day = core_.today();
  std::shared_lock lock(core_.mu);
  auto it = core_.records.spend.find(pk);
  // A count from an earlier day reads as 0, so nothing has to reset the counters at midnight.
  return it != core_.records.spend.end() && it->second.Day == day ? it->second.Count : 0;
}

std::string probeBookkeeping::today() const { return core_.today(); }

std::optional<Time> probeBookkeeping::lastSweep() const {
  std::shared_lock lock(core_.mu);
  return core_.records.sweepLast;
}

std::optional<Time> probeBookkeeping::nextSweep() const {
  std::shared_lock lock(core_.mu);
  return core_.records.sweepNext;
}

bool probeBookkeeping::inCycle() const {
  std::shared_lock lock(core_.mu);
  return !core_.cycle.empty();
}

// ---- Marks

void probeBookkeeping::markProbeStop(std::string_view provider, std::string_view reason) {
  const std::string pk = normalizeProvider(provider);
  // The file cannot hold a stop without a provider key.
  if (pk.empty()) return;
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // A new stop replaces the older one with its reason and time.
    core_.records.stops[pk] = probeStopRecord{std::string(reason), core_.clock()};
    // The change stays in memory whatever the write reports; a failure is only logged after the
    // unlock.
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
  base::Logf("tool probe stopped provider={} reason={}", logName(pk), logName(reason));
}

void probeBookkeeping::clearProbeStop(std::string_view provider) {
  const std::string pk = normalizeProvider(provider);
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // When there was no stop, nothing changed and the file is not written.
    if (core_.records.stops.erase(pk) == 0) return;
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
}

void probeBookkeeping::setListed(std::string_view provider, const std::vector<std::string>& models) {
  const std::string pk = normalizeProvider(provider);
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // Replaces the whole list. An empty one is stored too, and toolVerdicts then finds no model in
    // it that could turn a 404 into a passing fault.
    core_.records.listed[pk] = models;
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
}

// The test and the count happen under one write lock, so two callers cannot both take the last
// place. With a limit of 3, the calls that find 0, 1 and 2 return true and the next returns false.
bool probeBookkeeping::reserveSpend(std::string_view provider, int64_t limit) {
  const std::string pk = normalizeProvider(provider);
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    const std::string day = core_.today();
    auto& spend = core_.records.spend;
    int64_t count = 0;
    if (auto it = spend.find(pk); it != spend.end() && it->second.Day == day) count = it->second.Count;
    // A limit of zero or less refuses every probe.
    if (count >= limit) return false;
    // A record of an earlier day is overwritten here, so the new day starts at 1.
    spend[pk] = spendRecord{day, count + 1};
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
  // The probe counts as reserved even if the file could not be written, because the count in
  // memory has gone up.
  return true;
}

void probeBookkeeping::setSweepTimes(std::optional<Time> last, std::optional<Time> next) {
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // Both times are replaced together; an empty value clears the one stored before.
    core_.records.sweepLast = last;
    core_.records.sweepNext = next;
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
}

void probeBookkeeping::beginCycle() {
  // The system clock, not the store's: ids must differ between runs even
  // when a test fixes the store clock.
  const int64_t ns = base::Now().time_since_epoch().count();
  // fetch_add returns the value before the addition, hence the + 1. The number keeps ids apart
  // when two cycles read the same clock value.
  const uint64_t seq = cycleSeq.fetch_add(1) + 1;
  std::string id = fmt::format("c{}-{}", ns, seq);
  std::unique_lock lock(core_.mu);
  // Replaces the id of a cycle that was not ended, so failures noted under the old id then count
  // as coming from an earlier cycle.
  core_.cycle = std::move(id);
}

void probeBookkeeping::endCycle() {
  std::unique_lock lock(core_.mu);
  // The empty id means no cycle: inCycle turns false and failSample stops noting first failures.
  core_.cycle.clear();
}

}  // namespace vastolin::gateway
