// The causes of an inconclusive probe and how long each counts.
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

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

}  // namespace vastolin::gateway
