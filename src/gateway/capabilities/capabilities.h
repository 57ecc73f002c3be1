// The tool-capability store: the gateway's memory of which upstream models
// carry structured tool calls (rejections, proofs, inconclusive probe
// outcomes), of each provider's probe stop, listed models and daily paid-probe
// spend, of the sweep times and of the two-strike failure samples. It is kept
// in provider-capabilities.json (capabilities_file.h) and falls back on the
// embedded registry (capability_registry.h) when it has no verdict.
//
// Thread safety: one reader-writer lock guards the store. Questions take the
// read lock; marks take the write lock, change the maps, write the file and
// only then release it. Log lines are written after the lock is released.
// The clock (setNow) and the registry (setDeclared) are set before the store
// is shared. The process-wide cycle counter is atomic.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/capabilities/capability_registry.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

// The text of every rejection the store makes.
inline constexpr std::string_view kToolRejectionText = "model rejected a tool call";

// Causes of an inconclusive probe record.
inline constexpr std::string_view kCauseRateLimited = "rate_limited";
inline constexpr std::string_view kCauseNoAnswer = "no_answer";
inline constexpr std::string_view kCauseForbidden = "forbidden";
inline constexpr std::string_view kCauseNotFoundListed = "not_found_listed";
inline constexpr std::string_view kCauseOutOfBalance = "out_of_balance";
inline constexpr std::string_view kCauseAuthRejected = "auth_rejected";
inline constexpr std::string_view kCauseModelNotOffered = "model_not_offered";
inline constexpr std::string_view kCauseRequestRejected = "request_rejected";
inline constexpr std::string_view kCauseSpendLimitReached = "spend_limit_reached";

// Reasons of a provider's probe stop. A reason that begins "stopped_" makes
// the provider's next walk stop after one refusal.
inline constexpr std::string_view kStopNoModelsKnown = "no_models_known";
inline constexpr std::string_view kStopAuthRejected = "stopped_auth_rejected";
inline constexpr std::string_view kStopOutOfBalance = "stopped_out_of_balance";

// A rejection blocks tools on the route while younger than this.
inline constexpr base::Duration toolRejectionTTL = std::chrono::hours(24);
// A rejection younger than this spares the model from re-probing.
inline constexpr base::Duration probeEvidenceTTL = std::chrono::hours(24);
// A proof younger than this spares the model from re-probing.
inline constexpr base::Duration provenEvidenceTTL = std::chrono::hours(24 * 7);
inline constexpr base::Duration probeRetryShort = std::chrono::minutes(30);
inline constexpr base::Duration probeRetryBalance = std::chrono::hours(1);
inline constexpr base::Duration probeRetryLong = std::chrono::hours(6);
// Refused probes in a row after which a probe walk stops.
inline constexpr int probeStopAfterRefusals = 3;
// Waits between the retries of one probe.
inline constexpr std::array<base::Duration, 2> probeRetryBackoff = {std::chrono::seconds(1), std::chrono::seconds(3)};
// Paid probes per provider per UTC day when the configured limit is below 1.
inline constexpr int64_t defaultProbeSpendLimit = 10;

// The last inconclusive probe outcome of a model.
struct probeInconclusive {
  int HTTPStatus = 0;       // 0 when no HTTP answer came
  std::string ErrorCode{};  // the upstream's error code, or empty
  std::string Cause{};      // one of the causes above
  base::Time At{};
  friend bool operator==(const probeInconclusive&, const probeInconclusive&) = default;
};

// Why the probe walk of a provider stopped.
struct probeStopRecord {
  std::string Reason{};
  base::Time At{};
  friend bool operator==(const probeStopRecord&, const probeStopRecord&) = default;
};

// Paid probes spent on one UTC day ("2026-11-07").
struct spendRecord {
  std::string Day{};
  int64_t Count = 0;
  friend bool operator==(const spendRecord&, const spendRecord&) = default;
};

// Maps keyed by provider key, and by provider key then model key.
template <class V>
using ProviderMap = std::map<std::string, V>;
template <class V>
using ProviderModelMap = std::map<std::string, std::map<std::string, V>>;

// The cause of an HTTP status and an upstream error code (codes compared
// exactly): 403 "forbidden" whatever the code; then the codes; then the
// statuses 402, 401, 404/410, 429; any other status from 1 to 499
// "request_rejected"; 0 or 500 and above "no_answer".
std::string probeCause(int status, std::string_view code);

// How long an inconclusive record with this cause counts.
base::Duration probeRetryAfter(std::string_view cause);

class toolCapabilities;

// causeFor on a store that may be absent: without one, probeCause.
std::string causeFor(const toolCapabilities* caps, std::string_view provider, std::string_view model, int status,
                     std::string_view code);

// Called with the temporary file's name after each write and close, before
// the rename. Empty restores the default, which does nothing. Meant for
// tests; set it while no store writes.
void setCapabilityTempWritten(std::function<void(const std::string& name)> hook);

class toolCapabilities {
 public:
  // path is the full path of provider-capabilities.json; blank makes a store
  // without a file. The unsupported table starts empty.
  explicit toolCapabilities(std::string path = {});
  toolCapabilities(const toolCapabilities&) = delete;
  toolCapabilities& operator=(const toolCapabilities&) = delete;

  // Replaces the clock; empty means the system clock. Before use only.
  void setNow(base::NowFunc now) { now_ = std::move(now); }
  // The embedded registry by slug, set once after loading, before use.
  void setDeclared(std::map<std::string, registryEntry> declared);

