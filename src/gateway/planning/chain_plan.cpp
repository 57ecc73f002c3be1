#include "gateway/planning/chain_plan.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "ai/router.h"
#include "base/text.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/client_name.h"
#include "gateway/config/coding_client.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/planning/route_judgement.h"

namespace vastolin::gateway {

std::string routePublicID(std::string_view model, const ProviderEntry& entry) {
  return std::string(kPublicModelPrefix) + providerModelSlug(model, entry);
}

void noteCoolingRoute(std::vector<ai::ChainEntry>& cooling, std::string_view reason, const ai::ChainEntry& route) {
  if (reason == kReasonCooling && std::find(cooling.begin(), cooling.end(), route) == cooling.end())
    cooling.push_back(route);
}

namespace {

// Skipped routes in the order found, each pair of id and reason once, and
// the cooling routes behind them, each once.
class skippedList {
 public:
  skippedList() = default;
  explicit skippedList(const refusalDetail& start) : routes_(start.Skipped), cooling_(start.Cooling) {
    for (const skippedRoute& s : routes_) seen_.emplace(s.Model, s.Reason);
  }
  // route is the provider entry's name and the model listed as id, when
  // the request could be served there; a cooling one is kept.
  void add(std::string id, std::string reason, std::optional<ai::ChainEntry> route = std::nullopt) {
    if (route) noteCoolingRoute(cooling_, reason, *route);
    if (!seen_.emplace(id, reason).second) return;
    routes_.push_back(skippedRoute{.Model = std::move(id), .Reason = std::move(reason)});
  }
  std::vector<skippedRoute> take() { return std::move(routes_); }
  std::vector<ai::ChainEntry> takeCooling() { return std::move(cooling_); }

