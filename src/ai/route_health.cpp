/*
 * Decides whether a provider or one of its routes may be dispatched now, from deadlines with
 * reasons and one breaker per provider, and keeps usage statistics beside them. Failures write
 * deadlines and reasons; admission checks the provider's deadline, then the route's, then asks the
 * breaker, and may hand out a probe ticket that comes back through ReleaseProbe. Helpers ending in
 * Locked need mu_ held, while the public methods that take it must be called without it, which is
 * why some steps below wait until a block has closed. Save and Load carry deadlines and their
 * reasons across a restart, but not breakers or statistics.
 */
#include "ai/route_health.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>

#include "ai/failover.h"
#include "ai/model.h"
#include "base/files.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;

namespace {

// Floors to the day before splitting, so a time late on 31 December 2026 still gives "2026-12".
// RecordUsage compares these strings to notice a new month.
std::string monthOf(base::Time t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

}  // namespace

// freeModel must hold a callable: CoolingDown and Acquire call it unchecked, and an empty
// std::function throws.
RouteHealth::RouteHealth(FreeModelFunc freeModel) : freeModel_(std::move(freeModel)) {}

void RouteHealth::SetClock(base::NowFunc now) { now_ = std::move(now); }

// Most callers hold mu_ here, so a replaced clock must not call back into a method that locks it.
base::Time RouteHealth::Now() const { return now_ ? now_() : base::Now(); }

// ---------------------------------------------------------------------------
// The table, under mu_

bool RouteHealth::deadlineAheadLocked(const std::string& key, base::Time at) const {
  // A deadline equal to at has already ended: one of 12:00:30 holds at 12:00:29 and no longer at
  // 12:00:30. Ended entries stay in the map, so presence alone does not mean cooling.
  auto it = cooldowns_.find(key);
  return it != cooldowns_.end() && it->second > at;
}

bool RouteHealth::providerCooledLocked(const std::string& pkey, bool freeModel, base::Time at) const {
  if (!deadlineAheadLocked(pkey, at)) return false;
  // A free model does not spend the provider's paid quota, so a quota
  // cooldown of the provider does not hold it back.
  if (freeModel) {
    // A provider cooling without a recorded reason holds its free models back too.
    auto it = coolReasons_.find(pkey);
    if (it != coolReasons_.end() && it->second == kClassQuota) return false;
  }
  return true;
}

bool RouteHealth::breakerHoldsLocked(const std::string& pkey, base::Time at) const {
  // Only looks: a provider without a breaker is not held back, and none is created for it.
  auto it = circuits_.find(pkey);
  return it != circuits_.end() && it->second.holdsBack(at);
}

// Windows are read on the same clock that admission uses, so a replaced
// clock drives both alike.
circuitBreaker& RouteHealth::circuitLocked(const std::string& pkey) { return circuits_[pkey]; }

routeAdmission RouteHealth::admitLocked(const std::string& provider, const std::string& pkey, base::Time at) {
  // Asks the breaker alone. Acquire has checked the deadlines by now, and AcquireBypassing skips
  // them on purpose.
  circuitBreaker& cb = circuitLocked(pkey);
  if (!cb.allow(at)) return {};
  routeAdmission a;
  a.admitted = true;
  // The state is read after allow, which may have changed it. The ticket carries the probe's
  // generation, so that ReleaseProbe can tell it from a later probe.
  if (cb.state == CircuitState::HalfOpen) a.ticket.emplace(this, provider, cb.probeGen);
  return a;
}

// ---------------------------------------------------------------------------
// Cooldowns

void RouteHealth::MarkCooldown(std::string_view key, base::Duration ttl) {
  // The key is lower-cased but neither trimmed nor built here, so the caller passes a complete
  // table key.
  const std::string k = base::ToLower(key);
  std::lock_guard lock(mu_);
  cooldowns_[k] = base::DeadlineAfter(Now(), ttl);
}

void RouteHealth::CoolRoute(std::string_view provider, std::string_view model, base::Duration d,
                            std::string_view reason) {
  if (d <= base::Duration::zero()) return;
  // With a model only that route gets a deadline and the provider's other routes stay open,
  // although NoteCoolReason records the reason under the provider as well.
  const std::string key = base::TrimSpace(model).empty() ? providerKey(provider) : modelCooldownKey(provider, model);
  {
    // This block must close before NoteCoolReason, which takes mu_ itself. Between the two a
    // reader can see the new deadline with the older reason.
    std::lock_guard lock(mu_);
    cooldowns_[key] = base::DeadlineAfter(Now(), d);
  }
  NoteCoolReason(provider, model, reason);
}

void RouteHealth::NoteCoolReason(std::string_view provider, std::string_view model, std::string_view reason) {
  if (base::TrimSpace(reason).empty()) return;
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  std::lock_guard lock(mu_);
  // While the provider itself cools for quota, a failure of one of its
  // routes keeps that reason: another word would end the free models'
  // exemption and keep UncoolRoute from clearing the quota cooldown.
  bool keepProviderReason = false;
  // Say the provider cools for quota until 12:10. A route failing for another reason at 12:05
  // changes only its own entry; the same failure at 12:15 replaces the provider's reason too. A
  // failure noted with a blank model always replaces it.
  if (withModel && reason != kClassQuota && deadlineAheadLocked(pk, Now())) {
    auto it = coolReasons_.find(pk);
    keepProviderReason = it != coolReasons_.end() && it->second == kClassQuota;
  }
  if (!keepProviderReason) coolReasons_[pk] = std::string(reason);
  if (withModel) coolReasons_[modelCooldownKey(provider, model)] = std::string(reason);
}

std::string RouteHealth::CoolReason(std::string_view provider, std::string_view model) const {
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  std::lock_guard lock(mu_);
  // Reads reasons without looking at deadlines. A reason stays until it is replaced or UncoolRoute
  // clears it, so it can outlast its cooldown.
  if (withModel) {
    auto it = coolReasons_.find(modelCooldownKey(provider, model));
    if (it != coolReasons_.end()) return it->second;
  }
  auto it = coolReasons_.find(pk);
  if (it != coolReasons_.end()) return it->second;
  return std::string(kClassInconclusive);
}

bool RouteHealth::CoolingDown(std::string_view provider, std::string_view model) const {
  const bool freeModel = freeModel_(provider, model);
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  const std::string rk = withModel ? modelCooldownKey(provider, model) : std::string();
  std::lock_guard lock(mu_);
  // One reading of the clock serves all three checks. The quota exemption of free models applies
  // to the provider's deadline only; the route's own deadline and the breaker hold them like any
  // other. No probe is taken, and the answer may change before Acquire locks again.
  const base::Time at = Now();
  if (providerCooledLocked(pk, freeModel, at)) return true;
  if (withModel && deadlineAheadLocked(rk, at)) return true;
  return breakerHoldsLocked(pk, at);
}

std::string RouteHealth::CoolingCause(std::string_view provider, std::string_view model) const {
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  std::lock_guard lock(mu_);
  const base::Time at = Now();
  // Deadlines are looked at before the breaker, so when both hold the route the cause reads
  // "provider_window".
  if (deadlineAheadLocked(pk, at)) return "provider_window";
  if (withModel) {
    if (deadlineAheadLocked(modelCooldownKey(provider, model), at)) return "provider_window";
  } else {
    // A blank model asks about the whole provider, so one cooling route is enough. The bar ends
    // the provider's name: the prefix "alpha|" matches "alpha|m" but not "alphabet|m".
    const std::string prefix = pk + "|";
    for (const auto& [key, until] : cooldowns_)
      if (until > at && key.starts_with(prefix)) return "provider_window";
  }
  if (breakerHoldsLocked(pk, at)) return "breaker";
  return "";
}

void RouteHealth::UncoolRoute(std::string_view provider, std::string_view model) {
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  // A cooldown with any other reason is left to run until its deadline, even after a successful
  // probe.
  auto clears = [](const std::string& reason) { return reason == kClassQuota || reason == kClassUnusable; };
  std::lock_guard lock(mu_);
  if (withModel) {
    const std::string rk = modelCooldownKey(provider, model);
    auto it = coolReasons_.find(rk);
    // The reason and the deadline go together; a reason left behind would still be reported by
    // CoolReason.
    if (it != coolReasons_.end() && clears(it->second)) {
      coolReasons_.erase(it);
      cooldowns_.erase(rk);
    }
  }
  auto pr = coolReasons_.find(pk);
  // The provider is judged by its own reason, apart from the route's: a route can be cleared here
  // while its provider goes on cooling. The contains test below asks whether an entry exists, not
  // whether its deadline is still ahead.
  const bool providerClears = pr != coolReasons_.end() && clears(pr->second);
  // A provider that never had a deadline of its own was held back only by
  // its breaker or its routes; the successful probe vouches for it.
  if (providerClears || !cooldowns_.contains(pk)) circuitLocked(pk).reset();
  if (providerClears) {
    coolReasons_.erase(pr);
    cooldowns_.erase(pk);
  }
}

std::optional<base::Time> RouteHealth::NextFree(const std::vector<routeKeys>& routes) const {
  if (routes.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const base::Time at = Now();
  std::optional<base::Time> earliest;
  // A route frees when the last of its holds ends, the chain when the first of its routes does. A
  // route held until 12:00:10 and 12:00:30 frees at 12:00:30; beside another that frees at
  // 12:00:20, the answer is 12:00:20.
  for (const auto& r : routes) {
    std::optional<base::Time> freeAt;
    auto later = [&](base::Time t) {
      if (t > at && (!freeAt || t > *freeAt)) freeAt = t;
    };
    if (auto it = cooldowns_.find(r.provider); it != cooldowns_.end()) later(it->second);
    if (!r.route.empty())
      if (auto it = cooldowns_.find(r.route); it != cooldowns_.end()) later(it->second);
    // Only an open breaker has a time to wait for. One that is half-open adds no hold here, even
    // while its probe is in flight.
    if (auto it = circuits_.find(r.provider); it != circuits_.end() && it->second.state == CircuitState::Open)
      later(it->second.openUntil);
    if (!freeAt) return std::nullopt;  // this route is free now
    if (!earliest || *freeAt < *earliest) earliest = freeAt;
  }
  return earliest;
}

// ---------------------------------------------------------------------------
// Admission and the breakers

routeAdmission RouteHealth::Acquire(std::string_view provider, std::string_view model) {
  const bool freeModel = freeModel_(provider, model);
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  const std::string rk = withModel ? modelCooldownKey(provider, model) : std::string();
  // The checks and the breaker's admission share one hold of the lock, so no other thread changes
  // the table in between. Deadlines come first because a refusal there must not take the breaker's
  // probe.
  std::lock_guard lock(mu_);
  const base::Time at = Now();
  if (providerCooledLocked(pk, freeModel, at)) return {};
  if (withModel && deadlineAheadLocked(rk, at)) return {};
  return admitLocked(std::string(provider), pk, at);
}

routeAdmission RouteHealth::AcquireBypassing(const base::Context& ctx, std::string_view provider,
                                             std::string_view model) {
  const cooldownBypass* bypass = cooldownBypassOf(ctx);
  if (bypass == nullptr) return {};
  // The bypass does not cover an unusable route. A route without a reason of its own is judged by
  // its provider's. CoolReason locks mu_ itself, so it has to run before the lock below.
  if (CoolReason(provider, model) == kClassUnusable) return {};
  const std::string pk = providerKey(provider);
  // Built inside the lambda so no ticket is ever released under the lock.
  routeAdmission a = [&] {
    std::lock_guard lock(mu_);
    // The deadlines are passed over, but the breaker can still refuse.
    return admitLocked(std::string(provider), pk, Now());
  }();
  // The observer hears the route once it is admitted. It is called with the
  // lock released, so an observer that reaches back into the router cannot
  // deadlock it.
  if (a.admitted && bypass->on) bypass->on(std::string(provider), std::string(model));
  return a;
}

void RouteHealth::ReleaseProbe(std::string_view provider, uint64_t gen) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu_);
  auto it = circuits_.find(pk);
  if (it == circuits_.end()) return;
  circuitBreaker& cb = it->second;
  // A stale ticket must not free a newer probe: releasing generation 3 while probe 4 is in flight
  // changes nothing. The breaker stays half-open, since a release says nothing of how the probe
  // went.
  if (cb.state == CircuitState::HalfOpen && cb.halfFlight && cb.probeGen == gen) cb.halfFlight = false;
}

