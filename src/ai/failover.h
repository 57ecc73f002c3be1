// How one provider attempt ended, as the walks and the records read it: its
// outcome (the class its send set, upstream_failure.h, or the answer's blank
// rule), the word recorded for it and the error a walk ends with, plus the
// cooldown lengths. The consequences of a failure (key rotation, cooldowns,
// breaker feedback, counters) are in failure_handling.h.
//
// Thread safety: every function here is pure.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "ai/attempt_outcome.h"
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

// How an attempt ended: the failure class its send set (an unset one
// reads as inconclusive), and for an attempt without error the answer's
// blank rule in the result's view (isBlankAnswer): inconclusive for a
// blank answer, none otherwise.
FailureClass OutcomeOf(const ProviderResult& res);

// The word recorded for a result (CoolReasonOf its outcome): "ok",
// "inconclusive", "quota", "timeout", "rate-limited" or "unusable".
std::string FailureReason(const ProviderResult& res);

// Whether a failed attempt's refusal names the one model it was refused
// for (refusesOneModel, upstream_failure.h): a key so refused may still
// serve the provider's other models.
bool RefusesOneModel(const ProviderResult& res);

namespace internal {
// The error of a failed dispatch as the walk keeps it, and ends with when
// the dispatch ended it: for a refusal the client is shown (ShowsRefusal)
// whose upstream said why, the result's error with what it said as a
// RequestRefused detail (same message, the error as cause); else the
// result's error itself. A route's own limit keeps its detail among the
// causes of an exhausted chain's error, so the client is shown it when no
// later route served.
base::Error walkEndingError(const ProviderResult& res);
}  // namespace internal

// No error, and a blank answer (BlankAnswer, answer.h) in the view of the
// request it was given for (ProviderResult::ShownIn): the one rule by which
// the walks, the records and the tool probe judge an answer.
bool isBlankAnswer(const ProviderResult& res);

}  // namespace vastolin::ai
