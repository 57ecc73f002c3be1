// The provider statistics view: for every provider of a configuration, the
// router's live state of it (breaker, cooldown, key counts, rotation and
// cooldown counters), its model catalog state, whether its credential is
// present, and for each model it lists whether that model can be routed now
// and whether it may carry tools. "GET /v1/providers/stats" answers these
// rows, and the web console builds its providers table from the same ones.
// The rows hold no message content and no key values, only key counts and
// the index of the key in use.
//
// Thread safety: the rows are plain values. providerStatsItems reads the
// catalog snapshot in place (it is immutable), and asks the router and the
// capability store, each under their own locks; no lock is held across the
// whole build, so an item reflects each source at a slightly different
// moment. The handler keeps only the configuration pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/clock.h"
#include "net/handler.h"

namespace vastolin::gateway {

struct Config;

inline constexpr std::string_view kProviderStatsObject = "vastolin.provider_stats";

// One public model of a provider and how it routes now.
struct providerModelRoute {
  std::string Provider{};        // "provider"
  std::string Model{};           // "model": "vastolin/" and the model's slug on the provider
  std::string ToolCapable{};     // "tool_capable": ToolRoute, "eligible" reading "capable"
  std::string ToolRoute{};       // "tool_route": "eligible", "cooling", "withheld" or "unsupported_tools"
  std::string Ready{};           // "ready": "ready" or "not_ready"
  bool SupportsTools = false;    // "supports_tools": known to support tools
  std::string CoolReason{};      // "cool_reason", omitted when empty
  std::string WithheldReason{};  // "withheld_reason", omitted when empty

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const providerModelRoute&, const providerModelRoute&) = default;
};

// One provider as the router reports it, with its catalog state and its
// model rows.
struct providerStatsItem {
  std::string Provider{};                    // "provider"
  std::string State{};                       // "state": "closed", "open" or "half_open"
  std::optional<base::Time> CooldownUntil{};  // "cooldown_until", omitted when none
  std::string CoolCause{};                   // "cool_cause", omitted when empty
  int64_t KeyCount = 0;                      // "key_count"
  int64_t KeyIndex = -1;                     // "key_index"; -1 when the provider reports none
  int64_t Rotations = 0;                     // "rotations"
  int64_t Cooldowns = 0;                     // "cooldowns"
  int64_t Cooled402 = 0;                     // "cooled_402"
  // "credential_state": "not_required", "present" or "missing"; omitted
  // (empty) when no configured provider has the name.
  std::string CredentialState{};
  std::string CatalogState{};          // "catalog_state"; empty when the catalog has no entry
  std::string CatalogError{};          // "catalog_error", omitted when empty
  int64_t CatalogModels = 0;           // "catalog_models"
  base::Time CatalogCheckedAt{};       // "catalog_checked_at", omitted when zero
  base::Time CatalogLastSuccessAt{};   // "catalog_last_success_at", omitted when zero
  std::vector<providerModelRoute> Models{};  // "models", sorted by Model; null when empty

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const providerStatsItem&, const providerStatsItem&) = default;
};

// The tool route of one model of a provider (upstreamModel as the
// provider names it).
struct toolRouteAnswer {
  std::string toolRoute{};  // "eligible", "cooling", "withheld" or "unsupported_tools"
  std::string coolReason{};  // for "cooling": the router's cooldown reason of the route
  std::string withheld{};    // for "withheld": withheldReason
  bool supportsTools = false;  // routeKnownTools
  friend bool operator==(const toolRouteAnswer&, const toolRouteAnswer&) = default;
};
// "unsupported_tools" when the route may not carry tools at all; else,
// known to support tools, "eligible" when the router can use it now and
// "cooling" with its reason when not; else "withheld".
toolRouteAnswer toolRouteFor(const Config& cfg, std::string_view provider, std::string_view upstreamModel);

// "probe_inconclusive" (with ":" and the record's error code when it has
// one) for a live inconclusive probe record; else "tool_support_unproven"
// for a chat model and "not_chat_model" for any other.
std::string withheldReason(const Config& cfg, std::string_view provider, std::string_view model);

// The items of cfg for the router statistics stats, sorted by provider
// name; the model rows of each sorted by model.
std::vector<providerStatsItem> providerStatsItems(const Config& cfg, const std::vector<ai::ProviderStats>& stats);

// "GET /v1/providers/stats": {"content_free": true, "object":
// "vastolin.provider_stats", "providers": items} for the request's own
// configuration (forRequest), or its credentials refusal.
net::Handler providerStatsHandler(std::shared_ptr<Config> cfg);

}  // namespace vastolin::gateway
