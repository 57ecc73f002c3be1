// Copies of the tool-capability store's records.
#include "gateway/capabilities/capability_views.h"

#include <shared_mutex>

namespace vastolin::gateway {

// The copy is complete before the lock is released, so the caller can walk it without the lock and
// does not see later marks.
ProviderMap<std::vector<std::string>> capabilityViews::listedByProvider() const {
  std::shared_lock lock(core_.mu);
  return core_.records.listed;
}

ProviderModelMap<probeInconclusive> capabilityViews::inconclusiveRecords() const {
  std::shared_lock lock(core_.mu);
  return core_.records.inconclusive;
}

ProviderModelMap<base::Time> capabilityViews::proofs() const {
  std::shared_lock lock(core_.mu);
  return core_.records.supported;
}

// Carries the texts only; the rejection times are in rejectedAt, so this copy cannot tell a live
// rejection from an expired one.
ProviderModelMap<std::string> capabilityViews::rejections() const {
  std::shared_lock lock(core_.mu);
  return core_.records.unsupported;
}

}  // namespace vastolin::gateway
