// What judging a route reads, named one by one: the settings in force, the
// fence of the acceptance providers with its resolver, the keys of an entry,
// the capability store, the router's cooldowns, the ranking in use, the
// catalog snapshot and the usage signals with their clock. The route
// judgement that the catalog and route health need (usable, skipReason, the
// tool tests, pins and candidates: route_vocabulary.h, acceptance_route.h,
// pinned_models.h) reads a routeView, so it lives here, below planning,
// which builds the rest of its judgement (planning/route_judgement.h) over
// the same view.
//
// Thread safety: a plain value of pointers and functions that only read;
// what they point to is read through its own guarded accessors and must
// outlive the view. Any number of threads may judge over one view at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/usage/plan_spend.h"
#include "gateway/usage/route_stats.h"

namespace vastolin::ai {
class LLMRouter;
}

namespace vastolin::gateway {

struct Config;
struct CodingRanking;
struct ProviderEntry;
struct Settings;
class hostResolver;
class toolCapabilities;
class usageSignals;

struct routeView {
  // The settings in force: the providers, the pins and the demotion
  // threshold. Never null.
  std::shared_ptr<const Settings> settings{};
  // The base URLs of the acceptance providers among the settings'
  // Providers. Never null.
  const std::vector<std::string>* acceptanceURLs = nullptr;
  // The resolver that compares destinations with the fence. Never null.
  const hostResolver* resolver = nullptr;
  // The keys of an entry in slot order; unset means no keys at all.
  std::function<std::vector<std::string>(const ProviderEntry&)> keys{};
  // A provider without a key may serve (the seat endpoint table has one).
  bool allowCredentialless = false;
  // The tool-capability store, only read (its queries are not const
  // methods); null without one.
  toolCapabilities* caps = nullptr;
  // Which routes the router cools now; null without a router, when every
  // route counts as live.
  const ai::LLMRouter* health = nullptr;
  // The ranking in use, null when none; unset means none.
  std::function<std::shared_ptr<const CodingRanking>()> ranking{};
  // The model catalog; null: no snapshot was ever published.
  const catalogStore* catalog = nullptr;
  // The usage signals and the clock of their statistics (unset: the
  // system clock); null: no ledger.
  const usageSignals* usage = nullptr;
  base::NowFunc now{};

  // The first provider whose name equals name ignoring case, or null.
  const ProviderEntry* provider(std::string_view name) const;
  // The ranking in use, or null.
  std::shared_ptr<const CodingRanking> rankingInUse() const;
  // The catalog snapshot in use; before the first publication, one made now
  // over the configured names of the providers. Never null; the holder is
  // its only sure owner, so a reader names it for as long as it reads.
  heldSnapshot snapshot() const;
  // now when set, else the system clock.
  base::Time statsNow() const;
  // The statistics by route key over the last 24 hours; null without a
  // ledger.
  std::shared_ptr<const routeStatsMap> stats() const;
  // Base provider key to tokens spent since its plan's start; empty without
  // a ledger.
  std::shared_ptr<const planSpendMap> planSpend() const;
};

// The view of a configuration: its settings, fence, key ring, capability
// store, router, ranking in use, catalog and usage signals. The view points
// into cfg, which must outlive it.
routeView routeViewOf(const Config& cfg);

}  // namespace vastolin::gateway
