/*
 * Publishes settings into a configuration and derives the acceptance URLs from them in the same
 * step, so the two agree. ParseCatalog creates no configuration when the settings fail to parse.
 */
#include "gateway/config/config.h"

#include <utility>

#include "gateway/config/acceptance_route.h"

namespace vastolin::gateway {

using base::Fail;
using base::Result;

Config::~Config() = default;

void Config::setSettings(Settings next) { setSettings(std::make_shared<const Settings>(std::move(next))); }

void Config::setSettings(std::shared_ptr<const Settings> next) {
  settings_ = next ? std::move(next) : std::make_shared<const Settings>();
  // Emptied first, so a second publication drops the URLs of the settings before it.
  acceptanceURLs_.clear();
  for (const ProviderEntry& p : settings_->Providers)
    if (isAcceptanceProvider(p)) acceptanceURLs_.push_back(p.BaseURL);
}

Result<std::shared_ptr<Config>> ParseCatalog(const std::string& configPath, std::string_view body) {
  auto settings = ParseSettings(configPath, body);
  if (!settings) return Fail(settings.error());
  auto cfg = std::make_shared<Config>();
  cfg->setSettings(std::move(*settings));
  return cfg;
}

}  // namespace vastolin::gateway
