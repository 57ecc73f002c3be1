/*
 * Turns the default chain's providers into one ordered list of candidate routes under a coding
 * ranking. Collection, the top-N cut for coding clients, the price cap and the sort run in that
 * order, so a route cut by rank can no longer set the price floor. Plan ranks and low prices are
 * worked out once, after the top-N cut, and kept in arrays parallel to the routes, which the cap
 * and the sort keys both read by index.
 */
#include "gateway/planning/ranked_chain.h"

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>

#include "base/text.h"
#include "gateway/config/free_models.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/config/settings.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/planning/route_judgement.h"

namespace vastolin::gateway {

// The first differing field decides, so field order is policy: a demoted route with a pin sorts
// after an undemoted one without, given equal kind and plan. Equal keys yield false both ways, as
// std::stable_sort requires.
bool sortKeyLess(const sortKey& a, const sortKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.plan != b.plan) return a.plan < b.plan;
  if (a.demoted != b.demoted) return !a.demoted;
  if (a.pin != b.pin) return a.pin < b.pin;
  if (a.planPrice != b.planPrice) return a.planPrice < b.planPrice;
  if (a.unproven != b.unproven) return !a.unproven;
  if (a.pos != b.pos) return a.pos < b.pos;
  return a.latency < b.latency;
}

double rankedFamilyLow(const CodingRanking* ranking, std::string_view model) {
  if (ranking == nullptr) return 0;
  auto match = ranking->Match(model);
  if (!match) return 0;
  for (const RankingFamily& f : ranking->Families)
    if (f.Name == match->Family && f.Price && f.Price->Low) return f.Price->Low->Input;
  // 0 doubles as "price unknown", so callers test for a value above 0 before comparing prices.
  return 0;
}

// A model the ranking does not match is not outside either: only a matched family can be cut. An n
// of 0 or less switches the cut off, and pins and free ids are exempt from it.
bool chainPlanner::outsideTopN(const CodingRanking& ranking, const ai::ChainEntry& route, int64_t n) const {
  if (n <= 0 || pinIndex(in_.route.settings->PinnedModels, route.ProviderName, route.Model) >= 0 ||
      isFreeModelID(route.Model))
    return false;
  auto match = ranking.Match(route.Model);
  return match.has_value() && match->Position / 2 > n;
}

rankedSplit chainPlanner::rankedAutoSplit(const CodingRanking& ranking, bool hasTools, bool coding) const {
  rankedSplit out;

  // 1. Every listed (or else configured) model of the default chain's
  // providers that automatic routing may offer, once per route key.
  std::vector<ai::ChainEntry> routes;
  // Keys are built from provider and trimmed model, so a provider that appears twice in the
  // default chain adds its models once.
  std::set<std::string> taken;
  const heldSnapshot snapshot = in_.route.snapshot();
  for (const ai::ChainEntry& entry : *in_.defaultChain) {
    const ProviderEntry* p = in_.route.provider(entry.ProviderName);
    if (p == nullptr) continue;
    std::vector<std::string> own;
    // own is declared before the call because models may point into it, here or after the fallback
    // to the configured names below.
    const std::vector<std::string>* models = &listedIn(*snapshot, in_.route.caps, p->Name, own);
    if (models->empty()) {
      own = modelNames(*p);
      models = &own;
    }
    for (const std::string& listed : *models) {
      const std::string model(base::TrimSpace(listed));
      if (model.empty()) continue;
      std::string key = routeStatsKey(p->Name, model);
      if (taken.contains(key)) continue;
      if (!isChatModel(model) || !isCandidate(in_.route, p->Name, model)) continue;
      if (hasTools && !routeSupportsTools(in_.route, p->Name, model)) continue;
      taken.insert(std::move(key));
      routes.push_back(ai::ChainEntry{.ProviderName = p->Name, .Model = model, .Priority = p->Priority});
    }
  }

  // 2. Coding clients keep the top ranked families only.
  if (coding) {
    const int64_t n = in_.route.settings->AutoTopModels.value_or(defaultAutoTopModels);
    std::vector<ai::ChainEntry> kept;
    // This cut runs before the sort, so dropped keeps the order of collection.
    for (ai::ChainEntry& r : routes) (outsideTopN(ranking, r, n) ? out.dropped : kept).push_back(std::move(r));
    routes = std::move(kept);
  }

  // 3. The price cap, per plan rank, so that a free-plan route never caps a
  // paid one.
  std::vector<int> plans(routes.size());
  std::vector<double> lows(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    plans[i] = planRank(in_.route, routes[i]);
    lows[i] = rankedFamilyLow(&ranking, routes[i].Model);
  }
  if (ranking.PriceCapMultiple > 0 && !routes.empty()) {
    // Slot 0 is for routes on an unspent free plan, slot 1 for the rest; 0 means no priced route
    // seen yet.
    std::array<double, 2> floor = {0, 0};
    for (size_t i = 0; i < routes.size(); ++i) {
      double& f = floor[plans[i] == 0 ? 0 : 1];
      if (lows[i] > 0 && (f == 0 || lows[i] < f)) f = lows[i];
    }
    const double multiple = static_cast<double>(ranking.PriceCapMultiple);
    std::vector<ai::ChainEntry> capped;
    std::vector<int> cappedPlans;
    std::vector<double> cappedLows;
    for (size_t i = 0; i < routes.size(); ++i) {
      // With a multiple of 4 and paid lows of 0.5, 2 and 3, the floor is 0.5 and the limit 2: the
      // route at 2 stays and the one at 3 goes. Routes without a known price are kept.
      if (lows[i] > 0 && lows[i] > multiple * floor[plans[i] == 0 ? 0 : 1]) continue;
      capped.push_back(std::move(routes[i]));
      cappedPlans.push_back(plans[i]);
      cappedLows.push_back(lows[i]);
    }
    // All three arrays are replaced together, since index i must still name the same route when
    // the keys are filled.
    routes = std::move(capped);
    plans = std::move(cappedPlans);
    lows = std::move(cappedLows);
  }

  // 4. The sort keys.
  std::vector<sortKey> keys(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    const ai::ChainEntry& r = routes[i];
    sortKey& k = keys[i];
    k.kind = routeKind(in_.route, r);
    k.plan = plans[i];
    k.unproven = !routeKnownTools(in_.route, r.ProviderName, r.Model);
    // A pinned route takes nothing from the ranking: its position stays kNoRankPosition, and the
    // pin index, compared before price, orders it among other pins.
    if (const int64_t pin = pinIndex(in_.route.settings->PinnedModels, r.ProviderName, r.Model); pin >= 0) {
      k.pin = pin;
      k.planPrice = kUnpricedFamily;
    } else if (auto match = ranking.Match(r.Model)) {
      k.planPrice = lows[i] > 0 ? lows[i] : kUnpricedFamily;
      k.pos = match->Position;
    }
    const modelSignal signal = modelStats(in_.route, r.ProviderName, r.Model);
    k.demoted = signal.demoted;
    k.latency = signal.latencyMs;
  }

  // 5. A stable sort by the keys; routes equal in every key keep the order
  // in which they were collected.
  std::vector<size_t> order(routes.size());
  // Indices are sorted instead of routes because the keys sit in a separate array; each index
  // occurs once, so every route is moved out exactly once.
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sortKeyLess(keys[a], keys[b]); });
  out.chain.reserve(routes.size());
  for (size_t i : order) out.chain.push_back(std::move(routes[i]));
  return out;
}

}  // namespace vastolin::gateway
