// Whole copies of the store's records, for the status summaries and the
// probe scheduler, which count or walk them.
//
// Thread safety: shares the store's lock (capability_core.h); each copy is
// taken under the read lock, with no refresh.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "gateway/capabilities/capability_core.h"
#include "gateway/capabilities/capability_records.h"

namespace vastolin::gateway {

class capabilityViews {
 public:
  explicit capabilityViews(const internal::capabilityCore& core) : core_(core) {}
  capabilityViews(const capabilityViews&) = delete;
  capabilityViews& operator=(const capabilityViews&) = delete;

  ProviderMap<std::vector<std::string>> listedByProvider() const;
  ProviderModelMap<probeInconclusive> inconclusiveRecords() const;
  // The proofs and the rejections of any age, as the status summaries
  // count them.
  ProviderModelMap<base::Time> proofs() const;
  ProviderModelMap<std::string> rejections() const;

 private:
  const internal::capabilityCore& core_;
};

}  // namespace vastolin::gateway