 private:
  std::vector<skippedRoute> routes_{};
  std::vector<ai::ChainEntry> cooling_{};
  std::set<std::pair<std::string, std::string>> seen_{};
};

// The route as a refusal names it: the entry's name and the model.
ai::ChainEntry listedRoute(const ProviderEntry& entry, const std::string& model) {
  return ai::ChainEntry{.ProviderName = entry.Name, .Model = model};
}

// Keeps the most telling of the reasons met; the earlier one stays on a tie.
void keepMostTelling(std::string& best, const std::string& reason) {
  if (best.empty() || reasonPrecedence(reason) < reasonPrecedence(best)) best = reason;
}

// The cheapest tier met so far; the earlier one stays among equals.
void keepCheapest(std::optional<std::string>& tier, const std::string& candidate) {
  if (!tier || tierRank(candidate) < tierRank(*tier)) tier = candidate;
}

}  // namespace

chainPlan chainPlanner::requestChain(const net::Request& r, std::string_view model, bool hasTools) const {
  return chainDetail(model, hasTools, isCodingClient(*in_.route.settings, clientName(r)));
}

chainPlan chainPlanner::chainDetail(std::string_view requested, bool hasTools, bool coding) const {
  const std::string_view model = base::TrimSpace(requested);
  if (namesAcceptanceRoute(model)) return {};

  if (isAutoModel(model)) {
    rankedSplit split = autoChainSplit(hasTools, coding);
    std::vector<ai::ChainEntry> out = eligibleRoutes(in_.route, split.chain, kAutoRequestTier, hasTools);
    if (!out.empty()) return chainPlan{.chain = std::move(out)};
    // Routes benched for lack of tool support are reported as well.
    refusalDetail detail = pausedDetail(withToolBenched(split.chain, true, hasTools, coding), hasTools);
    if (!split.chain.empty() && !split.dropped.empty())
      return chainPlan{.code = std::string(kCodeModelUnavailable), .detail = topNDetail(detail, split.dropped)};
    if (detail.Reason.empty()) return {};
    return chainPlan{.code = std::string(kCodeModelUnavailable), .detail = std::move(detail)};
  }

  const std::string slug = normalizeModel(model);
  if (slug.empty()) return chainPlan{.code = std::string(kCodeModelNotFound)};
  const heldSnapshot snapshot = in_.route.snapshot();

  std::vector<heldRoute> holders;
  std::vector<ai::ChainEntry> matched;
  // The request tier is the cheapest tier among the holders that could
  // serve: a disabled or keyless cheap entry that lists the model must not
  // keep a working dearer one from serving it. Only when no holder could
  // serve is it the cheapest tier of all holders, so that the refusal
  // names the cheapest place the model lives.
  std::optional<std::string> servingTier;
  std::optional<std::string> holdingTier;
  // The index lists every name of an entry that has the slug; the first
  // one counts.
  const std::vector<ProviderEntry>& providers = in_.route.settings->Providers;
  size_t lastEntry = providers.size();
  for (const catalogHolder& held : snapshot->holders(slug)) {
    if (held.entry == lastEntry || held.entry >= providers.size()) continue;
    lastEntry = held.entry;
    const ProviderEntry& entry = providers[held.entry];
    const std::string& name = held.model;
    const std::string tier = parseTier(entry.Tier);
    keepCheapest(holdingTier, tier);
    holders.push_back(heldRoute{.entry = entry, .model = name});
    if (!offersModel(in_.route, name, snapshot->byProvider, entry)) continue;  // the holder stays recorded
    if (!hasTools || routeSupportsTools(in_.route, entry.Name, name)) {
      matched.push_back(ai::ChainEntry{.ProviderName = entry.Name, .Model = name, .Priority = entry.Priority});
      if (usable(in_.route, entry)) keepCheapest(servingTier, tier);
    }
  }
  // Disabled, fenced and keyless holders still count: their models are
  // unavailable, not unknown.
  if (holders.empty()) return chainPlan{.code = std::string(kCodeModelNotFound)};
  const std::string requestTier = servingTier ? *servingTier : *holdingTier;

  std::vector<ai::ChainEntry> out = eligibleRoutes(in_.route, provenFirst(matched, hasTools), requestTier, hasTools);
  if (!out.empty()) return chainPlan{.chain = std::move(out)};
  return chainPlan{.code = std::string(kCodeModelUnavailable),
                   .detail = unavailableDetail(holders, requestTier, hasTools)};
}

rankedSplit chainPlanner::autoChainSplit(bool hasTools, bool coding) const {
  const heldSnapshot snapshot = in_.route.snapshot();
  // A later entry with the same trimmed, lower-cased name replaces an
  // earlier one.
  std::map<std::string, const ProviderEntry*> index;
  for (const ProviderEntry& e : in_.route.settings->Providers) index[base::TrimmedLower(e.Name)] = &e;

  // What is known of a provider's models: its catalog list, which is live
  // (read in the snapshot, not copied), else the list its probes recorded.
  struct knownModels {
    const ProviderEntry* entry = nullptr;
    const std::vector<std::string>* models = nullptr;
    std::vector<std::string> stored{};
    bool live = false;
    const std::vector<std::string>& list() const { return models != nullptr ? *models : stored; }
  };
  std::map<std::string, knownModels> cache;
  auto known = [&](std::string_view provider) -> const knownModels& {
    std::string key = base::TrimmedLower(provider);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    knownModels k;
    if (auto it = index.find(key); it != index.end()) {
      k.entry = it->second;
      if (const std::vector<std::string>* listed = snapshot->listed(k.entry->Name);
          listed != nullptr && !listed->empty()) {
        k.models = listed;
        k.live = true;
      } else {
        k.stored = listedByProvider(in_.route, k.entry->Name);
      }
    }
    return cache.emplace(std::move(key), std::move(k)).first->second;
  };
  auto offered = [&](const ai::ChainEntry& route) {
    const knownModels& k = known(route.ProviderName);
    return k.list().empty() || providerAdvertisesModel(route.Model, k.list(), *k.entry);
  };

  if (std::shared_ptr<const CodingRanking> ranking = in_.route.rankingInUse()) {
    rankedSplit ranked = rankedAutoSplit(*ranking, hasTools, coding);
    rankedSplit out;
    for (ai::ChainEntry& r : ranked.chain)
      if (offered(r)) out.chain.push_back(std::move(r));
    for (ai::ChainEntry& r : ranked.dropped)
      if (offered(r)) out.dropped.push_back(std::move(r));
    return out;
  }

  // Without a ranking, the default chain seeds the automatic one. A route
  // whose model a live list lacks is gone; one that only the probes' list
  // lacks stands for every model that list names.
  std::vector<ai::ChainEntry> seeded;
  for (const ai::ChainEntry& route : *in_.defaultChain) {
    if (offered(route)) {
      seeded.push_back(route);
      continue;
    }
    const knownModels& k = known(route.ProviderName);
    if (k.live) continue;
    for (const std::string& m : k.list())
      seeded.push_back(ai::ChainEntry{.ProviderName = route.ProviderName, .Model = m, .Priority = route.Priority});
  }

  struct keyed {
    ai::ChainEntry route;
    int kind;
    int plan;
    bool unproven;
  };
  std::vector<keyed> kept;
  for (ai::ChainEntry& route : seeded) {
    if (known(route.ProviderName).entry == nullptr) continue;
    if (base::TrimSpace(route.Model).empty() || !isChatModel(route.Model)) continue;
    if (hasTools && !routeSupportsTools(in_.route, route.ProviderName, route.Model)) continue;
    const int kind = routeKind(in_.route, route);
    const int plan = planRank(in_.route, route);
    const bool unproven = hasTools && !routeKnownTools(in_.route, route.ProviderName, route.Model);
    kept.push_back(keyed{.route = std::move(route), .kind = kind, .plan = plan, .unproven = unproven});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const keyed& a, const keyed& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.plan != b.plan) return a.plan < b.plan;
    return !a.unproven && b.unproven;
  });
  rankedSplit out;
  out.chain.reserve(kept.size());
  for (keyed& k : kept) out.chain.push_back(std::move(k.route));
  return out;
}

std::vector<ai::ChainEntry> chainPlanner::autoChain(bool hasTools) const {
  return autoChainSplit(hasTools, false).chain;
}

