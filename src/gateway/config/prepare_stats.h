// The prepare hook's counters as the route health report shows them: calls
// whose reply replaced the body, calls that failed, and the body sizes
// before and after over the replaced ones. All 0 without a hook.
//
// Thread safety: a plain value, read from the hook's atomics at one moment
// each (PrepareHook::Stats, Config::PrepareStats).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace vastolin::gateway {

struct PrepareStats {
  int64_t Applied = 0;      // "applied"
  int64_t Skipped = 0;      // "skipped"
  int64_t BytesBefore = 0;  // "bytes_before"
  int64_t BytesAfter = 0;   // "bytes_after"

  // The four members in this order.
  nlohmann::ordered_json ToJSON() const;

  friend bool operator==(const PrepareStats&, const PrepareStats&) = default;
};

}  // namespace vastolin::gateway
