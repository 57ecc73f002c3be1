/*
 * Ranks tiers and refusal reasons, sorts model ids by fixed rules, and judges whether a provider
 * entry or route can serve now. skipReason runs the checks in order, from the entry's own settings
 * through usable and routeSupportsTools to the router's cooldown, and returns the first that
 * fails. routeKnownTools is stricter than routeSupportsTools: a route of which nothing is known
 * passes the second but not the first.
 */
#include "gateway/config/route_vocabulary.h"

#include <algorithm>

#include "ai/router.h"
#include "base/text.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"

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
  // The position in this array is the rank, so kNoReasonPrecedence must stay equal to its length,
  // 7; a new reason changes both.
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

// Substrings match anywhere, so "text-embedding-3" fails on "embed". The short markers must be
// whole words: "x-live-2" fails on "live", while "olive-7b" passes because its word is "olive".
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
    // Jumping to the end of the word means a marker is never compared from the middle of one.
    i = end;
  }
  return true;
}

bool providerAdvertisesModel(std::string_view model, const std::vector<std::string>& available,
                             const ProviderEntry& entry) {
  const std::string want = providerModelSlug(model, entry);
  // Without this an empty slug would match any listed id whose slug is empty as well.
  if (want.empty()) return false;
  return std::any_of(available.begin(), available.end(),
                     [&](const std::string& m) { return providerModelSlug(m, entry) == want; });
}

// The pointer leads into the given vector and is valid only while that vector lives unchanged. Of
// entries with equal names the first wins.
const ProviderEntry* findProvider(const std::vector<ProviderEntry>& providers, std::string_view name) {
  for (const ProviderEntry& e : providers)
    if (base::EqualFold(e.Name, name)) return &e;
  return nullptr;
}

const ProviderEntry* Config::provider(std::string_view name) const { return findProvider(settings().Providers, name); }

bool usable(const routeView& view, const ProviderEntry& entry) {
  if (!entry.Enabled) return false;
  // The fence is tested before the key rules, so an entry that needs no key is still held back by
  // it.
  if (isFenced(*view.resolver, *view.acceptanceURLs, entry)) return false;
  if (entry.APIKeyEnv.empty()) return true;
  // The callback is tested first because calling an unset std::function throws.
  return (view.keys && !view.keys(entry).empty()) || view.allowCredentialless;
}

std::string skipReason(const routeView& view, std::string_view model, bool hasTools, const ProviderEntry& entry) {
  if (!entry.Enabled) return std::string(kReasonDisabled);
  if (isFenced(*view.resolver, *view.acceptanceURLs, entry)) return std::string(kReasonFenced);
  // Disabled and fenced entries have already returned, so the only thing left for usable to refuse
  // is a missing key. A new condition in usable would be reported as no_key unless it gets its own
  // test above.
  if (!usable(view, entry)) return std::string(kReasonNoKey);
  if (hasTools && !routeSupportsTools(view, entry.Name, model)) return std::string(kReasonNoToolSupport);
  if (view.health != nullptr && !view.health->RouteUsable(entry.Name, model)) {
    return std::string(view.health->RouteCooldownReason(entry.Name, model) == "quota" ? kReasonOutOfQuota
                                                                                       : kReasonCooling);
  }
  return "";
}

bool routeSupportsTools(const routeView& view, std::string_view name, std::string_view model) {
  const ProviderEntry* entry = view.provider(name);
  if (entry == nullptr) return false;
  // Only an explicit false refuses here; otherwise the stored verdict decides, and without a store
  // the route passes.
  if (entry->SupportsTools == false) return false;
  return view.caps == nullptr || !view.caps->verdicts().isUnsupported(name, model);
}

bool routeKnownTools(const routeView& view, std::string_view name, std::string_view model) {
  const ProviderEntry* entry = view.provider(name);
  if (entry == nullptr || !routeSupportsTools(view, name, model)) return false;
  if (!isChatModel(model)) return false;
  if (entry->SupportsTools == true) return true;
  // Without a store and without an explicit true the answer is false, though routeSupportsTools
  // let the same route through.
  return view.caps != nullptr && view.caps->verdicts().isKnownSupported(name, model);
}

}  // namespace vastolin::gateway
