/*
 * Merges each provider's configured and listed model names, indexes them by slug, and swaps the
 * finished snapshot in under the store's mutex. The index is built before the lock is taken, so
 * readers wait only for a pointer copy or swap. A holder keeps its snapshot alive after a later
 * publication replaces it.
 */
#include "gateway/config/catalog_snapshot.h"

#include <algorithm>
#include <utility>

#include "gateway/config/model_slugs.h"
#include "gateway/config/settings.h"

namespace vastolin::gateway {

std::vector<std::string> routeModelNames(const catalogLists& lists, const ProviderEntry& entry) {
  std::vector<std::string> names = modelNames(entry);
  auto listed = lists.find(entry.Name);
  if (listed == lists.end()) return names;
  for (const std::string& name : listed->second) {
    // Configured names keep their places and new ones follow: a, b with a listed b, c gives a, b,
    // c.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

const std::vector<catalogHolder>& catalogSnapshot::holders(const std::string& slug) const {
  // Static, so the reference returned for an unknown slug stays valid after the call.
  static const std::vector<catalogHolder> none;
  auto it = bySlug.find(slug);
  return it == bySlug.end() ? none : it->second;
}

const std::vector<std::string>* catalogSnapshot::listed(const std::string& provider) const {
  auto it = byProvider.find(provider);
  return it == byProvider.end() ? nullptr : &it->second;
}

std::shared_ptr<const catalogSnapshot> makeCatalogSnapshot(const std::vector<ProviderEntry>& providers,
                                                           std::vector<catalogModel> models, catalogLists lists,
                                                           std::map<std::string, catalogProviderStatus> statuses) {
  auto s = std::make_shared<catalogSnapshot>();
  s->models = std::move(models);
  s->byProvider = std::move(lists);
  s->statuses = std::move(statuses);
  for (size_t i = 0; i < providers.size(); ++i) {
    // Reads the lists from the snapshot, since lists was moved from above.
    for (std::string& name : routeModelNames(s->byProvider, providers[i])) {
      // The slug must be computed before name is moved into the holder.
      std::string slug = providerModelSlug(name, providers[i]);
      s->bySlug[std::move(slug)].push_back(catalogHolder{.entry = i, .model = std::move(name)});
    }
  }
  return s;
}

heldSnapshot catalogStore::current() const {
  std::lock_guard lock(mu);
  return snapshot;
}

heldSnapshot catalogStore::inUse(const std::vector<ProviderEntry>& providers) const {
  if (heldSnapshot s = current()) return s;
  // Not stored, so each call before the first publication builds a separate snapshot.
  return makeCatalogSnapshot(providers, {}, {}, {});
}

void catalogStore::publish(std::shared_ptr<const catalogSnapshot> next) {
  std::lock_guard lock(mu);
  snapshot = std::move(next);
}

void catalogStore::publish(const std::vector<ProviderEntry>& providers, std::vector<catalogModel> models,
                           catalogLists lists, std::map<std::string, catalogProviderStatus> statuses) {
  // Call without holding mu: the other overload locks it, and it is not recursive.
  publish(makeCatalogSnapshot(providers, std::move(models), std::move(lists), std::move(statuses)));
}

void catalogStore::expire() {
  std::lock_guard lock(mu);
  expires = base::Time{};
}

}  // namespace vastolin::gateway
