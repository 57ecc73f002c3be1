/*
 * Probes the routes of a configuration's chain on a background thread and records what each one
 * answered. startHealthLoop starts the thread, runHealthLoop alternates a pass of probeHealth with
 * a jittered wait, probeRoute sends one request, and healthOutcomeOf turns the answer into a
 * state, a reason and a token count. The context derived in startHealthLoop reaches both the waits
 * and the probes, which is how HealthLoop::Stop gets the thread to finish before joining it.
 */
#include "gateway/assembly/health_loop.h"

#include <algorithm>
#include <limits>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "ai/router.h"
#include "ai/token_count.h"
#include "base/log.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/config/config.h"
#include "gateway/config/error_category.h"
#include "gateway/config/route_health.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"

namespace vastolin::gateway {

namespace {

// The most seconds an interval may hold: the longest wait, 1.1 times the
// interval, must still fit a duration in nanoseconds.
constexpr int64_t kMaxHealthIntervalSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 / 2;

}  // namespace

std::optional<base::Duration> healthInterval(const Config& cfg) {
  const int64_t sec = cfg.settings().HealthProbeIntervalSec;
  if (sec < 0) return std::nullopt;
  if (sec == 0) return defaultHealthProbeInterval;
  // The cap is 4,611,686,018 seconds; 1.1 times that is about 5.07 billion, below the 9.22 billion
  // seconds that 64-bit nanoseconds can hold.
  return std::chrono::seconds(std::min(sec, kMaxHealthIntervalSec));
}

base::Duration healthWait(base::Duration interval, double u) {
  // For an interval of 600 seconds, u = 0 gives 540, u = 0.5 gives 600 and u near 1 gives just
  // under 660.
  const double factor = 0.9 + 0.2 * u;
  return base::Duration(static_cast<base::Duration::rep>(static_cast<double>(interval.count()) * factor));
}

double healthJitter() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 bits{std::random_device{}()};
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so the result cannot round
  // up to 1.
  return static_cast<double>(bits() >> 11) * 0x1.0p-53;
}

healthOutcome healthOutcomeOf(const base::Result<ai::Response>& answer,
                              const std::function<std::string()>& coolReason) {
  if (answer) {
    const ai::TokenUsage& usage = answer->Answer.Usage;
    const int64_t tokens = ai::TotalTokens(usage);
    const auto calls = static_cast<int64_t>(ai::ShownCalls(answer->Answer).size());
    // Tested before the budget check: an answer that used up its tokens but still made a call is
    // live.
    if (calls > 0) return {std::string(kHealthLive), "", tokens};
    if (probeAnswerInconclusive(answer->Answer)) return {std::string(kHealthDead), "inconclusive", tokens};
    return {std::string(kHealthDead), "no_tool_call", tokens};
  }
  const base::Error& err = answer.error();
  if (err.Is(ai::ErrAllRoutesQuota)) return {std::string(kHealthQuota), "", 0};
  if (err.Is(ai::ErrAllRoutesCooling)) {
    const std::string reason = coolReason ? coolReason() : std::string();
    if (reason == ai::kClassQuota) return {std::string(kHealthQuota), "", 0};
    // The route became usable again between the walk and this question.
    if (reason.empty()) return {std::string(kHealthDead), "cooling", 0};
    return {std::string(kHealthDead), "cooling_" + reason, 0};
  }
  return {std::string(kHealthDead), errorCategory(err), 0};
}

healthOutcome probeRoute(const base::Context& ctx, const Config& cfg, const ai::ChainEntry& route,
                         base::Clock& clock) {
  if (cfg.Router == nullptr) return {std::string(kHealthDead), errorCategory(ai::ErrProviderUnavailable), 0};
  auto [probeCtx, end] = base::WithTimeout(ctx, healthProbeTimeout, clock);
  const ai::Request req = probeRequest(kHealthUseCase, route.Model);
  // A chain of this one route leaves the router no other route to fall back to, so the answer
  // speaks for this route alone.
  const base::Result<ai::Response> answer = cfg.Router->SendWithChain(probeCtx, req, {route});
  healthOutcome out = healthOutcomeOf(
      answer, [&] { return cfg.Router->RouteCooldownReason(route.ProviderName, route.Model); });
  end();
  return out;
}

void probeHealth(const base::Context& ctx, Config& cfg, base::Clock& clock) {
  if (cfg.Router == nullptr) return;
  // The chain is fixed by assembly; a copy keeps the pass off any change.
  const std::vector<ai::ChainEntry> chain = cfg.Chain;
  const routeView view = routeViewOf(cfg);
  for (const ai::ChainEntry& route : chain) {
    if (ctx.Done()) return;
    if (!routeSupportsTools(view, route.ProviderName, route.Model)) continue;
    if (!routeModelListed(cfg, route.ProviderName, route.Model)) continue;
    const bool free = routeIsFree(cfg, route.ProviderName);
    if (!free && !paidProbeDue(cfg, route.ProviderName, route.Model)) continue;
    const healthOutcome out = probeRoute(ctx, cfg, route, clock);
    recordRouteHealth(cfg, route.ProviderName, route.Model, free, out.state, out.reason, out.tokens);
  }
}

void runHealthLoop(const base::Context& ctx, Config& cfg, base::Duration interval, const healthLoopOptions& opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  for (;;) {
    probeHealth(ctx, cfg, clock);
    const double u = opts.jitter ? opts.jitter() : healthJitter();
    if (base::SleepContext(ctx, healthWait(interval, u), clock)) return;
  }
}

HealthLoop& HealthLoop::operator=(HealthLoop&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable terminates the program, so the old task is
    // stopped first.
    Stop();
    cancel_ = std::move(other.cancel_);
    task_ = std::move(other.task_);
  }
  return *this;
}

void HealthLoop::Stop() {
  // Cancel comes before join: the other way round, join would wait for a loop that nobody had told
  // to end.
  cancel_();
  if (task_.joinable()) task_.join();
}

HealthLoop startHealthLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx, healthLoopOptions opts) {
  HealthLoop loop;
  if (cfg == nullptr) return loop;
  const std::optional<base::Duration> interval = healthInterval(*cfg);
  if (!interval) return loop;
  auto bound = base::WithCancel(ctx);
  loop.cancel_ = bound.cancel;
  try {
    // The task holds its own pointer to cfg, so the Config lives as long as the loop; opts.clock
    // is a bare pointer and must outlive the task.
    loop.task_ = std::thread([cfg, task = bound.ctx, every = *interval, opts = std::move(opts)] {
      runHealthLoop(task, *cfg, every, opts);
    });
  } catch (const std::system_error& e) {
    // The handle goes back without a task, so running() is false and the caller carries on without
    // probes.
    base::Logf("route health loop not started: {}", e.what());
  }
  return loop;
}

}  // namespace vastolin::gateway
