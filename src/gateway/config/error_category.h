// The word for a walk's error in log lines and usage rows.
//
// Thread safety: pure.
#pragma once

#include <string>

#include "base/error.h"

namespace vastolin::gateway {

// The category of a walk's error for logs and the ledger, tested through the
// whole cause tree in a fixed order: "ok" for none, "quota_or_rate_limit",
// "all_routes_cooling", "stream_dropped", "stream_incomplete", "timeout"
// (idle time-out or deadline), "output_limit", "stream_unsupported",
// "provider_unavailable", else "request_failed".
std::string errorCategory(const base::Error& err);

}  // namespace vastolin::gateway
