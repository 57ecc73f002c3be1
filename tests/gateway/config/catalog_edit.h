// Changes the catalog lists of a configuration as a refresh would: a new
// snapshot with the edited lists, the advertised models and the provider
// states of the one in use.
//
// Thread safety: as catalogStore::publish.
#pragma once

#include <functional>
#include <utility>

#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

inline void EditCatalogLists(Config& cfg, const std::function<void(catalogLists&)>& edit) {
  const heldSnapshot now = cfg.catalog->inUse(cfg.settings().Providers);
  catalogLists lists = now->byProvider;
  edit(lists);
  cfg.catalog->publish(cfg.settings().Providers, now->models, std::move(lists), now->statuses);
}

}  // namespace vastolin::gateway::testing
