#include "gateway/planning/walk_refusals.h"

#include <utility>

namespace vastolin::gateway {

void walkRefusals::note(const std::string& provider, int status) {
  std::string_view why = status == 401 ? kReasonNoKey : status == 402 ? kReasonOutOfQuota : kReasonCooling;
  std::lock_guard lock(mu);
  providers.insert_or_assign(provider, std::string(why));
}

std::string walkRefusals::reason(std::string_view provider) const {
  std::lock_guard lock(mu);
  auto it = providers.find(provider);
  return it == providers.end() ? std::string() : it->second;
}

bool walkRefusals::refused(std::string_view provider) const {
  std::lock_guard lock(mu);
  return providers.find(provider) != providers.end();
}

bool walkRefusals::any() const {
  std::lock_guard lock(mu);
  return !providers.empty();
}

base::Context withWalkRefusals(const base::Context& ctx, std::shared_ptr<walkRefusals> refusals) {
  return base::WithValue(ctx, walkRefusalsKey, std::move(refusals));
}

walkRefusals* walkRefusalsIn(const base::Context& ctx) {
  const auto* held = ctx.Value(walkRefusalsKey);
  return held ? held->get() : nullptr;
}

std::string refusalReason(const walkRefusals* refusals, std::string_view provider) {
  return refusals ? refusals->reason(provider) : std::string();
}

bool refusedInWalk(const walkRefusals* refusals, std::string_view provider) {
  return refusals && refusals->refused(provider);
}

}  // namespace vastolin::gateway
