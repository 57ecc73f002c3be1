// Router assembly: from the declared providers and their key slots to the
// providers of the router.
#include <utility>

#include "gateway/config/config.h"

namespace vastolin::gateway {

base::Error Config::buildRouter() {
  if (declared.empty()) declared = Providers;
  auto split = splitKeyProviders(declared);
  if (!split) return split.error();
  Providers = std::move(*split);
  // The routed providers, the chains and the seeded model catalog are built
  // on this list by the router builder; until it is in place a loaded
  // configuration carries no Router.
  return base::Error();
}

}  // namespace vastolin::gateway
