/*
 * Joins several sources into one row per provider and serves the rows as JSON. The handler
 * resolves the request's own configuration and takes the router's statistics from it once; each of
 * those is then combined with the catalog snapshot, the configured provider entry and a tool-route
 * decision for each listed model. That decision is made by toolRouteFor, which turns to
 * withheldReason only when tool support is neither ruled out nor known. Rows stay plain values
 * until they are sorted, and become JSON last.
 */
#include "gateway/serving/provider_stats.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ai/router.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {

namespace {

// Both set by toolRouteFor and compared in providerStatsItems, where "capable" and "ready" depend
// on it.
constexpr std::string_view kRouteEligible = "eligible";
constexpr std::string_view kCredentialMissing = "missing";

std::string statsTime(base::Time t) { return base::FormatRFC3339Nano(t); }

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the member order a
// client sees.
nlohmann::ordered_json providerModelRoute::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["provider"] = Provider;
  o["model"] = Model;
  o["tool_capable"] = ToolCapable;
  o["tool_route"] = ToolRoute;
  o["ready"] = Ready;
  o["supports_tools"] = SupportsTools;
  if (!CoolReason.empty()) o["cool_reason"] = CoolReason;
  if (!WithheldReason.empty()) o["withheld_reason"] = WithheldReason;
  return o;
}

nlohmann::ordered_json providerStatsItem::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["provider"] = Provider;
  o["state"] = State;
  if (CooldownUntil) o["cooldown_until"] = statsTime(*CooldownUntil);
  if (!CoolCause.empty()) o["cool_cause"] = CoolCause;
  o["key_count"] = KeyCount;
  o["key_index"] = KeyIndex;
  o["rotations"] = Rotations;
  o["cooldowns"] = Cooldowns;
  o["cooled_402"] = Cooled402;
  if (!CredentialState.empty()) o["credential_state"] = CredentialState;
  o["catalog_state"] = CatalogState;
  if (!CatalogError.empty()) o["catalog_error"] = CatalogError;
  o["catalog_models"] = CatalogModels;
  if (CatalogCheckedAt != base::Time{}) o["catalog_checked_at"] = statsTime(CatalogCheckedAt);
  if (CatalogLastSuccessAt != base::Time{}) o["catalog_last_success_at"] = statsTime(CatalogLastSuccessAt);
  // Clients get null instead of an empty array, whether the provider has no listing or none of its
  // names gave a slug.
  if (Models.empty()) {
    o["models"] = nullptr;
  } else {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const providerModelRoute& m : Models) rows.push_back(m.ToJSON());
    o["models"] = std::move(rows);
  }
  return o;
}

// A probe record outranks the model's kind: with an error code of "timeout" the answer is
// "probe_inconclusive:timeout", even for a model that is not a chat model. Without a capability
// store only the kind decides.
std::string withheldReason(const Config& cfg, std::string_view provider, std::string_view model) {
  if (cfg.toolCaps) {
    if (std::optional<probeInconclusive> rec = cfg.toolCaps->verdicts().inconclusiveReason(provider, model)) {
      std::string reason = "probe_inconclusive";
      if (!rec->ErrorCode.empty()) reason += ":" + rec->ErrorCode;
      return reason;
    }
  }
  return isChatModel(model) ? "tool_support_unproven" : "not_chat_model";
}

toolRouteAnswer toolRouteFor(const Config& cfg, std::string_view provider, std::string_view upstreamModel) {
  toolRouteAnswer a;
  const routeView view = routeViewOf(cfg);
  // Filled in before the branches, so the flag is reported whichever route is chosen.
  a.supportsTools = routeKnownTools(view, provider, upstreamModel);
  if (!routeSupportsTools(view, provider, upstreamModel)) {
    a.toolRoute = "unsupported_tools";
  } else if (a.supportsTools) {
    // Without a router there are no cooldowns to ask about, so the route counts as eligible. The
    // null test also guards the else branch, which is reached only with a router.
    if (cfg.Router == nullptr || cfg.Router->RouteUsable(provider, upstreamModel)) {
      a.toolRoute = std::string(kRouteEligible);
    } else {
      a.toolRoute = "cooling";
      a.coolReason = cfg.Router->RouteCooldownReason(provider, upstreamModel);
    }
  } else {
    a.toolRoute = "withheld";
    a.withheld = withheldReason(cfg, provider, upstreamModel);
  }
  return a;
}

