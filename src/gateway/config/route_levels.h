// Route levels and dispatch groups: how the level walk cuts a planned chain
// into levels tried one after the other (price levels for automatic routing,
// one level per ranked model or family for coding clients, the whole chain
// for a named model) and every level into dispatch groups, each of which is
// one router call. Within a level the unpinned models rotate with a turn
// that the walk draws from a counter shared by all requests, so that
// concurrent requests spread over the free models instead of all starting
// on the first. The Config methods of this concern (priceLevel,
// routeCooling, splitLevels, modelFirstLevels, measuredClass, pinnedGroups,
// firstCooling, spreadGroups, walkGroups) are declared in config.h.
//
// Thread safety: everything here is a pure function of its arguments and of
// what it reads at call time through guarded accessors (the router's
// cooldowns, the ranking in use, the usage statistics, the pins); many
// requests may call them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ai/types.h"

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

}  // namespace vastolin::gateway
