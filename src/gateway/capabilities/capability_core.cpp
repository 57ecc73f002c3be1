// The clock's day, the refresh and the log helpers every part of the
// tool-capability store uses.
#include "gateway/capabilities/capability_core.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "gateway/names/route_keys.h"

namespace vastolin::gateway::internal {

std::string capabilityCore::today() const {
  const auto day = std::chrono::floor<std::chrono::days>(clock());
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void capabilityCore::refresh() {
  if (base::Error err = file.reloadIfChanged()) base::Logf("provider capability refresh failed: {}", err);
}

storeKeys keysOf(std::string_view provider, std::string_view model) {
  return {normalizeProvider(provider), normalizeCapabilityModel(model)};
}

void logPersistFailure(const std::string& failedOp) {
  if (!failedOp.empty())
    base::Logf("provider capabilities persist failed op={}; the change stays in memory only", failedOp);
}

// Keys are made from names that upstreams and seat servers supply.
std::string logName(std::string_view key) { return base::CutServerName(key); }

}  // namespace vastolin::gateway::internal