// Makes one item per entry of stats, not per configured provider: a provider absent from stats
// gets no item.
std::vector<providerStatsItem> providerStatsItems(const Config& cfg, const std::vector<ai::ProviderStats>& stats) {
  // The snapshot is immutable: it is read in place, never copied.
  const heldSnapshot snapshot = cfg.catalog ? cfg.catalog->current() : heldSnapshot();

  std::vector<providerStatsItem> items;
  items.reserve(stats.size());
  for (const ai::ProviderStats& st : stats) {
    providerStatsItem item;
    item.Provider = st.Provider;
    item.State = std::string(ai::CircuitStateName(st.State));
    item.CoolCause = st.CoolCause;
    item.KeyCount = st.KeyCount;
    item.KeyIndex = st.KeyIndex;
    item.Rotations = st.Rotations;
    item.Cooldowns = st.Cooldowns;
    item.Cooled402 = st.Cooled402;
    if (snapshot) {
      // Without an entry the catalog fields keep their defaults; ToJSON still writes the state as
      // "" and the model count as 0, but drops the error and both times.
      if (auto it = snapshot->statuses.find(st.Provider); it != snapshot->statuses.end()) {
        const catalogProviderStatus& status = it->second;
        item.CatalogState = status.State;
        item.CatalogError = status.ErrorCode;
        item.CatalogModels = status.ModelCount;
        item.CatalogCheckedAt = status.CheckedAt;
        item.CatalogLastSuccessAt = status.LastSuccessAt;
      }
    }

    const ProviderEntry* entry = cfg.provider(st.Provider);
    if (entry == nullptr) {
      items.push_back(std::move(item));
      continue;
    }
    // A blank variable name means that no key is needed, so a key count of 0 is not reported as
    // missing here.
    if (base::TrimSpace(entry->APIKeyEnv).empty())
      item.CredentialState = "not_required";
    else
      item.CredentialState = st.KeyCount > 0 ? "present" : std::string(kCredentialMissing);

    // This cooldown covers the whole provider, unlike the per-route one in toolRouteFor. A model
    // may therefore show tool_route "eligible" and still be "not_ready".
    const bool cooling = !st.CoolCause.empty() || st.CooldownUntil.has_value();
    const std::vector<std::string>* listed = snapshot ? snapshot->listed(st.Provider) : nullptr;
    if (listed != nullptr) {
      std::set<std::string> seen;
      for (const std::string& name : *listed) {
        std::string slug = providerModelSlug(name, *entry);
        // Different upstream names can give the same slug; the first in listing order supplies the
        // row and later ones are dropped.
        if (slug.empty() || !seen.insert(slug).second) continue;
        // Asked with the upstream name, not the public slug.
        toolRouteAnswer route = toolRouteFor(cfg, st.Provider, name);
        providerModelRoute row;
        row.Provider = st.Provider;
        row.Model = "vastolin/" + slug;
        // This line and the readiness test read toolRoute, so both must stay ahead of the move
        // into row.ToolRoute.
        row.ToolCapable = route.toolRoute == kRouteEligible ? "capable" : route.toolRoute;
        const bool ready = item.CredentialState != kCredentialMissing && route.toolRoute == kRouteEligible && !cooling;
        row.Ready = ready ? "ready" : "not_ready";
        row.ToolRoute = std::move(route.toolRoute);
        row.SupportsTools = route.supportsTools;
        row.CoolReason = std::move(route.coolReason);
        row.WithheldReason = std::move(route.withheld);
        item.Models.push_back(std::move(row));
      }
      std::stable_sort(item.Models.begin(), item.Models.end(),
                       [](const providerModelRoute& a, const providerModelRoute& b) { return a.Model < b.Model; });
    }
    item.CooldownUntil = st.CooldownUntil;
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const providerStatsItem& a, const providerStatsItem& b) { return a.Provider < b.Provider; });
  return items;
}

net::Handler providerStatsHandler(std::shared_ptr<Config> cfg) {
  return [cfg = std::move(cfg)](net::ResponseWriter& w, net::Request& r) {
    auto reqCfg = forRequest(cfg, r.Context());
    // Refuses both a failed lookup and a successful one that holds a null configuration; the
    // latter passes an empty error on.
    if (!reqCfg || !*reqCfg) {
      const credentialsAnswer a = credentialsRefusal(reqCfg ? base::Error() : reqCfg.error());
      writeResponseError(w, a.status, a.type, a.message);
      return;
    }
    const Config& c = **reqCfg;
    // No router means an empty providers array with status 200, not an error.
    const std::vector<ai::ProviderStats> stats = c.Router ? c.Router->Stats() : std::vector<ai::ProviderStats>{};
    nlohmann::ordered_json providers = nlohmann::ordered_json::array();
    for (const providerStatsItem& item : providerStatsItems(c, stats)) providers.push_back(item.ToJSON());
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["content_free"] = true;
    body["object"] = kProviderStatsObject;
    body["providers"] = std::move(providers);
    writeJSON(w, 200, body);
  };
}

}  // namespace vastolin::gateway
