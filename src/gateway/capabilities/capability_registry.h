// The capability registry embedded in the executable: a small reviewed list
// of models known to support tool calls, consulted when the tool-capability
// store has no verdict of its own. Entries are keyed by the public model slug
// (normalizeModel), so one entry matches the same model on every provider.
//
// Thread safety: the functions are pure; the embedded text is a constant.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vastolin::gateway {

struct registryEntry {
  std::string id{};                    // "id"
  std::vector<std::string> aliases{};  // "aliases"
  bool supports_tools = false;         // "supports_tools"
  std::string evidence{};              // "evidence": how the verdict was established
  std::string reviewed{};              // "reviewed": the date of the last review, 2006-01-02
  friend bool operator==(const registryEntry&, const registryEntry&) = default;
};

// The registry shipped with the gateway.
extern const std::string_view embeddedCapabilityRegistry;

// Parses and checks a registry text ({"version": 1, "models": [...]}) into a
// map from the slug of every id and alias to its entry.
base::Result<std::map<std::string, registryEntry>> loadCapabilityRegistry(std::string_view text);

// Whether s is a calendar date written as four-digit year, two-digit month
// and two-digit day joined by "-".
bool validCalendarDate(std::string_view s);

}  // namespace vastolin::gateway
