// Route levels and dispatch groups: how the level walk cuts a planned chain
// into levels tried one after the other (price levels for automatic routing,
// one level per ranked model or family for coding clients, the whole chain
// for a named model) and every level into dispatch groups, each of which is
// one router call. Within a level the unpinned models rotate with a turn
// that the walk draws from a counter shared by all requests, so that
// concurrent requests spread over the free models instead of all starting
// on the first. routeLevels is built from the planning inputs
// (plan_inputs.h).
//
// Thread safety: everything here is a pure function of its arguments and of
// what it reads at call time through guarded accessors (the router's
// cooldowns, the ranking in use, the usage statistics, the pins); many
// requests may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/types.h"
#include "base/context.h"
#include "gateway/planning/plan_inputs.h"

namespace vastolin::gateway {

// The order key of one model group in the model-first split. kNotPinned and
// kNoRankPosition (pinned_models.h) stand for no pin and no position, so
// both compare after every real value.
struct modelKey {
  int64_t pin = 0;
  int cls = 2;  // measuredClass: 0 proven, 1 failing, 2 unmeasured
  int64_t pos = 0;
  size_t at = 0;  // the group's index among all groups of the chain
  bool demoted = false;
  friend bool operator==(const modelKey&, const modelKey&) = default;
};

// Whether group a goes before group b: not demoted first, then by pin,
// class, position and first appearance.
bool modelKeyLess(const modelKey& a, const modelKey& b);

// The routes grouped by normalizeCapabilityModel(model): groups in order of
// first appearance, routes in list order.
std::vector<std::vector<ai::ChainEntry>> modelGroups(const std::vector<ai::ChainEntry>& routes);

// Route levels and dispatch groups of planned chains. They read the router's
// cooldowns, the ranking in use, the pins and the usage statistics, and
// change none of them; every route of a chain lands in exactly one level
// and, within it, in exactly one group.
class routeLevels {
 public:
  explicit routeLevels(planInputs in) : in_(std::move(in)) {}

  // The route's kind with a free model counted as free: 0, 2 or 3.
  int priceLevel(const ai::ChainEntry& route) const;
  // There is a router and it reports the route not usable now.
  bool routeCooling(const ai::ChainEntry& route) const;
  // The levels of a chain: the chain itself for a named model, the
  // model-first levels for a coding client while a ranking is in use, else
  // the price levels in ascending order; live levels first.
  std::vector<std::vector<ai::ChainEntry>> splitLevels(std::string_view requested,
                                                       const std::vector<ai::ChainEntry>& chain, bool coding) const;
  // One level per pinned or ranked model group (one per family), best
  // first, then one tail level of the rest; none without a ranking in use.
  std::optional<std::vector<std::vector<ai::ChainEntry>>> modelFirstLevels(
      const std::vector<ai::ChainEntry>& chain) const;
  // 0 when some route succeeded with no failure since, 1 when some route
  // failed since its last success, else 2 (also without a ledger).
  int measuredClass(const std::vector<ai::ChainEntry>& group) const;
  // The groups whose first route is pinned, by pin index, and the others.
  std::pair<std::vector<std::vector<ai::ChainEntry>>, std::vector<std::vector<ai::ChainEntry>>> pinnedGroups(
      const std::vector<std::vector<ai::ChainEntry>>& groups) const;
  // The index of the first cooling route of the level, or -1.
  int64_t firstCooling(const std::vector<ai::ChainEntry>& level) const;
  // One group per model of the live head when it has 3 models or more
  // (pinned first, the others rotated by turn), the cooling tail joining
  // the last; else the whole level as one group.
  std::vector<std::vector<ai::ChainEntry>> spreadGroups(const std::vector<ai::ChainEntry>& level,
                                                        uint64_t turn) const;
  // The dispatch groups of a level: spreadGroups, or under a deadline of
  // ctx one group per model with the models that start cooling last.
  std::vector<std::vector<ai::ChainEntry>> walkGroups(const base::Context& ctx,
                                                      const std::vector<ai::ChainEntry>& level,
                                                      uint64_t turn) const;

 private:
  planInputs in_;
};

}  // namespace vastolin::gateway
