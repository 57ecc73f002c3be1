// LLMRouter, the one router of a configuration: its providers by key, the
// chains by use case and, under one lock, the route health table (cooldown
// deadlines and reasons for providers and routes, one circuit breaker per
// provider, counters per provider), the failure consequences that change it,
// cooldowns.json, and the buffered walk that answers one request over a
// chain of routes (SendWithChain) with its streamed twin
// (SendStreamWithChain, stream.cpp).
//
// Thread safety: every public method may be called from any thread, and many
// walks run at once. All tables sit under the one mutex mu, which is not
// re-entrant. Providers, the free-model rule, onCooled402 and the request
// observers (the cooldown-bypass observer too) are called outside it, so
// they may call back into the router. SetClock and the other settings are
// meant for set-up before serving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/circuit.h"
#include "ai/cooldown_state.h"
#include "ai/policy.h"
#include "ai/route_rung.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

namespace internal {
// What an admission gives: whether the route may be dispatched, and the
// half-open probe ticket when the admission took the breaker's probe.
struct routeAdmission {
  bool admitted = false;
  std::optional<internal::probeTicket> ticket;
};
}  // namespace internal

// The fallback for providers without the tool and cost abilities.
struct ProviderMeta {
  bool SupportsTools = false;
  double CostPerMillionInput = 0;   // USD per million prompt tokens
  double CostPerMillionOutput = 0;  // USD per million completion tokens
};

namespace internal {
// A provider's tally of the current UTC month. Nothing reads it but tests.
struct usageBucket {
  std::string month;  // "2026-12"
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t requests = 0;
};
}  // namespace internal

using ChainTable = std::map<std::string, std::vector<ChainEntry>>;

// The wait offered to a provider's WaitForCapacity when
// LLM_LOCAL_CAPACITY_WAIT_MS gives none, and the most that variable may set.
inline constexpr std::string_view kCapacityWaitEnv = "LLM_LOCAL_CAPACITY_WAIT_MS";

namespace internal {
inline constexpr int64_t defaultCapacityWaitMs = 15000;
inline constexpr int64_t maxCapacityWaitMs = 60000;
// Under the cloud ban a local provider may wait this many times longer.
inline constexpr int64_t cloudBanCapacityFactor = 8;
}  // namespace internal

class LLMRouter {
 public:
  // Keys each provider by its trimmed lower-cased Name(); a later provider
  // with the same key replaces an earlier one. Null providers are ignored.
  // Keeps chains as given and loads the process-wide use-case policy.
  explicit LLMRouter(std::vector<std::shared_ptr<Provider>> providers, ChainTable chains = {});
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
  // Stored under the trimmed lower-cased name.
  void SetProviderMeta(std::string_view name, ProviderMeta meta);
  // Asked first when a use case is resolved to a chain; null removes it.
  void SetChainSource(std::shared_ptr<ChainSource> src);
  // Replaces the use-case policy; null is ignored.
  void SetPolicy(std::shared_ptr<const Policy> p);

  // ---- answering requests

  // The buffered walk over chain: the routes in the order of orderChain,
  // each skipped when it cannot serve, else dispatched with key rotation;
  // the first usable answer, else a kept degraded answer, else one error
  // that wraps ErrProviderUnavailable and every route's cause. A 400 that
  // blames the request ends the walk with that route's own error; a context
  // that ends ends it with the context's error.
  base::Result<Response> SendWithChain(const base::Context& ctx, const Request& req,
                                       const std::vector<ChainEntry>& chain);
  // SendWithChain over the chain of req.UseCase.
  base::Result<Response> Send(const base::Context& ctx, const Request& req);
  // The streamed walk over chain (stream.cpp): the same ordering, skips,
  // admission, key rotation and failure handling as SendWithChain, with the
  // answer's event stream written into dst; only the capacity wait under the
  // cloud ban stays plain (routeGate). Routes fail over only while dst
  // has accepted nothing; a stream that breaks after that cools its route
  // and ends the call with an error that wraps ErrStreamDropped. A walk
  // that met no provider able to stream gives ErrStreamUnsupported. A
  // failed attempt of the last route is passed on to dst unless ctx says
  // that later routes remain (WithLaterRoutes); the observer of
  // WithStreamRouteObserver hears whose bytes go out once their attempt
  // has returned.
  base::Result<Response> SendStreamWithChain(const base::Context& ctx, const Request& req, Writer* dst,
                                             const std::vector<ChainEntry>& chain);
  // SendStreamWithChain over the chain of req.UseCase.
  base::Result<Response> SendStream(const base::Context& ctx, const Request& req, Writer* dst);
  // Send with a plain prompt; the answer's content.
  base::Result<std::string> SendRequest(const base::Context& ctx, std::string_view useCase, std::string_view prompt);

