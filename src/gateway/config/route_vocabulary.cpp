#include "gateway/config/route_vocabulary.h"

#include <algorithm>

#include "ai/router.h"
#include "base/text.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/provider_keys.h"

namespace vastolin::gateway {

int tierRank(std::string_view tier) {
  if (tier == "local") return 0;
  if (tier == "free") return 1;
  if (tier == "cheap") return 2;
  return 3;
}

std::string_view levelName(int kind) {
  switch (kind) {
    case kKindFree:
    case kKindFreeModel: return "free";
    case kKindCheap: return "cheap";
    case kKindPaid: return "paid";
    default: return "";
  }
}

int reasonPrecedence(std::string_view reason) {
  static constexpr std::array<std::string_view, 7> kOrder = {kReasonOutOfQuota,    kReasonCooling, kReasonTier,
                                                             kReasonNoToolSupport, kReasonNoKey,   kReasonFenced,
                                                             kReasonDisabled};
  for (size_t i = 0; i < kOrder.size(); ++i)
    if (kOrder[i] == reason) return static_cast<int>(i);
  return kNoReasonPrecedence;
}

bool isAutoModel(std::string_view model) {
  const std::string_view m = base::TrimSpace(model);
  return m.empty() || base::EqualFold(m, "auto") || base::EqualFold(m, kAutoModelID);
}

bool isChatModel(std::string_view model) {
  const std::string id = base::ToLower(model);
  for (std::string_view marker : nonChatSubstrings)
    if (id.find(marker) != std::string::npos) return false;
  size_t i = 0;
  while (i < id.size()) {
    auto wordChar = [&](size_t k) { return (id[k] >= 'a' && id[k] <= 'z') || (id[k] >= '0' && id[k] <= '9'); };
    if (!wordChar(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < id.size() && wordChar(end)) ++end;
    const std::string_view word = std::string_view(id).substr(i, end - i);
    if (std::find(nonChatWords.begin(), nonChatWords.end(), word) != nonChatWords.end()) return false;
    i = end;
  }
  return true;
}

bool providerAdvertisesModel(std::string_view model, const std::vector<std::string>& available,
                             const ProviderEntry& entry) {
  const std::string want = providerModelSlug(model, entry);
  if (want.empty()) return false;
  return std::any_of(available.begin(), available.end(),
                     [&](const std::string& m) { return providerModelSlug(m, entry) == want; });
}

const ProviderEntry* Config::provider(std::string_view name) const {
  for (const ProviderEntry& e : settings().Providers)
    if (base::EqualFold(e.Name, name)) return &e;
  return nullptr;
}

std::string Config::routeTier(const ai::ChainEntry& route) const {
  const ProviderEntry* entry = provider(route.ProviderName);
  return entry == nullptr ? "premium" : parseTier(entry->Tier);
}

bool Config::tierEligible(const ai::ChainEntry& route, std::string_view requestTier) const {
  return tierRank(routeTier(route)) <= tierRank(requestTier);
}

bool Config::qualityEligible(const ai::ChainEntry& route, std::string_view requestTier) const {
  return tierRank(routeTier(route)) >= tierRank(requestTier);
}

int Config::baseRouteKind(const ai::ChainEntry& route) const {
  const ProviderEntry* entry = provider(route.ProviderName);
  const int rank = tierRank(entry == nullptr ? "premium" : parseTier(entry->Tier));
  if (rank < 2) return kKindFree;
  if (entry == nullptr) return kKindPaid;
  if (providerModelSlug(route.Model, *entry).ends_with("-free")) return kKindFreeModel;
  return rank;
}

int Config::routeKind(const ai::ChainEntry& route) const {
  const int kind = baseRouteKind(route);
  if (kind == kKindFree || kind == kKindFreeModel) {
    const freePlanStatus plan = freePlanState(route.ProviderName);
    if (plan.hasPlan && plan.spent) return kKindCheap;
  }
  return kind;
}

int Config::planRank(const ai::ChainEntry& route) const {
  const int kind = baseRouteKind(route);
  if (kind != kKindFree && kind != kKindFreeModel) return 1;
  const freePlanStatus plan = freePlanState(route.ProviderName);
  return plan.hasPlan && !plan.spent ? 0 : 1;
}

bool Config::usable(const ProviderEntry& entry) const {
  if (!entry.Enabled) return false;
  if (isFenced(entry)) return false;
  if (entry.APIKeyEnv.empty()) return true;
  return !resolveKeys(keySourceOf(*this), entry).empty() || allowCredentialless;
}

std::string Config::skipReason(std::string_view model, bool hasTools, const ProviderEntry& entry) const {
  if (!entry.Enabled) return std::string(kReasonDisabled);
  if (isFenced(entry)) return std::string(kReasonFenced);
  if (!usable(entry)) return std::string(kReasonNoKey);
  if (hasTools && !routeSupportsTools(entry.Name, model)) return std::string(kReasonNoToolSupport);
  if (Router && !Router->RouteUsable(entry.Name, model)) {
    return std::string(Router->RouteCooldownReason(entry.Name, model) == "quota" ? kReasonOutOfQuota
                                                                                  : kReasonCooling);
  }
  return "";
}

bool Config::routeSupportsTools(std::string_view name, std::string_view model) const {
  const ProviderEntry* entry = provider(name);
  if (entry == nullptr) return false;
  if (entry->SupportsTools == false) return false;
  return toolCaps == nullptr || !toolCaps->isUnsupported(name, model);
}

bool Config::routeKnownTools(std::string_view name, std::string_view model) const {
  const ProviderEntry* entry = provider(name);
  if (entry == nullptr || !routeSupportsTools(name, model)) return false;
  if (!isChatModel(model)) return false;
  if (entry->SupportsTools == true) return true;
  return toolCaps != nullptr && toolCaps->isKnownSupported(name, model);
}

std::vector<std::string> Config::listedByProvider(std::string_view name) const {
  if (toolCaps == nullptr) return {};
  return toolCaps->listedModels(name);
}

bool Config::offersModel(std::string_view model, const std::map<std::string, std::vector<std::string>>& discovered,
                         const ProviderEntry& entry) const {
  if (auto it = discovered.find(entry.Name); it != discovered.end() && !it->second.empty())
    return providerAdvertisesModel(model, it->second, entry);
  const std::vector<std::string> stored = listedByProvider(entry.Name);
  if (stored.empty()) return true;
  return providerAdvertisesModel(model, stored, entry);
}

std::vector<ai::ChainEntry> Config::eligibleRoutes(const std::vector<ai::ChainEntry>& chain,
                                                   std::string_view requestTier, bool hasTools) const {
  std::vector<ai::ChainEntry> kept;
  bool live = false;
  for (const ai::ChainEntry& route : chain) {
    const ProviderEntry* entry = provider(route.ProviderName);
    if (entry == nullptr || !usable(*entry) || !tierEligible(route, requestTier)) continue;
    if (hasTools && !routeSupportsTools(route.ProviderName, route.Model)) continue;
    kept.push_back(route);
    if (!Router || Router->RouteUsable(route.ProviderName, route.Model)) live = true;
  }
  if (!live) return {};
  return kept;
}

}  // namespace vastolin::gateway
