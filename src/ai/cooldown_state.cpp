#include "ai/cooldown_state.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "ai/failover.h"
#include "ai/model.h"
#include "ai/router.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;

// ---------------------------------------------------------------------------
// Keys, reasons, file format

namespace internal {
std::string providerKey(std::string_view provider) { return base::TrimmedLower(provider); }

std::string modelCooldownKey(std::string_view provider, std::string_view model) {
  return providerKey(provider) + "|" + base::TrimmedLower(model);
}

bool knownCoolReason(std::string_view reason) {
  return reason == kClassQuota || reason == kClassTimeout || reason == kClassUnusable || reason == kClassInconclusive ||
         reason == kClassRateLimited;
}
}  // namespace internal

std::string EncodeCooldownFile(const std::vector<cooldownRecord>& records) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 1;
  if (records.empty()) {
    doc["cooldowns"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : records) {
      nlohmann::ordered_json rec = nlohmann::ordered_json::object();
      rec["key"] = r.key;
      if (r.until) {
        rec["until"] = base::FormatRFC3339Nano(*r.until);
      } else {
        rec["until"] = nullptr;
      }
      if (!r.reason.empty()) rec["reason"] = r.reason;
      list.push_back(std::move(rec));
    }
    doc["cooldowns"] = std::move(list);
  }
  return base::MustWriteJSON(doc);
}

base::Result<std::vector<cooldownRecord>> DecodeCooldownFile(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  auto r = base::ObjectReader::Of(*doc, "cooldown state");
  if (!r) return base::Fail(r.error());
  int64_t version = 0;  // read for its type only; any number is accepted
  r->Field("version", version);
  if (base::Error err = r->Err()) return base::Fail(err);

  std::vector<cooldownRecord> out;
  const nlohmann::json* list = r->Find("cooldowns");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return base::Fail(base::Error::New(
        fmt::format("json: cannot unmarshal {} into field \"cooldowns\" of type array", list->type_name())));
  }
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto rr = base::ObjectReader::Of(item, "cooldown record");
    if (!rr) return base::Fail(rr.error());
    cooldownRecord rec;
    rr->Field("key", rec.key);
    rr->Field("reason", rec.reason);
    std::string until;
    const nlohmann::json* u = rr->Find("until");
    if (u != nullptr && !u->is_null()) {
      if (!rr->Field("until", until)) return base::Fail(rr->Err());
      // A valid time beyond what Time holds is a damaged deadline like any
      // other far one: the restore caps it, the rest of the file still counts.
      auto t = base::ParseRFC3339Clamped(until);
      if (!t) return base::Fail(base::Errorf("json: field \"until\": {}", t.error()));
      rec.until = *t;
    }
    if (base::Error err = rr->Err()) return base::Fail(err);
    out.push_back(std::move(rec));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The table, under mu

bool LLMRouter::deadlineAheadLocked(const std::string& key, base::Time at) const {
  auto it = cooldowns.find(key);
  return it != cooldowns.end() && it->second > at;
}

bool LLMRouter::providerCooledLocked(const std::string& pkey, bool freeModel, base::Time at) const {
  if (!deadlineAheadLocked(pkey, at)) return false;
  // A free model does not spend the provider's paid quota, so a quota
  // cooldown of the provider does not hold it back.
  if (freeModel) {
    auto it = coolReasons.find(pkey);
    if (it != coolReasons.end() && it->second == kClassQuota) return false;
  }
  return true;
}

bool LLMRouter::breakerHoldsLocked(const std::string& pkey, base::Time at) const {
  auto it = circuits.find(pkey);
  return it != circuits.end() && it->second.holdsBack(at);
}

routeAdmission LLMRouter::admitLocked(const std::string& provider, const std::string& pkey, base::Time at) {
  circuitBreaker& cb = circuitLocked(pkey);
  if (!cb.allow(at)) return {};
  routeAdmission a;
  a.admitted = true;
  if (cb.state == CircuitState::HalfOpen) a.ticket.emplace(this, provider, cb.probeGen);
  return a;
}

void LLMRouter::markCooldown(std::string_view key, base::Duration ttl) {
  const std::string k = base::ToLower(key);
  std::lock_guard lock(mu);
  cooldowns[k] = base::DeadlineAfter(clock(), ttl);
}

