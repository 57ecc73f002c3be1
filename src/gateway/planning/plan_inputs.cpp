#include "gateway/planning/plan_inputs.h"

#include "ai/router.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

planInputs planInputsOf(const Config& cfg) {
  return planInputs{.settings = cfg.sharedSettings(),
                    .config = &cfg,
                    .health = cfg.Router.get(),
                    .clock = cfg.walkClock,
                    .turns = &cfg.spread,
                    .walkBudget = cfg.walkBudgetSeam};
}

}  // namespace vastolin::gateway
