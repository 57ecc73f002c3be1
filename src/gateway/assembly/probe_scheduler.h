// The probe scheduler: keeps the tool-capability store current while the
// gateway serves. It re-applies to the router the route cooldowns that live
// probe records call for, then runs a probe cycle once a day at a local time
// of day (probe_sweep_time, or the former probe_sweep_hour_utc), catches up
// at once when the last sweep is more than a day old, and between sweeps
// re-probes the routes that the router holds cooled for quota, each at most
// every 10 minutes. Sweep is the sweep command's cycle, recorded the same
// way.
//
// Thread safety: one scheduler task per serving process runs its cycles and
// rechecks one after the other. The functions read the configuration's
// settings and seams (set before serving) and reach the store and the
// router through their own locks; none holds a lock across a probe or a
// wait.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"

namespace vastolin::gateway {

struct Config;

// A sweep is overdue when the last one is older than this.
inline constexpr base::Duration probeInterval = std::chrono::hours(24);
// Least spacing of two rechecks of one quota-cooled route.
inline constexpr base::Duration quotaRecheckInterval = std::chrono::minutes(10);
// The daily sweep's hour when no valid setting gives one.
inline constexpr int defaultSweepHour = 5;

// The offset east of UTC, in seconds, of the sweep zone at t: seams.sweepLoc
// when set, else the machine's local zone.
int sweepOffset(const Config& cfg, base::Time t);
// The local hour and minute of the daily sweep.
std::pair<int, int> sweepClockTime(const Config& cfg);
// The first daily sweep time after now, in the sweep zone.
base::Time nextSweep(const Config& cfg, base::Time now);
// No store, no recorded sweep, or the last one more than a day old.
bool sweepOverdue(const Config& cfg, base::Time now);
// The recorded next sweep has come, or the sweep is overdue.
bool sweepDue(const Config& cfg, base::Time now);
// The one warning about the sweep time settings, or empty.
std::string sweepTimeWarning(const Config& cfg);
// Waits until t or until ctx ends (seams.sweepWait when set): true when t
// came.
bool waitUntil(const Config& cfg, const base::Context& ctx, base::Time t);

// The scheduler's cycle (seams.sweepRun when set), its sweep times recorded
// and its log line written.
void sweepAndRecord(const base::Context& ctx, Config& cfg);
// The sweep command's cycle with its sweep times recorded; answers the
// number of models probed.
int Sweep(const base::Context& ctx, Config& cfg);

// The routes of enabled providers that the router holds cooled for quota,
// in configuration order, then model order.
std::vector<ai::ChainEntry> quotaCooledRoutes(const Config& cfg);
// The earliest recheck of a quota-cooled route; zero when none is due.
base::Time nextQuotaRecheck(const Config& cfg);
// Re-probes the quota-cooled routes not probed in the last 10 minutes;
// answers the number probed.
int recheckQuotaRoutes(const base::Context& ctx, const Config& cfg);

// Cools on the router, for the rest of their lifetime, the routes whose
// live probe records call for it and that are usable now.
void restoreProbeCooldowns(const Config& cfg);

// The scheduler task: the warning, the catch-up sweep or the next sweep
// time recorded, then waits, sweeps and rechecks until waitUntil answers
// false.
void runProbeScheduler(const base::Context& ctx, Config& cfg);

}  // namespace vastolin::gateway
