// The background seat sync: started once by the server after it listens, it
// makes the configuration's protected credential cache and refreshes every
// seat with an unexpired credential about once a minute, the first pass at
// once, until its context ends.
//
// Thread safety: StartCredentialSync returns at once; one sync task per
// configuration. A pass copies the seat table under tenantMu, releases it
// and then takes each seat's mu in turn, so a background refresh never
// overlaps a request's refresh of the same seat.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace vastolin::gateway {

struct Config;

inline constexpr base::Duration credentialSyncInterval = std::chrono::seconds(60);
// The period of the sync; tests may replace it before the sync starts.
inline base::Duration syncInterval = credentialSyncInterval;

// Starts the seat sync of cfg, ending with ctx; only the first call of a
// configuration does anything. The cache is made beside the capability
// store's file and announced in the log; without one the sync runs alone.
void StartCredentialSync(const std::shared_ptr<Config>& cfg, const base::Context& ctx);

// d × (1 + 0.2 × (2u − 1)), truncated to whole nanoseconds: within
// [0.8 d, 1.2 d). jittered draws u from 53 random bits.
base::Duration jitteredBy(base::Duration d, double u);
base::Duration jittered(base::Duration d);

// One pass: refreshes every seat whose stored token is set and whose
// credential has not expired at the seat clock's now, logging a failure.
void syncTenants(Config& cfg, const base::Context& ctx);

}  // namespace vastolin::gateway
