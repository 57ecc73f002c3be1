/*
 * Keeps the last outcome of every probed route in maps under one mutex and turns them into a JSON
 * report. A failed call leaves a mark through noteRouteFailure, paidProbeDue reads that mark and
 * the age of the record, and recordRouteHealth clears the mark and replaces the record. The three
 * find a route by healthKey, which neither trims nor folds case, so provider and model must be
 * spelled alike in all of them. healthSnapshot copies the records out under the lock and derives
 * the rest from its copy.
 */
#include "gateway/config/route_health.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "base/saturating.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/config/config.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway {

nlohmann::ordered_json routeHealth::ToJSON() const {
  nlohmann::ordered_json o;
  o["provider"] = Provider;
  o["model"] = Model;
  o["state"] = State;
  if (!Reason.empty()) o["reason"] = Reason;
  o["checked_at"] = base::FormatRFC3339Nano(CheckedAt);
  return o;
}

nlohmann::ordered_json healthReport::ToJSON() const {
  nlohmann::ordered_json o;
  o["object"] = Object;
  o["routable"] = Routable;
  o["probed"] = Probed;
  if (CheckedAt) o["checked_at"] = base::FormatRFC3339Nano(*CheckedAt);
  // Built explicitly as an array: a default-constructed JSON value is null, and an empty report
  // would then serve null instead of [].
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const routeHealth& r : Routes) routes.push_back(r.ToJSON());
  o["routes"] = std::move(routes);
  nlohmann::ordered_json tokens;
  tokens["free"] = ProbeTokens.Free;
  tokens["paid"] = ProbeTokens.Paid;
  o["probe_tokens"] = std::move(tokens);
  if (Prepare) o["prepare"] = Prepare->ToJSON();
  return o;
}

std::string healthKey(std::string_view provider, std::string_view model) {
  std::string key(provider);
  key += '/';
  key += model;
  return key;
}

// An empty list means nothing is known to check against, so it admits every model that is not
// blank. Otherwise both sides pass through normalizeCapabilityModel, so spellings that share a key
// match.
bool routeModelListed(const Config& cfg, std::string_view provider, std::string_view model) {
  if (base::TrimSpace(model).empty()) return false;
  const std::vector<std::string> listed = providerListed(routeViewOf(cfg), provider);
  if (listed.empty()) return true;
  const std::string want = normalizeCapabilityModel(model);
  return std::any_of(listed.begin(), listed.end(),
                     [&](const std::string& id) { return normalizeCapabilityModel(id) == want; });
}

bool routeIsFree(const Config& cfg, std::string_view provider) {
  const ProviderEntry* entry = cfg.provider(provider);
  return entry != nullptr && parseTier(entry->Tier) == "free";
}

// Free routes return before the lock is taken. An unknown provider counts as not free and is
// marked too. Repeated failures set the same mark, which stays until recordRouteHealth erases it.
void noteRouteFailure(Config& cfg, std::string_view provider, std::string_view model) {
  if (routeIsFree(cfg, provider)) return;
  std::lock_guard lock(cfg.health.healthMu);
  cfg.health.healthDemand[healthKey(provider, model)] = true;
}

bool paidProbeDue(const Config& cfg, std::string_view provider, std::string_view model) {
  const std::string key = healthKey(provider, model);
  // The clock is read before locking, so no outside call runs under healthMu.
  const base::Time now = cfg.statsNow();
  std::lock_guard lock(cfg.health.healthMu);
  auto it = cfg.health.healthRoutes.find(key);
  // A route without a record is due whether or not it is marked; this test also makes the iterator
  // valid for the age check below.
  if (it == cfg.health.healthRoutes.end()) return true;
  if (auto d = cfg.health.healthDemand.find(key); d != cfg.health.healthDemand.end() && d->second) return true;
  // The bound is inclusive: an unmarked route checked at 10:00 is not due at 09:59 the next day,
  // but is due at 10:00.
  return now - it->second.CheckedAt >= paidProbeEvery;
}

void recordRouteHealth(Config& cfg, std::string_view provider, std::string_view model, bool free,
                       std::string_view state, std::string_view reason, int64_t tokens) {
  const std::string key = healthKey(provider, model);
  const base::Time now = cfg.statsNow();
  // One lock covers all three changes, so a reader never sees the new record together with the old
  // mark or the old token sum.
  std::lock_guard lock(cfg.health.healthMu);
  cfg.health.healthDemand.erase(key);
  // The first use of a sum creates it at 0. The bucket follows the caller's free argument, not the
  // provider's tier in cfg, and the addition stops at the integer limit instead of overflowing.
  int64_t& spent = cfg.health.healthTokens[std::string(free ? kHealthTokensFree : kHealthTokensPaid)];
  spent = base::SaturatingAdd(spent, tokens);
  cfg.health.healthRoutes[key] = routeHealth{.Provider = std::string(provider),
                                             .Model = std::string(model),
                                             .State = std::string(state),
                                             .Reason = std::string(reason),
                                             .CheckedAt = now};
}

healthReport healthSnapshot(const Config& cfg) {
  healthReport report;
  {
    std::lock_guard lock(cfg.health.healthMu);
    report.Routes.reserve(cfg.health.healthRoutes.size());
    for (const auto& [key, rec] : cfg.health.healthRoutes) report.Routes.push_back(rec);
    const auto& tokens = cfg.health.healthTokens;
    // The configuration is const, so the sums are looked up with find; one that was never written
    // leaves the report's 0 in place.
    if (auto it = tokens.find(std::string(kHealthTokensFree)); it != tokens.end()) report.ProbeTokens.Free = it->second;
    if (auto it = tokens.find(std::string(kHealthTokensPaid)); it != tokens.end()) report.ProbeTokens.Paid = it->second;
  }
  // The keys join provider and model with "/", which either may hold, so
  // the order is made from the two fields themselves.
  std::sort(report.Routes.begin(), report.Routes.end(), [](const routeHealth& a, const routeHealth& b) {
    return std::tie(a.Provider, a.Model) < std::tie(b.Provider, b.Model);
  });
  report.Probed = !report.Routes.empty();
  for (const routeHealth& r : report.Routes) {
    // One live route is enough to make the whole report routable; quota and dead routes only
    // appear in the list.
    if (r.State == kHealthLive) report.Routable = true;
    if (!report.CheckedAt || r.CheckedAt > *report.CheckedAt) report.CheckedAt = r.CheckedAt;
  }
  if (cfg.prepare != nullptr) report.Prepare = cfg.prepare->Counters().Stats();
  return report;
}

}  // namespace vastolin::gateway
