// The probe loop: started once by the serve command before the listener, it
// re-applies the router cooldowns of live probe records and then runs the
// probe scheduler (daily sweep, rechecks of quota-cooled routes) in a task
// of its own until its context ends.
//
// Thread safety: StartProbeLoop returns at once; the loop shares only the
// configuration, whose own contract applies.
#pragma once

#include <memory>

#include "base/context.h"

namespace vastolin::gateway {

struct Config;

// Starts the probe loop of cfg, ending with ctx. The probe scheduler is not
// built yet, so nothing is re-applied and no task runs.
void StartProbeLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx);

}  // namespace vastolin::gateway