void RouteHealth::BreakerSuccess(std::string_view provider) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu_);
  circuitLocked(pk).reset();
}

void RouteHealth::BreakerFailure(std::string_view provider, base::Duration openFor) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu_);
  circuitLocked(pk).failure(Now(), openFor);
}

CircuitState RouteHealth::CircuitStateOf(std::string_view provider) const {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu_);
  auto it = circuits_.find(pk);
  // A provider that has had no breaker yet reads as closed, and none is created by asking.
  if (it == circuits_.end()) return CircuitState::Closed;
  return it->second.stateAt(Now());
}

// ---------------------------------------------------------------------------
// Statistics

providerCounters& RouteHealth::CountersFor(std::string_view provider) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu_);
  // Nodes of an unordered_map never move, so the reference outlives the lock.
  return counters_.try_emplace(pk).first->second;
}

std::pair<int64_t, int64_t> RouteHealth::LastOutcomes(const std::string& pkey) const {
  // Takes a key already built by providerKey, unlike its neighbours. The lock guards the map, not
  // the values: the two loads are separate, so an outcome recorded between them can show in one
  // only.
  std::lock_guard lock(mu_);
  auto it = counters_.find(pkey);
  if (it == counters_.end()) return {0, 0};
  return {it->second.lastOK.load(), it->second.lastFail.load()};
}

