// The keys under which the gateway's stores name a provider and a model:
// the usage statistics, the tool capabilities and the route health all
// meet on them, so one spelling of a name finds one record everywhere.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vastolin::gateway {

// The provider key: the name trimmed (Unicode white space) and lower-cased.
std::string normalizeProvider(std::string_view provider);

// The model key: trimmed, one leading "~" dropped, trimmed again,
// lower-cased, "_" turned into "-", leading and trailing "-" removed. Path
// segments, ":free" suffixes and inner blanks stay. Empty means no key.
std::string normalizeCapabilityModel(std::string_view model);

// normalizeProvider(provider), "|", normalizeCapabilityModel(model).
std::string routeStatsKey(std::string_view provider, std::string_view model);

}  // namespace vastolin::gateway
