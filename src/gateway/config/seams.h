// The replaceable seams of a configuration, in one value: its clocks, the
// environment look-up of its keys, the host look-up of the acceptance fence
// with its clock, the hooks of the probe scheduler and the probes, the time
// limit of a catalog fetch, the providers' wait for the words of a status
// that speaks alone and the level walk's clock and budget. An unset
// member means the real one (the system clock, the process environment, the
// system resolver, the machine's zone, a plain wait or pause, the
// scheduler's own cycle, the default limit). A configuration is built with
// one (LoadConfig, assembly/load_config.h), holds it as one member, and a
// seat configuration shares its shared configuration's. The host look-up and
// its clock are read once, when the configuration's resolver
// (host_resolver.h) is made from them as it is assembled.
//
// Thread safety: a plain value, set while its configuration is built and
// read without a lock afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::gateway {

struct Seams {
  // ---- Clocks.
  // The seat clock: seat credential expiry, the seat table and the expiry
  // of provider credential bundles (Config::seatNow).
  base::NowFunc syncNow{};
  // The clock of the installed-ranking watch (Config::rankingNow).
  base::NowFunc nowSeam{};
  // The clock of the usage statistics (Config::statsNow), the probe
  // scheduler and route health.
  base::NowFunc now{};
  // The clock of the catalog's freshness and check times.
  base::NowFunc catalogNow{};

  // ---- The process environment as the key slots read it (a missing
  // variable is "").
  std::function<std::string(const std::string& name)> lookupEnv{};

  // ---- The host look-up of the acceptance fence (the address texts of a
  // name, empty when it resolves to nothing) and the clock of its cache.
  std::function<std::vector<std::string>(const std::string& host)> lookupHost{};
  base::NowFunc lookupNow{};

  // ---- The probe scheduler and the probes (assembly/probe_scheduler.h):
  // the sweep zone as its offset east of UTC in seconds at an instant
  // (unset: the machine's local zone), the wait until a wake time (true
  // when it came, false when the context ended first), the cycle the
  // scheduler runs, and the pause of a probe's retry backoff and of sweep
  // pacing (an error when the context ended first).
  std::function<int(base::Time)> sweepLoc{};
  std::function<bool(const base::Context&, base::Time)> sweepWait{};
  std::function<int(const base::Context&)> sweepRun{};
  std::function<base::Error(const base::Context&, base::Duration)> probeSleep{};

  // ---- The time limit of one provider's model-list fetch (zero:
  // modelDiscoveryTimeout).
  base::Duration catalogFetchTimeout{};

  // ---- Each provider's wait for the words of a status that speaks alone
  // (zero: ai::DefaultSpeakingWordsWait).
  base::Duration speakingWordsWait{};

  // ---- The level walk (planning/level_walk.h): the clock of its deadline,
  // its dispatch shares and their timers (null: the system clock), and,
  // above 0, its budget in place of walk_budget_sec.
  base::Clock* walkClock = nullptr;
  base::Duration walkBudget{0};
  // The smallest share of a dispatch group while time allows; unset: the
  // walk's own floor, 0 or less: none.
  std::optional<base::Duration> dispatchFloor{};
};

}  // namespace vastolin::gateway
