// The model catalog as a configuration publishes it: an immutable snapshot
// of the advertised models, every provider's model list, the providers'
// discovery states and the index from a model slug to the provider routes
// that hold it, built once per publication; and catalogStore, the part of a
// configuration that holds the snapshot in use with the state of its
// refresh. Planning and the model list read a snapshot through its holder
// (heldSnapshot) and never copy it; a refresh or assembly publishes a new
// one.
//
// Thread safety: a catalogSnapshot is immutable once made and may be read by
// any number of threads. catalogStore's fields sit under its mutex; readers
// take the snapshot pointer under it and read the snapshot without it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "gateway/config/catalog.h"

namespace vastolin::gateway {

struct ProviderEntry;
class catalogSignal;

// Provider entry name to the models its upstream list names.
using catalogLists = std::map<std::string, std::vector<std::string>>;

// modelNames(entry), then every name of lists[entry.Name] not already
// present (exact comparison).
std::vector<std::string> routeModelNames(const catalogLists& lists, const ProviderEntry& entry);

// One model name of one provider entry: the entry's index in the providers
// the snapshot was made over.
struct catalogHolder {
  size_t entry = 0;
  std::string model{};
  friend bool operator==(const catalogHolder&, const catalogHolder&) = default;
};

struct catalogSnapshot {
  std::vector<catalogModel> models{};                      // the advertised list
  catalogLists byProvider{};                               // the providers' model lists
  std::map<std::string, catalogProviderStatus> statuses{};  // by trimmed provider name
  // Slug to every entry and name of routeModelNames(byProvider, entry)
  // whose provider slug it is, in provider order, then name order.
  std::unordered_map<std::string, std::vector<catalogHolder>> bySlug{};

  // The holders of a slug; empty when no provider holds it.
  const std::vector<catalogHolder>& holders(const std::string& slug) const;
  // The model list of a provider entry name; null when it has none.
  const std::vector<std::string>* listed(const std::string& provider) const;
};

// A catalog snapshot with its owner, as every accessor of the snapshot in
// use hands it out. A publication drops the snapshot it replaces, and the
// one made before the first publication has no owner but its reader, so a
// reference into a snapshot is good only while an owner lives. Reading
// goes through a holder the reader has named: the operators are deleted on
// a temporary, so `*view.snapshot()` and `store.current()->listed(...)`,
// whose references would outlive the one expression that held the
// snapshot, do not compile.
class heldSnapshot {
 public:
  heldSnapshot() = default;
  // Implicit: an owner becomes a holder wherever a snapshot is handed out.
  heldSnapshot(std::shared_ptr<const catalogSnapshot> owner) : owner_(std::move(owner)) {}  // NOLINT

  const catalogSnapshot& operator*() const& { return *owner_; }
  const catalogSnapshot* operator->() const& { return owner_.get(); }
  const catalogSnapshot& operator*() const&& = delete;
  const catalogSnapshot* operator->() const&& = delete;

  explicit operator bool() const { return owner_ != nullptr; }
  // The same snapshot: holders compare as their owners do.
  friend bool operator==(const heldSnapshot&, const heldSnapshot&) = default;

 private:
  std::shared_ptr<const catalogSnapshot> owner_{};
};

// A snapshot of models, lists and statuses with its index over providers
// (which must be the providers that planning will read it with).
std::shared_ptr<const catalogSnapshot> makeCatalogSnapshot(const std::vector<ProviderEntry>& providers,
                                                           std::vector<catalogModel> models, catalogLists lists,
                                                           std::map<std::string, catalogProviderStatus> statuses);

// The catalog part of a configuration: the snapshot in use and the state
// of its refresh (modelCatalog, model_catalog.h, runs the refresh).
struct catalogStore {
  // The snapshot in use; null before the first publication.
  heldSnapshot current() const;
  // The snapshot in use; before the first publication, one made now over
  // the configured names of providers (which must be those the snapshot
  // would be published over). Never null.
  heldSnapshot inUse(const std::vector<ProviderEntry>& providers) const;
  // Puts next in use; freshness stays as it was.
  void publish(std::shared_ptr<const catalogSnapshot> next);
  // Puts a snapshot of models, lists and statuses indexed over providers in
  // use; freshness stays as it was.
  void publish(const std::vector<ProviderEntry>& providers, std::vector<catalogModel> models, catalogLists lists,
               std::map<std::string, catalogProviderStatus> statuses);
  // Makes the next refresh run.
  void expire();

  mutable std::mutex mu;
  std::shared_ptr<const catalogSnapshot> snapshot{};  // guarded by mu
  base::Time expires{};                     // guarded by mu; fresh while now is before it
  bool refreshing = false;                  // guarded by mu; a refresh is running
  bool ready = false;                       // guarded by mu; a refresh has published
  std::shared_ptr<catalogSignal> done{};    // guarded by mu; set while a refresh runs
};

}  // namespace vastolin::gateway
