// The verdicts' questions and marks.
#include "gateway/capabilities/tool_verdicts.h"

#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "gateway/names/model_names.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

using base::Time;
using internal::eraseModel;
using internal::eraseModelKeepProvider;
using internal::findModel;
using internal::keysOf;
using internal::logName;
using internal::logPersistFailure;
using internal::storeKeys;

// The caller holds core_.mu. A live rejection needs both its text and its time, so one that
// clearUnsupported removed is not live although its time remains.
bool toolVerdicts::rejectionLiveLocked(const std::string& pk, const std::string& mk) const {
  if (findModel(core_.records.unsupported, pk, mk) == nullptr) return false;
  const Time* at = findModel(core_.records.rejectedAt, pk, mk);
  // A time in the future counts as live: the age is negative.
  return at != nullptr && core_.clock() - *at < toolRejectionTTL;
}

bool toolVerdicts::inconclusiveLiveLocked(const probeInconclusive& rec) const {
  const base::Duration age = core_.clock() - rec.At;
  // Unlike a rejection, a record dated in the future is not live, so a clock set back cannot keep
  // a model waiting beyond its retry time.
  if (age < base::Duration::zero()) return false;
  return age < probeRetryAfter(rec.Cause);
}

// The caller holds core_.mu and passes pk already normalized but the model as it came. Only a 404
// that was classed as a model not offered is looked at again; other causes are returned as
// probeCause gave them.
std::string toolVerdicts::causeForLocked(const std::string& pk, std::string_view model, ai::FailureClass cls,
                                         int status, std::string_view code) const {
  std::string cause = probeCause(cls, status, code);
  if (status != 404 || cause != kCauseModelNotOffered) return cause;
  const std::string mk = normalizeCapabilityModel(model);
  auto it = core_.records.listed.find(pk);
  // Without a model key or a recorded list there is nothing to contradict the first cause.
  if (mk.empty() || it == core_.records.listed.end()) return cause;
  // The provider's own list offers the model: a passing fault, not a
  // missing model.
  for (const std::string& id : it->second)
    if (normalizeCapabilityModel(id) == mk) return std::string(kCauseNotFoundListed);
  return cause;
}

// ---- Questions

bool toolVerdicts::isUnsupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  // Keys that cannot be used mean nothing is known, which is not a rejection.
  if (!k.ok()) return false;
  core_.refresh();
  std::shared_lock lock(core_.mu);
  return rejectionLiveLocked(k.pk, k.mk);
}

bool toolVerdicts::isKnownSupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return false;
  core_.refresh();
  std::shared_lock lock(core_.mu);
  // A recorded proof decides first, unless a live rejection stands beside it.
  if (findModel(core_.records.supported, k.pk, k.mk) != nullptr) return !rejectionLiveLocked(k.pk, k.mk);
  // A rejection of any age keeps the declared list from being asked. After it expires, a model
  // declared as supporting tools is therefore neither unsupported nor known to be supported.
  if (findModel(core_.records.unsupported, k.pk, k.mk) != nullptr) return false;
  // The declared entries are keyed by the model slug alone, so the provider plays no part here and
  // the original model name is normalized again.
  auto it = core_.declared.find(normalizeModel(model));
  return it != core_.declared.end() && it->second.supports_tools;
}

// Tries the proof, the rejection time and the inconclusive record in turn, each with its own
// lifetime; one that is still young is enough. A proof or rejection dated in the future has a
// negative age and counts as fresh.
bool toolVerdicts::evidenceFresh(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  core_.refresh();
  std::shared_lock lock(core_.mu);
  const Time now = core_.clock();
  if (const Time* proof = findModel(core_.records.supported, k.pk, k.mk); proof && now - *proof < provenEvidenceTTL)
    return true;
  // Reads the time without asking for the rejection itself, which is what lets a cleared rejection
  // still count as evidence.
  if (const Time* rejected = findModel(core_.records.rejectedAt, k.pk, k.mk);
      rejected && now - *rejected < probeEvidenceTTL)
    return true;
  const probeInconclusive* rec = findModel(core_.records.inconclusive, k.pk, k.mk);
  // Reaching the spend limit says nothing about the model, so it does not count as evidence,
  // though inconclusiveReason still reports it.
  return rec != nullptr && rec->Cause != kCauseSpendLimitReached && inconclusiveLiveLocked(*rec);
}

std::optional<probeInconclusive> toolVerdicts::inconclusiveReason(std::string_view provider,
                                                                  std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  core_.refresh();
  std::shared_lock lock(core_.mu);
  const probeInconclusive* rec = findModel(core_.records.inconclusive, k.pk, k.mk);
  // An expired record is treated as absent even while it is still stored, so the answer does not
  // depend on when pruning last ran.
  if (rec == nullptr || !inconclusiveLiveLocked(*rec)) return std::nullopt;
  return *rec;
}

std::string toolVerdicts::causeFor(std::string_view provider, std::string_view model, ai::FailureClass cls,
                                   int status, std::string_view code) const {
  std::shared_lock lock(core_.mu);
  // The model is passed as it came because causeForLocked normalizes it itself.
  return causeForLocked(normalizeProvider(provider), model, cls, status, code);
}

