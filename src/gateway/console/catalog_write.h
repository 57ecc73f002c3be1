// The catalog write frame: every change of ai.yaml in a machine home takes
// the catalog lock, reads the file, lets the edit compute the new text,
// checks it (one YAML document, parseable, the acceptance destination rule,
// the edit's own read-back check) and only then replaces the file with an
// owner-only one. Edits rewrite only the lines they touch, so every other
// byte of the file stays as it was. The running gateway never re-reads
// ai.yaml: a change takes effect at the next start of the service.
//
// The lock is a process-wide mutex (writers inside one process) plus the
// lock file ai.yaml.lock (writers in different processes): created
// exclusively, it exists exactly while a writer holds the lock. A lock file
// left by a writer that died is taken over once it is older than the stale
// limit; it is first renamed away, so two writers that both found it stale
// cannot both take it.
//
// Thread safety: the functions keep no state beyond the process-wide mutex;
// any thread may call them. A lock hold belongs to the thread that took it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

struct Config;
class hostResolver;

inline constexpr std::string_view kCatalogFile = "ai.yaml";
inline constexpr std::string_view kCatalogLockFile = "ai.yaml.lock";

// A lock file older than this was left by a writer that died.
inline constexpr base::Duration catalogLockStale = std::chrono::seconds(30);
// How long a writer waits for the lock file, and how often it looks.
inline constexpr base::Duration catalogLockWait = std::chrono::seconds(5);
inline constexpr base::Duration catalogLockPoll = std::chrono::milliseconds(10);

struct catalogLockSettings {
  base::Duration wait = catalogLockWait;
  base::Duration stale = catalogLockStale;
  base::Duration poll = catalogLockPoll;
  // Called when a stale lock file was found, before it is taken over
  // (tests let another writer act here).
  std::function<void()> staleSeen{};
};

// The held catalog lock. Releasing removes the lock file (an error is
// ignored) and then unlocks the process-wide mutex; the destructor releases
// a hold that was not released.
class catalogLockHold {
 public:
  catalogLockHold(std::unique_lock<std::mutex> process, std::string lockPath);
  catalogLockHold(catalogLockHold&& other) noexcept;
  catalogLockHold& operator=(catalogLockHold&&) = delete;
  catalogLockHold(const catalogLockHold&) = delete;
  catalogLockHold& operator=(const catalogLockHold&) = delete;
  ~catalogLockHold() { release(); }

  void release();

 private:
  std::unique_lock<std::mutex> process_;
  std::string lockPath_;
};

// Takes the catalog lock of home: the process-wide mutex (waiting as long as
// it takes), then the lock file, waiting at most settings.wait. Fails with
// "cannot take the catalog lock: %w" when the file cannot be created, and
// with "another writer holds the catalog lock; try again. Nothing was
// written" when the wait is over.
base::Result<catalogLockHold> lockCatalog(const std::string& home, const catalogLockSettings& settings = {});

// The read-back check of an edit, on the configuration parsed from the new
// text; its refusal gets ". Nothing was written" appended.
using catalogCheck = std::function<base::Error(const Config& next)>;
struct catalogChange {
  std::string text{};
  catalogCheck check{};
};
// The build step of an edit: the new file text and its check from the old
// text and the configuration parsed from it. Its refusal is returned as it
// is.
using catalogBuild = std::function<base::Result<catalogChange>(std::string_view old, const Config& oldConfig)>;

struct catalogWriteSettings {
  catalogLockSettings lock{};
  internal::replaceSeams replace{};
  // The resolver of the acceptance destination rule, given to the candidate
  // configuration: the running configuration's, so that a write reuses its
  // answers; unset, the candidate keeps the system resolver it was parsed
  // with.
  std::shared_ptr<const hostResolver> resolver{};
};

// Runs one edit of <home>/ai.yaml under the catalog lock. Empty when the
// catalog was replaced, else a refusal after which nothing was written.
base::Error mutateCatalog(const std::string& home, const restrictFunc& restrict, const catalogBuild& build,
                          const catalogWriteSettings& settings = {});

// Refuses a candidate catalog holding the acceptance provider when one of
// its providers that is new or changed (by lower-cased name, base URL and
// enabled flag) has a destination that does not resolve, so it could not be
// shown to stay clear of the acceptance server. Destinations are resolved by
// the candidate's resolver.
base::Error unresolvableDestinationRule(const Config& old, const Config& candidate);

namespace internal {

// The number of YAML documents in text (0 for an empty one).
base::Result<int> countDocuments(std::string_view text);

// The text of a YAML error made fit to show: without a leading "yaml: ",
// and with every back-quoted run replaced by "`<value>`", so no value of the
// file reaches a message.
std::string cleanYAMLError(const base::Error& err);

}  // namespace internal

}  // namespace vastolin::gateway
