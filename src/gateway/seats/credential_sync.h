// The background seat sync: started once by the server after it listens, it
// keeps the seats' provider credentials fresh until its context ends.
//
// Thread safety: StartCredentialSync returns at once; the sync shares only
// the configuration, whose own contract applies.
#pragma once

#include <memory>

#include "base/context.h"

namespace vastolin::gateway {

struct Config;

// Starts the seat sync of cfg, ending with ctx. Seat configurations are not
// built yet, so there is nothing to keep fresh and no task runs.
void StartCredentialSync(const std::shared_ptr<Config>& cfg, const base::Context& ctx);

}  // namespace vastolin::gateway
