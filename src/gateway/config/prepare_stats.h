// The prepare hook's counters: calls whose reply replaced a body, calls that
// failed, and the body sizes before and after over the replaced ones. The
// hook (prepare_hook.h) holds them, request preparation adds to them, and
// the route health report shows them as its member "prepare".
//
// Thread safety: prepareCounters are atomics, added to from any request task
// and read without a lock; Stats reads each counter on its own, so a
// snapshot taken while calls finish may mix two moments. PrepareStats is a
// plain value.
#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace vastolin::gateway {

// A snapshot of the counters; all 0 without a hook.
struct PrepareStats {
  int64_t Applied = 0;      // "applied"
  int64_t Skipped = 0;      // "skipped"
  int64_t BytesBefore = 0;  // "bytes_before"
  int64_t BytesAfter = 0;   // "bytes_after"

  // The four members in this order, zeros included.
  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json o;
    o["applied"] = Applied;
    o["skipped"] = Skipped;
    o["bytes_before"] = BytesBefore;
    o["bytes_after"] = BytesAfter;
    return o;
  }

  friend bool operator==(const PrepareStats&, const PrepareStats&) = default;
};

class prepareCounters {
 public:
  // A call whose reply replaced a body of before bytes by one of after.
  void noteApplied(int64_t before, int64_t after) {
    applied_.fetch_add(1, std::memory_order_relaxed);
    before_.fetch_add(before, std::memory_order_relaxed);
    after_.fetch_add(after, std::memory_order_relaxed);
  }
  // A call that failed; the body went on as it came.
  void noteSkipped() { skipped_.fetch_add(1, std::memory_order_relaxed); }

  PrepareStats Stats() const {
    return PrepareStats{.Applied = applied_.load(std::memory_order_relaxed),
                        .Skipped = skipped_.load(std::memory_order_relaxed),
                        .BytesBefore = before_.load(std::memory_order_relaxed),
                        .BytesAfter = after_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<int64_t> applied_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<int64_t> before_{0};
  std::atomic<int64_t> after_{0};
};

}  // namespace vastolin::gateway
