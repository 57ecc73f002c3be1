// The route health loop: started once by the server after it listens, it
// sends the routes of the default chain the tool probe request through the
// router, one route at a time, and keeps each route's outcome and the tokens
// spent in the configuration's health table (gateway/config/route_health.h),
// which "GET /v1/health" reports. Routes of free-tier providers are probed
// on every pass; the others at most once a day, unless a request failed on
// them since their last probe. A pass runs at once, then again after the
// interval times a random factor between 0.9 and 1.1.
//
// Thread safety: one loop task per serving process; its probes run one
// after the other on that task and hold no lock across a probe. The
// functions share only the configuration, whose own contract applies. A
// HealthLoop handle belongs to the one thread that started the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::gateway {

struct Config;

// The interval when health_probe_interval_sec is 0.
inline constexpr base::Duration defaultHealthProbeInterval = std::chrono::seconds(600);
// The time limit of one health probe.
inline constexpr base::Duration healthProbeTimeout = std::chrono::seconds(12);

// health_probe_interval_sec as the loop's interval: the seconds when above
// 0, defaultHealthProbeInterval at 0, none (no loop) below 0.
std::optional<base::Duration> healthInterval(const Config& cfg);

// The wait between two passes: interval × (0.9 + 0.2 × u), u in [0, 1).
base::Duration healthWait(base::Duration interval, double u);
// A uniform random number in [0, 1) made from 53 random bits.
double healthJitter();

// What one health probe found.
struct healthOutcome {
  std::string state{};
  std::string reason{};
  int64_t tokens = 0;  // prompt plus completion tokens of an answer
  friend bool operator==(const healthOutcome&, const healthOutcome&) = default;
};

// The outcome of the router's answer to a probe, first match: a tool call
// is "live"; an answer without one is "dead", "inconclusive" when it used
// the whole token budget, else "no_tool_call"; ErrAllRoutesQuota is
// "quota"; ErrAllRoutesCooling is "quota" when the route cools for quota,
// else "dead" with "cooling_" and the reason, or "cooling" without one; any
// other error is "dead" with its errorCategory. coolReason is the route's
// RouteCooldownReason, read only for ErrAllRoutesCooling.
healthOutcome healthOutcomeOf(const base::Result<ai::Response>& answer,
                              const std::function<std::string()>& coolReason);

// One health probe of route through the router, under a child of ctx that
// ends after healthProbeTimeout by clock. Without a router: "dead",
// "provider_unavailable".
healthOutcome probeRoute(const base::Context& ctx, const Config& cfg, const ai::ChainEntry& route,
                         base::Clock& clock);

// One pass over the default chain, in chain order: each route that may
// carry tools and whose model its provider lists, paid ones only when
// paidProbeDue; every outcome recorded. Nothing without a router; ends
// early when ctx ends.
void probeHealth(const base::Context& ctx, Config& cfg, base::Clock& clock);

// The loop's clock (its waits and probe time limits) and its random factor;
// empty ones are the system clock and healthJitter.
struct healthLoopOptions {
  base::Clock* clock = nullptr;
  std::function<double()> jitter{};
};

// The loop body: a pass at once, then a wait of healthWait(interval, u),
// again and again until ctx ends.
void runHealthLoop(const base::Context& ctx, Config& cfg, base::Duration interval, const healthLoopOptions& opts);

// Owns the loop task: Stop (and the destructor) ends its context and waits
// for it, so the task never outlives the server that began it.
class HealthLoop {
 public:
  HealthLoop() = default;
  HealthLoop(HealthLoop&& other) noexcept = default;
  HealthLoop& operator=(HealthLoop&& other) noexcept;
  ~HealthLoop() { Stop(); }

  void Stop();
  // A loop task was started and has not been stopped.
  bool running() const { return task_.joinable(); }

 private:
  friend HealthLoop startHealthLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx,
                                    healthLoopOptions opts);
  base::CancelFunc cancel_{};
  std::thread task_{};
};

// Starts the loop task of cfg unless healthInterval gives none; returns at
// once. The loop ends with ctx or with the handle.
HealthLoop startHealthLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx,
                           healthLoopOptions opts = {});

}  // namespace vastolin::gateway
