/*
 * Maps an error to one fixed word by asking for known causes one after another; the first match
 * decides.
 */
#include "gateway/config/error_category.h"

#include "ai/types.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::gateway {

std::string errorCategory(const base::Error& err) {
  if (!err) return "ok";
  // Order counts from here on: an error that carries both this cause and a deadline is reported as
  // quota, not as a time-out.
  if (err.Is(ai::ErrAllRoutesQuota)) return "quota_or_rate_limit";
  if (err.Is(ai::ErrAllRoutesCooling)) return "all_routes_cooling";
  if (err.Is(ai::ErrStreamDropped)) return "stream_dropped";
  if (err.Is(ai::ErrStreamIncomplete)) return "stream_incomplete";
  // Shares its word with the deadline test below, so logs do not separate the two.
  if (err.Is(ai::ErrStreamIdleTimeout)) return "timeout";
  // The client's own time limits are deadlines as much as a context's.
  if (err.Is(base::ErrDeadlineExceeded) || base::IsTimeout(err)) return "timeout";
  if (err.Is(ai::ErrStreamLengthLimit)) return "output_limit";
  if (err.Is(ai::ErrStreamUnsupported)) return "stream_unsupported";
  if (err.Is(ai::ErrProviderUnavailable)) return "provider_unavailable";
  return "request_failed";
}

}  // namespace vastolin::gateway