void RouteHealth::RecordUsage(std::string_view provider, const TokenUsage& usage) {
  const std::string key = providerKey(provider);
  const std::string month = monthOf(Now());
  std::lock_guard lock(mu_);
  usageBucket& b = use_[key];
  // A fresh bucket has an empty month and takes this path too. The first usage of 2027-01 drops
  // the whole tally of 2026-12, so one month is kept per provider.
  if (b.month != month) b = usageBucket{.month = month};
  // Counts come from upstreams: a running sum caps instead of wrapping.
  b.promptTokens = base::SaturatingAdd(b.promptTokens, usage.PromptTokens);
  b.completionTokens = base::SaturatingAdd(b.completionTokens, usage.CompletionTokens);
  ++b.requests;
}

usageBucket RouteHealth::UsageOf(std::string_view provider) const {
  const std::string key = providerKey(provider);
  std::lock_guard lock(mu_);
  auto it = use_.find(key);
  // The bucket comes back as last written; its month may be a past one when the provider has not
  // been used since.
  return it == use_.end() ? usageBucket{} : it->second;
}

void RouteHealth::Report(std::vector<ProviderStats>& rows) const {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const ProviderStats& s : rows) keys.push_back(providerKey(s.Provider));
  {
    std::lock_guard lock(mu_);
    const base::Time at = Now();
    for (size_t i = 0; i < rows.size(); ++i) {
      ProviderStats& s = rows[i];
      const std::string& pk = keys[i];
      // Fields are written only where the table has an entry, so otherwise a row keeps what the
      // caller put in it.
      if (auto c = circuits_.find(pk); c != circuits_.end()) s.State = c->second.stateAt(at);
      if (auto c = counters_.find(pk); c != counters_.end()) {
        s.Rotations = c->second.rotations.load();
        s.Cooldowns = c->second.cooldowns.load();
        s.Cooled402 = c->second.cooled402.load();
      }
      const std::string prefix = pk + "|";
      for (const auto& [key, until] : cooldowns_) {
        // The provider's own key and its routes' keys both count, and the latest wins: a provider
        // held until 12:01 with a route held until 12:05 shows 12:05.
        if (until <= at || (key != pk && !key.starts_with(prefix))) continue;
        if (!s.CooldownUntil || until > *s.CooldownUntil) s.CooldownUntil = until;
      }
    }
  }
  // Runs after the block because CoolingCause locks mu_ for each row. It reads the clock again, so
  // a deadline ending in between can leave a row with CooldownUntil set and no cause.
  for (ProviderStats& s : rows) s.CoolCause = CoolingCause(s.Provider, "");
}

