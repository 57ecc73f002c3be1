/*
 * Turns provider and model spellings into lookup keys and joins them: " Acme " with
 * "~Org/My_Model" gives "acme|org/my-model".
 */
#include "gateway/names/route_keys.h"

#include "base/text.h"

namespace vastolin::gateway {

std::string normalizeProvider(std::string_view provider) { return base::TrimmedLower(provider); }

std::string normalizeCapabilityModel(std::string_view model) {
  std::string_view s = base::TrimSpace(model);
  if (s.starts_with('~')) s.remove_prefix(1);
  // Blanks may follow the "~", as in "~ m", so a second trim is needed.
  std::string key = base::ToLower(base::TrimSpace(s));
  for (char& c : key)
    if (c == '_') c = '-';
  const size_t first = key.find_first_not_of('-');
  // Nothing but dashes is no key; routeStatsKey then ends in its "|".
  if (first == std::string::npos) return {};
  const size_t last = key.find_last_not_of('-');
  return key.substr(first, last - first + 1);
}

std::string routeStatsKey(std::string_view provider, std::string_view model) {
  return normalizeProvider(provider) + "|" + normalizeCapabilityModel(model);
}

}  // namespace vastolin::gateway
