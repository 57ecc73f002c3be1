// Route judgement that only planning asks, over the routeView of the
// planning inputs (config/route_view.h): the tier of a route and its
// eligibility for a request tier, its kind and plan rank with the free token
// plans, its usage signals (demotion and latency), the models a provider is
// known to offer and the eligible routes of a chain. What the catalog and
// route health need as well (usable, skipReason, the tool tests, pins and
// candidates) is judged in config over the same view.
//
// Thread safety: every function only reads what the view points to, through
// its guarded accessors; many requests may judge at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "gateway/config/free_plan.h"
#include "gateway/config/route_view.h"
#include "gateway/usage/route_stats.h"

namespace vastolin::gateway {

// The parsed tier of the route's provider; "premium" when it is not found.
std::string routeTier(const routeView& view, const ai::ChainEntry& route);
// The route is not dearer than the request tier.
bool tierEligible(const routeView& view, const ai::ChainEntry& route, std::string_view requestTier);
// The route is not cheaper than the request tier.
bool qualityEligible(const routeView& view, const ai::ChainEntry& route, std::string_view requestTier);
// 0: a local or free provider; 1: a free model ("-free" slug) of a cheap or
// premium provider; 2: any other route of a cheap provider; 3: any other
// route, and every route of an unknown provider.
int baseRouteKind(const routeView& view, const ai::ChainEntry& route);
// baseRouteKind, except that kinds 0 and 1 become 2 when the provider's free
// token plan is spent.
int routeKind(const routeView& view, const ai::ChainEntry& route);
// 0 for a route of base kind 0 or 1 covered by an unspent plan, else 1.
int planRank(const routeView& view, const ai::ChainEntry& route);
// Whether the route provider has a plan, and whether it is spent.
freePlanStatus freePlanState(const routeView& view, std::string_view provider);

// Whether the route is demoted (DemoteAfterFailures counted failures in a
// row, 3 when that is 0 or less) and its median latency.
modelSignal modelStats(const routeView& view, std::string_view provider, std::string_view model);
// The cause text of a demoted route; empty when it is not demoted.
std::string demotionCause(const routeView& view, std::string_view provider, std::string_view model);

// The model ids that the capability store lists for the provider.
std::vector<std::string> listedByProvider(const routeView& view, std::string_view provider);
// Whether the provider offers the model by the lists known for it:
// discovered[entry.Name], else the store's list; true when both are empty.
bool offersModel(const routeView& view, std::string_view model,
                 const std::map<std::string, std::vector<std::string>>& discovered, const ProviderEntry& entry);
// The routes of chain, in order, whose provider is found and usable, that
// are tierEligible and (with tools) routeSupportsTools; none at all unless
// one of them is live for the router.
std::vector<ai::ChainEntry> eligibleRoutes(const routeView& view, const std::vector<ai::ChainEntry>& chain,
                                           std::string_view requestTier, bool hasTools);

}  // namespace vastolin::gateway
