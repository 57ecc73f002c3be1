// The planners of a test's configuration, built from its planning inputs as
// serving builds them for each request.
#pragma once

#include "gateway/planning/chain_plan.h"
#include "gateway/planning/level_walk.h"
#include "gateway/planning/plan_inputs.h"
#include "gateway/planning/route_levels.h"

namespace vastolin::gateway {

inline chainPlanner chainsOf(const Config& cfg) { return chainPlanner(planInputsOf(cfg)); }
inline routeLevels levelsOf(const Config& cfg) { return routeLevels(planInputsOf(cfg)); }
inline levelWalk walkOf(const Config& cfg) { return levelWalk(planInputsOf(cfg)); }

}  // namespace vastolin::gateway
