// Changes the settings of a configuration in a test's set-up: a copy of the
// settings in force, edited and published in their place; SetProviders
// replaces the provider list only.
//
// Thread safety: as Config::setSettings, before the configuration serves.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

inline void EditSettings(Config& cfg, const std::function<void(Settings&)>& edit) {
  Settings next = cfg.settings();
  edit(next);
  cfg.setSettings(std::move(next));
}

inline void SetProviders(Config& cfg, std::vector<ProviderEntry> providers) {
  EditSettings(cfg, [&](Settings& s) { s.Providers = std::move(providers); });
}

}  // namespace vastolin::gateway::testing
