// The steps that both walks of a router (the buffered one in router.cpp,
// the streamed one in stream.cpp) take over a chain: the wait while every
// route cools, the ordering of the chain by health and rung, the report of
// its cooling head, the gate each route passes before its dispatch, the
// dispatch itself, the bookkeeping of each outcome and the error an
// exhausted walk ends with. A chainWalk (route_rung.h) holds the state of
// one walk; walkSteps reads and changes the router's parts around it.
//
// Thread safety: a walkSteps holds nothing that changes while serving but
// the pause, which SetPause sets before serving; its methods may be called
// from many walks at once. The route health table and the settings it reads
// lock themselves; providers, the free-model rule and observers are called
// with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/failure_handling.h"
#include "ai/route_health.h"
#include "ai/route_rung.h"
#include "ai/router_settings.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

// The wait offered to a provider's WaitForCapacity when
// LLM_LOCAL_CAPACITY_WAIT_MS gives none, and the most that variable may set.
inline constexpr std::string_view kCapacityWaitEnv = "LLM_LOCAL_CAPACITY_WAIT_MS";

namespace internal {
inline constexpr int64_t defaultCapacityWaitMs = 15000;
inline constexpr int64_t maxCapacityWaitMs = 60000;
// Under the cloud ban a local provider may wait this many times longer.
inline constexpr int64_t cloudBanCapacityFactor = 8;

// LLM_LOCAL_CAPACITY_WAIT_MS, read at every call.
int64_t capacityWaitMs();

// The request as a chat: a request without messages whose prompt is not
// blank gets the prompt as its one user message.
Request chatDefaults(const Request& req);
// The request as a chat without a copy when it needs none: req itself, or
// chatDefaults(req) kept in storage. Requests carry whole conversations,
// and most already are chats.
const Request& asChat(const Request& req, std::optional<Request>& storage);

using ProviderTable = std::map<std::string, std::shared_ptr<Provider>>;

class walkSteps {
 public:
  // All of these must outlive it.
  walkSteps(const ProviderTable& providers, RouteHealth& health, const routerSettings& settings,
            failureHandling& failures)
      : providers_(providers), health_(health), settings_(settings), failures_(failures) {}

  // Replaces the pause; an empty one restores a plain timer wait. Not
  // locked: set before serving.
  void setPause(SleepFunc sleep);
  // The installed pause, else waits d unless ctx ends first.
  base::Error pause(const base::Context& ctx, base::Duration d) const;

  // The provider of a name (trimmed, lower-cased), or null.
  std::shared_ptr<Provider> providerFor(std::string_view name) const;
  // The cost class of one route; model is the route's upstream model.
  Rung rungOf(std::string_view provider, std::string_view model) const;

  // ---- ordering (on the route health table)

  // A copy of chain sorted, stably, by health and rung: healthy routes by
  // rung and then by recent outcome, cooling routes and unconfigured
  // providers last, by rung alone.
  std::vector<ChainEntry> orderChain(const std::vector<ChainEntry>& chain, std::string_view reqModel) const;
  // The health rank of one entry (kHealthLastOK ... kHealthHeld).
  int rankEntry(const ChainEntry& entry, std::string_view reqModel) const;
  // Tells on about each cooling route at the head of chain (in the caller's
  // order, unconfigured providers passed over) up to the first route that
  // is not cooling; gives the route keys told. Nothing without on.
  std::set<std::string> noteLeadingCoolingSkips(const CoolingSkipObserver& on, const std::vector<ChainEntry>& chain,
                                                std::string_view reqModel) const;

  // ---- the wait for a cooling chain

  base::Duration waitCapFor(const base::Context& ctx) const;
  // The earliest time a route of the chain frees; none when one is free now
  // or no entry names a configured provider.
  std::optional<base::Time> nextAvailable(const std::vector<ChainEntry>& chain, std::string_view reqModel) const;
  // Waits while every route of the chain cools, within the cap. Gives the
  // time the first route frees when it did not wait that out (none when a
  // route is free), or the context's error when it ended during a pause.
  base::Result<std::optional<base::Time>> awaitRoute(const base::Context& ctx, const std::vector<ChainEntry>& chain,
                                                     std::string_view reqModel) const;

  // ---- one walk

