// Route rungs (the cost class of a route) and what both send loops share
// while they walk a chain: the outcome of every route looked at, the
// reordering of the rest of a chain after a failed dispatch, the wording of
// a failed attempt and the one error that an exhausted chain ends with. The
// ordering of a chain and the report of its cooling head read the router's
// health table, so they are steps of its walks (walk_steps.h); chainWalk
// holds the state of one walk that those steps fill.
//
// Thread safety: the free functions are pure. A chainWalk belongs to the one
// request task that walks the chain and is never shared.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/circuit.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"

namespace vastolin::ai {

// The cost class of a route, cheapest first.
using Rung = std::string;
inline constexpr std::string_view kRungFreeProvider = "free-provider";
inline constexpr std::string_view kRungFreeModelOfPaid = "free-model-of-paid";
inline constexpr std::string_view kRungCheap = "cheap";
inline constexpr std::string_view kRungPaid = "paid";

namespace internal {
// 0 to 3 in the order above; any other text counts as "paid".
int rungOrder(std::string_view rung);
}  // namespace internal

// Health ranks of a route, best first.
inline constexpr int kHealthLastOK = 0;    // the provider's latest outcome was a success
inline constexpr int kHealthUnused = 1;    // the provider has not been used since the start
inline constexpr int kHealthLastFail = 2;  // the provider's latest outcome was a failure
inline constexpr int kHealthHeld = 3;      // not configured, or the route is held back now

namespace internal {
// One chain entry with its sort key.
struct scored {
  ChainEntry e{};
  int rank = 0;
};

// What happened at one route of a walk, in walk order.
struct routeOutcome {
  std::string provider{};  // Name(), or the entry's provider text when not configured
  std::string what{};
  base::Error cause{};  // empty when none
  bool quota = false;   // the dispatch failed by quota or rate limit
  bool tried = false;   // the route was dispatched
};
}  // namespace internal

inline constexpr std::string_view kOutcomeNotConfigured = "not configured";
inline constexpr std::string_view kOutcomeNoToolSupport = "skipped: no tool support";
inline constexpr std::string_view kOutcomeCloudNotAllowed = "skipped: cloud not allowed";
inline constexpr std::string_view kOutcomeNoCapacity = "skipped: no capacity";
inline constexpr std::string_view kOutcomeNoTrueStream = "skipped: no true-stream support";
inline constexpr std::string_view kOutcomeEmptyResponse = "returned an empty response";

namespace internal {
// "skipped: in cooldown or circuit open (reason)".
std::string coolingSkipText(std::string_view reason);
// "unsupported request capability: capability".
std::string capabilityMissText(std::string_view capability);

// Within rest, the part of an ordered chain not yet visited, moves every
// entry of another provider ahead of the entries of failed, keeping the
// order within each group. Providers compare trimmed and lower-cased.
void preferOtherProvider(std::span<ChainEntry> rest, std::string_view failed);

// How a failed attempt reads in a chain error: the key spending cap, "out of
// quota (HTTP n)", "refused with HTTP n" or "failed: " and the error.
std::string describeFailure(const ProviderResult& res);

// The error of an exhausted chain. Its text begins with the text of
// ErrProviderUnavailable, then the head (why nothing served) and one line per
// outcome; it wraps ErrProviderUnavailable, every outcome's cause, and
// ErrAllRoutesCooling or ErrAllRoutesQuota when the head says so.
// coolingUntil is when the first route of a wholly cooling chain frees
// (none when a route was free); waitCap of 0 or less means waiting is
// disabled; now is the router's clock, which the time left is measured on.
base::Error chainError(const std::vector<routeOutcome>& outcomes, std::optional<base::Time> coolingUntil,
                       base::Duration waitCap, base::Time now);

// d rounded to whole seconds, halves away from zero.
base::Duration roundToSecond(base::Duration d);

// The state of one walk over a chain, shared by the buffered and the
// streamed loop. Destroying it releases the half-open probe ticket it holds,
// so every way out of a loop, early returns included, frees the probe.
struct chainWalk {
  std::vector<ChainEntry> order;  // the ordered copy being walked; its rest may be reordered
  std::vector<routeOutcome> outcomes;
  std::set<std::string> reported;        // route keys already told to the cooling-skip observer
  std::shared_ptr<failoverTrail> trail;  // null without a failover observer
  CoolingSkipObserver onCoolingSkip;     // empty without an observer
  std::optional<base::Time> coolingUntil;
  std::optional<internal::probeTicket> ticket;  // the probe of the route admitted last, if it took one
  bool cloudSkipped = false;
  bool streamerMet = false;  // a streamed walk met a provider able to stream

  // Whether any outcome was dispatched.
  bool anyTried() const;
  // The entries after position i.
  std::span<ChainEntry> restAfter(size_t i) { return std::span<ChainEntry>(order).subspan(i + 1); }
  void failed(const std::string& provider, const std::string& model, std::string_view reason);
  void dispatching(const std::string& provider, const std::string& model);
};

// What the gate of a walk (walkSteps::gateRoute) holds each route to.
struct routeGate {
  std::string_view reqModel{};  // the request's model: blank or a client alias
  bool wantsTools = false;      // providers without tool support are skipped
  bool cloudBan = false;        // only tier "local" may serve
  bool streamed = false;        // providers that cannot stream are skipped
  // Under the cloud ban a local provider is offered cloudBanCapacityFactor
  // times the capacity wait: nothing else may serve the request, so a slot
  // is worth waiting for. The streamed walk keeps the plain wait. Its client
  // has had nothing while the walk waits, not even the reply's head, and
  // eight waits of the default (two minutes) outlast the silence after
  // which a stream is taken for dead (DefaultStreamIdleTimeout, 90 s, is
  // that limit for our own upstreams).
  bool longerCapacityWaitUnderBan = false;
};

// A route that passed the gate and is to be dispatched.
struct gatedRoute {
  std::shared_ptr<Provider> provider{};
  StreamAware* streamer = nullptr;  // the provider's streaming; set by a streamed gate
  std::string name{};               // the provider's Name()
  std::string model{};              // the upstream model
  ProviderTier tier{};
};
}  // namespace internal

}  // namespace vastolin::ai
