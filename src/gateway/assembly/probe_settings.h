// The probe settings of ai.yaml as the probes read them: nothing refuses
// them at load (the interval is only capped there, at ten years), so each is
// read at use and a value out of range takes its fallback there.
//
// Thread safety: pure reads of settings that do not change while serving.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

// Paid probes of one cycle over all providers (plain walk only).
inline constexpr int64_t defaultProbePaidCap = 20;
// Probes of one provider in flight at once (ranking sweep only).
inline constexpr int64_t defaultProbeConcurrency = 1;
// Least time between two probe starts of one provider (ranking sweep only).
inline constexpr int64_t defaultProbeIntervalMs = 500;

// probe_spend_limit, or defaultProbeSpendLimit below 1: paid probes per
// provider and UTC day.
inline int64_t probeSpendLimit(const Config& cfg) {
  const int64_t limit = cfg.settings().ProbeSpendLimit;
  return limit < 1 ? defaultProbeSpendLimit : limit;
}

// probe_paid_cap, or defaultProbePaidCap below 1.
inline int64_t probePaidCap(const Config& cfg) {
  const int64_t cap = cfg.settings().ProbePaidCap;
  return cap < 1 ? defaultProbePaidCap : cap;
}

// probe_concurrency, or defaultProbeConcurrency at 0 or below.
inline int64_t probeConcurrency(const Config& cfg) {
  const int64_t concurrency = cfg.settings().ProbeConcurrency;
  return concurrency <= 0 ? defaultProbeConcurrency : concurrency;
}

// The spacing of probe starts: probe_min_interval_ms, 500 ms at 0, none
// (zero) below 0.
inline base::Duration probeMinInterval(const Config& cfg) {
  const int64_t setting = cfg.settings().ProbeMinIntervalMs;
  if (setting < 0) return base::Duration::zero();
  // Held to what a duration in nanoseconds can carry.
  constexpr int64_t maxMs = base::Duration::max().count() / 1'000'000;
  const int64_t ms = setting == 0 ? defaultProbeIntervalMs : setting;
  return std::chrono::milliseconds(ms < maxMs ? ms : maxMs);
}

}  // namespace vastolin::gateway
