#include "gateway/serving/refusal.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/router.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/planning/level_walk.h"
#include "gateway/planning/plan_inputs.h"
#include "gateway/planning/walk_refusals.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {

namespace {

// The first n code points of s (an invalid byte counts as one); the whole of
// s when it is not longer. longer tells whether anything was cut.
std::string_view firstRunes(std::string_view s, size_t n, bool* longer = nullptr) {
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < n; ++count) pos += base::DecodeRune(s, pos).size;
  if (longer != nullptr) *longer = pos < s.size();
  return s.substr(0, pos);
}

bool longerThanEcho(std::string_view s) {
  bool longer = false;
  (void)firstRunes(s, kMaxEchoedModel, &longer);
  return longer;
}

// Gathers the listed routes of a refusal: one entry per distinct pair of
// public id and reason, the most telling reason among them, and the routes
// listed as cooling.
class refusalList {
 public:
  // route is the provider entry's name and the model listed as model.
  void add(std::string model, std::string reason, const ai::ChainEntry& route) {
    noteCoolingRoute(detail_.Cooling, reason, route);
    const skippedRoute entry{std::move(model), std::move(reason)};
    for (const skippedRoute& s : detail_.Skipped)
      if (s == entry) return;
    if (detail_.Skipped.empty() || reasonPrecedence(entry.Reason) < reasonPrecedence(best_)) best_ = entry.Reason;
    detail_.Skipped.push_back(entry);
  }

  refusalDetail take() && {
    detail_.Reason = detail_.Skipped.empty() ? std::string(kReasonCooling) : best_;
    return std::move(detail_);
  }

 private:
  refusalDetail detail_;
  std::string best_;
};

// Lists the routes whose provider is configured with the reason reasonFor
// gives them; an empty reason leaves the route out.
using reasonOf = std::function<std::string(const ai::ChainEntry&, const ProviderEntry&)>;

refusalDetail listRoutes(const Config& cfg, const std::vector<ai::ChainEntry>& routes, const reasonOf& reasonFor) {
  refusalList list;
  for (const ai::ChainEntry& route : routes) {
    const ProviderEntry* entry = cfg.provider(route.ProviderName);
    if (entry == nullptr) continue;
    std::string reason = reasonFor(route, *entry);
    if (reason.empty()) continue;
    list.add(std::string(kPublicModelPrefix) + providerModelSlug(route.Model, *entry), std::move(reason),
             ai::ChainEntry{.ProviderName = entry->Name, .Model = route.Model});
  }
  return std::move(list).take();
}

}  // namespace

std::string echoModelID(std::string_view requested) {
  return std::string(firstRunes(base::TrimSpace(requested), kMaxEchoedModel));
}

refusalStatus modelRefusal(std::string_view code, std::string_view requested, const refusalDetail& detail) {
  const std::string quoted = "\"" + echoModelID(requested) + "\"";
  if (code != kCodeModelUnavailable)
    return {404, "The model " + quoted + " is not held by any configured provider."};
  if (detail.Reason == kReasonOutOfTopN)
    return {503, "The models the ranking puts first for this client are unavailable right now."};
  std::string message =
      "The model " + quoted + " is unavailable right now and no alternate of its tier can serve the request.";
  if (!detail.Alternates.empty()) message += " A cheaper alternate exists but is not used for a request of this tier.";
  return {503, std::move(message)};
}

nlohmann::json& refusalBody(nlohmann::json& fields, std::string_view requested, const refusalDetail& detail) {
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["model"] = echoModelID(requested);
  if (!detail.Reason.empty()) fields["reason"] = detail.Reason;
  if (!detail.Alternates.empty()) fields["cheaper_alternates"] = detail.Alternates;
  nlohmann::json skipped = nlohmann::json::array();
  for (const skippedRoute& s : detail.Skipped) {
    // A public id too long to echo is left out; it still counted for the
    // reason.
    if (longerThanEcho(s.Model)) continue;
    skipped.push_back({{"model", s.Model}, {"reason", s.Reason}});
  }
  if (!skipped.empty()) fields["skipped"] = std::move(skipped);
  return fields;
}

void writeChatRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                      const refusalDetail& detail) {
  const refusalStatus rs = modelRefusal(code, requested, detail);
  nlohmann::json inner = {{"type", "invalid_request_error"}, {"code", std::string(code)}, {"message", rs.message}};
  refusalBody(inner, requested, detail);
  writeJSON(w, rs.status, nlohmann::json{{"error", std::move(inner)}});
}

