/*
 * Cuts a chain of routes into levels and each level into the groups that one router call tries
 * together. splitLevels chooses the cut, taking modelFirstLevels for coding clients and falling
 * back to price levels when no ranking is in use; both paths end in liveFirst. walkGroups then
 * takes one level at a time and builds on spreadGroups, which splits off the part from the first
 * cooling route on. Nothing is stored between calls: cooldowns, pins and statistics are read again
 * at each step, so a level that was live when split may be cooling when it is grouped.
 */
#include "gateway/planning/route_levels.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "ai/router.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/settings.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/planning/route_judgement.h"
#include "gateway/config/usage_signals.h"
#include "gateway/config/requested_model.h"

namespace vastolin::gateway {

namespace {

using routeList = std::vector<ai::ChainEntry>;

// The routes sorted stably by ascending price level, each level read once.
routeList byPriceLevel(const routeLevels& plan, const routeList& routes) {
  // The pointers refer into routes, which outlives the sort, so only small pairs move and the
  // routes are copied once at the end. A comparator that asked for the level itself could get
  // different answers during one sort.
  std::vector<std::pair<int, const ai::ChainEntry*>> keyed;
  keyed.reserve(routes.size());
  for (const auto& r : routes) keyed.emplace_back(plan.priceLevel(r), &r);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  routeList out;
  out.reserve(routes.size());
  for (const auto& [level, r] : keyed) out.push_back(*r);
  return out;
}

// Puts every level in live-first order (its live routes, then its cooling
// ones) and the levels with a live route before those without. The cooling
// state is read once per route so both orders agree even while cooldowns
// change underneath.
void liveFirst(const routeLevels& plan, std::vector<routeList>& levels) {
  std::vector<routeList> live;
  std::vector<routeList> dead;
  for (auto& level : levels) {
    routeList warm;
    routeList cold;
    for (auto& r : level) (plan.routeCooling(r) ? cold : warm).push_back(std::move(r));
    // Taken before the cold routes join warm; afterwards a level with cooling routes only would
    // look live as well.
    const bool anyLive = !warm.empty();
    warm.insert(warm.end(), std::make_move_iterator(cold.begin()), std::make_move_iterator(cold.end()));
    (anyLive ? live : dead).push_back(std::move(warm));
  }
  // With the levels {A cooling} and {B cooling, C live}, the result is {C, B} and then {A}.
  live.insert(live.end(), std::make_move_iterator(dead.begin()), std::make_move_iterator(dead.end()));
  levels = std::move(live);
}

void append(routeList& to, const routeList& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

bool modelKeyLess(const modelKey& a, const modelKey& b) {
  // Demotion outweighs a pin, so an unpinned group that is not demoted goes before a pinned
  // demoted one. The index at differs for every group of a chain, so two groups never tie.
  return std::tie(a.demoted, a.pin, a.cls, a.pos, a.at) < std::tie(b.demoted, b.pin, b.cls, b.pos, b.at);
}

std::vector<routeList> modelGroups(const routeList& routes) {
  std::vector<routeList> groups;
  std::map<std::string, size_t> index;
  for (const auto& r : routes) {
    // groups.size() is the index a new group is about to get; for a known model try_emplace leaves
    // the old index alone. Models a, b, a give {a, a} and {b}.
    auto [it, fresh] = index.try_emplace(normalizeCapabilityModel(r.Model), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  return groups;
}

int routeLevels::priceLevel(const ai::ChainEntry& route) const {
  // routeKind has already raised a free route to 2 when its plan is spent, so such a route leaves
  // the free level here without a further test.
  const int kind = routeKind(in_.route, route);
  return kind == kKindFreeModel ? kKindFree : kind;
}

bool routeLevels::routeCooling(const ai::ChainEntry& route) const {
  return in_.route.health != nullptr && !in_.route.health->RouteUsable(route.ProviderName, route.Model);
}

std::vector<routeList> routeLevels::splitLevels(std::string_view requested, const routeList& chain, bool coding) const {
  if (chain.empty()) return {};
  // A named model keeps the chain as one level in its given order; cooling routes are not moved
  // back.
  if (namesAModel(requested)) return {chain};
  if (coding) {
    if (auto levels = modelFirstLevels(chain)) return std::move(*levels);
  }
  // Price levels in ascending order whatever order they first appear in.
  std::map<int, routeList> byLevel;
  for (const auto& r : chain) byLevel[priceLevel(r)].push_back(r);
  std::vector<routeList> levels;
  for (auto& [level, routes] : byLevel) levels.push_back(std::move(routes));
  liveFirst(*this, levels);
  return levels;
}

std::optional<std::vector<routeList>> routeLevels::modelFirstLevels(const routeList& chain) const {
  // The shared pointer is held to the end, so all matches and positions below come from one
  // ranking even if another is put in use meanwhile.
  std::shared_ptr<const CodingRanking> ranking = in_.route.rankingInUse();
  if (!ranking) return std::nullopt;
  const int64_t n = in_.route.settings->AutoTopModels.value_or(defaultAutoTopModels);

  // Routes of a family beyond the top n that are not pinned are kept out
  // of the ranked levels; everything else is grouped by family, or by model
  // when it matches none.
  routeList outside;
  std::vector<routeList> groups;
  std::map<std::string, size_t> index;
  for (const auto& r : chain) {
    const std::optional<RankMatch> m = ranking->Match(r.Model);
    // The halving is an integer division and the limit itself still passes. With n = 10, position
    // 21 gives 10 and stays, while position 22 gives 11 and goes outside. An n of 0 or less turns
    // the cut off.
    if (m && n > 0 && n < m->Position / 2 && pinIndex(in_.route.settings->PinnedModels, r.ProviderName, r.Model) < 0) {
      outside.push_back(r);
      continue;
    }
    // The prefix keeps a family apart from an unmatched model whose normalized name is the same
    // text.
    std::string key = m ? "family|" + m->Family : normalizeCapabilityModel(r.Model);
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(r);
  }

  std::vector<std::pair<modelKey, routeList>> ranked;
  std::vector<routeList> unranked;
  if (!outside.empty()) unranked.push_back(std::move(outside));
  for (size_t at = 0; at < groups.size(); ++at) {
    routeList routes = byPriceLevel(*this, groups[at]);
    // pin and pos start at their "none" values so that std::min can lower them to the best value
    // of the group. demoted starts true and one route that is not demoted clears it, so a group
    // counts as demoted only when all its routes are.
    modelKey key{.pin = kNotPinned, .cls = 2, .pos = kNoRankPosition, .at = at, .demoted = true};
    for (const auto& r : routes) {
      if (int64_t pin = pinIndex(in_.route.settings->PinnedModels, r.ProviderName, r.Model); pin >= 0)
        key.pin = std::min(key.pin, pin);
      if (auto m = ranking->Match(r.Model)) key.pos = std::min(key.pos, m->Position);
    }
    // Decided before the statistics are read: a group without pin and position goes to the tail
    // whatever its record is.
    if (key.pin == kNotPinned && key.pos == kNoRankPosition) {
      unranked.push_back(std::move(routes));
      continue;
    }
    key.cls = measuredClass(routes);
    for (const auto& r : routes) {
      if (!modelStats(in_.route, r.ProviderName, r.Model).demoted) {
        key.demoted = false;
        break;
      }
    }
    ranked.emplace_back(key, std::move(routes));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return modelKeyLess(a.first, b.first); });

  std::vector<routeList> levels;
  for (auto& [key, routes] : ranked) levels.push_back(std::move(routes));
  routeList tail;
  // The routes cut off by the top n were put first in unranked. As the price sort is stable, they
  // stay ahead of unmatched models within the same price level.
  for (const auto& g : unranked) append(tail, g);
  if (!tail.empty()) levels.push_back(byPriceLevel(*this, tail));
  liveFirst(*this, levels);
  return levels;
}

int routeLevels::measuredClass(const routeList& group) const {
  std::shared_ptr<const routeStatsMap> stats = in_.route.stats();
  if (!stats) return 2;
  int cls = 2;
  for (const auto& r : group) {
    auto it = stats->find(routeStatsKey(r.ProviderName, r.Model));
    if (it == stats->end()) continue;
    // One proven route settles the class even after a failing one, whereas a failure only sets 1
    // and the search goes on. An entry with neither failures nor successes leaves the class as it
    // is.
    if (it->second.failures == 0 && it->second.successes > 0) return 0;
    if (it->second.failures > 0) cls = 1;
  }
  return cls;
}

std::pair<std::vector<routeList>, std::vector<routeList>> routeLevels::pinnedGroups(
    const std::vector<routeList>& groups) const {
  std::vector<std::pair<int64_t, const routeList*>> lead;
  std::vector<routeList> rest;
  for (const auto& g : groups) {
    const int64_t pin =
        g.empty() ? -1 : pinIndex(in_.route.settings->PinnedModels, g.front().ProviderName, g.front().Model);
    if (pin >= 0) {
      lead.emplace_back(pin, &g);
    } else {
      rest.push_back(g);
    }
  }
  std::stable_sort(lead.begin(), lead.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<routeList> leadGroups;
  leadGroups.reserve(lead.size());
  for (const auto& [pin, g] : lead) leadGroups.push_back(*g);
  return {std::move(leadGroups), std::move(rest)};
}

int64_t routeLevels::firstCooling(const routeList& level) const {
  for (size_t i = 0; i < level.size(); ++i)
    if (routeCooling(level[i])) return static_cast<int64_t>(i);
  return -1;
}

std::vector<routeList> routeLevels::spreadGroups(const routeList& level, uint64_t turn) const {
  // The cut is made at the first cooling route, whatever follows it. For {a live, b cooling, c
  // live} the head is {a} and the tail {b, c}. A level that starts with a cooling route has an
  // empty head and so comes back whole.
  const int64_t cooling = firstCooling(level);
  const size_t start = cooling < 0 ? level.size() : static_cast<size_t>(cooling);
  const routeList head(level.begin(), level.begin() + static_cast<std::ptrdiff_t>(start));
  const routeList tail(level.begin() + static_cast<std::ptrdiff_t>(start), level.end());

  std::vector<routeList> groups = modelGroups(head);
  if (groups.size() < 3) return {level};

  auto [out, rest] = pinnedGroups(groups);
  if (rest.size() < 2) {
    for (auto& g : rest) out.push_back(std::move(g));
  } else {
    const size_t k = rest.size();
    // The turn picks the starting group and the others follow in a circle. With 3 groups and turn
    // 7, first is 1 and the order is 1, 2, 0.
    const size_t first = static_cast<size_t>(turn % k);
    for (size_t i = 0; i < k; ++i) out.push_back(std::move(rest[(first + i) % k]));
  }
  // out cannot be empty here, as at least three groups were split between it and rest.
  append(out.back(), tail);
  return out;
}

std::vector<routeList> routeLevels::walkGroups(const base::Context& ctx, const routeList& level, uint64_t turn) const {
  if (!ctx.Deadline()) return spreadGroups(level, turn);
  // Under a deadline every model is a group of its own, so each gets its
  // own share of the time; models that start cooling go last.
  routeList flat;
  // Flattening keeps the order chosen by the turn, and grouping again brings a model's routes from
  // the cooling tail back to its live ones. For a1, b1, a2 the groups are {a1, a2} and {b1}.
  for (const auto& g : spreadGroups(level, turn)) append(flat, g);
  std::vector<routeList> dispatch;
  routeList cooling;
  for (auto& g : modelGroups(flat)) {
    if (routeCooling(g.front())) {
      append(cooling, g);
    } else {
      dispatch.push_back(std::move(g));
    }
  }
  // When every model starts cooling, they are still returned, together in one group. An empty
  // level likewise gives one empty group.
  if (dispatch.empty()) return {std::move(cooling)};
  append(dispatch.back(), cooling);
  return dispatch;
}

}  // namespace vastolin::gateway
