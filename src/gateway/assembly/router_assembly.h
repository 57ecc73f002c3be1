// Router assembly: turns a configuration's declared providers and their key
// slots into its router. It splits the providers by key slot and publishes
// the split list as the settings, resolves the key ring, builds one routed
// provider per enabled provider with a key (or allowed without one), the
// default and acceptance chains and the seeded model catalog, and makes the
// response store when there is none.
//
// Thread safety: runs while the configuration is built, before it is shared
// with another thread (config.h), and may run again on it then; it starts
// from the declared providers every time.
#pragma once

#include "ai/stream_limits.h"
#include "base/error.h"

namespace vastolin::gateway {

struct Config;

// Builds the router of cfg, its streamed walks held by streamLimits, and
// everything above; an error when a provider's time limit is out of range, a
// key slot's name is another provider's, or no enabled provider has
// credentials.
base::Error buildRouter(Config& cfg, ai::StreamLimits streamLimits = {});

}  // namespace vastolin::gateway