// ---------------------------------------------------------------------------
// cooldowns.json

base::Error RouteHealth::Save(const std::string& path) const {
  std::map<std::string, cooldownRecord> snapshot;  // sorted, so saves are stable
  {
    // Only the copying happens under the lock; encoding and disk writes follow without it, so a
    // slow disk does not hold up admission.
    std::lock_guard lock(mu_);
    const base::Time at = Now();
    for (const auto& [key, until] : cooldowns_) {
      if (until <= at) continue;
      cooldownRecord rec{key, until, {}};
      if (auto it = coolReasons_.find(key); it != coolReasons_.end()) rec.reason = it->second;
      snapshot.emplace(key, std::move(rec));
    }
  }
  std::vector<cooldownRecord> records;
  records.reserve(snapshot.size());
  for (auto& [key, rec] : snapshot) records.push_back(std::move(rec));
  const std::string text = EncodeCooldownFile(records);

  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent directory, and then there is nothing to create.
  if (!dir.empty())
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  // A temporary file of this save's own, renamed over the path: concurrent
  // saves cannot write into each other's file or rename it away.
  return base::WriteFileAtomic(path, text, 0600);
}

base::Result<int> RouteHealth::Load(const std::string& path) {
  auto raw = base::ReadFile(path, kMaxCooldownFileBytes);
  if (!raw) {
    if (base::ErrnoOf(raw.error()) == ENOENT) return 0;
    return base::Fail(raw.error());
  }
  // The whole file is decoded before the table is touched, so a file that fails to decode leaves
  // it as it was.
  auto records = DecodeCooldownFile(*raw);
  if (!records) return base::Fail(base::Errorf("cooldown state unreadable: {}", records.error()));

  int restored = 0;
  std::vector<std::string> capped;  // logged once the lock is released
  {
    std::lock_guard lock(mu_);
    const base::Time at = Now();
    // A damaged file must not hold a route back for longer than the router
    // itself would.
    const base::Time latest = base::DeadlineAfter(at, longestRouterCooldown);
    for (auto& rec : *records) {
      // Records without a key or a deadline, and those already ended, are passed over and not
      // counted.
      if (rec.key.empty() || !rec.until || *rec.until <= at) continue;
      base::Time until = *rec.until;
      if (until > latest) {
        until = latest;
        capped.push_back(rec.key);
      }
      // Merges into the table: a restored deadline replaces the key's present one, even a later
      // one, and keys absent from the file keep theirs. An empty reason leaves the present reason
      // standing.
      cooldowns_[rec.key] = until;
      if (!rec.reason.empty()) coolReasons_[rec.key] = rec.reason;
      ++restored;
    }
  }
  for (const std::string& key : capped)
    base::Logf("cooldown restore capped route={} cap={}", base::CutServerName(key),
               base::FormatDuration(longestRouterCooldown));
  return restored;
}

}  // namespace vastolin::ai
