/*
 * Judges provider and model pairs against the pins, the coding ranking and the models that
 * providers list. Pins are compared in normalised form, so spellings that normalise alike match.
 * The listing functions build on listedIn, which prefers the catalog snapshot to recorded probes;
 * StalePinned then checks each pin against that list.
 */
#include "gateway/config/pinned_models.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/free_models.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/config/settings.h"

namespace vastolin::gateway {

int64_t pinIndex(const std::vector<PinnedModel>& pins, std::string_view provider, std::string_view model) {
  const std::string p = normalizeProvider(provider);
  const std::string m = normalizeCapabilityModel(model);
  // Equal pins at 0 and 2 give 0, since the first match returns.
  for (size_t i = 0; i < pins.size(); ++i)
    if (normalizeProvider(pins[i].Provider) == p && normalizeCapabilityModel(pins[i].Model) == m)
      return static_cast<int64_t>(i);
  return -1;
}

bool isCandidate(const routeView& view, std::string_view provider, std::string_view model) {
  // The shared pointer keeps this ranking alive until Match has finished.
  std::shared_ptr<const CodingRanking> ranking = view.rankingInUse();
  if (ranking == nullptr) return true;
  if (pinIndex(view.settings->PinnedModels, provider, model) >= 0 || isFreeModelID(model)) return true;
  return ranking->Match(model).has_value();
}

// The result refers into snapshot or to stored, so both must outlive its use. Without caps, stored
// comes back as the caller passed it.
const std::vector<std::string>& listedIn(const catalogSnapshot& snapshot, toolCapabilities* caps,
                                         std::string_view provider, std::vector<std::string>& stored) {
  // The snapshot is asked with the provider as written, the probes with its normalised name.
  const std::vector<std::string>* listed = snapshot.listed(std::string(provider));
  if (listed != nullptr && !listed->empty()) return *listed;
  if (caps != nullptr) stored = caps->probes().listedModels(normalizeProvider(provider));
  return stored;
}

std::vector<std::string> providerListed(const routeView& view, std::string_view provider) {
  // listed may point into the snapshot, which a refresh may drop at any
  // moment once this holder is gone: it stays until the list is copied.
  const heldSnapshot snapshot = view.snapshot();
  std::vector<std::string> stored;
  const std::vector<std::string>& listed = listedIn(*snapshot, view.caps, provider, stored);
  // The addresses tell whose list it is: the local one can be moved out, the snapshot's is shared
  // and must be copied.
  return &listed == &stored ? std::move(stored) : listed;
}

std::map<std::string, std::vector<std::string>> StalePinned(const routeView& view) {
  std::map<std::string, std::vector<std::string>> stale;
  for (const PinnedModel& pin : view.settings->PinnedModels) {
    const std::vector<std::string> listed = providerListed(view, pin.Provider);
    // An empty list gives nothing to judge by, so the pin is not reported.
    if (listed.empty()) continue;
    const std::string want = normalizeCapabilityModel(pin.Model);
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const std::string& m) { return normalizeCapabilityModel(m) == want; });
    // With pins a and c on a provider listing a and b, only c is added.
    if (!found) stale[pin.Provider].push_back(pin.Model);
  }
  return stale;
}

}  // namespace vastolin::gateway
