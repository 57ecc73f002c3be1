/*
 * Maps the outcome of an upstream attempt to a refusal reason and keeps the latest one for each
 * provider. note is the only writer; reason, refused and any read under the same mutex.
 * withWalkRefusals puts the shared record into a context, and walkRefusalsIn hands it back as a
 * plain pointer for refusalReason and refusedInWalk.
 */
#include "gateway/planning/walk_refusals.h"

#include <optional>
#include <utility>

namespace vastolin::gateway {

namespace {

std::optional<std::string_view> refusalOf(ai::FailureClass cls, int status) {
  // There is no default case, so a compiler with switch warnings on can point out a class added
  // later.
  switch (cls) {
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap: return kReasonOutOfQuota;
    case ai::FailureClass::RateLimited: return kReasonCooling;
    // A key the upstream refused in so many words is as good as none; a 403
    // may as well forbid the model alone.
    case ai::FailureClass::KeyRefused:
      if (status != 403) return kReasonNoKey;
      return std::nullopt;
    case ai::FailureClass::Unusable:
      if (status == 401) return kReasonNoKey;
      return std::nullopt;
    case ai::FailureClass::None:
    case ai::FailureClass::Timeout:
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::ServerError:
    case ai::FailureClass::StreamIncomplete:
    case ai::FailureClass::RawMarkup:
    case ai::FailureClass::CapabilityMiss:
    case ai::FailureClass::Inconclusive: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void walkRefusals::note(const std::string& provider, ai::FailureClass cls, int status) {
  const std::optional<std::string_view> why = refusalOf(cls, status);
  // An outcome without a reason leaves an earlier one in place: a timeout after a rate limit keeps
  // "cooling".
  if (!why) return;
  std::lock_guard lock(mu);
  providers.insert_or_assign(provider, std::string(*why));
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
  // The pointer does not own the record, so it must not be used after the last context or other
  // holder of the shared pointer is gone.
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
