// Chain planning: what a requested model becomes before anything is sent,
// an ordered chain of routes, or a refusal code with the detail that says
// why no route can serve and what else could, and the automatic chain that
// routing without a named model walks. The chain planner is built from the
// planning inputs (plan_inputs.h) and reads, never changes, the provider
// list, a catalog snapshot, the ranking in use, the capability store, the
// usage signals and the router's cooldowns.
//
// Thread safety: plain values and pure functions; a chainPlanner only reads
// its inputs, so it may be used from any thread, and many at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/types.h"
#include "gateway/config/settings.h"
#include "gateway/planning/plan_inputs.h"
#include "gateway/planning/ranked_chain.h"

namespace vastolin::net {
class Request;
}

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
  // The routes listed as cooling (the provider entry's name and the model),
  // once each: the earliest of them to leave its cooldown tells the client
  // how long to wait. Not a member of the body.
  std::vector<ai::ChainEntry> Cooling{};
  bool empty() const { return Reason.empty() && Alternates.empty() && Skipped.empty(); }
  friend bool operator==(const refusalDetail&, const refusalDetail&) = default;
};

// Adds route to cooling (a refusal's Cooling), once, when reason is
// kReasonCooling.
void noteCoolingRoute(std::vector<ai::ChainEntry>& cooling, std::string_view reason, const ai::ChainEntry& route);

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

class chainPlanner {
 public:
  explicit chainPlanner(planInputs in) : in_(std::move(in)) {}

  // chainDetail for a client request; coding follows the request's client
  // name.
  chainPlan requestChain(const net::Request& r, std::string_view model, bool hasTools) const;
  // The chain of routes for a requested model, or a refusal code with its
  // detail; an empty chain without a code for the acceptance names and for
  // automatic routing with nothing to report.
  chainPlan chainDetail(std::string_view model, bool hasTools, bool coding) const;
  // The automatic chain (ranked while a ranking is in use, else seeded from
  // the default chain) and the routes that the top-N rule cut from it.
  rankedSplit autoChainSplit(bool hasTools, bool coding) const;
  // autoChainSplit(hasTools, false).chain.
  std::vector<ai::ChainEntry> autoChain(bool hasTools) const;
  // The ranked automatic chain and, for coding clients, the routes that the
  // top-N rule cut (ranked_chain.cpp).
  rankedSplit rankedAutoSplit(const CodingRanking& ranking, bool hasTools, bool coding) const;
  // The route is beyond the n-th ranked family for a coding client.
  bool outsideTopN(const CodingRanking& ranking, const ai::ChainEntry& route, int64_t n) const;
  // With tools, chain stably reordered so that routes known to call tools
  // come first; without tools, chain unchanged.
  std::vector<ai::ChainEntry> provenFirst(const std::vector<ai::ChainEntry>& chain, bool hasTools) const;
  // For automatic routing with tools, routes followed by the whole
  // automatic chain built without tools; otherwise routes unchanged.
  std::vector<ai::ChainEntry> withToolBenched(const std::vector<ai::ChainEntry>& routes, bool autoRouting,
                                              bool hasTools, bool coding) const;
  // The detail of an automatic refusal: filled only when the most telling
  // reason among the candidates is a quota or a cooldown.
  refusalDetail pausedDetail(const std::vector<ai::ChainEntry>& candidates, bool hasTools) const;
  // detail with the cut routes added as "out_of_top_n", and that reason.
  refusalDetail topNDetail(const refusalDetail& detail, const std::vector<ai::ChainEntry>& dropped) const;
  // The detail of a named model that none of its holders can serve.
  refusalDetail unavailableDetail(const std::vector<heldRoute>& holders, std::string_view requestTier,
                                  bool hasTools) const;

 private:
  planInputs in_;
};

}  // namespace vastolin::gateway
