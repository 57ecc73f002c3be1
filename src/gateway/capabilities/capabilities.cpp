// The tool-capability store: keys, causes, questions and marks. The file
// side (load, reload, write) is in capabilities_file.cpp.
#include "gateway/capabilities/capabilities.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "gateway/names/model_names.h"

namespace vastolin::gateway {

using base::Time;

namespace {

// Sequence part of probe cycle ids, process-wide.
std::atomic<uint64_t> cycleSeq{0};

struct storeKeys {
  std::string pk;
  std::string mk;
  bool ok() const { return !pk.empty() && !mk.empty(); }
};

storeKeys keysOf(std::string_view provider, std::string_view model) {
  return {normalizeProvider(provider), normalizeCapabilityModel(model)};
}

// Removes the model; the provider goes with its last model.
template <class V>
void eraseModel(ProviderModelMap<V>& m, const std::string& pk, const std::string& mk) {
  auto it = m.find(pk);
  if (it == m.end()) return;
  it->second.erase(mk);
  if (it->second.empty()) m.erase(it);
}

// Removes the model and keeps the provider entry, empty or not.
template <class V>
void eraseModelKeepProvider(ProviderModelMap<V>& m, const std::string& pk, const std::string& mk) {
  if (auto it = m.find(pk); it != m.end()) it->second.erase(mk);
}

template <class V>
const V* findModel(const ProviderModelMap<V>& m, const std::string& pk, const std::string& mk) {
  auto it = m.find(pk);
  if (it == m.end()) return nullptr;
  auto jt = it->second.find(mk);
  return jt == it->second.end() ? nullptr : &jt->second;
}

void logPersistFailure(const std::string& failedOp) {
  if (!failedOp.empty())
    base::Logf("provider capabilities persist failed op={}; the change stays in memory only", failedOp);
}

// Keys are made from names that upstreams and seat servers supply.
std::string logName(std::string_view key) { return base::CutServerName(key); }

}  // namespace

std::string probeCause(int status, std::string_view code) {
  if (status == 403) return std::string(kCauseForbidden);
  if (code == "invalid_api_key" || code == "permission_denied" || code == "authentication_error")
    return std::string(kCauseAuthRejected);
  if (code == "model_not_found" || code == "not_found_error" || code == "model_not_in_plan")
    return std::string(kCauseModelNotOffered);
  if (code == "insufficient_quota") return std::string(kCauseOutOfBalance);
  switch (status) {
    case 402:
      return std::string(kCauseOutOfBalance);
    case 401:
      return std::string(kCauseAuthRejected);
    case 404:
    case 410:
      return std::string(kCauseModelNotOffered);
    case 429:
      return std::string(kCauseRateLimited);
    default:
      break;
  }
  if (status >= 1 && status <= 499) return std::string(kCauseRequestRejected);
  return std::string(kCauseNoAnswer);
}

base::Duration probeRetryAfter(std::string_view cause) {
  if (cause == kCauseRateLimited || cause == kCauseNoAnswer || cause == kCauseForbidden ||
      cause == kCauseNotFoundListed)
    return probeRetryShort;
  if (cause == kCauseOutOfBalance) return probeRetryBalance;
  return probeRetryLong;
}

std::string causeFor(const toolCapabilities* caps, std::string_view provider, std::string_view model, int status,
                     std::string_view code) {
  if (caps == nullptr) return probeCause(status, code);
  return caps->causeFor(provider, model, status, code);
}

toolCapabilities::toolCapabilities(std::string path) : path_(std::move(path)) {}

void toolCapabilities::setDeclared(std::map<std::string, registryEntry> declared) { declared_ = std::move(declared); }

Time toolCapabilities::clock() const { return now_ ? now_() : base::Now(); }

std::string toolCapabilities::today() const {
  const auto day = std::chrono::floor<std::chrono::days>(clock());
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void toolCapabilities::refresh() {
  if (base::Error err = reloadIfChanged()) base::Logf("provider capability refresh failed: {}", err);
}

bool toolCapabilities::rejectionLiveLocked(const std::string& pk, const std::string& mk) const {
  if (findModel(unsupported_, pk, mk) == nullptr) return false;
  const Time* at = findModel(rejectedAt_, pk, mk);
  // A time in the future counts as live: the age is negative.
  return at != nullptr && clock() - *at < toolRejectionTTL;
}

bool toolCapabilities::inconclusiveLiveLocked(const probeInconclusive& rec) const {
  const base::Duration age = clock() - rec.At;
  if (age < base::Duration::zero()) return false;
  return age < probeRetryAfter(rec.Cause);
}

std::string toolCapabilities::causeForLocked(const std::string& pk, std::string_view model, int status,
                                             std::string_view code) const {
  std::string cause = probeCause(status, code);
  if (status != 404 || cause != kCauseModelNotOffered) return cause;
  const std::string mk = normalizeCapabilityModel(model);
  auto it = listed_.find(pk);
  if (mk.empty() || it == listed_.end()) return cause;
  // The provider's own list offers the model: a passing fault, not a
  // missing model.
  for (const std::string& id : it->second)
    if (normalizeCapabilityModel(id) == mk) return std::string(kCauseNotFoundListed);
  return cause;
}

// ---- Questions

bool toolCapabilities::isUnsupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return false;
  refresh();
  std::shared_lock lock(mu_);
  return rejectionLiveLocked(k.pk, k.mk);
}

bool toolCapabilities::isKnownSupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return false;
  refresh();
  std::shared_lock lock(mu_);
  if (findModel(supported_, k.pk, k.mk) != nullptr) return !rejectionLiveLocked(k.pk, k.mk);
  if (findModel(unsupported_, k.pk, k.mk) != nullptr) return false;
  auto it = declared_.find(normalizeModel(model));
  return it != declared_.end() && it->second.supports_tools;
}

