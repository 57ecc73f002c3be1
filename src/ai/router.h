// LLMRouter, the one router of a configuration: its providers by key and,
// under one lock, the route health table (cooldown deadlines and reasons for
// providers and routes, one circuit breaker per provider, counters per
// provider), the failure consequences that change it, and cooldowns.json.
//
// Thread safety: every public method may be called from any thread. All
// tables sit under the one mutex mu, which is not re-entrant: callbacks that
// run under it (a request's cooldown-bypass observer) must never call into
// the router. Providers' Name, KeyCount and KeyIndex, the free-model rule,
// onCooled402 and the request observers are called outside it. SetClock and
// the other settings are meant for set-up before serving.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/circuit.h"
#include "ai/cooldown_state.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

// What an admission gives: whether the route may be dispatched, and the
// half-open probe ticket when the admission took the breaker's probe.
struct routeAdmission {
  bool admitted = false;
  std::optional<probeTicket> ticket;
};

class LLMRouter {
 public:
  // Keys each provider by its trimmed lower-cased Name(); a later provider
  // with the same key replaces an earlier one. Null providers are ignored.
  // The dispatch side (chains, policy, metadata, chain source, usage tally)
  // is added with the send loops.
  explicit LLMRouter(std::vector<std::shared_ptr<Provider>> providers);
  LLMRouter(const LLMRouter&) = delete;
  LLMRouter& operator=(const LLMRouter&) = delete;

  // ---- settings

  // Replaces the clock and the pause; empty ones restore the system clock
  // and a plain timer wait. Not locked: set before serving.
  void SetClock(base::NowFunc now, SleepFunc sleep);
  void SetOnCooled402(std::function<void(const std::string& provider)> fn);
  // Below 0: never wait for a cooling chain; else the cap in whole
  // milliseconds, 0 keeping the 5 minute default.
  void SetCooldownWait(base::Duration d);
  // Installs the free-model rule; null restores the one where nothing is free.
  void SetFreeAllowance(std::shared_ptr<FreeAllowance> f);

  // ---- route health for planning, probes and the console

  // False for an unconfigured provider; else whether nothing holds the
  // route back now.
  bool RouteUsable(std::string_view provider, std::string_view model) const;
  // Empty when usable; else the recorded reason when it is one of the five
  // known words, otherwise "inconclusive".
  std::string RouteCooldownReason(std::string_view provider, std::string_view model) const;
  // d of 0 or less does nothing. Cools the route (or, with a blank model,
  // the provider) until now + d, replacing any deadline, and records reason.
  void CoolRoute(std::string_view provider, std::string_view model, base::Duration d, std::string_view reason);
  // After a successful probe: clears quota and unusable cooldowns and resets
  // the breaker when the provider's own reason allows it.
  void UncoolRoute(std::string_view provider, std::string_view model);
  // One entry per configured provider, in no particular order.
  std::vector<ProviderStats> Stats() const;
  CircuitState CircuitStateOf(std::string_view provider) const;

  // Writes every deadline still ahead to path (see cooldown_state.h). Each
  // save writes a temporary file of its own and renames it over path, so
  // concurrent saves never mix and path always holds one whole save.
  base::Error SaveCooldownState(const std::string& path) const;
  // Restores the deadlines still ahead; a missing file restores 0. A file
  // that does not decode gives "cooldown state unreadable: ..." and restores
  // nothing.
  base::Result<int> LoadCooldownState(const std::string& path);

  // ---- inside the routing engine (the send loops, probes and tests)

  // The provider of a name (trimmed, lower-cased), or null.
  std::shared_ptr<Provider> providerFor(std::string_view name) const;
  base::Time clock() const;
  // The installed pause, else waits d unless ctx ends first.
  base::Error pause(const base::Context& ctx, base::Duration d) const;
  std::shared_ptr<FreeAllowance> freeAllowance() const;
  // Asks the free-model rule (outside the lock); false for a blank model.
  bool isFreeModel(std::string_view provider, std::string_view model) const;