void LLMRouter::noteCoolReason(std::string_view provider, std::string_view model, std::string_view reason) {
  if (base::TrimSpace(reason).empty()) return;
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  std::lock_guard lock(mu);
  // While the provider itself cools for quota, a failure of one of its
  // routes keeps that reason: another word would end the free models'
  // exemption and keep UncoolRoute from clearing the quota cooldown.
  bool keepProviderReason = false;
  if (withModel && reason != kClassQuota && deadlineAheadLocked(pk, clock())) {
    auto it = coolReasons.find(pk);
    keepProviderReason = it != coolReasons.end() && it->second == kClassQuota;
  }
  if (!keepProviderReason) coolReasons[pk] = std::string(reason);
  if (withModel) coolReasons[modelCooldownKey(provider, model)] = std::string(reason);
}

std::string LLMRouter::coolReason(std::string_view provider, std::string_view model) const {
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  std::lock_guard lock(mu);
  if (withModel) {
    auto it = coolReasons.find(modelCooldownKey(provider, model));
    if (it != coolReasons.end()) return it->second;
  }
  auto it = coolReasons.find(pk);
  if (it != coolReasons.end()) return it->second;
  return std::string(kClassInconclusive);
}

bool LLMRouter::coolingDown(std::string_view provider, std::string_view model) const {
  const bool freeModel = isFreeModel(provider, model);
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  const std::string rk = withModel ? modelCooldownKey(provider, model) : std::string();
  std::lock_guard lock(mu);
  const base::Time at = clock();
  if (providerCooledLocked(pk, freeModel, at)) return true;
  if (withModel && deadlineAheadLocked(rk, at)) return true;
  return breakerHoldsLocked(pk, at);
}

std::string LLMRouter::coolingCause(std::string_view provider, std::string_view model) const {
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  std::lock_guard lock(mu);
  const base::Time at = clock();
  if (deadlineAheadLocked(pk, at)) return "provider_window";
  if (withModel) {
    if (deadlineAheadLocked(modelCooldownKey(provider, model), at)) return "provider_window";
  } else {
    const std::string prefix = pk + "|";
    for (const auto& [key, until] : cooldowns)
      if (until > at && key.starts_with(prefix)) return "provider_window";
  }
  if (breakerHoldsLocked(pk, at)) return "breaker";
  return "";
}

routeAdmission LLMRouter::acquireRoute(std::string_view provider, std::string_view model) {
  const bool freeModel = isFreeModel(provider, model);
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  const std::string rk = withModel ? modelCooldownKey(provider, model) : std::string();
  std::lock_guard lock(mu);
  const base::Time at = clock();
  if (providerCooledLocked(pk, freeModel, at)) return {};
  if (withModel && deadlineAheadLocked(rk, at)) return {};
  return admitLocked(std::string(provider), pk, at);
}

routeAdmission LLMRouter::acquireRouteBypassing(const base::Context& ctx, std::string_view provider,
                                                std::string_view model) {
  const cooldownBypass* bypass = cooldownBypassOf(ctx);
  if (bypass == nullptr) return {};
  if (coolReason(provider, model) == kClassUnusable) return {};
  const std::string pk = providerKey(provider);
  // Built inside the lambda so no ticket is ever released under the lock.
  routeAdmission a = [&] {
    std::lock_guard lock(mu);
    return admitLocked(std::string(provider), pk, clock());
  }();
  // The observer hears the route once it is admitted. It is called with the
  // lock released, so an observer that reaches back into the router cannot
  // deadlock it.
  if (a.admitted && bypass->on) bypass->on(std::string(provider), std::string(model));
  return a;
}

void LLMRouter::CoolRoute(std::string_view provider, std::string_view model, base::Duration d,
                          std::string_view reason) {
  if (d <= base::Duration::zero()) return;
  const std::string key = base::TrimSpace(model).empty() ? providerKey(provider) : modelCooldownKey(provider, model);
  {
    std::lock_guard lock(mu);
    cooldowns[key] = base::DeadlineAfter(clock(), d);
  }
  noteCoolReason(provider, model, reason);
}