bool toolCapabilities::evidenceFresh(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  refresh();
  std::shared_lock lock(mu_);
  const Time now = clock();
  if (const Time* proof = findModel(supported_, k.pk, k.mk); proof && now - *proof < provenEvidenceTTL) return true;
  if (const Time* rejected = findModel(rejectedAt_, k.pk, k.mk); rejected && now - *rejected < probeEvidenceTTL)
    return true;
  const probeInconclusive* rec = findModel(inconclusive_, k.pk, k.mk);
  return rec != nullptr && rec->Cause != kCauseSpendLimitReached && inconclusiveLiveLocked(*rec);
}

std::optional<probeInconclusive> toolCapabilities::inconclusiveReason(std::string_view provider,
                                                                      std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  refresh();
  std::shared_lock lock(mu_);
  const probeInconclusive* rec = findModel(inconclusive_, k.pk, k.mk);
  if (rec == nullptr || !inconclusiveLiveLocked(*rec)) return std::nullopt;
  return *rec;
}

std::string toolCapabilities::causeFor(std::string_view provider, std::string_view model, int status,
                                       std::string_view code) const {
  std::shared_lock lock(mu_);
  return causeForLocked(normalizeProvider(provider), model, status, code);
}

std::optional<probeStopRecord> toolCapabilities::probeStop(std::string_view provider) {
  const std::string pk = normalizeProvider(provider);
  refresh();
  std::shared_lock lock(mu_);
  auto it = stops_.find(pk);
  if (it == stops_.end()) return std::nullopt;
  return it->second;
}

int64_t toolCapabilities::spendToday(std::string_view provider) const {
  const std::string pk = normalizeProvider(provider);
  const std::string day = today();
  std::shared_lock lock(mu_);
  auto it = spend_.find(pk);
  return it != spend_.end() && it->second.Day == day ? it->second.Count : 0;
}

