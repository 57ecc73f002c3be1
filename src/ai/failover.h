// Failure classification of one provider attempt and the tests behind it.
// Every test lower-cases the error's whole text and looks for fixed phrases
// as substrings; the transport failures of the upstream client are told
// apart by their stable texts ("timeout" only for the client's own limit).
// The consequences of a failure (key rotation, cooldowns, breaker feedback,
// counters) are in failure_handling.h.
//
// Thread safety: every function here is pure.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "ai/circuit.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"

namespace vastolin::ai {

namespace internal {
// Cooldown lengths of the failure handling.
inline constexpr base::Duration cooldownRateLimitedSec = std::chrono::seconds(60);
inline constexpr base::Duration cooldownProviderFaultSec = std::chrono::seconds(60);
inline constexpr base::Duration cooldownUnreachableSec = std::chrono::seconds(300);
inline constexpr base::Duration cooldownTransportSec = std::chrono::seconds(20);
inline constexpr base::Duration cooldownOwnInfraSec = std::chrono::seconds(20);
inline constexpr base::Duration cooldownRouteServerSec = std::chrono::seconds(20);
inline constexpr base::Duration cooldownEmptyAnswerSec = std::chrono::seconds(120);
// A stream that broke after output reached the client.
inline constexpr base::Duration cooldownStreamDroppedSec = std::chrono::seconds(60);
// The longest wait an upstream may ask for (Retry-After, rate-limit reset
// headers) that the router honours; a longer one is cut to this. A week is
// beyond any quota window in use, and the bound the reset headers have.
inline constexpr base::Duration longestUpstreamWait = std::chrono::hours(24 * 7);
}  // namespace internal

// The longest the router ever holds a route back: the longest cooldown
// above, breaker open time or honoured upstream wait. A deadline restored
// from cooldowns.json never reaches beyond this from the time of the
// restore.
inline constexpr base::Duration longestRouterCooldown =
    std::max({internal::cooldownRateLimitedSec, internal::cooldownProviderFaultSec, internal::cooldownUnreachableSec,
              internal::cooldownTransportSec, internal::cooldownOwnInfraSec, internal::cooldownRouteServerSec,
              internal::cooldownEmptyAnswerSec, internal::cooldownStreamDroppedSec, internal::cbDefaultOpenSec,
              internal::longestUpstreamWait});

// The failure class of a result: "ok", "inconclusive" (for a blank answer
// too), "quota", "timeout", "rate-limited" or "unusable".
std::string FailureReason(const ProviderResult& res);

namespace internal {
// Status 402, or a quota phrase in the error.
bool isQuotaResult(const ProviderResult& res);
// Status 402 or 429, or a quota or rate-limit phrase in the error. These
// failures rotate keys and take the quota cooldown.
bool isQuotaOrRateLimited(const ProviderResult& res);
// A 400, or a 422 judged as one (judgedAs400), whose text blames the
// upstream rather than the request.
bool isProviderFault400(const ProviderResult& res);
// A 402 about a key's spending limit.
bool isKeyCap402(const ProviderResult& res);
// A 400 (or a 422 judged as one) that blames the request: the walk ends
// with it, since every other route would refuse the same request. A 400
// that says the quota or rate limit is spent is not one: after its rotation
// and cooldown the walk goes on.
bool isRequestFault(const ProviderResult& res);
// The error a walk ends with after the dispatch of res ended it: for a
// request fault whose upstream said why, the result's error with what it
// said as a RequestRefused detail (same message, the error as cause); else
// the result's error itself.
base::Error walkEndingError(const ProviderResult& res);

// A deadline, a network time-out or "timeout" in the text.
bool isTimeout(const base::Error& err);
// A refused or reset connection, by identity or by its text.
bool isRefused(const base::Error& err);
// "unavailable" in the text: the upstream client's transport failures say it.
bool errorsIsUnavailable(const base::Error& err);

}  // namespace internal

// No error, and a blank answer (BlankAnswer, answer.h): the one rule by
// which the walks, the records and the tool probe judge an answer.
bool isBlankAnswer(const ProviderResult& res);

}  // namespace vastolin::ai
