// The store's verdicts on each model's tool calls: rejections, proofs and
// inconclusive probe outcomes, the two-strike failure samples that lead to
// a rejection, and the embedded registry consulted when the store has no
// verdict of its own. Provider and model as callers have them; the store
// keys them itself.
//
// Thread safety: shares the store's lock (capability_core.h). Questions
// that refresh read the file again when it changed, with no lock held, then
// take the read lock; marks take the write lock, change the records, write
// the file, release the lock and then write their log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/capabilities/capability_core.h"
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

class toolVerdicts {
 public:
  explicit toolVerdicts(internal::capabilityCore& core) : core_(core) {}
  toolVerdicts(const toolVerdicts&) = delete;
  toolVerdicts& operator=(const toolVerdicts&) = delete;

  // ---- Questions (refresh, then the read lock).

  bool isUnsupported(std::string_view provider, std::string_view model);
  bool isKnownSupported(std::string_view provider, std::string_view model);
  bool evidenceFresh(std::string_view provider, std::string_view model);
  // The live inconclusive record, or nullopt.
  std::optional<probeInconclusive> inconclusiveReason(std::string_view provider, std::string_view model);
  // probeCause, with a 404 of a model the provider's own list offers read
  // as "not_found_listed". No refresh.
  std::string causeFor(std::string_view provider, std::string_view model, ai::FailureClass cls, int status,
                       std::string_view code) const;

  // ---- Marks (write lock, then the write, then unlock, then the log line).

  void markSupported(std::string_view provider, std::string_view model);
  void markUnsupported(std::string_view provider, std::string_view model);
  void clearUnsupported(std::string_view provider, std::string_view model);
  // The two-strike rule; true when it recorded a rejection.
  bool failSample(std::string_view provider, std::string_view model);
  // Keeps the status, the code and the cause of a failed probe; the class
  // decides the cause and is not kept itself.
  void markInconclusive(std::string_view provider, std::string_view model, ai::FailureClass cls, int status,
                        std::string_view code);
  void markCause(std::string_view provider, std::string_view model, std::string_view cause);
  void pruneStaleInconclusive();

 private:
  bool rejectionLiveLocked(const std::string& pk, const std::string& mk) const;
  bool inconclusiveLiveLocked(const probeInconclusive& rec) const;
  std::string causeForLocked(const std::string& pk, std::string_view model, ai::FailureClass cls, int status,
                             std::string_view code) const;

  internal::capabilityCore& core_;
};

}  // namespace vastolin::gateway
