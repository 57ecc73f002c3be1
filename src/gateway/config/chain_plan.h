// Chain planning: what a requested model becomes before anything is sent,
// an ordered chain of routes, or a refusal code with the detail that says
// why no route can serve and what else could. The planner itself is a set
// of Config methods (declared in config.h, defined in chain_plan.cpp); this
// header holds the values it returns and the free functions beside it.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

// Refusal codes of a plan; empty means no refusal.
inline constexpr std::string_view kCodeModelNotFound = "model_not_found";
inline constexpr std::string_view kCodeModelUnavailable = "model_unavailable";
// What the handlers answer for an empty chain without a refusal code.
inline constexpr std::string_view kNoRouteMessage = "no provider route supports this request";
// The request tier of automatic routing: every tier is eligible.
inline constexpr std::string_view kAutoRequestTier = "premium";

// A route that planning passed over: its public id ("model") and why
// ("reason").
struct skippedRoute {
  std::string Model{};
  std::string Reason{};
  friend bool operator==(const skippedRoute&, const skippedRoute&) = default;
};

// Why a model cannot be served now, and what else could.
struct refusalDetail {
  std::string Reason{};
  std::vector<std::string> Alternates{};  // public ids of cheaper live routes
  std::vector<skippedRoute> Skipped{};
  bool empty() const { return Reason.empty() && Alternates.empty() && Skipped.empty(); }
  friend bool operator==(const refusalDetail&, const refusalDetail&) = default;
};

// One provider entry that holds the requested model under one of its names.
struct heldRoute {
  ProviderEntry entry{};
  std::string model{};
};

// The outcome of planning one requested model.
struct chainPlan {
  std::vector<ai::ChainEntry> chain{};
  std::string code{};  // empty, kCodeModelNotFound or kCodeModelUnavailable
  refusalDetail detail{};
};

// The public id of a route's model on its provider: "vastolin/" and the
// model's slug on the provider's tier.
std::string routePublicID(std::string_view model, const ProviderEntry& entry);

}  // namespace vastolin::gateway