// ---- Marks

void toolVerdicts::markSupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    internal::capabilityRecords& r = core_.records;
    // All the tables change under one write lock, so no reader finds the new proof beside the old
    // rejection.
    eraseModel(r.unsupported, k.pk, k.mk);
    eraseModel(r.rejectedAt, k.pk, k.mk);
    // Forgets a noted first failure, so after a success two failures in separate cycles are needed
    // again.
    eraseModelKeepProvider(r.samples, k.pk, k.mk);
    r.supported[k.pk][k.mk] = core_.clock();
    eraseModelKeepProvider(r.inconclusive, k.pk, k.mk);
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
  base::Logf("model capability enabled provider={} model={} capability=tools", logName(k.pk), logName(k.mk));
}

void toolVerdicts::markUnsupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    internal::capabilityRecords& r = core_.records;
    // Stores a fixed text, so the record does not depend on what the provider answered.
    r.unsupported[k.pk][k.mk] = std::string(kToolRejectionText);
    r.rejectedAt[k.pk][k.mk] = core_.clock();
    // Drops the proof, so that once the rejection expires the old proof cannot make the model
    // known as supported again.
    eraseModel(r.supported, k.pk, k.mk);
    eraseModelKeepProvider(r.inconclusive, k.pk, k.mk);
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
  base::Logf("model capability disabled provider={} model={} capability=tools", logName(k.pk), logName(k.mk));
}

void toolVerdicts::clearUnsupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // Without a rejection there is nothing to clear, so neither the file nor the log is written.
    if (findModel(core_.records.unsupported, k.pk, k.mk) == nullptr) return;
    // The rejection time stays: it keeps the evidence fresh for the rest of
    // its day, so the sweep does not probe the model again at once.
    eraseModel(core_.records.unsupported, k.pk, k.mk);
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
  base::Logf(
      "model capability denial cleared provider={} model={} capability=tools reason=forced_tool_choice_unsupported",
      logName(k.pk), logName(k.mk));
}

// Returns true when the failure led to a rejection. If the first failure falls in cycle "c10-1",
// it is noted and the result is false, as it is for repeats in that cycle; a failure in "c20-2"
// then rejects the model. Outside a cycle there is no id to compare, so one failure rejects at
// once.
bool toolVerdicts::failSample(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return false;
  {
    std::string failed;
    bool noted = false;
    {
      std::unique_lock lock(core_.mu);
      if (!core_.cycle.empty()) {
        auto& models = core_.records.samples[k.pk];
        auto it = models.find(k.mk);
        // The stored value is the id of the cycle that failed; an equal id is the same strike seen
        // again, not a second one.
        if (it == models.end() || it->second == core_.cycle) {
          // The first failure in this cycle is only noted.
          models[k.mk] = core_.cycle;
          failed = core_.file.persistLocked();
          noted = true;
        } else {
          // Failed in an earlier cycle too: the second strike.
          models.erase(it);
        }
      }
    }
    if (noted) {
      logPersistFailure(failed);
      return false;
    }
  }
  // Called only after the block above released the lock, since markUnsupported takes the same lock
  // and would block on it. Its write also saves the removal of the sample.
  markUnsupported(provider, model);
  return true;
}

void toolVerdicts::markInconclusive(std::string_view provider, std::string_view model, ai::FailureClass cls,
                                    int status, std::string_view code) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // Replaces the previous inconclusive record only; a proof or rejection stays as it is, so an
    // unclear probe does not change the verdict. The cause is worked out under the same lock, from
    // the list as it stands at that moment.
    core_.records.inconclusive[k.pk][k.mk] =
        probeInconclusive{status, std::string(code), causeForLocked(k.pk, model, cls, status, code), core_.clock()};
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
}

void toolVerdicts::markCause(std::string_view provider, std::string_view model, std::string_view cause) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    // The caller names the cause itself, so the status is 0 and the code empty.
    core_.records.inconclusive[k.pk][k.mk] = probeInconclusive{0, {}, std::string(cause), core_.clock()};
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
}

void toolVerdicts::pruneStaleInconclusive() {
  std::string failed;
  {
    std::unique_lock lock(core_.mu);
    auto& inconclusive = core_.records.inconclusive;
    bool removed = false;
    for (auto it = inconclusive.begin(); it != inconclusive.end();) {
      auto& models = it->second;
      for (auto jt = models.begin(); jt != models.end();) {
        // Uses the same test as the questions, so only records they already ignore are removed,
        // among them those dated in the future.
        if (inconclusiveLiveLocked(jt->second)) {
          ++jt;
        } else {
          // erase returns the next element; the old iterator is no longer valid and must not be
          // advanced.
          jt = models.erase(jt);
          removed = true;
        }
      }
      // Drops a provider left without models. One that was empty from the start goes too but does
      // not set removed, so it causes no write by itself.
      it = models.empty() ? inconclusive.erase(it) : std::next(it);
    }
    if (!removed) return;
    failed = core_.file.persistLocked();
  }
  logPersistFailure(failed);
}

}  // namespace vastolin::gateway
