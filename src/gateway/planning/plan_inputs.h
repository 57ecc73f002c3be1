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

#include "base/clock.h"

namespace vastolin::ai {
class LLMRouter;
}

namespace vastolin::gateway {

struct Config;
struct Settings;

struct planInputs {
  // The settings in force: the providers, the pins, auto_top_models and
  // walk_budget_sec. Never null.
  std::shared_ptr<const Settings> settings{};
  // The configuration whose route vocabulary planning asks (eligibility,
  // keys, pins, the ranked automatic chain, usage signals, the catalog
  // snapshot and the ranking in use) and whose default chain seeds the
  // automatic one without a ranking. Never null.
  const Config* config = nullptr;
  // Route health: which routes the router cools now; null when there is no
  // router, and every route counts as live.
  const ai::LLMRouter* health = nullptr;
  // The clock of the walk deadline, the dispatch shares and their timers.
  // Never null.
  base::Clock* clock = &base::SystemClock();
  // The turn counter of the walk, shared by every request planned over the
  // same configuration. Never null.
  std::atomic<uint64_t>* turns = nullptr;
  // Above 0: the walk budget, in place of walk_budget_sec.
  base::Duration walkBudget{0};
};

// The planning inputs of a configuration: its settings, its router as the
// route health, its walk clock, turn counter and walk budget seam.
planInputs planInputsOf(const Config& cfg);

}  // namespace vastolin::gateway
