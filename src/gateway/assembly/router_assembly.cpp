// Router assembly: from the declared providers and their key slots to the
// routed providers, the default and acceptance chains, the seeded model
// catalog and the configuration's router.
#include "gateway/assembly/router_assembly.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "ai/failover.h"
#include "ai/providers.h"
#include "ai/router.h"
#include "base/text.h"
#include "gateway/assembly/routed_provider.h"
#include "gateway/capabilities/markup.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"
#include "gateway/config/free_models.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/conversations/response_state.h"

namespace vastolin::gateway {

namespace {

// The largest stream idle and request time limits an entry may set.
constexpr int64_t kMaxProviderTimeoutSec = 900;
constexpr base::Duration providerStreamIdleTimeout = std::chrono::seconds(30);
constexpr base::Duration providerRequestTimeout = std::chrono::seconds(12);

bool timeoutInRange(int64_t sec) { return sec >= 0 && sec <= kMaxProviderTimeoutSec; }

base::Duration secondsOr(int64_t sec, base::Duration fallback) {
  return sec == 0 ? fallback : base::Duration(std::chrono::seconds(sec));
}

// The entry's trimmed Model, else its trimmed first listed model.
std::string defaultModel(const ProviderEntry& entry) {
  std::string model(base::TrimSpace(entry.Model));
  if (model.empty() && !entry.Models.empty()) model = std::string(base::TrimSpace(entry.Models.front()));
  return model;
}

catalogModel advertised(std::string id, std::string name) {
  return catalogModel{.ID = std::move(id), .Name = std::move(name), .Object = std::string(kCatalogObject),
                      .OwnedBy = std::string(kCatalogOwner)};
}

}  // namespace

// Restored cooldowns end within the router's longest; a longer markup
// cooldown would be cut short by a restart.
static_assert(markupCooldown <= ai::longestRouterCooldown);

namespace {

// Cools the route for markupCooldown ("inconclusive") after raw tool markup,
// when the configuration has a router.
void coolMarkupRoute(const Config& cfg, const std::string& provider, const std::string& model) {
  if (cfg.Router != nullptr) cfg.Router->CoolRoute(provider, model, markupCooldown, ai::kClassInconclusive);
}

}  // namespace

base::Error buildRouter(Config& cfg, ai::StreamLimits streamLimits) {
  if (cfg.responseStates == nullptr) cfg.responseStates = newResponsesStateStore();
  // Assembly always starts from the declared list, so running it again
  // never splits twice.
  if (cfg.declared.empty()) cfg.declared = cfg.settings().Providers;
  // Keys are read afresh for every assembly, then resolved once for serving.
  cfg.keyRing.reset();
  auto split = splitKeyProviders(keySourceOf(cfg), cfg.declared);
  if (!split) return split.error();
  std::stable_sort(split->begin(), split->end(),
                   [](const ProviderEntry& a, const ProviderEntry& b) { return a.Priority < b.Priority; });
  // Published once, before the configuration serves (config.h).
  Settings next = cfg.settings();
  next.Providers = std::move(*split);
  cfg.setSettings(std::move(next));
  cfg.keyRing = buildKeyRing(keySourceOf(cfg), cfg.settings().Providers);

  // The catalog seed is built aside and published after the walk over the
  // providers (a failed assembly leaves it as it was).
  std::map<std::string, std::vector<std::string>> byProvider;
  std::map<std::string, catalogProviderStatus> statuses;
  std::vector<catalogModel> seed{advertised(std::string(kAutoModelID), std::string(kAutoModelName))};

  std::vector<std::shared_ptr<ai::Provider>> routed;
  std::vector<ai::ChainEntry> chain;
  std::vector<ai::ChainEntry> acceptance;
  std::set<std::string> advertisedSlugs;
  const routeView view = routeViewOf(cfg);

  for (const ProviderEntry& entry : cfg.settings().Providers) {
    const std::string_view name = base::TrimSpace(entry.Name);
    const bool noURL = base::TrimSpace(entry.BaseURL).empty();
    if (!name.empty()) {
      catalogProviderStatus status;
      if (!entry.Enabled)
        status.State = kCatalogDisabled;
      else if (noURL)
        status.State = kCatalogInvalidConfig;
      else if (!entry.APIKeyEnv.empty() && resolveKeys(keySourceOf(cfg), entry).empty() && !cfg.allowCredentialless)
        status.State = kCatalogMissingCredentials;
      else
        status.State = kCatalogPending;
      status.ModelCount = static_cast<int64_t>(configuredProviderModelCount(entry));
      statuses[std::string(name)] = std::move(status);
    }
    if (!entry.Enabled || name.empty() || noURL) continue;

    if (!timeoutInRange(entry.StreamIdleTimeoutSec))
      return base::Errorf("provider {} stream_idle_timeout_sec must be 0 or between 1 and {}", entry.Name,
                          kMaxProviderTimeoutSec);
    if (!timeoutInRange(entry.RequestTimeoutSec))
      return base::Errorf("provider {} request_timeout_sec must be 0 or between 1 and {}", entry.Name,
                          kMaxProviderTimeoutSec);

    std::vector<std::string> keys = resolveKeys(keySourceOf(cfg), entry);
    if (!entry.APIKeyEnv.empty() && keys.empty() && !cfg.allowCredentialless) continue;

    const bool tools = entry.SupportsTools.value_or(true);
    auto upstream = ai::NewOpenAICompatProvider(entry.Name, entry.BaseURL, entry.Model, std::move(keys),
                                                parseTier(entry.Tier));
    upstream->SetStreamIdleTimeout(secondsOr(entry.StreamIdleTimeoutSec, providerStreamIdleTimeout));
    upstream->SetRequestTimeout(secondsOr(entry.RequestTimeoutSec, providerRequestTimeout));
    upstream->SetSpeakingWordsWait(cfg.seams.speakingWordsWait);
    upstream->SetSupportsTools(tools);
    upstream->SetSlotsProbe(entry.SlotsProbe);
    upstream->SetCosts(entry.CostInput, entry.CostOutput);
    // The routed providers live in this configuration's router, which the
    // configuration owns, so they may refer back to it.
    routed.push_back(std::make_shared<routedProvider>(
        std::move(upstream), cfg.toolCaps, tools,
        [c = &cfg](const std::string& provider, const std::string& model) { coolMarkupRoute(*c, provider, model); },
        [c = &cfg](const std::string& provider, const std::string& model) { noteRouteFailure(*c, provider, model); },
        [c = &cfg] { return c->usage->ledger(); }, entry.PromptCacheKey, entry.AnthropicCacheControl));

    ai::ChainEntry route{.ProviderName = entry.Name, .Model = defaultModel(entry), .Priority = entry.Priority};
    if (isFenced(*cfg.resolver, cfg.acceptanceURLs(), entry)) {
      acceptance.push_back(std::move(route));
      continue;
    }
    chain.push_back(std::move(route));
    for (const std::string& model : modelNames(entry)) {
      std::vector<std::string>& listed = byProvider[entry.Name];
      if (std::find(listed.begin(), listed.end(), model) == listed.end()) listed.push_back(model);
      const std::string slug = providerModelSlug(model, entry);
      if (slug.empty() || advertisedSlugs.contains(slug) || !routeKnownTools(view, entry.Name, model))
        continue;
      advertisedSlugs.insert(slug);
      seed.push_back(advertised(publicModelID(slug), slug));
    }
  }
  cfg.catalog->publish(cfg.settings().Providers, std::move(seed), std::move(byProvider), std::move(statuses));

  if (routed.empty()) return base::Error::New("no enabled providers with credentials in ai.yaml / keys.env");

  cfg.Chain = std::move(chain);
  cfg.acceptanceRoute = std::move(acceptance);
  cfg.Router = ai::NewLLMRouter(std::move(routed),
                                ai::ChainTable{{"junior_chat", cfg.Chain}, {"vastolin", cfg.Chain}}, streamLimits);
  cfg.Router->SetCooldownWait(base::Duration(-1));
  cfg.Router->SetFreeAllowance(std::make_shared<configuredFreeModels>());
  return base::Error();
}

}  // namespace vastolin::gateway
