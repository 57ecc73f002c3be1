// The route health loop: started once by the server after it listens, it
// probes route health in a task of its own until its context ends.
//
// Thread safety: startHealthLoop returns at once; the loop shares only the
// configuration, whose own contract applies.
#pragma once

#include <memory>

#include "base/context.h"

namespace vastolin::gateway {

struct Config;

// Starts the route health loop of cfg, ending with ctx. Route health probing
// is not built yet, so no loop runs.
void startHealthLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx);

}  // namespace vastolin::gateway