std::optional<Time> toolCapabilities::lastSweep() const {
  std::shared_lock lock(mu_);
  return sweepLast_;
}

std::optional<Time> toolCapabilities::nextSweep() const {
  std::shared_lock lock(mu_);
  return sweepNext_;
}

bool toolCapabilities::inCycle() const {
  std::shared_lock lock(mu_);
  return !cycle_.empty();
}

std::vector<std::string> toolCapabilities::listedModels(std::string_view provider) const {
  const std::string pk = normalizeProvider(provider);
  std::shared_lock lock(mu_);
  auto it = listed_.find(pk);
  return it == listed_.end() ? std::vector<std::string>{} : it->second;
}

ProviderMap<std::vector<std::string>> toolCapabilities::listedByProvider() const {
  std::shared_lock lock(mu_);
  return listed_;
}

ProviderModelMap<probeInconclusive> toolCapabilities::inconclusiveRecords() const {
  std::shared_lock lock(mu_);
  return inconclusive_;
}

ProviderModelMap<Time> toolCapabilities::proofs() const {
  std::shared_lock lock(mu_);
  return supported_;
}

ProviderModelMap<std::string> toolCapabilities::rejections() const {
  std::shared_lock lock(mu_);
  return unsupported_;
}

// ---- Marks

void toolCapabilities::markSupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(mu_);
    eraseModel(unsupported_, k.pk, k.mk);
    eraseModel(rejectedAt_, k.pk, k.mk);
    eraseModelKeepProvider(samples_, k.pk, k.mk);
    supported_[k.pk][k.mk] = clock();
    eraseModelKeepProvider(inconclusive_, k.pk, k.mk);
    failed = persistLocked();
  }
  logPersistFailure(failed);
  base::Logf("model capability enabled provider={} model={} capability=tools", logName(k.pk), logName(k.mk));
}

void toolCapabilities::markUnsupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(mu_);
    unsupported_[k.pk][k.mk] = std::string(kToolRejectionText);
    rejectedAt_[k.pk][k.mk] = clock();
    eraseModel(supported_, k.pk, k.mk);
    eraseModelKeepProvider(inconclusive_, k.pk, k.mk);
    failed = persistLocked();
  }
  logPersistFailure(failed);
  base::Logf("model capability disabled provider={} model={} capability=tools", logName(k.pk), logName(k.mk));
}

void toolCapabilities::clearUnsupported(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(mu_);
    if (findModel(unsupported_, k.pk, k.mk) == nullptr) return;
    // The rejection time stays: it keeps the evidence fresh for the rest of
    // its day, so the sweep does not probe the model again at once.
    eraseModel(unsupported_, k.pk, k.mk);
    failed = persistLocked();
  }
  logPersistFailure(failed);
  base::Logf(
      "model capability denial cleared provider={} model={} capability=tools reason=forced_tool_choice_unsupported",
      logName(k.pk), logName(k.mk));
}

