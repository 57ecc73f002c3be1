// Client model aliases and the upstream model of one route. A request model
// that is blank or an alias means "each route's own model"; any other text
// replaces the model of every route.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vastolin::ai {

// True when the model, trimmed and lower-cased, is one of the names clients
// use for automatic routing (the blank text included).
bool ClientModelAlias(std::string_view model);

// The trimmed request model when it is neither blank nor an alias, else the
// trimmed entry model.
std::string ResolveUpstreamModel(std::string_view reqModel, std::string_view entryModel);

}  // namespace vastolin::ai
