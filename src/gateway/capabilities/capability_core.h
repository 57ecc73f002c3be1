// What the parts of the tool-capability store share: the clock, the
// embedded registry, the reader-writer lock, the records under it, the id
// of the running probe cycle and the store's file. The parts are
// tool_verdicts.h, probe_bookkeeping.h, capability_views.h and
// capability_file_store.h; capabilities.h puts them together.
//
// Thread safety: mu guards records, cycle and the file store's own
// bookkeeping. Questions take the read lock; marks take the write lock,
// change the records, write the file and only then release it. Log lines
// are written after the lock is released. now and declared are set before
// the store is shared.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "gateway/capabilities/capability_file_store.h"
#include "gateway/capabilities/capability_records.h"
#include "gateway/capabilities/capability_registry.h"

namespace vastolin::gateway::internal {

struct capabilityCore {
  explicit capabilityCore(std::string path) : file(std::move(path), mu, records) {}
  capabilityCore(const capabilityCore&) = delete;
  capabilityCore& operator=(const capabilityCore&) = delete;

  base::Time clock() const { return now ? now() : base::Now(); }
  // The clock's date in UTC, as spendRecord's Day.
  std::string today() const;
  // Reads the file again when it changed and logs a failure; no lock held.
  void refresh();

  // Empty means the system clock.
  base::NowFunc now{};
  // By slug.
  std::map<std::string, registryEntry> declared{};

  mutable std::shared_mutex mu;
  // Guarded by mu.
  capabilityRecords records{};
  std::string cycle{};
  capabilityFileStore file;
};

// The provider and model keys of a question or a mark; a mark needs both.
struct storeKeys {
  std::string pk;
  std::string mk;
  bool ok() const { return !pk.empty() && !mk.empty(); }
};
storeKeys keysOf(std::string_view provider, std::string_view model);

// Logs a failed write, once the lock is released; empty logs nothing.
void logPersistFailure(const std::string& failedOp);
// A key as log lines show it.
std::string logName(std::string_view key);

}  // namespace vastolin::gateway::internal
