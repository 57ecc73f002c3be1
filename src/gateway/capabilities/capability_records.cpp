// The causes of an inconclusive probe and how long each counts.
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

namespace {

// The cause an upstream error code names alone, or empty.
std::string_view codeProbeCause(std::string_view code) {
  // The result views one of the kCause constants, not the argument, so it stays valid after code
  // is gone.
  if (code == "invalid_api_key" || code == "permission_denied" || code == "authentication_error")
    return kCauseAuthRejected;
  if (code == "model_not_found" || code == "not_found_error" || code == "model_not_in_plan")
    return kCauseModelNotOffered;
  if (code == "insufficient_quota") return kCauseOutOfBalance;
  return {};
}

}  // namespace

// The class outranks status and code: RateLimited with a 403 gives "rate_limited", where
// storedProbeCause(403, code) would give "forbidden".
std::string probeCause(ai::FailureClass cls, int status, std::string_view code) {
  const std::string_view byCode = codeProbeCause(code);
  switch (cls) {
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap: return std::string(kCauseOutOfBalance);
    case ai::FailureClass::RateLimited: return std::string(kCauseRateLimited);
    case ai::FailureClass::Timeout:
    case ai::FailureClass::ServerError:
    case ai::FailureClass::StreamIncomplete: return std::string(kCauseNoAnswer);
    // The key refused: forbidden when the upstream said only 403, so that
    // the cause is retried soon, as a 403 may forbid the model alone.
    case ai::FailureClass::KeyRefused:
      // This test must precede the code's: a 403 with "invalid_api_key" then counts for 30 minutes
      // as "forbidden", not 6 hours as "auth_rejected".
      if (status == 403) return std::string(kCauseForbidden);
      if (!byCode.empty()) return std::string(byCode);
      return std::string(kCauseAuthRejected);
    case ai::FailureClass::Unusable:
      if (status == 403) return std::string(kCauseForbidden);
      if (!byCode.empty()) return std::string(byCode);
      // Reached only when the code names no cause; a 401 with "model_not_found" has already become
      // "model_not_offered".
      if (status == 401) return std::string(kCauseAuthRejected);
      // A refused connection: nothing answered, the address may come back.
      if (status == 0) return std::string(kCauseNoAnswer);
      return std::string(kCauseModelNotOffered);
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::CapabilityMiss:
    // The status plays no part here: a 403 without a known code gives "request_rejected".
    case ai::FailureClass::RawMarkup: return std::string(byCode.empty() ? kCauseRequestRejected : byCode);
    // These classes judge nothing themselves, so they leave the switch for the status and code
    // rules below.
    case ai::FailureClass::None:
    case ai::FailureClass::Inconclusive: break;
  }
  return storedProbeCause(status, code);
}

std::string storedProbeCause(int status, std::string_view code) {
  if (status == 403) return std::string(kCauseForbidden);
  // The code goes before the remaining statuses because it is more specific: a 429 with
  // "insufficient_quota" gives "out_of_balance", retried after an hour instead of 30 minutes.
  if (const std::string_view byCode = codeProbeCause(code); !byCode.empty()) return std::string(byCode);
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
  // The statuses with their own cause have returned by now, so a 400 or 422 ends here, while 0,
  // negatives and 503 fall through.
  if (status >= 1 && status <= 499) return std::string(kCauseRequestRejected);
  return std::string(kCauseNoAnswer);
}

base::Duration probeRetryAfter(std::string_view cause) {
  if (cause == kCauseRateLimited || cause == kCauseNoAnswer || cause == kCauseForbidden ||
      cause == kCauseNotFoundListed)
    return probeRetryShort;
  if (cause == kCauseOutOfBalance) return probeRetryBalance;
  // Also the answer for an empty or unknown cause, so a new cause waits 6 hours unless it is added
  // above.
  return probeRetryLong;
}

}  // namespace vastolin::gateway
