/*
 * Answers what route judgement asks from the pointers and callbacks of a routeView, and builds
 * such a view over a Config. Most sources may be unset, and each accessor then falls back to null,
 * an empty map, the system clock or a fresh snapshot.
 */
#include "gateway/config/route_view.h"

#include "ai/router.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/config/usage_signals.h"

namespace vastolin::gateway {

const ProviderEntry* routeView::provider(std::string_view name) const {
  return findProvider(settings->Providers, name);
}

std::shared_ptr<const CodingRanking> routeView::rankingInUse() const { return ranking ? ranking() : nullptr; }

heldSnapshot routeView::snapshot() const {
  if (catalog != nullptr) return catalog->inUse(settings->Providers);
  return makeCatalogSnapshot(settings->Providers, {}, {}, {});
}

base::Time routeView::statsNow() const { return now ? now() : base::Now(); }

// Without a ledger this gives null, which callers must test for, while planSpend gives an empty
// map that can be read directly.
std::shared_ptr<const routeStatsMap> routeView::stats() const {
  if (usage == nullptr) return nullptr;
  return usage->stats(statsNow());
}

std::shared_ptr<const planSpendMap> routeView::planSpend() const {
  if (usage == nullptr) return std::make_shared<const planSpendMap>();
  return usage->plans(settings->Providers, statsNow());
}

// The settings are held by shared pointer, so they stay the same for the life of the view. The
// keys and the ranking are callbacks evaluated at each call, and asking for the ranking may run
// the store's file check.
routeView routeViewOf(const Config& cfg) {
  return routeView{.settings = cfg.sharedSettings(),
                   .acceptanceURLs = &cfg.acceptanceURLs(),
                   .resolver = cfg.resolver.get(),
                   .keys = [&cfg](const ProviderEntry& entry) { return resolveKeys(keySourceOf(cfg), entry); },
                   .allowCredentialless = cfg.allowCredentialless,
                   .caps = cfg.toolCaps.get(),
                   .health = cfg.Router.get(),
                   .ranking = [&cfg] { return cfg.rankings->inUse(cfg.ConsoleHome, cfg.seams.nowSeam); },
                   .catalog = cfg.catalog.get(),
                   .usage = cfg.usage.get(),
                   .now = cfg.seams.now};
}

}  // namespace vastolin::gateway