refusalDetail walkRefusedDetail(const Config& cfg, const walkRefusedErr& refused, std::string_view requested,
                                bool hasTools, bool coding) {
  std::vector<ai::ChainEntry> routes = refused.chain;
  if (hasTools && isAutoModel(requested)) {
    // Routes that the tool filter kept out of the walk are part of why the
    // request could not be served.
    std::vector<ai::ChainEntry> untooled = chainPlanner(planInputsOf(cfg)).autoChainSplit(false, coding).chain;
    routes.insert(routes.end(), untooled.begin(), untooled.end());
  }
  const routeView view = routeViewOf(cfg);
  return listRoutes(cfg, routes, [&](const ai::ChainEntry& route, const ProviderEntry& entry) {
    std::string reason = skipReason(view, route.Model, hasTools, entry);
    if (reason.empty()) reason = walkNotedReason(refused, route.ProviderName);
    return reason;
  });
}

refusalDetail walkBudgetRefusal(const Config& cfg, const walkBudgetErr& spent, bool hasTools) {
  const routeView view = routeViewOf(cfg);
  return listRoutes(cfg, spent.chain, [&](const ai::ChainEntry& route, const ProviderEntry& entry) {
    std::string reason = skipReason(view, route.Model, hasTools, entry);
    // A route that could still serve was waiting or cooling when the
    // budget ran out.
    if (reason.empty()) reason = std::string(kReasonCooling);
    return reason;
  });
}

std::optional<refusalDetail> dispatchRefusal(const Config& cfg, const base::Error& err, std::string_view requested,
                                             bool hasTools, bool coding) {
  const bool acceptance = namesAcceptanceRoute(requested);
  if (const walkBudgetErr* spent = err.As<walkBudgetErr>(); spent != nullptr && !acceptance)
    return walkBudgetRefusal(cfg, *spent, hasTools);
  if (acceptance) return std::nullopt;
  if (const walkRefusedErr* refused = err.As<walkRefusedErr>(); refused != nullptr) {
    refusalDetail detail = walkRefusedDetail(cfg, *refused, requested, hasTools, coding);
    if (!detail.Skipped.empty()) return detail;
  }
  const bool quota = err.Is(ai::ErrAllRoutesQuota);
  if (quota || err.Is(ai::ErrAllRoutesCooling)) {
    // Planned again now, the cooldowns the walk just set show.
    chainPlan plan = chainPlanner(planInputsOf(cfg)).chainDetail(requested, hasTools, coding);
    if (plan.code == kCodeModelUnavailable && !plan.detail.Reason.empty()) return std::move(plan.detail);
    refusalDetail detail;
    detail.Reason = std::string(quota ? kReasonOutOfQuota : kReasonCooling);
    return detail;
  }
  chainPlan plan = chainPlanner(planInputsOf(cfg)).chainDetail(requested, hasTools, coding);
  if (plan.code == kCodeModelUnavailable && plan.detail.Reason == kReasonOutOfQuota) return std::move(plan.detail);
  return std::nullopt;
}

std::optional<int64_t> coolingRetryAfter(const Config& cfg, const refusalDetail& detail,
                                         const std::vector<ai::ChainEntry>& walked) {
  if (detail.Reason != kReasonCooling) return std::nullopt;
  constexpr int64_t kAtLeast = 1;
  if (cfg.Router == nullptr) return kAtLeast;
  const std::optional<base::Time> freeAt = cfg.Router->NextFree(detail.Cooling.empty() ? walked : detail.Cooling);
  if (!freeAt) return kAtLeast;
  // Rounded up: a client that waits the seconds it is told finds the route
  // free, never a moment early.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*freeAt - cfg.Router->clock());
  return std::max<int64_t>(kAtLeast, left.count());
}

void setCoolingRetryAfter(net::Headers& headers, const Config& cfg, const refusalDetail& detail,
                          const std::vector<ai::ChainEntry>& walked) {
  if (std::optional<int64_t> seconds = coolingRetryAfter(cfg, detail, walked))
    headers.Set("Retry-After", std::to_string(*seconds));
}

std::string walkNotedReason(const walkRefusedErr& refused, std::string_view provider) {
  return refusalReason(refused.refusals.get(), provider);
}

}  // namespace vastolin::gateway
