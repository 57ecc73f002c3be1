// The keys, counters and file format of the router's route health table.
// The table itself is a RouteHealth (route_health.h) under its own lock;
// this header gives the pieces that other code shares with it: provider and
// route keys, the per-provider counters, and the encoding of cooldowns.json,
// which the offline status preview reads without a router.
//
// Thread safety: the functions are pure. providerCounters are atomics,
// updated without the table's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::ai {

namespace internal {
// Cap of the wait for a wholly cooling chain when none is set.
inline constexpr int64_t defaultCooldownWaitMs = 300000;

// The provider name trimmed and lower-cased.
std::string providerKey(std::string_view provider);
// The provider key, "|", and the model trimmed and lower-cased.
std::string modelCooldownKey(std::string_view provider, std::string_view model);

// Whether reason is one of the five words a cooldown reason can be.
bool knownCoolReason(std::string_view reason);

struct providerCounters {
  std::atomic<int64_t> rotations{0};  // API key rotations
  std::atomic<int64_t> cooldowns{0};  // cooldowns set by the failure handling
  std::atomic<int64_t> cooled402{0};  // of those, caused by status 402
  std::atomic<int64_t> lastOK{0};     // Unix ns of the last accepted answer
  std::atomic<int64_t> lastFail{0};   // Unix ns of the last failure
};
}  // namespace internal

// One saved cooldown.
struct cooldownRecord {
  std::string key;
  std::optional<base::Time> until;  // none when the file gave none
  std::string reason;

  friend bool operator==(const cooldownRecord&, const cooldownRecord&) = default;
};

// The text of cooldowns.json: one compact object, "version" 1 and
// "cooldowns" the records in the given order (null when there are none),
// each {"key", "until", "reason" when not empty}; no trailing newline.
std::string EncodeCooldownFile(const std::vector<cooldownRecord>& records);

// Decodes the text of cooldowns.json. Unknown members are ignored, member
// names match without regard to case, "version" is not checked. Errors are
// the decoder's.
base::Result<std::vector<cooldownRecord>> DecodeCooldownFile(std::string_view text);

// The most cooldowns.json may hold before it is refused unread.
inline constexpr size_t kMaxCooldownFileBytes = 16 << 20;

}  // namespace vastolin::ai
