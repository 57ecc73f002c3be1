#include "gateway/planning/plan_inputs.h"

#include "gateway/config/config.h"

namespace vastolin::gateway {

planInputs planInputsOf(const Config& cfg) {
  return planInputs{.route = routeViewOf(cfg),
                    .defaultChain = &cfg.Chain,
                    .clock = cfg.walkClock,
                    .turns = &cfg.spread,
                    .walkBudget = cfg.walkBudgetSeam};
}

}  // namespace vastolin::gateway
