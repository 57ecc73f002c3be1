/*
 * Judges routes from what the view holds: tier, cost kind, free plan state and recent failures.
 * baseRouteKind gives the kind before plan spending counts, and routeKind and planRank each
 * combine it with freePlanState. eligibleRoutes applies the tier and tool checks to a whole chain
 * and then asks route health whether anything in it can be used.
 */
#include "gateway/planning/route_judgement.h"

#include <memory>

#include "ai/router.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/config/settings.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

std::string routeTier(const routeView& view, const ai::ChainEntry& route) {
  const ProviderEntry* entry = view.provider(route.ProviderName);
  // Without a provider entry the route counts as premium, so tierEligible admits it only to
  // requests ranked at least that high.
  return entry == nullptr ? "premium" : parseTier(entry->Tier);
}

bool tierEligible(const routeView& view, const ai::ChainEntry& route, std::string_view requestTier) {
  return tierRank(routeTier(view, route)) <= tierRank(requestTier);
}

// The mirror of tierEligible, a lower bound instead of an upper one; a route of the request's own
// tier passes both.
bool qualityEligible(const routeView& view, const ai::ChainEntry& route, std::string_view requestTier) {
  return tierRank(routeTier(view, route)) >= tierRank(requestTier);
}

int baseRouteKind(const routeView& view, const ai::ChainEntry& route) {
  const ProviderEntry* entry = view.provider(route.ProviderName);
  const int rank = tierRank(entry == nullptr ? "premium" : parseTier(entry->Tier));
  if (rank < 2) return kKindFree;
  if (entry == nullptr) return kKindPaid;
  // The suffix is tested on the provider's slug, not on the route's model name, and only for tiers
  // of rank 2 or more.
  if (providerModelSlug(route.Model, *entry).ends_with("-free")) return kKindFreeModel;
  // The tier rank itself serves as the kind here, so the kKind constants and tierRank must stay on
  // one scale.
  return rank;
}

// A free kind without a plan stays free; only a spent plan moves it. With a plan of 1000 tokens,
// 999 spent keeps the kind and gives planRank 0, while 1000 spent gives kKindCheap and planRank 1.
int routeKind(const routeView& view, const ai::ChainEntry& route) {
  const int kind = baseRouteKind(view, route);
  if (kind == kKindFree || kind == kKindFreeModel) {
    const freePlanStatus plan = freePlanState(view, route.ProviderName);
    if (plan.hasPlan && plan.spent) return kKindCheap;
  }
  return kind;
}

int planRank(const routeView& view, const ai::ChainEntry& route) {
  const int kind = baseRouteKind(view, route);
  if (kind != kKindFree && kind != kKindFreeModel) return 1;
  const freePlanStatus plan = freePlanState(view, route.ProviderName);
  return plan.hasPlan && !plan.spent ? 0 : 1;
}

freePlanStatus freePlanState(const routeView& view, std::string_view name) {
  const ProviderEntry* entry = view.provider(name);
  if (entry == nullptr || !entry->planStart()) return {};
  std::shared_ptr<const planSpendMap> spend = view.planSpend();
  // Spending is looked up by the normalized declared name, not the name passed in; a provider
  // without a record has spent 0.
  auto it = spend->find(normalizeProvider(entry->declaredName()));
  const int64_t spent = it == spend->end() ? 0 : it->second;
  return {true, spent >= entry->FreePlanTokens};
}

modelSignal modelStats(const routeView& view, std::string_view provider, std::string_view model) {
  std::shared_ptr<const routeStatsMap> all = view.stats();
  if (!all) return {};
  auto it = all->find(routeStatsKey(provider, model));
  if (it == all->end()) return {};
  const int64_t setting = view.settings->DemoteAfterFailures;
  // A setting of 0 or less selects the default threshold. With a setting of 3, two failures leave
  // the route alone and the third demotes it.
  const int64_t demoteAfter = setting > 0 ? setting : defaultDemoteAfterFailures;
  return {it->second.failures >= demoteAfter, it->second.medianLatency};
}

std::string demotionCause(const routeView& view, std::string_view provider, std::string_view model) {
  if (!modelStats(view, provider, model).demoted) return "";
  // The statistics are fetched anew after modelStats read them and may have changed meanwhile, so
  // absence is checked again.
  std::shared_ptr<const routeStatsMap> all = view.stats();
  if (!all) return "";
  auto it = all->find(routeStatsKey(provider, model));
  if (it == all->end()) return "";
  return demotionCauseText(it->second.failures, it->second.last);
}

std::vector<std::string> listedByProvider(const routeView& view, std::string_view name) {
  if (view.caps == nullptr) return {};
  return view.caps->probes().listedModels(name);
}

bool offersModel(const routeView& view, std::string_view model,
                 const std::map<std::string, std::vector<std::string>>& discovered, const ProviderEntry& entry) {
  // A discovered list wins only when it has entries; otherwise the stored list decides. With
  // neither, the model counts as offered, because an empty list means unknown, not nothing.
  if (auto it = discovered.find(entry.Name); it != discovered.end() && !it->second.empty())
    return providerAdvertisesModel(model, it->second, entry);
  const std::vector<std::string> stored = listedByProvider(view, entry.Name);
  if (stored.empty()) return true;
  return providerAdvertisesModel(model, stored, entry);
}

std::vector<ai::ChainEntry> eligibleRoutes(const routeView& view, const std::vector<ai::ChainEntry>& chain,
                                           std::string_view requestTier, bool hasTools) {
  std::vector<ai::ChainEntry> kept;
  bool live = false;
  for (const ai::ChainEntry& route : chain) {
    const ProviderEntry* entry = view.provider(route.ProviderName);
    if (entry == nullptr || !usable(view, *entry) || !tierEligible(view, route, requestTier)) continue;
    if (hasTools && !routeSupportsTools(view, route.ProviderName, route.Model)) continue;
    kept.push_back(route);
    if (view.health == nullptr || view.health->RouteUsable(route.ProviderName, route.Model)) live = true;
  }
  // Health decides for the chain as a whole: if two of three kept routes are unusable, all three
  // are returned in order, but if all three are, the result is empty.
  if (!live) return {};
  return kept;
}

}  // namespace vastolin::gateway
