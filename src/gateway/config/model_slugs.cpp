/*
 * Turns a provider entry's configured model names into slugs, with the entry's tier applied, and
 * counts the distinct ones.
 */
#include "gateway/config/model_slugs.h"

#include <set>

#include "base/text.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/settings.h"

namespace vastolin::gateway {

std::vector<std::string> modelNames(const ProviderEntry& entry) {
  std::vector<std::string> names;
  if (auto m = base::TrimSpace(entry.Model); !m.empty()) names.emplace_back(m);
  for (const std::string& model : entry.Models)
    if (auto m = base::TrimSpace(model); !m.empty()) names.emplace_back(m);
  return names;
}

std::string providerModelSlug(std::string_view model, const ProviderEntry& entry) {
  return canonicalModelSlug(model, parseTier(entry.Tier));
}

// Names are reduced to slugs before the set drops repeats, so a name given in both Model and
// Models counts once; an entry without names gives 0.
size_t configuredProviderModelCount(const ProviderEntry& entry) {
  std::set<std::string> slugs;
  for (const std::string& name : modelNames(entry))
    if (std::string slug = providerModelSlug(name, entry); !slug.empty()) slugs.insert(std::move(slug));
  return slugs.size();
}

}  // namespace vastolin::gateway
