/*
 * Collects what planning reads from one configuration, mostly as pointers into it, so the
 * configuration must outlive every planner; the system clock serves when no walk clock is set.
 */
#include "gateway/planning/plan_inputs.h"

#include "gateway/config/config.h"

namespace vastolin::gateway {

planInputs planInputsOf(const Config& cfg) {
  return planInputs{.route = routeViewOf(cfg),
                    .defaultChain = &cfg.Chain,
                    .clock = cfg.seams.walkClock != nullptr ? cfg.seams.walkClock : &base::SystemClock(),
                    .turns = &cfg.spread,
                    .walkBudget = cfg.seams.walkBudget,
                    .dispatchFloor = cfg.seams.dispatchFloor};
}

}  // namespace vastolin::gateway