  // The cost class of one route; model is the route's upstream model.
  Rung RouteRung(std::string_view provider, std::string_view model) const;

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
  // nothing. A deadline beyond longestRouterCooldown from now is restored at
  // that bound, with a log line naming the route.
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

  internal::routeAdmission acquireRoute(std::string_view provider, std::string_view model);
  // Admission of a cooling route under the request's cooldown bypass.
  internal::routeAdmission acquireRouteBypassing(const base::Context& ctx, std::string_view provider,
                                                 std::string_view model);
  // Frees the half-open probe of generation gen (probeTicket::release).
  void releaseProbe(std::string_view provider, uint64_t gen);

  void cbSuccess(std::string_view provider);
  void cbFailure(std::string_view provider, base::Duration openFor);
  internal::providerCounters& countersFor(std::string_view provider);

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

  // Chain ordering (route_rung.cpp). A copy of chain sorted, stably, by
  // health and rung: healthy routes by rung and then by recent outcome,
  // cooling routes and unconfigured providers last, by rung alone.
  std::vector<ChainEntry> orderChain(const std::vector<ChainEntry>& chain, std::string_view reqModel) const;
  // The health rank of one entry (kHealthLastOK ... kHealthHeld).
  int rankEntry(const ChainEntry& entry, std::string_view reqModel) const;
  // Tells on about each cooling route at the head of chain (in the caller's
  // order, unconfigured providers passed over) up to the first route that
  // is not cooling; gives the route keys told. Nothing without on.
  std::set<std::string> noteLeadingCoolingSkips(const CoolingSkipObserver& on, const std::vector<ChainEntry>& chain,
                                                std::string_view reqModel) const;

  // The steps both send loops share (router.cpp).
  // The walk's state: observers from ctx, the cooling head reported, the
  // chain ordered.
  internal::chainWalk beginWalk(const base::Context& ctx, const std::vector<ChainEntry>& chain,
                                std::string_view reqModel, std::optional<base::Time> coolingUntil) const;
  // Releases the previous route's probe, then admits the route (with the
  // request's cooldown bypass when plain admission refuses). A refusal adds
  // the cooling-skip outcome and tells the observer once per route key.
  bool admitEntry(const base::Context& ctx, internal::chainWalk& w, Provider& provider, const std::string& model);
  // The gate before the dispatch of w.order[i]: the provider is configured,
  // can stream (a streamed gate; meeting one sets w.streamerMet), is
  // admitted (admitEntry), has tool support when tools are wanted, is local
  // under the cloud ban, and has capacity within the wait. A route held
  // back adds its outcome (and w.cloudSkipped for the cloud ban) and gives
  // none.
  std::optional<internal::gatedRoute> gateRoute(const base::Context& ctx, internal::chainWalk& w, size_t i,
                                                const internal::routeGate& gate);
  // The end of a walk whose loop gave no answer: frees the probe, then the
  // error the walk ends with, empty when the kept degraded answer is to be
  // given. A streamed walk that met no provider able to stream gives
  // ErrStreamUnsupported; a walk whose cloud ban skipped routes while none
  // was dispatched "no_local_provider_available"; without a degraded answer
  // the chain error (exhaustedChain).
  base::Error endWalk(const base::Context& ctx, internal::chainWalk& w, const internal::routeGate& gate,
                      bool degradedKept);
  // A dispatch at position i failed without a capability miss: the failure
  // consequences, the outcome, the trail and the reordered rest. True when
  // the failure blames the request and the walk must end with its error,
  // and when the client of ctx went away or no file descriptor could be had
  // for the upstream (nothing is noted then: such a failure says nothing
  // about the route).
  bool noteDispatchFailure(const base::Context& ctx, internal::chainWalk& w, size_t i, Provider& provider,
                           const std::string& model, const ProviderResult& res);
  // A capability miss at position i, failed (with the error as cause) or
  // degraded (no cause): no health change.
  void noteCapabilityMiss(internal::chainWalk& w, size_t i, Provider& provider, const std::string& model,
                          const ProviderResult& res);
  // An empty answer at position i.
  void noteEmptyDispatch(internal::chainWalk& w, size_t i, Provider& provider, const std::string& model);
  // The chain error of a walk that reached its end.
  base::Error exhaustedChain(const base::Context& ctx, const internal::chainWalk& w) const;

