// What the tool probes keep for themselves in the store: each provider's
// probe stop, the models each provider listed at the last probe cycle, the
// daily count of paid probes, the times of the last and next sweep, and the
// id of the running probe cycle that the two-strike rule reads.
//
// Thread safety: shares the store's lock (capability_core.h). probeStop
// reads the file again when it changed, with no lock held, then takes the
// read lock; the other questions take the read lock with no refresh. Marks
// take the write lock, change the records, write the file, release the
// lock and then write their log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gateway/capabilities/capability_core.h"
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

class probeBookkeeping {
 public:
  explicit probeBookkeeping(internal::capabilityCore& core) : core_(core) {}
  probeBookkeeping(const probeBookkeeping&) = delete;
  probeBookkeeping& operator=(const probeBookkeeping&) = delete;

  // ---- Questions. Provider as callers have it.

  std::optional<probeStopRecord> probeStop(std::string_view provider);
  // Read directly by route planning, the probes and the cooldown restore; a
  // copy taken under the read lock, no refresh.
  std::vector<std::string> listedModels(std::string_view provider) const;
  // Today's paid probes of the provider; no refresh.
  int64_t spendToday(std::string_view provider) const;
  // The store clock's date in UTC, as spendRecord's Day.
  std::string today() const;
  std::optional<base::Time> lastSweep() const;
  std::optional<base::Time> nextSweep() const;
  bool inCycle() const;

  // ---- Marks (write lock, then the write, then unlock, then the log line).

  void markProbeStop(std::string_view provider, std::string_view reason);
  void clearProbeStop(std::string_view provider);
  void setListed(std::string_view provider, const std::vector<std::string>& models);
  // Counts one paid probe of today when fewer than limit were counted.
  bool reserveSpend(std::string_view provider, int64_t limit);
  void setSweepTimes(std::optional<base::Time> last, std::optional<base::Time> next);
  // Sets the running cycle's id: "c", the system clock's Unix time in
  // nanoseconds, "-" and a process-wide sequence number from 1. No write.
  void beginCycle();
  void endCycle();

 private:
  internal::capabilityCore& core_;
};

}  // namespace vastolin::gateway
