// Route health as the health loop records it: the last outcome of every
// probed route, the non-free routes that failed since their last probe, the
// tokens the probes spent, and the report that "GET /v1/health" serves. The
// loop that fills the table is assembly/health_loop.h; the table lives in
// the configuration (Config::health) so that the routed providers' failure
// callback can reach it.
//
// Thread safety: the table's maps are guarded by its mutex healthMu, which
// is never held across a probe or a call out of this file. The functions
// take it for their own reads and writes; the prepare hook's counters are
// atomic and read without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "gateway/config/prepare_stats.h"

namespace vastolin::gateway {

struct Config;

// The states of a probed route.
inline constexpr std::string_view kHealthLive = "live";
inline constexpr std::string_view kHealthQuota = "quota";
inline constexpr std::string_view kHealthDead = "dead";
// The two sums of probe tokens.
inline constexpr std::string_view kHealthTokensFree = "free";
inline constexpr std::string_view kHealthTokensPaid = "paid";
inline constexpr std::string_view kHealthReportObject = "vastolin.health";

// A route of a provider that is not of tier "free" is probed again this
// long after its last probe, unless a failure asks for it sooner.
inline constexpr base::Duration paidProbeEvery = std::chrono::hours(24);

// The last outcome of one probed route.
struct routeHealth {
  std::string Provider{};  // "provider"
  std::string Model{};     // "model"
  std::string State{};     // "state": live, quota or dead
  std::string Reason{};    // "reason", left out when empty
  base::Time CheckedAt{};  // "checked_at": UTC, up to nine fractional digits

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const routeHealth&, const routeHealth&) = default;
};

// The tokens the health probes spent since start.
struct probeTokens {
  int64_t Free = 0;  // "free": routes of providers of tier "free"
  int64_t Paid = 0;  // "paid": every other route
  friend bool operator==(const probeTokens&, const probeTokens&) = default;
};

// The body of "GET /v1/health".
struct healthReport {
  std::string Object{kHealthReportObject};  // "object"
  bool Routable = false;                    // "routable": some route is live
  bool Probed = false;                      // "probed": some route was probed
  std::optional<base::Time> CheckedAt{};    // "checked_at": the latest probe; left out when none
  std::vector<routeHealth> Routes{};        // "routes": by provider, then model; [] when none
  probeTokens ProbeTokens{};                // "probe_tokens": both members always
  std::optional<PrepareStats> Prepare{};    // "prepare": only with a prepare hook

  nlohmann::ordered_json ToJSON() const;
};

struct routeHealthTable {
  mutable std::mutex healthMu;
  std::map<std::string, routeHealth> healthRoutes{};  // guarded by healthMu; by healthKey
  std::map<std::string, bool> healthDemand{};         // guarded by healthMu; by healthKey
  std::map<std::string, int64_t> healthTokens{};      // guarded by healthMu; "free" or "paid"
};

// The provider name, "/", and the model, both as given.
std::string healthKey(std::string_view provider, std::string_view model);

// The model is not blank and the provider offers it: its known model list
// (providerListed, pinned_models.h) is empty, or one listed id has the
// model's key.
bool routeModelListed(const Config& cfg, std::string_view provider, std::string_view model);
// The first provider entry of that name (any case) is of tier "free"; false
// for an unknown provider. A local provider counts as paid here.
bool routeIsFree(const Config& cfg, std::string_view provider);
// The routed providers' failure callback: marks a non-free route for a
// probe at the next pass.
void noteRouteFailure(Config& cfg, std::string_view provider, std::string_view model);
// A non-free route is due for a probe: never probed, failed since its last
// probe, or last probed paidProbeEvery ago or earlier (by cfg.statsNow()).
bool paidProbeDue(const Config& cfg, std::string_view provider, std::string_view model);
// After a probe: clears the route's failure mark, adds the tokens to the
// free or paid sum and replaces the route's record, checked now.
void recordRouteHealth(Config& cfg, std::string_view provider, std::string_view model, bool free,
                       std::string_view state, std::string_view reason, int64_t tokens);

// The report: every record sorted by provider, then model, the two token
// sums, and the prepare hook's counters when the configuration has a hook.
healthReport healthSnapshot(const Config& cfg);

}  // namespace vastolin::gateway