  const std::string& path() const { return path_; }
  // The directory of path ("." for a bare name, empty for a store without
  // a file).
  std::string dir() const;

  // ---- The file (capabilities_file.cpp).

  // Removes stale temporary files, then reads the file whatever its stamp.
  // Errors keep the operating-system error (base::ErrnoOf) when the file
  // could not be reached or read; a file that is not valid has none.
  base::Error load();
  base::Error reloadFromDisk(bool force);
  // Reads the file again when its modification time, size or identity
  // differ from what the store last read or wrote.
  base::Error reloadIfChanged();
  // Removes temporary files of interrupted writes older than 10 minutes.
  void sweepStaleTemps() const;

  // ---- Questions (read lock). Provider and model as callers have them.

  bool isUnsupported(std::string_view provider, std::string_view model);
  bool isKnownSupported(std::string_view provider, std::string_view model);
  bool evidenceFresh(std::string_view provider, std::string_view model);
  // The live inconclusive record, or nullopt.
  std::optional<probeInconclusive> inconclusiveReason(std::string_view provider, std::string_view model);
  std::string causeFor(std::string_view provider, std::string_view model, int status, std::string_view code) const;
  std::optional<probeStopRecord> probeStop(std::string_view provider);
  // Today's paid probes of the provider; no refresh.
  int64_t spendToday(std::string_view provider) const;
  std::optional<base::Time> lastSweep() const;
  std::optional<base::Time> nextSweep() const;
  bool inCycle() const;
  // The store clock's date in UTC, as spendRecord's Day.
  std::string today() const;
  base::Time clock() const;

  // Read directly by route planning, the probes and the cooldown restore;
  // copies taken under the read lock, no refresh.
  std::vector<std::string> listedModels(std::string_view provider) const;
  ProviderMap<std::vector<std::string>> listedByProvider() const;
  ProviderModelMap<probeInconclusive> inconclusiveRecords() const;
  // The proofs and the rejections of any age, as the status summaries
  // count them.
  ProviderModelMap<base::Time> proofs() const;
  ProviderModelMap<std::string> rejections() const;

  // ---- Marks (write lock, then the write, then unlock, then the log line).

  void markSupported(std::string_view provider, std::string_view model);
  void markUnsupported(std::string_view provider, std::string_view model);
  void clearUnsupported(std::string_view provider, std::string_view model);
  // The two-strike rule; true when it recorded a rejection.
  bool failSample(std::string_view provider, std::string_view model);
  void markInconclusive(std::string_view provider, std::string_view model, int status, std::string_view code);
  void markCause(std::string_view provider, std::string_view model, std::string_view cause);
  void markProbeStop(std::string_view provider, std::string_view reason);
  void clearProbeStop(std::string_view provider);
  void setListed(std::string_view provider, const std::vector<std::string>& models);
  void pruneStaleInconclusive();
  // Counts one paid probe of today when fewer than limit were counted.
  bool reserveSpend(std::string_view provider, int64_t limit);
  void setSweepTimes(std::optional<base::Time> last, std::optional<base::Time> next);
  // Sets the running cycle's id: "c", the system clock's Unix time in
  // nanoseconds, "-" and a process-wide sequence number from 1. No write.
  void beginCycle();
  void endCycle();

  // ---- Read-only mode; once on, it stays on.

  // From now on nothing is written; marks still change the store in memory.
  void recordNothing();
  // Installs the check asked before each write; the first time it answers
  // true the store becomes read-only.
  void recordUnless(std::function<bool()> liveService);
  bool readOnly() const;

 private:
  // A file's modification time, size and identity as last read or written.
  struct fileStamp {
    base::Time mtime{};
    int64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    friend bool operator==(const fileStamp&, const fileStamp&) = default;
  };
  // What a reload read, cleaned, waiting to be swapped in.
  struct fileContents;

  // Runs reloadIfChanged and logs its failure; no lock held.
  void refresh();
  bool rejectionLiveLocked(const std::string& pk, const std::string& mk) const;
  bool inconclusiveLiveLocked(const probeInconclusive& rec) const;
  std::string causeForLocked(const std::string& pk, std::string_view model, int status, std::string_view code) const;
  // The write; the caller holds the write lock. Returns the name of the
  // failed operation, empty when the write succeeded or was skipped; the
  // caller logs it once the lock is released.
  std::string persistLocked();
  void swapInLocked(fileContents& read, const fileStamp& stamp);

  base::NowFunc now_{};
  const std::string path_;
  std::map<std::string, registryEntry> declared_{};

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  ProviderModelMap<std::string> unsupported_{};
  ProviderModelMap<base::Time> rejectedAt_{};
  ProviderModelMap<base::Time> supported_{};
  ProviderModelMap<probeInconclusive> inconclusive_{};
  ProviderMap<probeStopRecord> stops_{};
  ProviderMap<std::vector<std::string>> listed_{};
  ProviderMap<spendRecord> spend_{};
  std::string cycle_{};
  ProviderModelMap<std::string> samples_{};
  std::optional<base::Time> sweepLast_{};
  std::optional<base::Time> sweepNext_{};
  std::optional<fileStamp> file_{};
  // The store's own writes that reached the file, so that a reload can
  // tell them from another process's.
  uint64_t writes_ = 0;
  bool readOnly_ = false;
  std::function<bool()> liveService_{};
};

}  // namespace vastolin::gateway
