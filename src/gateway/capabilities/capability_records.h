// The vocabulary of the tool-capability store: the records it keeps, the
// causes of an inconclusive probe and their lifetimes, the reasons of a
// probe stop, and the maps every part of the store keys by provider and
// model. The store's parts are in capabilities.h.
//
// Thread safety: the functions are pure; the records are plain values, and
// internal::capabilityRecords is guarded by the lock of the store that
// holds it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/attempt_outcome.h"
#include "base/clock.h"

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

// The cause of a failed probe, from the class of its outcome
// (ai/attempt_outcome.h), so that a probe records what the router judges:
//  - quota or key cap "out_of_balance"; rate-limited "rate_limited";
//  - timeout, server error or a broken stream "no_answer";
//  - unusable: a 403 "forbidden" whatever the code, then the code's cause
//    (codeProbeCause), a 401 "auth_rejected", no HTTP answer "no_answer",
//    else "model_not_offered" (a 404 or 410, a model named as missing);
//  - the request's or the provider's fault, a missing capability or raw
//    markup: the code's cause, else "request_rejected";
//  - inconclusive or none: storedProbeCause of the status and code.
std::string probeCause(ai::FailureClass cls, int status, std::string_view code);

// The cause of a stored record that names none, from the HTTP status and
// the upstream error code alone (codes compared exactly): 403 "forbidden"
// whatever the code; then the codes; then the statuses 402, 401, 404/410,
// 429; any other status from 1 to 499 "request_rejected"; 0 or 500 and
// above "no_answer".
std::string storedProbeCause(int status, std::string_view code);

// How long an inconclusive record with this cause counts.
base::Duration probeRetryAfter(std::string_view cause);

namespace internal {

// Everything the store keeps in provider-capabilities.json, as the store
// holds it in memory. A reload replaces it whole.
struct capabilityRecords {
  ProviderModelMap<std::string> unsupported{};
  ProviderModelMap<base::Time> rejectedAt{};
  ProviderModelMap<base::Time> supported{};
  ProviderModelMap<probeInconclusive> inconclusive{};
  ProviderMap<probeStopRecord> stops{};
  ProviderMap<std::vector<std::string>> listed{};
  ProviderMap<spendRecord> spend{};
  ProviderModelMap<std::string> samples{};
  std::optional<base::Time> sweepLast{};
  std::optional<base::Time> sweepNext{};
};

template <class V>
const V* findModel(const ProviderModelMap<V>& m, const std::string& pk, const std::string& mk) {
  auto it = m.find(pk);
  if (it == m.end()) return nullptr;
  auto jt = it->second.find(mk);
  return jt == it->second.end() ? nullptr : &jt->second;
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

}  // namespace internal

}  // namespace vastolin::gateway