  // What a walk that opened has to go on: its state and its gate.
  struct openedWalk {
    chainWalk walk;
    routeGate gate;
  };
  // The preamble both walks share: a provider configured and a chain to
  // walk ("%w: no providers configured", "%w: no providers in chain" of
  // ErrProviderUnavailable otherwise), the wait while every route of the
  // chain cools (the context's error when it ended meanwhile), then the walk
  // begun (beginWalk) with the request's gate. The buffered walk offers a
  // local provider the longer capacity wait under the cloud ban; the
  // streamed one does not (routeGate).
  base::Result<openedWalk> openWalk(const base::Context& ctx, const Request& req,
                                    const std::vector<ChainEntry>& chain, bool streamed) const;
  // The walk's state: observers from ctx, the cooling head reported, the
  // chain ordered.
  chainWalk beginWalk(const base::Context& ctx, const std::vector<ChainEntry>& chain, std::string_view reqModel,
                      std::optional<base::Time> coolingUntil) const;
  // Releases the previous route's probe, then admits the route (with the
  // request's cooldown bypass when plain admission refuses). A refusal adds
  // the cooling-skip outcome and tells the observer once per route key.
  bool admitEntry(const base::Context& ctx, chainWalk& w, Provider& provider, const std::string& model);
  // The gate before the dispatch of w.order[i]: the provider is configured,
  // can stream (a streamed gate; meeting one sets w.streamerMet), is
  // admitted (admitEntry), has tool support when tools are wanted, is local
  // under the cloud ban, and has capacity within the wait. A route held
  // back adds its outcome (and w.cloudSkipped for the cloud ban) and gives
  // none.
  std::optional<gatedRoute> gateRoute(const base::Context& ctx, chainWalk& w, size_t i, const routeGate& gate);
  // One attempt on a route, through SendChat when the provider can and the
  // request has messages or tools, else through Send with a plain prompt;
  // the result is judged in the request's view (ShownIn).
  ProviderResult dispatch(const base::Context& ctx, Provider& provider, const std::string& model,
                          const Request& req) const;
  // The reported cost unless exactly 0, else the provider's own price, else
  // the metadata's.
  double answerCost(Provider& provider, const ProviderResult& res) const;
  // A dispatch at position i failed without a capability miss: the failure
  // consequences, the outcome, the trail and the reordered rest. True when
  // the failure blames the request and the walk must end with its error,
  // and when the client of ctx went away or no file descriptor could be had
  // for the upstream (nothing is noted then: such a failure says nothing
  // about the route).
  bool noteDispatchFailure(const base::Context& ctx, chainWalk& w, size_t i, Provider& provider,
                           const std::string& model, const ProviderResult& res);
  // A capability miss at position i, failed (with the error as cause) or
  // degraded (no cause): no health change.
  void noteCapabilityMiss(chainWalk& w, size_t i, Provider& provider, const std::string& model,
                          const ProviderResult& res);
  // A blank answer (isBlankAnswer) at position i: the outcome, the trail
  // and the reordered rest, and the empty answer's cooldown when the answer
  // is blank for every client. An answer blank only in the view of the
  // request's dialect (the calls it holds are shown to a chat client, not
  // to this one) cools nothing: the model slipped, but the route serves.
  void noteEmptyDispatch(chainWalk& w, size_t i, Provider& provider, const std::string& model,
                         const ProviderResult& res);
  // The end of a walk whose loop gave no answer: frees the probe, then the
  // error the walk ends with, empty when the kept degraded answer is to be
  // given. A streamed walk that met no provider able to stream gives
  // ErrStreamUnsupported; a walk whose cloud ban skipped routes while none
  // was dispatched "no_local_provider_available"; without a degraded answer
  // the chain error (exhaustedChain).
  base::Error endWalk(const base::Context& ctx, chainWalk& w, const routeGate& gate, bool degradedKept) const;
  // The chain error of a walk that reached its end.
  base::Error exhaustedChain(const base::Context& ctx, const chainWalk& w) const;

 private:
  const ProviderTable& providers_;
  RouteHealth& health_;
  const routerSettings& settings_;
  failureHandling& failures_;
  SleepFunc sleep_;  // set before serving
};
}  // namespace internal

}  // namespace vastolin::ai