bool toolCapabilities::failSample(std::string_view provider, std::string_view model) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return false;
  {
    std::string failed;
    bool noted = false;
    {
      std::unique_lock lock(mu_);
      if (!cycle_.empty()) {
        auto& models = samples_[k.pk];
        auto it = models.find(k.mk);
        if (it == models.end() || it->second == cycle_) {
          // The first failure in this cycle is only noted.
          models[k.mk] = cycle_;
          failed = persistLocked();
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
  markUnsupported(provider, model);
  return true;
}

void toolCapabilities::markInconclusive(std::string_view provider, std::string_view model, int status,
                                        std::string_view code) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(mu_);
    inconclusive_[k.pk][k.mk] =
        probeInconclusive{status, std::string(code), causeForLocked(k.pk, model, status, code), clock()};
    failed = persistLocked();
  }
  logPersistFailure(failed);
}

void toolCapabilities::markCause(std::string_view provider, std::string_view model, std::string_view cause) {
  const storeKeys k = keysOf(provider, model);
  if (!k.ok()) return;
  std::string failed;
  {
    std::unique_lock lock(mu_);
    inconclusive_[k.pk][k.mk] = probeInconclusive{0, {}, std::string(cause), clock()};
    failed = persistLocked();
  }
  logPersistFailure(failed);
}

void toolCapabilities::markProbeStop(std::string_view provider, std::string_view reason) {
  const std::string pk = normalizeProvider(provider);
  // The file cannot hold a stop without a provider key.
  if (pk.empty()) return;
  std::string failed;
  {
    std::unique_lock lock(mu_);
    stops_[pk] = probeStopRecord{std::string(reason), clock()};
    failed = persistLocked();
  }
  logPersistFailure(failed);
  base::Logf("tool probe stopped provider={} reason={}", logName(pk), logName(reason));
}

void toolCapabilities::clearProbeStop(std::string_view provider) {
  const std::string pk = normalizeProvider(provider);
  std::string failed;
  {
    std::unique_lock lock(mu_);
    if (stops_.erase(pk) == 0) return;
    failed = persistLocked();
  }
  logPersistFailure(failed);
}

void toolCapabilities::setListed(std::string_view provider, const std::vector<std::string>& models) {
  const std::string pk = normalizeProvider(provider);
  std::string failed;
  {
    std::unique_lock lock(mu_);
    listed_[pk] = models;
    failed = persistLocked();
  }
  logPersistFailure(failed);
}

void toolCapabilities::pruneStaleInconclusive() {
  std::string failed;
  {
    std::unique_lock lock(mu_);
    bool removed = false;
    for (auto it = inconclusive_.begin(); it != inconclusive_.end();) {
      auto& models = it->second;
      for (auto jt = models.begin(); jt != models.end();) {
        if (inconclusiveLiveLocked(jt->second)) {
          ++jt;
        } else {
          jt = models.erase(jt);
          removed = true;
        }
      }
      it = models.empty() ? inconclusive_.erase(it) : std::next(it);
    }
    if (!removed) return;
    failed = persistLocked();
  }
  logPersistFailure(failed);
}

bool toolCapabilities::reserveSpend(std::string_view provider, int64_t limit) {
  const std::string pk = normalizeProvider(provider);
  std::string failed;
  {
    std::unique_lock lock(mu_);
    const std::string day = today();
    int64_t count = 0;
    if (auto it = spend_.find(pk); it != spend_.end() && it->second.Day == day) count = it->second.Count;
    if (count >= limit) return false;
    spend_[pk] = spendRecord{day, count + 1};
    failed = persistLocked();
  }
  logPersistFailure(failed);
  return true;
}

void toolCapabilities::setSweepTimes(std::optional<Time> last, std::optional<Time> next) {
  std::string failed;
  {
    std::unique_lock lock(mu_);
    sweepLast_ = last;
    sweepNext_ = next;
    failed = persistLocked();
  }
  logPersistFailure(failed);
}

void toolCapabilities::beginCycle() {
  // The system clock, not the store's: ids must differ between runs even
  // when a test fixes the store clock.
  const int64_t ns = base::Now().time_since_epoch().count();
  const uint64_t seq = cycleSeq.fetch_add(1) + 1;
  std::string id = fmt::format("c{}-{}", ns, seq);
  std::unique_lock lock(mu_);
  cycle_ = std::move(id);
}

void toolCapabilities::endCycle() {
  std::unique_lock lock(mu_);
  cycle_.clear();
}

// ---- Read-only mode

void toolCapabilities::recordNothing() {
  std::unique_lock lock(mu_);
  readOnly_ = true;
}

void toolCapabilities::recordUnless(std::function<bool()> liveService) {
  std::unique_lock lock(mu_);
  liveService_ = std::move(liveService);
}

bool toolCapabilities::readOnly() const {
  std::shared_lock lock(mu_);
  return readOnly_;
}

}  // namespace vastolin::gateway
