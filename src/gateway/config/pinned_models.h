// Pinned models: the pins of ai.yaml, the candidates that automatic routing
// may offer while a coding ranking is in use (a pinned, free or ranked
// model), the models a provider lists and the pins that none of them
// matches. The ranked automatic chain built over them is route planning's
// (planning/ranked_chain.h); the catalog offers only candidates, and route
// health reads the listed models, so these judge over a routeView
// (route_view.h) below planning.
//
// Thread safety: the functions over a view read the catalog snapshot in use
// and the capability store under its read lock, one after the other, and
// may run on any request or probe task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vastolin::gateway {

struct PinnedModel;
struct catalogSnapshot;
struct routeView;
class toolCapabilities;

// The top ranked families a coding client keeps when auto_top_models is
// absent.
inline constexpr int64_t defaultAutoTopModels = 3;
// The pin and position keys of a route that has none.
inline constexpr int64_t kNotPinned = int64_t{1} << 20;
inline constexpr int64_t kNoRankPosition = int64_t{1} << 20;

// The index of the first of pins matching the route (normalised provider
// and model), else -1.
int64_t pinIndex(const std::vector<PinnedModel>& pins, std::string_view provider, std::string_view model);
// Automatic routing may offer the model: no ranking is in use, the route is
// pinned, the model is free, or it matches a ranked family.
bool isCandidate(const routeView& view, std::string_view provider, std::string_view model);
// The catalog's live model list of the provider, else the list the probes
// recorded; may be empty.
std::vector<std::string> providerListed(const routeView& view, std::string_view provider);
// providerListed without copying a catalog list: the snapshot's list when it
// is not empty, else the one caps holds (none without caps), kept in stored.
const std::vector<std::string>& listedIn(const catalogSnapshot& snapshot, toolCapabilities* caps,
                                         std::string_view provider, std::vector<std::string>& stored);
// The pins, by provider as written, whose provider lists models of which
// none is the pinned one.
std::map<std::string, std::vector<std::string>> StalePinned(const routeView& view);

}  // namespace vastolin::gateway
