/*
 * Drives the tool probing of a serving gateway from one loop: runProbeScheduler takes the nearer
 * of the next daily sweep and the next quota recheck, waits for it and, on waking, asks sweepDue
 * which of the two to run. Sweep times are worked out as local clock readings and turned into
 * instants by fromWall, so the hour holds when the zone's offset changes. The store carries the
 * state between steps: sweepAndRecord writes the times that sweepDue reads, and probe records
 * space the rechecks. Without a store no recheck is planned and each wake counts as a sweep.
 */
#include "gateway/assembly/probe_scheduler.h"

#include <ctime>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "ai/router.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/assembly/probe_cycle.h"
#include "gateway/assembly/probe_settings.h"
#include "gateway/assembly/tool_probe.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

namespace {

using std::chrono::days;
using std::chrono::floor;

// The longest single wait of waitUntil: the wall clock is read again after
// it, so a changed clock or a suspended machine delays a wake by no more.
constexpr base::Duration kSweepWaitSlice = std::chrono::minutes(1);

// Rounds down, so an instant before 1970 also falls in its own second. localtime_r fills the
// caller's struct instead of a buffer shared between threads; if it fails, the zone counts as UTC.
int localOffset(base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

// A local clock reading (a time of day on a date, held as if it were UTC)
// as an instant of the sweep zone.
base::Time fromWall(const Config& cfg, base::Time wall) {
  // The offset depends on the instant being sought, so it is looked up twice. Say the offset goes
  // from -5 to -4 hours at 07:00 UTC and wall is 05:00 that day: the first lookup, at 05:00 UTC,
  // gives -5 and a guess of 10:00 UTC; the second, at the guess, gives -4 and the right answer,
  // 09:00 UTC.
  const base::Time guess = wall - std::chrono::seconds(sweepOffset(cfg, wall));
  return wall - std::chrono::seconds(sweepOffset(cfg, guess));
}

// "H:MM" or "HH:MM" with an hour of 0 to 23 and minutes of 00 to 59.
std::optional<std::pair<int, int>> parseSweepTime(std::string_view text) {
  // Minutes need exactly two characters: "5:00" has its colon at 1 and a length of 4 and passes,
  // while "05:0" has its colon at 2, needs a length of 5 and fails.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  auto digits = [](std::string_view s) {
    int v = 0;
    for (char c : s) {
      // A sign, blank or letter gives -1, which the range check below refuses.
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const int hour = digits(text.substr(0, colon));
  const int minute = digits(text.substr(colon + 1));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

bool blankSetting(std::string_view s) { return base::TrimSpace(s).empty(); }

// The time of a live inconclusive record plus the recheck spacing.
std::optional<base::Time> recheckAfterRecord(toolCapabilities& caps, const ai::ChainEntry& route) {
  // Keeps no timer per route: the spacing follows from the record's own time, so it also holds for
  // a record that a sweep left.
  std::optional<probeInconclusive> rec = caps.verdicts().inconclusiveReason(route.ProviderName, route.Model);
  if (!rec) return std::nullopt;
  return rec->At + quotaRecheckInterval;
}

}  // namespace

int sweepOffset(const Config& cfg, base::Time t) { return cfg.seams.sweepLoc ? cfg.seams.sweepLoc(t) : localOffset(t); }

std::pair<int, int> sweepClockTime(const Config& cfg) {
  const Settings& s = cfg.settings();
  const std::string_view set = base::TrimSpace(s.ProbeSweepTime);
  if (auto parsed = parseSweepTime(set)) return *parsed;
  // A sweep time that is set but unreadable goes straight to the default and does not fall back to
  // the former UTC hour. An hour of 0 counts as not set.
  if (!set.empty() || s.ProbeSweepHourUTC < 1 || s.ProbeSweepHourUTC > 23) return {defaultSweepHour, 0};
  // Today's offset turns the UTC hour into a local one. Hour 3 at an offset of -5 hours falls at
  // 22:00 of the day before; rounding down to that day gives 22:00, not a negative time.
  const base::Time at = floor<days>(cfg.statsNow()) + std::chrono::hours(s.ProbeSweepHourUTC);
  const base::Time local = at + std::chrono::seconds(sweepOffset(cfg, at));
  const auto ofDay = floor<std::chrono::minutes>(local - floor<days>(local));
  return {static_cast<int>(ofDay.count() / 60), static_cast<int>(ofDay.count() % 60)};
}

base::Time nextSweep(const Config& cfg, base::Time now) {
  const auto [hour, minute] = sweepClockTime(cfg);
  // The date is the local one: at 23:00 UTC with an offset of +2 hours the local day is already
  // tomorrow's, and its sweep time is the one to try first.
  const base::Time day = floor<days>(now + std::chrono::seconds(sweepOffset(cfg, now)));
  const base::Duration ofDay = std::chrono::hours(hour) + std::chrono::minutes(minute);
  const base::Time today = fromWall(cfg, day + ofDay);
  // Strictly later, so a call made exactly at the sweep time answers the next day's; otherwise the
  // loop would be given the same instant again.
  if (today > now) return today;
  // The day is added to the clock reading before the conversion, so the sweep keeps its local hour
  // even where the two instants lie 23 or 25 hours apart.
  return fromWall(cfg, day + days(1) + ofDay);
}

bool sweepOverdue(const Config& cfg, base::Time now) {
  if (cfg.toolCaps == nullptr) return true;
  std::optional<base::Time> last = cfg.toolCaps->probes().lastSweep();
  if (!last || *last == base::Time{}) return true;
  return now - *last > probeInterval;
}

bool sweepDue(const Config& cfg, base::Time now) {
  if (cfg.toolCaps != nullptr) {
    std::optional<base::Time> next = cfg.toolCaps->probes().nextSweep();
    // The age of the last sweep is not enough here: after one begun at 05:00:01, a wake at
    // 05:00:00 the next day is a second short of overdue, and only the recorded time makes it due.
    if (next && *next != base::Time{} && now >= *next) return true;
  }
  return sweepOverdue(cfg, now);
}

std::string sweepTimeWarning(const Config& cfg) {
  const Settings& s = cfg.settings();
  const bool timeSet = !blankSetting(s.ProbeSweepTime);
  // An unreadable time is reported before the former key is looked at, so at most one warning
  // comes out even when both settings are present.
  if (timeSet && !parseSweepTime(base::TrimSpace(s.ProbeSweepTime)))
    return fmt::format("probe_sweep_time {} is not a local time of day like 05:00; using the default {:02}:00",
                       base::Quote(s.ProbeSweepTime), defaultSweepHour);
  if (s.ProbeSweepHourUTC == 0) return {};
  if (timeSet) return "probe_sweep_hour_utc is ignored because probe_sweep_time is set; remove probe_sweep_hour_utc";
  const auto [hour, minute] = sweepClockTime(cfg);
  return fmt::format(
      "probe_sweep_hour_utc is the former key: honoured as {:02}:{:02} local time; replace it with probe_sweep_time "
      "(local time of the machine, e.g. \"{:02}:{:02}\")",
      hour, minute, hour, minute);
}

bool waitUntil(const Config& cfg, const base::Context& ctx, base::Time t) {
  if (cfg.seams.sweepWait) return cfg.seams.sweepWait(ctx, t);
  for (;;) {
    // Checked before the time, so an ended context answers false even when t has already passed,
    // and no new sweep starts during shutdown.
    if (ctx.Done()) return false;
    const base::Duration left = t - cfg.statsNow();
    if (left <= base::Duration::zero()) return true;
    if (ctx.WaitFor(left < kSweepWaitSlice ? left : kSweepWaitSlice)) return false;
  }
}

void sweepAndRecord(const base::Context& ctx, Config& cfg) {
  // Taken before the cycle, so the recorded sweep time is its start and the length of a cycle does
  // not push the next one later.
  const base::Time now = cfg.statsNow();
  const int probed = cfg.seams.sweepRun ? cfg.seams.sweepRun(ctx) : runProbeCycle(ctx, cfg);
  const base::Time next = nextSweep(cfg, now);
  if (cfg.toolCaps != nullptr) cfg.toolCaps->probes().setSweepTimes(now, next);
  base::Logf("tool probe cycle finished models_probed={} next_sweep={}", probed,
             base::FormatRFC3339Offset(next, sweepOffset(cfg, next)));
}

// Calls runProbeCycle directly, without the sweepRun seam or a log line. Recording the times lets
// a gateway started within a day skip its catch-up sweep.
int Sweep(const base::Context& ctx, Config& cfg) {
  const base::Time now = cfg.statsNow();
  const int probed = runProbeCycle(ctx, cfg);
  if (cfg.toolCaps != nullptr) cfg.toolCaps->probes().setSweepTimes(now, nextSweep(cfg, now));
  return probed;
}

std::vector<ai::ChainEntry> quotaCooledRoutes(const Config& cfg) {
  std::vector<ai::ChainEntry> out;
  if (cfg.Router == nullptr) return out;
  const routeView view = routeViewOf(cfg);
  for (const ProviderEntry& entry : cfg.settings().Providers) {
    const std::string name(base::TrimSpace(entry.Name));
    if (name.empty() || blankSetting(entry.BaseURL) || !entry.Enabled) continue;
    // Configured models take precedence; the listed ones stand in only for a provider that
    // configures none.
    std::vector<std::string> models = modelNames(entry);
    if (models.empty()) models = providerListed(view, entry.Name);
    std::set<std::string> seen;
    for (const std::string& listed : models) {
      const std::string model(base::TrimSpace(listed));
      if (model.empty() || !seen.insert(name + "/" + model).second) continue;
      // The reason must be quota: a route cooled for another cause is left to the router and is
      // not rechecked.
      if (cfg.Router->RouteCooldownReason(name, model) == ai::kClassQuota)
        out.push_back(ai::ChainEntry{.ProviderName = name, .Model = model});
    }
  }
  return out;
}

base::Time nextQuotaRecheck(const Config& cfg) {
  if (cfg.toolCaps == nullptr) return {};
  const std::vector<ai::ChainEntry> routes = quotaCooledRoutes(cfg);
  if (routes.empty()) return {};
  const base::Time now = cfg.statsNow();
  std::optional<base::Time> earliest;
  for (const ai::ChainEntry& route : routes) {
    base::Time at = recheckAfterRecord(*cfg.toolCaps, route).value_or(now);
    // A time already past is moved a full spacing ahead. recheckQuotaRoutes may skip a route, for
    // want of a key for example, and leave its record as it was; a past time would then end each
    // wait at once and spin the loop. With a record of 12:00 and now 12:15, the answer is 12:25,
    // not 12:10.
    if (at <= now) at = now + quotaRecheckInterval;
    if (!earliest || at < *earliest) earliest = at;
  }
  return *earliest;
}

int recheckQuotaRoutes(const base::Context& ctx, const Config& cfg) {
  toolCapabilities* caps = cfg.toolCaps.get();
  if (caps == nullptr) return 0;
  const std::vector<ai::ChainEntry> routes = quotaCooledRoutes(cfg);
  if (routes.empty()) return 0;
  const base::Time now = cfg.statsNow();
  int checked = 0;
  const routeView view = routeViewOf(cfg);
  for (const ai::ChainEntry& route : routes) {
    if (ctx.Done()) return checked;
    // Probed within the spacing: its record's time sets the next recheck.
    if (std::optional<base::Time> due = recheckAfterRecord(*caps, route); due && *due > now) continue;
    const ProviderEntry* entry = cfg.provider(route.ProviderName);
    if (entry == nullptr || !routeSupportsTools(view, route.ProviderName, route.Model)) continue;
    const std::vector<std::string> keys = resolveKeys(keySourceOf(cfg), *entry);
    // Only a provider that names a key variable needs a key; one that names none is probed
    // without.
    if (!entry->APIKeyEnv.empty() && keys.empty()) continue;
    // Rechecks answer to the same daily count of paid probes per provider as the limit setting
    // gives; at the limit, the route waits while free models go on.
    if (probeIsPaid(*entry, route.Model) && caps->probes().spendToday(route.ProviderName) >= probeSpendLimit(cfg))
      continue;
    const ProviderProbe r =
        probeOneModel(ctx, cfg, *entry, keys, route.Model, probeCallTimeout, false,
                      ProviderProbe{.Provider = entry->Name, .Model = route.Model, .ConfiguredEnabled = true});
    if (r.Status == ai::kClassOK) base::Logf("quota restored provider={} model={}", entry->Name, route.Model);
    // Counts probes made, whatever their outcome; only a restored route gets a log line of its
    // own.
    ++checked;
  }
  if (checked > 0) base::Logf("quota recheck routes_checked={}", checked);
  return checked;
}

void restoreProbeCooldowns(const Config& cfg) {
  toolCapabilities* caps = cfg.toolCaps.get();
  if (caps == nullptr || cfg.Router == nullptr) return;
  struct kept {
    std::string provider, model, reason;
    base::Duration left;
  };
  std::vector<kept> records;
  // Ages are measured by the store's clock, not by statsNow.
  const base::Time now = caps->clock();
  for (const auto& [pk, models] : caps->views().inconclusiveRecords()) {
    for (const auto& [mk, rec] : models) {
      const base::Duration age = now - rec.At;
      // What is left is the cause's retry time less the record's age: with a retry time of 30
      // minutes, a record 12 minutes old cools for 18 more. A record dated in the future, run out
      // or without a cooling reason is dropped.
      const base::Duration left = probeRetryAfter(rec.Cause) - age;
      std::string reason = probeCoolReason(rec.Cause);
      if (age >= base::Duration::zero() && left > base::Duration::zero() && !reason.empty())
        records.push_back(kept{pk, mk, std::move(reason), left});
    }
  }

  int restored = 0;
  for (const kept& k : records) {
    // Cooled under the names that requests use: the configured provider
    // name and the model id as listed.
    std::string name = k.provider;
    for (const ProviderEntry& entry : cfg.settings().Providers)
      if (normalizeProvider(entry.Name) == k.provider) name = entry.Name;
    std::string model = k.model;
    for (const std::string& id : caps->probes().listedModels(k.provider))
      if (normalizeCapabilityModel(id) == k.model) model = id;
    // A cooldown already on the router stands, so a restored one neither shortens nor relabels it.
    if (!cfg.Router->RouteCooldownReason(name, model).empty()) continue;
    cfg.Router->CoolRoute(name, model, k.left, k.reason);
    ++restored;
  }
  if (restored > 0) base::Logf("probe cooldowns restored={}", restored);
}

void runProbeScheduler(const base::Context& ctx, Config& cfg) {
  const base::Time now = cfg.statsNow();
  if (std::string warning = sweepTimeWarning(cfg); !warning.empty()) base::Logf("{}", warning);
  // Without the catch-up, the next sweep is recorded anew, since the sweep time setting may have
  // changed since the last run.
  if (sweepOverdue(cfg, now))
    sweepAndRecord(ctx, cfg);  // the catch-up sweep
  else if (cfg.toolCaps != nullptr)
    cfg.toolCaps->probes().setSweepTimes(cfg.toolCaps->probes().lastSweep(), nextSweep(cfg, now));

  for (;;) {
    const base::Time next = nextSweep(cfg, cfg.statsNow());
    const base::Time recheck = nextQuotaRecheck(cfg);
    // A zero recheck means none is planned; without that test it would count as the earliest time
    // and end the wait at once.
    const base::Time wake = recheck != base::Time{} && recheck < next ? recheck : next;
    if (!waitUntil(cfg, ctx, wake)) return;
    // Asked again after the wait, because a wake meant for a recheck may find a sweep due. The
    // sweep then takes its place, and the next round plans rechecks from the records it left.
    if (sweepDue(cfg, cfg.statsNow()))
      sweepAndRecord(ctx, cfg);
    else
      recheckQuotaRoutes(ctx, cfg);
  }
}

}  // namespace vastolin::gateway
