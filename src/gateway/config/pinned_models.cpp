#include "gateway/config/pinned_models.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/free_models.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/route_vocabulary.h"

namespace vastolin::gateway {

int64_t Config::pinIndex(std::string_view provider, std::string_view model) const {
  const std::string p = normalizeProvider(provider);
  const std::string m = normalizeCapabilityModel(model);
  const std::vector<PinnedModel>& pins = settings().PinnedModels;
  for (size_t i = 0; i < pins.size(); ++i)
    if (normalizeProvider(pins[i].Provider) == p && normalizeCapabilityModel(pins[i].Model) == m)
      return static_cast<int64_t>(i);
  return -1;
}

bool Config::isCandidate(std::string_view provider, std::string_view model) const {
  std::shared_ptr<const CodingRanking> ranking = rankings->inUse(RankingSource, ConsoleHome, seams.nowSeam);
  if (ranking == nullptr) return true;
  if (pinIndex(provider, model) >= 0 || isFreeModelID(model)) return true;
  return ranking->Match(model).has_value();
}

namespace {

// providerListed without copying a catalog list: the snapshot's list when
// it is not empty, else the store's, kept in stored.
const std::vector<std::string>& listedIn(const Config& cfg, const catalogSnapshot& snapshot,
                                         std::string_view provider, std::vector<std::string>& stored) {
  const std::vector<std::string>* listed = snapshot.listed(std::string(provider));
  if (listed != nullptr && !listed->empty()) return *listed;
  if (cfg.toolCaps != nullptr) stored = cfg.toolCaps->listedModels(normalizeProvider(provider));
  return stored;
}

}  // namespace

std::vector<std::string> Config::providerListed(std::string_view provider) const {
  std::vector<std::string> stored;
  const std::vector<std::string>& listed = listedIn(*this, *catalog->inUse(settings().Providers), provider, stored);
  return &listed == &stored ? std::move(stored) : listed;
}

std::map<std::string, std::vector<std::string>> Config::StalePinned() const {
  std::map<std::string, std::vector<std::string>> stale;
  for (const PinnedModel& pin : settings().PinnedModels) {
    const std::vector<std::string> listed = providerListed(pin.Provider);
    if (listed.empty()) continue;
    const std::string want = normalizeCapabilityModel(pin.Model);
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const std::string& m) { return normalizeCapabilityModel(m) == want; });
    if (!found) stale[pin.Provider].push_back(pin.Model);
  }
  return stale;
}

}  // namespace vastolin::gateway