void LLMRouter::UncoolRoute(std::string_view provider, std::string_view model) {
  const std::string pk = providerKey(provider);
  const bool withModel = !base::TrimSpace(model).empty();
  auto clears = [](const std::string& reason) { return reason == kClassQuota || reason == kClassUnusable; };
  std::lock_guard lock(mu);
  if (withModel) {
    const std::string rk = modelCooldownKey(provider, model);
    auto it = coolReasons.find(rk);
    if (it != coolReasons.end() && clears(it->second)) {
      coolReasons.erase(it);
      cooldowns.erase(rk);
    }
  }
  auto pr = coolReasons.find(pk);
  const bool providerClears = pr != coolReasons.end() && clears(pr->second);
  // A provider that never had a deadline of its own was held back only by
  // its breaker or its routes; the successful probe vouches for it.
  if (providerClears || !cooldowns.contains(pk)) circuitLocked(pk).reset();
  if (providerClears) {
    coolReasons.erase(pr);
    cooldowns.erase(pk);
  }
}

bool LLMRouter::RouteUsable(std::string_view provider, std::string_view model) const {
  if (!providerFor(provider)) return false;
  return !coolingDown(provider, model);
}

std::string LLMRouter::RouteCooldownReason(std::string_view provider, std::string_view model) const {
  if (RouteUsable(provider, model)) return "";
  std::string reason = coolReason(provider, model);
  if (knownCoolReason(reason)) return reason;
  return std::string(kClassInconclusive);
}

std::vector<ProviderStats> LLMRouter::Stats() const {
  struct Item {
    const std::string* pk;
    ProviderStats s;
  };
  std::vector<Item> items;
  items.reserve(providers.size());
  // Provider methods are asked before the lock is taken, so a provider that
  // itself reads the router cannot deadlock it.
  for (const auto& [pk, p] : providers) {
    Item it{&pk, {}};
    it.s.Provider = p->Name();
    if (auto* ring = dynamic_cast<const KeyRingAware*>(p.get())) it.s.KeyCount = ring->KeyCount();
    if (auto* idx = dynamic_cast<const keyIndexAware*>(p.get())) it.s.KeyIndex = idx->KeyIndex();
    items.push_back(std::move(it));
  }
  {
    std::lock_guard lock(mu);
    const base::Time at = clock();
    for (auto& it : items) {
      const std::string& pk = *it.pk;
      if (auto c = circuits.find(pk); c != circuits.end()) it.s.State = c->second.stateAt(at);
      if (auto c = counters.find(pk); c != counters.end()) {
        it.s.Rotations = c->second.rotations.load();
        it.s.Cooldowns = c->second.cooldowns.load();
        it.s.Cooled402 = c->second.cooled402.load();
      }
      const std::string prefix = pk + "|";
      for (const auto& [key, until] : cooldowns) {
        if (until <= at || (key != pk && !key.starts_with(prefix))) continue;
        if (!it.s.CooldownUntil || until > *it.s.CooldownUntil) it.s.CooldownUntil = until;
      }
    }
  }
  std::vector<ProviderStats> out;
  out.reserve(items.size());
  for (auto& it : items) {
    it.s.CoolCause = coolingCause(it.s.Provider, "");
    out.push_back(std::move(it.s));
  }
  return out;
}

providerCounters& LLMRouter::countersFor(std::string_view provider) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu);
  // Nodes of an unordered_map never move, so the reference outlives the lock.
  return counters.try_emplace(pk).first->second;
}

// ---------------------------------------------------------------------------
// The cooling-chain wait

