// What route planning reads, named one by one. The chain planner, the route
// levels and the level walk (chain_plan.h, route_levels.h, level_walk.h) are
// built from one planInputs and change none of what it points to: they only
// read, so any number of requests may plan at once over the same inputs.
//
// Thread safety: a plain value of pointers; what they point to is read
// through its own guarded accessors (the ranking in use, the catalog
// snapshot, the capability store, the usage statistics, the router's
// cooldowns) and must outlive every planner built from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "gateway/config/route_view.h"

namespace vastolin::gateway {

struct Config;

struct planInputs {
  // What route judgement reads (route_view.h): the settings in force (the
  // providers, the pins, auto_top_models and walk_budget_sec), the fence,
  // the keys, the capability store, the ranking in use, the catalog
  // snapshot, the usage signals and route health, which is null when there
  // is no router, and every route counts as live then.
  routeView route{};
  // The default chain, which seeds the automatic one without a ranking.
  // Never null.
  const std::vector<ai::ChainEntry>* defaultChain = nullptr;
  // The clock of the walk deadline, the dispatch shares and their timers.
  // Never null.
  base::Clock* clock = &base::SystemClock();
  // The turn counter of the walk, shared by every request planned over the
  // same configuration. Never null.
  std::atomic<uint64_t>* turns = nullptr;
  // Above 0: the walk budget, in place of walk_budget_sec.
  base::Duration walkBudget{0};
  // The smallest share of a dispatch group while time allows; unset:
  // DispatchFloor (level_walk.h), 0 or less: none.
  std::optional<base::Duration> dispatchFloor{};
};

// The planning inputs of a configuration: its route view, its default
// chain, its walk clock, turn counter and walk budget seam.
planInputs planInputsOf(const Config& cfg);

}  // namespace vastolin::gateway