std::vector<ai::ChainEntry> chainPlanner::provenFirst(const std::vector<ai::ChainEntry>& chain, bool hasTools) const {
  if (!hasTools) return chain;
  std::vector<ai::ChainEntry> proven;
  std::vector<ai::ChainEntry> rest;
  for (const ai::ChainEntry& route : chain)
    (routeKnownTools(in_.route, route.ProviderName, route.Model) ? proven : rest).push_back(route);
  proven.insert(proven.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return proven;
}

std::vector<ai::ChainEntry> chainPlanner::withToolBenched(const std::vector<ai::ChainEntry>& routes, bool autoRouting,
                                                    bool hasTools, bool coding) const {
  if (!autoRouting || !hasTools) return routes;
  std::vector<ai::ChainEntry> out = routes;
  std::vector<ai::ChainEntry> benched = autoChainSplit(false, coding).chain;
  out.insert(out.end(), std::make_move_iterator(benched.begin()), std::make_move_iterator(benched.end()));
  return out;
}

refusalDetail chainPlanner::pausedDetail(const std::vector<ai::ChainEntry>& candidates, bool hasTools) const {
  skippedList skipped;
  std::string best;
  for (const ai::ChainEntry& route : candidates) {
    const ProviderEntry* entry = in_.route.provider(route.ProviderName);
    if (entry == nullptr) continue;
    std::string reason = skipReason(in_.route, route.Model, hasTools, *entry);
    if (reason.empty()) continue;
    skipped.add(routePublicID(route.Model, *entry), reason, listedRoute(*entry, route.Model));
    keepMostTelling(best, reason);
  }
  // Only a quota or a cooldown is worth reporting for automatic routing:
  // anything else is the configuration, not the moment.
  if (best != kReasonOutOfQuota && best != kReasonCooling) return {};
  return refusalDetail{.Reason = std::move(best), .Skipped = skipped.take(), .Cooling = skipped.takeCooling()};
}

refusalDetail chainPlanner::topNDetail(const refusalDetail& detail, const std::vector<ai::ChainEntry>& dropped) const {
  skippedList skipped(detail);
  for (const ai::ChainEntry& route : dropped) {
    const ProviderEntry* entry = in_.route.provider(route.ProviderName);
    if (entry == nullptr) continue;
    skipped.add(routePublicID(route.Model, *entry), std::string(kReasonOutOfTopN));
  }
  return refusalDetail{.Reason = std::string(kReasonOutOfTopN), .Alternates = detail.Alternates,
                       .Skipped = skipped.take(), .Cooling = skipped.takeCooling()};
}

refusalDetail chainPlanner::unavailableDetail(const std::vector<heldRoute>& holders, std::string_view requestTier,
                                        bool hasTools) const {
  skippedList skipped;
  std::set<std::string> holding;
  std::string best;
  for (const heldRoute& holder : holders) {
    holding.insert(base::ToLower(holder.entry.Name));
    // A holder with nothing against it is usable and live but dearer than
    // the request tier, or its provider does not offer the model.
    std::string reason = skipReason(in_.route, holder.model, hasTools, holder.entry);
    if (reason.empty()) reason = kReasonTier;
    skipped.add(routePublicID(holder.model, holder.entry), reason, listedRoute(holder.entry, holder.model));
    keepMostTelling(best, reason);
  }

  // One automatic chain serves both the same-tier routes and the
  // alternates.
  const std::vector<ai::ChainEntry> automatic = autoChain(hasTools);

  // What keeps the other providers of the same tier from serving.
  for (const ai::ChainEntry& route : automatic) {
    const ProviderEntry* entry = in_.route.provider(route.ProviderName);
    if (entry == nullptr || holding.contains(base::ToLower(route.ProviderName))) continue;
    if (!tierEligible(in_.route, route, requestTier) || !qualityEligible(in_.route, route, requestTier)) continue;
    std::string reason = skipReason(in_.route, route.Model, hasTools, *entry);
    // Another model: its cooldown does not time a retry of this one.
    if (!reason.empty()) skipped.add(routePublicID(route.Model, *entry), std::move(reason));
  }

  // Cheaper routes that could serve now.
  std::vector<std::string> alternates;
  std::set<std::string> offered;
  const int requestRank = tierRank(requestTier);
  for (const ai::ChainEntry& route : automatic) {
    const ProviderEntry* entry = in_.route.provider(route.ProviderName);
    if (entry == nullptr || !usable(in_.route, *entry) || tierRank(routeTier(in_.route, route)) >= requestRank)
      continue;
    if (in_.route.health != nullptr && !in_.route.health->RouteUsable(route.ProviderName, route.Model)) continue;
    std::string id = routePublicID(route.Model, *entry);
    if (offered.insert(id).second) alternates.push_back(std::move(id));
  }

  return refusalDetail{.Reason = std::move(best),
                       .Alternates = std::move(alternates),
                       .Skipped = skipped.take(),
                       .Cooling = skipped.takeCooling()};
}

}  // namespace vastolin::gateway
