// RouteHealth, the route health table of one router: a deadline and a
// reason per provider and per route (the cooldowns), one circuit breaker per
// provider, and the statistics of each provider (its counters and the tally
// of the month); the walks over that table which admission, the wait for a
// cooling chain, the statistics rows and cooldowns.json need. The failure
// consequences that fill it are in failure_handling.h; the keys and the file
// format it shares with other code are in cooldown_state.h.
//
// Thread safety: every method may be called from any thread. The tables sit
// under mu_, which is not re-entrant and is never held while the free-model
// rule or an observer is called, so both may call back in. The counters are
// atomics, updated without the lock. SetClock is meant for set-up before
// serving.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/circuit.h"
#include "ai/cooldown_state.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

namespace internal {
// What an admission gives: whether the route may be dispatched, and the
// half-open probe ticket when the admission took the breaker's probe.
struct routeAdmission {
  bool admitted = false;
  std::optional<internal::probeTicket> ticket;
};

// A provider's tally of the current UTC month. Nothing reads it but tests.
struct usageBucket {
  std::string month;  // "2026-12"
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t requests = 0;
};

// The table keys of one route of a chain.
struct routeKeys {
  std::string provider;  // providerKey
  std::string route;     // modelCooldownKey; empty for a blank model
};
}  // namespace internal

class RouteHealth final : public internal::probeReleaser {
 public:
  // Whether the model of a provider is free; asked with the lock released.
  using FreeModelFunc = std::function<bool(std::string_view provider, std::string_view model)>;

  explicit RouteHealth(FreeModelFunc freeModel);
  RouteHealth(const RouteHealth&) = delete;
  RouteHealth& operator=(const RouteHealth&) = delete;

  // Replaces the clock; an empty one restores the system clock. Not locked.
  void SetClock(base::NowFunc now);
  // The clock every deadline and window is read on. Time is wall-clock UTC
  // without a monotonic part, so deadlines compare by the wall clock and
  // move with it.
  base::Time Now() const;

  // ---- cooldowns

  // The key's deadline becomes now + ttl; the reason is untouched.
  void MarkCooldown(std::string_view key, base::Duration ttl);
  // d of 0 or less does nothing. Cools the route (or, with a blank model,
  // the provider) until now + d, replacing any deadline, and records reason.
  void CoolRoute(std::string_view provider, std::string_view model, base::Duration d, std::string_view reason);
  // Records reason for the provider and, with a model, for the route; a
  // blank reason records nothing.
  void NoteCoolReason(std::string_view provider, std::string_view model, std::string_view reason);
  // The route's reason, else the provider's, else "inconclusive".
  std::string CoolReason(std::string_view provider, std::string_view model) const;
  // Whether the provider, the route or the breaker holds the route back now.
  bool CoolingDown(std::string_view provider, std::string_view model) const;
  // "provider_window", "breaker" or empty.
  std::string CoolingCause(std::string_view provider, std::string_view model) const;
  // After a successful probe: clears quota and unusable cooldowns and resets
  // the breaker when the provider's own reason allows it.
  void UncoolRoute(std::string_view provider, std::string_view model);
  // The earliest time one of routes frees: none when one is free now or
  // routes is empty.
  std::optional<base::Time> NextFree(const std::vector<internal::routeKeys>& routes) const;

  // ---- admission and the breakers

  internal::routeAdmission Acquire(std::string_view provider, std::string_view model);
  // Admission of a cooling route under the request's cooldown bypass.
  internal::routeAdmission AcquireBypassing(const base::Context& ctx, std::string_view provider,
                                            std::string_view model);
  // Frees the half-open probe of generation gen (probeTicket::release).
  void ReleaseProbe(std::string_view provider, uint64_t gen) override;
  void BreakerSuccess(std::string_view provider);
  void BreakerFailure(std::string_view provider, base::Duration openFor);
  CircuitState CircuitStateOf(std::string_view provider) const;

  // ---- statistics

  internal::providerCounters& CountersFor(std::string_view provider);
  // lastOK and lastFail of a provider key; both 0 when it has no counters.
  std::pair<int64_t, int64_t> LastOutcomes(const std::string& pkey) const;
  // Adds the prompt and completion tokens to the provider's tally.
  void RecordUsage(std::string_view provider, const TokenUsage& usage);
  internal::usageBucket UsageOf(std::string_view provider) const;
  // Fills the health of each row named by its Provider: the breaker's
  // state, the counters, the latest deadline still ahead of the provider and
  // its routes, and the cooling cause.
  void Report(std::vector<ProviderStats>& rows) const;

  // ---- cooldowns.json

  // Writes every deadline still ahead to path (see cooldown_state.h). Each
  // save writes a temporary file of its own and renames it over path, so
  // concurrent saves never mix and path always holds one whole save.
  base::Error Save(const std::string& path) const;
  // Restores the deadlines still ahead; a missing file restores 0. A file
  // that does not decode gives "cooldown state unreadable: ..." and restores
  // nothing. A deadline beyond longestRouterCooldown from now is restored at
  // that bound, with a log line naming the route.
  base::Result<int> Load(const std::string& path);

 private:
  // All of these expect mu_ to be held.
  bool deadlineAheadLocked(const std::string& key, base::Time now) const;
  bool providerCooledLocked(const std::string& pkey, bool freeModel, base::Time now) const;
  bool breakerHoldsLocked(const std::string& pkey, base::Time now) const;
  internal::circuitBreaker& circuitLocked(const std::string& pkey);
  internal::routeAdmission admitLocked(const std::string& provider, const std::string& pkey, base::Time now);

  // Fixed at construction.
  const FreeModelFunc freeModel_;
  base::NowFunc now_;  // set before serving

  mutable std::mutex mu_;
  // State below is guarded by mu_.
  std::unordered_map<std::string, base::Time> cooldowns_;
  std::unordered_map<std::string, std::string> coolReasons_;
  std::unordered_map<std::string, internal::circuitBreaker> circuits_;
  std::unordered_map<std::string, internal::usageBucket> use_;
  // Entries are created under mu_ and never removed; their values are atomic.
  std::unordered_map<std::string, internal::providerCounters> counters_;
};

}  // namespace vastolin::ai