  // The key's deadline becomes now + ttl; the reason is untouched.
  void markCooldown(std::string_view key, base::Duration ttl);
  void noteCoolReason(std::string_view provider, std::string_view model, std::string_view reason);
  std::string coolReason(std::string_view provider, std::string_view model) const;
  bool coolingDown(std::string_view provider, std::string_view model) const;
  // "provider_window", "breaker" or empty.
  std::string coolingCause(std::string_view provider, std::string_view model) const;

  routeAdmission acquireRoute(std::string_view provider, std::string_view model);
  // Admission of a cooling route under the request's cooldown bypass.
  routeAdmission acquireRouteBypassing(const base::Context& ctx, std::string_view provider, std::string_view model);
  // Frees the half-open probe of generation gen (probeTicket::release).
  void releaseProbe(std::string_view provider, uint64_t gen);

  void cbSuccess(std::string_view provider);
  void cbFailure(std::string_view provider, base::Duration openFor);
  providerCounters& countersFor(std::string_view provider);

  // The cap of the cooling-chain wait: 0 when waiting is disabled.
  base::Duration cooldownWait() const;
  base::Duration waitCapFor(const base::Context& ctx) const;
  // The earliest time a route of the chain frees; none when one is free now
  // or no entry names a configured provider.
  std::optional<base::Time> nextAvailable(const std::vector<ChainEntry>& chain, std::string_view reqModel) const;
  // Waits while every route of the chain cools, within the cap. Gives the
  // time the first route frees when it did not wait that out (none when a
  // route is free), or the context's error when it ended during a pause.
  base::Result<std::optional<base::Time>> awaitRoute(const base::Context& ctx, const std::vector<ChainEntry>& chain,
                                                     std::string_view reqModel) const;

  // Failure consequences (failover.cpp). `model` is the route's upstream
  // model, possibly blank.
  bool keyRotationAvailable(Provider& provider, int rotations) const;
  bool rotateKeyOnly(Provider& provider, int rotations);
  bool rotateOrCooldown429(Provider& provider, std::string_view model, int rotations, const ProviderResult& res);
  void handleFailure(Provider& provider, std::string_view model, const ProviderResult& res);
  void noteEmptyAnswer(Provider& provider, std::string_view model);
  // Sends through send, rotating keys within the attempt as long as the
  // failure allows it; gives the last result.
  ProviderResult sendWithKeyRotation(Provider& provider, std::string_view model,
                                     const std::function<ProviderResult()>& send);
  // The bookkeeping of a failed attempt without a capability miss: the last
  // failure time, handleFailure, and the class recorded as the reason of the
  // provider and the route. Gives the class.
  std::string noteFailedAttempt(Provider& provider, std::string_view model, const ProviderResult& res);
  // An accepted answer: the key is noted, the breaker closes, lastOK is set.
  void noteAcceptedAnswer(Provider& provider);

 private:
  // All of these expect mu to be held.
  bool deadlineAheadLocked(const std::string& key, base::Time now) const;
  bool providerCooledLocked(const std::string& pkey, bool freeModel, base::Time now) const;
  bool breakerHoldsLocked(const std::string& pkey, base::Time now) const;
  circuitBreaker& circuitLocked(const std::string& pkey);
  routeAdmission admitLocked(const std::string& provider, const std::string& pkey, base::Time now);

  std::function<void(const std::string&)> onCooled402;  // guarded by mu
  // Fixed at construction; read without the lock.
  std::map<std::string, std::shared_ptr<Provider>> providers;
  // The dispatch loop adds here: chains, policy, meta, chainSrc, providerUse.

  mutable std::mutex mu;
  int64_t cooldownWaitMs = 0;                                // guarded by mu
  std::shared_ptr<FreeAllowance> free;                       // guarded by mu
  base::NowFunc now;                                         // set before serving
  SleepFunc sleep;                                           // set before serving
  std::unordered_map<std::string, base::Time> cooldowns;     // guarded by mu
  std::unordered_map<std::string, std::string> coolReasons;  // guarded by mu
  std::unordered_map<std::string, circuitBreaker> circuits;  // guarded by mu
  // Entries are created under mu and never removed; their values are atomic.
  std::unordered_map<std::string, providerCounters> counters;
};

}  // namespace vastolin::ai