  // One attempt on a route, through SendChat when the provider can and the
  // request has messages or tools, else through Send with a plain prompt.
  ProviderResult dispatch(const base::Context& ctx, Provider& provider, const std::string& model, const Request& req);
  // The chain of a use case: the chain source's answer when not empty, else
  // the table's chain of the trimmed lower-cased use case ("junior_chat"
  // when blank), else the table's "junior_chat", else none.
  std::vector<ChainEntry> resolveChain(std::string_view useCase) const;
  bool providerSupportsTools(Provider& provider) const;
  // By the provider's metadata prices; 0 without metadata.
  double costOf(Provider& provider, int64_t promptTokens, int64_t completionTokens) const;
  // The reported cost unless exactly 0, else the provider's own price, else
  // costOf.
  double answerCost(Provider& provider, const ProviderResult& res) const;
  // Adds the prompt and completion tokens to the provider's tally.
  void recordUsage(std::string_view provider, const TokenUsage& usage);
  internal::usageBucket usageOf(std::string_view provider) const;
  // LLM_LOCAL_CAPACITY_WAIT_MS, read at every call.
  static int64_t capacityWaitMs();
  bool cloudBanned(const Request& req) const;
  bool hasProviders() const { return !providers.empty(); }

 private:
  // All of these expect mu to be held.
  bool deadlineAheadLocked(const std::string& key, base::Time now) const;
  bool providerCooledLocked(const std::string& pkey, bool freeModel, base::Time now) const;
  bool breakerHoldsLocked(const std::string& pkey, base::Time now) const;
  internal::circuitBreaker& circuitLocked(const std::string& pkey);
  internal::routeAdmission admitLocked(const std::string& provider, const std::string& pkey, base::Time now);
  // lastOK and lastFail of a provider key; both 0 when it has no counters.
  std::pair<int64_t, int64_t> lastOutcomes(const std::string& pkey) const;

  std::function<void(const std::string&)> onCooled402;  // guarded by mu
  // Fixed at construction; read without the lock.
  std::map<std::string, std::shared_ptr<Provider>> providers;
  const ChainTable chains;
  std::shared_ptr<const Policy> policy;                // guarded by mu; never null
  std::unordered_map<std::string, ProviderMeta> meta;  // guarded by mu
  std::shared_ptr<ChainSource> chainSrc;               // guarded by mu

  mutable std::mutex mu;
  int64_t cooldownWaitMs = 0;                                // guarded by mu
  std::shared_ptr<FreeAllowance> free;                       // guarded by mu
  base::NowFunc now;                                         // set before serving
  SleepFunc sleep;                                           // set before serving
  std::unordered_map<std::string, base::Time> cooldowns;     // guarded by mu
  std::unordered_map<std::string, std::string> coolReasons;  // guarded by mu
  std::unordered_map<std::string, internal::circuitBreaker> circuits;  // guarded by mu
  std::unordered_map<std::string, internal::usageBucket> providerUse;  // guarded by mu
  // Entries are created under mu and never removed; their values are atomic.
  std::unordered_map<std::string, internal::providerCounters> counters;
};

namespace internal {
// The request as a chat: a request without messages whose prompt is not
// blank gets the prompt as its one user message.
Request chatDefaults(const Request& req);
// The request as a chat without a copy when it needs none: req itself, or
// chatDefaults(req) kept in storage. Requests carry whole conversations,
// and most already are chats.
const Request& asChat(const Request& req, std::optional<Request>& storage);

// The routed answer of a result; content is the answer text as the loop
// keeps it, the tool calls are copied only when withToolCalls.
Response responseOf(const ProviderResult& res, std::string content, bool withToolCalls, const std::string& provider,
                    const std::string& model, const ProviderTier& tier, double cost);
}  // namespace internal

// The router of a configuration over providers (in their order) and the
// chains by use case.
std::shared_ptr<LLMRouter> NewLLMRouter(std::vector<std::shared_ptr<Provider>> providers, ChainTable chains);

}  // namespace vastolin::ai
