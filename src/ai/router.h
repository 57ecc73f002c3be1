// LLMRouter, the one router of a configuration: its providers by key and
// the chains by use case, and the answer to one request over a chain of
// routes, buffered (SendWithChain) or streamed (SendStreamWithChain,
// stream.cpp). It is composed of parts, each in a header of its own:
//   - the route health table (RouteHealth, route_health.h): cooldowns,
//     breakers, statistics and cooldowns.json, under a lock of its own;
//   - the settings its owner may replace (routerSettings,
//     router_settings.h), under a lock of their own;
//   - the failure consequences (failureHandling, failure_handling.h);
//   - the steps both walks take (walkSteps, walk_steps.h).
//
// Thread safety: every public method may be called from any thread, and many
// walks run at once. The providers, the chains and the stream limits are
// fixed at construction and read without a lock; the route health table and
// the settings lock themselves, and no lock is held while a provider, the
// free-model rule, onCooled402 or a request observer (the cooldown-bypass
// observer too) is called, so they may call back into the router. SetClock
// is meant for set-up before serving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/circuit.h"
#include "ai/cooldown_state.h"
#include "ai/failure_handling.h"
#include "ai/policy.h"
#include "ai/route_health.h"
#include "ai/route_rung.h"
#include "ai/router_settings.h"
#include "ai/stream_limits.h"
#include "ai/types.h"
#include "ai/walk_steps.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

class LLMRouter;

using ChainTable = std::map<std::string, std::vector<ChainEntry>>;

namespace internal {
// The parts of a router, for the library's own tests.
struct routerParts {
  RouteHealth& health;
  failureHandling& failures;
  walkSteps& steps;
};
routerParts partsOf(LLMRouter& router);
}  // namespace internal

class LLMRouter {
 public:
  // Keys each provider by its trimmed lower-cased Name(); a later provider
  // with the same key replaces an earlier one. Null providers are ignored.
  // Keeps chains as given and loads the process-wide use-case policy.
  // Every streamed walk holds and buffers by streamLimits.
  explicit LLMRouter(std::vector<std::shared_ptr<Provider>> providers, ChainTable chains = {},
                     StreamLimits streamLimits = {});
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
  // that wraps ErrProviderUnavailable and every route's cause. A 400 (or a
  // 422 judged as one) that blames the request ends the walk with that
  // route's own error; a context that ends ends it with the context's error.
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

  // ---- what the router was built with, for its owner

  // The provider of a name (trimmed, lower-cased), or null.
  std::shared_ptr<Provider> providerFor(std::string_view name) const;
  // The chain of a use case: the chain source's answer when not empty, else
  // the table's chain of the trimmed lower-cased use case ("junior_chat"
  // when blank), else the table's "junior_chat", else none.
  std::vector<ChainEntry> resolveChain(std::string_view useCase) const;
  // The cost class of one route; model is the route's upstream model.
  Rung RouteRung(std::string_view provider, std::string_view model) const;
  // Asks the free-model rule (outside any lock); false for a blank model.
  bool isFreeModel(std::string_view provider, std::string_view model) const;
  // The cap of the cooling-chain wait: 0 when waiting is disabled.
  base::Duration cooldownWait() const;
  // The clock the route health is read on.
  base::Time clock() const;

  // ---- route health for planning, probes and the console

  // False for an unconfigured provider; else whether nothing holds the
  // route back now.
  bool RouteUsable(std::string_view provider, std::string_view model) const;
  // Empty when usable; else the recorded reason when it is one of the five
  // known words, otherwise "inconclusive".
  std::string RouteCooldownReason(std::string_view provider, std::string_view model) const;
  // The earliest time one of routes is free again, on the clock the route
  // health is read on: none when one is free now or none names a
  // configured provider.
  std::optional<base::Time> NextFree(const std::vector<ChainEntry>& routes) const;
  // d of 0 or less does nothing. Cools the route (or, with a blank model,
  // the provider) until now + d, replacing any deadline, and records reason.
  void CoolRoute(std::string_view provider, std::string_view model, base::Duration d, std::string_view reason);
  // After a successful probe: clears quota and unusable cooldowns and resets
  // the breaker when the provider's own reason allows it.
  void UncoolRoute(std::string_view provider, std::string_view model);
  // One entry per configured provider, in no particular order.
  std::vector<ProviderStats> Stats() const;
  CircuitState CircuitStateOf(std::string_view provider) const;

  // Writes every deadline still ahead to path (RouteHealth::Save).
  base::Error SaveCooldownState(const std::string& path) const;
  // Restores the deadlines still ahead from path (RouteHealth::Load).
  base::Result<int> LoadCooldownState(const std::string& path);

 private:
  friend internal::routerParts internal::partsOf(LLMRouter& router);

  // Fixed at construction; read without a lock. The parts below refer to
  // these and to each other, so they are declared after what they use.
  internal::ProviderTable providers;
  const ChainTable chains;
  const StreamLimits streamLimits;

  // Each part locks itself (see its header).
  internal::routerSettings settings;
  RouteHealth health;
  internal::failureHandling failures;
  internal::walkSteps steps;
};

namespace internal {
// The routed answer of a result; content is the answer text as the loop
// keeps it, the tool calls are copied only when withToolCalls.
Response responseOf(const ProviderResult& res, std::string content, bool withToolCalls, const std::string& provider,
                    const std::string& model, const ProviderTier& tier, double cost);
}  // namespace internal

// The router of a configuration over providers (in their order) and the
// chains by use case, its streamed walks held by streamLimits.
std::shared_ptr<LLMRouter> NewLLMRouter(std::vector<std::shared_ptr<Provider>> providers, ChainTable chains,
                                        StreamLimits streamLimits = {});

}  // namespace vastolin::ai