void LLMRouter::SetCooldownWait(base::Duration d) {
  std::lock_guard lock(mu);
  if (d < base::Duration::zero()) {
    cooldownWaitMs = -1;
  } else {
    cooldownWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
}

base::Duration LLMRouter::cooldownWait() const {
  std::lock_guard lock(mu);
  if (cooldownWaitMs < 0) return base::Duration::zero();
  if (cooldownWaitMs == 0) return std::chrono::milliseconds(defaultCooldownWaitMs);
  return std::chrono::milliseconds(cooldownWaitMs);
}

base::Duration LLMRouter::waitCapFor(const base::Context&) const { return cooldownWait(); }

std::optional<base::Time> LLMRouter::nextAvailable(const std::vector<ChainEntry>& chain,
                                                   std::string_view reqModel) const {
  struct Route {
    std::string pk;
    std::string rk;  // empty for a blank model
  };
  std::vector<Route> routes;
  routes.reserve(chain.size());
  for (const auto& e : chain) {
    auto p = providerFor(e.ProviderName);
    if (!p) continue;
    const std::string name = p->Name();
    const std::string model = ResolveUpstreamModel(reqModel, e.Model);
    routes.push_back({providerKey(name), model.empty() ? std::string() : modelCooldownKey(name, model)});
  }
  if (routes.empty()) return std::nullopt;

  std::lock_guard lock(mu);
  const base::Time at = clock();
  std::optional<base::Time> earliest;
  for (const auto& r : routes) {
    std::optional<base::Time> freeAt;
    auto later = [&](base::Time t) {
      if (t > at && (!freeAt || t > *freeAt)) freeAt = t;
    };
    if (auto it = cooldowns.find(r.pk); it != cooldowns.end()) later(it->second);
    if (!r.rk.empty())
      if (auto it = cooldowns.find(r.rk); it != cooldowns.end()) later(it->second);
    if (auto it = circuits.find(r.pk); it != circuits.end() && it->second.state == CircuitState::Open)
      later(it->second.openUntil);
    if (!freeAt) return std::nullopt;  // this route is free now
    if (!earliest || *freeAt < *earliest) earliest = freeAt;
  }
  return earliest;
}

base::Result<std::optional<base::Time>> LLMRouter::awaitRoute(const base::Context& ctx,
                                                              const std::vector<ChainEntry>& chain,
                                                              std::string_view reqModel) const {
  // A request that named its model dispatches cooling routes instead.
  if (cooldownBypassOf(ctx) != nullptr) return std::nullopt;
  const base::Duration cap = waitCapFor(ctx);
  base::Duration waited = base::Duration::zero();
  for (;;) {
    const std::optional<base::Time> next = nextAvailable(chain, reqModel);
    if (!next) return std::nullopt;
    // Waiting disabled: report when the chain frees, never pause.
    if (cap <= base::Duration::zero()) return next;
    const base::Duration wait = *next - clock();
    // waited never exceeds cap, so cap - waited cannot overflow.
    if (wait > cap - waited) return next;
    waited += wait;
    if (wait <= base::Duration::zero()) return std::nullopt;
    if (base::Error err = pause(ctx, wait)) return base::Fail(err);
  }
}

// ---------------------------------------------------------------------------
// cooldowns.json

base::Error LLMRouter::SaveCooldownState(const std::string& path) const {
  std::map<std::string, cooldownRecord> snapshot;  // sorted, so saves are stable
  {
    std::lock_guard lock(mu);
    const base::Time at = clock();
    for (const auto& [key, until] : cooldowns) {
      if (until <= at) continue;
      cooldownRecord rec{key, until, {}};
      if (auto it = coolReasons.find(key); it != coolReasons.end()) rec.reason = it->second;
      snapshot.emplace(key, std::move(rec));
    }
  }
  std::vector<cooldownRecord> records;
  records.reserve(snapshot.size());
  for (auto& [key, rec] : snapshot) records.push_back(std::move(rec));
  const std::string text = EncodeCooldownFile(records);

  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  // A temporary file of this save's own, renamed over the path: concurrent
  // saves cannot write into each other's file or rename it away.
  return base::WriteFileAtomic(path, text, 0600);
}

base::Result<int> LLMRouter::LoadCooldownState(const std::string& path) {
  auto raw = base::ReadFile(path, kMaxCooldownFileBytes);
  if (!raw) {
    if (base::ErrnoOf(raw.error()) == ENOENT) return 0;
    return base::Fail(raw.error());
  }
  auto records = DecodeCooldownFile(*raw);
  if (!records) return base::Fail(base::Errorf("cooldown state unreadable: {}", records.error()));

  int restored = 0;
  std::vector<std::string> capped;  // logged once the lock is released
  {
    std::lock_guard lock(mu);
    const base::Time at = clock();
    // A damaged file must not hold a route back for longer than the router
    // itself would.
    const base::Time latest = base::DeadlineAfter(at, longestRouterCooldown);
    for (auto& rec : *records) {
      if (rec.key.empty() || !rec.until || *rec.until <= at) continue;
      base::Time until = *rec.until;
      if (until > latest) {
        until = latest;
        capped.push_back(rec.key);
      }
      cooldowns[rec.key] = until;
      if (!rec.reason.empty()) coolReasons[rec.key] = rec.reason;
      ++restored;
    }
  }
  for (const std::string& key : capped)
    base::Logf("cooldown restore capped route={} cap={}", base::CutServerName(key),
               base::FormatDuration(longestRouterCooldown));
  return restored;
}

}  // namespace vastolin::ai
