#include "ai/failure_handling.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "ai/cooldown_state.h"
#include "ai/failover.h"
#include "base/text.h"

namespace vastolin::ai::internal {

namespace {

// Without a key count, RotateKey alone decides; this bounds one attempt
// against a provider that would rotate forever.
constexpr int kMaxRotationsWithoutKeyCount = 64;

int64_t unixNanosOf(base::Time t) { return t.time_since_epoch().count(); }

// Seconds as a duration, saturating instead of overflowing.
base::Duration secondsSaturated(int64_t sec) {
  constexpr int64_t kMaxSec = std::numeric_limits<base::Duration::rep>::max() / 1'000'000'000;
  if (sec >= kMaxSec) return base::Duration::max();
  return std::chrono::seconds(sec);
}

}  // namespace

bool failureHandling::keyRotationAvailable(Provider& provider, int rotations) const {
  if (auto* ring = dynamic_cast<KeyRingAware*>(&provider)) {
    const int64_t keys = ring->KeyCount();
    if (keys == 1) return false;
    if (keys > 1) return rotations < keys - 1;
  }
  return rotations < kMaxRotationsWithoutKeyCount;
}

bool failureHandling::rotateKeyOnly(Provider& provider, int rotations) {
  if (!keyRotationAvailable(provider, rotations) || !provider.RotateKey()) return false;
  health_.CountersFor(provider.Name()).rotations.fetch_add(1);
  return true;
}

bool failureHandling::rotateOrCooldown429(Provider& provider, std::string_view model, int rotations,
                                          const ProviderResult& res) {
  if (rotateKeyOnly(provider, rotations)) return true;
  const std::string name = provider.Name();
  // A spent balance on a paid model, a 402 or a refusal judged quota by its
  // words whatever its status, means the account's money is gone: every
  // paid model is held back. A free model, a rate limit or a key's own cap
  // at another status cools the route alone.
  const bool withModel = !base::TrimSpace(model).empty();
  const bool balanceGone = res.HTTPStatus == 402 || OutcomeOf(res) == FailureClass::Quota;
  const bool routeOnly = withModel && (!balanceGone || settings_.isFreeModel(name, model));
  providerCounters& c = health_.CountersFor(name);
  c.cooldowns.fetch_add(1);
  if (res.HTTPStatus == 402) c.cooled402.fetch_add(1);
  const base::Duration ttl = res.RetryAfterSec > 0 ? std::min(secondsSaturated(res.RetryAfterSec), longestUpstreamWait)
                                                 : cooldownRateLimitedSec;
  health_.MarkCooldown(routeOnly ? modelCooldownKey(name, model) : providerKey(name), ttl);
  if (res.HTTPStatus == 402) {
    // Told once the cooldown stands, and outside the lock.
    std::function<void(const std::string&)> cb = settings_.onCooled402();
    if (cb) cb(name);
  }
  return false;
}

void failureHandling::coolRoute(Provider& provider, const std::string& routeKey, base::Duration ttl) {
  health_.CountersFor(provider.Name()).cooldowns.fetch_add(1);
  health_.MarkCooldown(routeKey, ttl);
}

void failureHandling::coolUnreachable(Provider& provider, const std::string& routeKey, bool withModel,
                                      int status) {
  const std::string name = provider.Name();
  health_.CountersFor(name).cooldowns.fetch_add(1);
  const bool local = provider.Tier() == kTierLocal;
  if (!local && withModel) {
    health_.MarkCooldown(routeKey, cooldownRouteServerSec);
    return;
  }
  const base::Duration openFor =
      local ? cooldownOwnInfraSec : (status > 0 ? cooldownUnreachableSec : cooldownTransportSec);
  health_.MarkCooldown(providerKey(name), openFor);
  health_.BreakerFailure(name, openFor);
}

void failureHandling::handleFailure(Provider& provider, std::string_view model, const ProviderResult& res) {
  if (!res.Err) return;
  const std::string name = provider.Name();
  const bool withModel = !base::TrimSpace(model).empty();
  const std::string routeKey = withModel ? modelCooldownKey(name, model) : providerKey(name);
  const int status = res.HTTPStatus;

  switch (OutcomeOf(res)) {
    case FailureClass::Quota:
    case FailureClass::RateLimited:
    case FailureClass::KeyCap:
      // The rotation loop has cooled the route already; this acts only for
      // a caller that skipped it.
      if (!health_.CoolingDown(name, model)) rotateOrCooldown429(provider, model, 0, res);
      return;
    case FailureClass::ProviderFault: coolRoute(provider, routeKey, cooldownProviderFaultSec); return;
    case FailureClass::KeyRefused: coolRoute(provider, routeKey, cooldownProviderFaultSec); return;
    case FailureClass::Unusable:
      // A connection that could not be made says the address is down; a 410
      // says the model is gone for good, which no cooldown mends.
      if (status == 0) coolUnreachable(provider, routeKey, withModel, status);
      else if (status != 410) coolRoute(provider, routeKey, cooldownProviderFaultSec);
      return;
    case FailureClass::Timeout:
      if (status == 408) coolRoute(provider, routeKey, cooldownProviderFaultSec);
      else coolUnreachable(provider, routeKey, withModel, status);
      return;
    case FailureClass::ServerError:
    case FailureClass::StreamIncomplete: coolUnreachable(provider, routeKey, withModel, status); return;
    // Nothing about the route's health: the request's own fault, a request
    // beyond the route's own limit, a reply that tells nothing, and the
    // gateway's own judgements of an answer, whose consequences their judges
    // set.
    case FailureClass::None:
    case FailureClass::RequestFault:
    case FailureClass::RouteLimit:
    case FailureClass::RawMarkup:
    case FailureClass::CapabilityMiss:
    case FailureClass::Inconclusive: return;
  }
}

void failureHandling::noteEmptyAnswer(Provider& provider, std::string_view model) {
  const std::string name = provider.Name();
  providerCounters& c = health_.CountersFor(name);
  c.lastFail.store(unixNanosOf(health_.Now()));
  if (base::TrimSpace(model).empty()) return;
  c.cooldowns.fetch_add(1);
  health_.MarkCooldown(modelCooldownKey(name, model), cooldownEmptyAnswerSec);
  // Every cooldown says why, or the route reads as held for an older reason.
  health_.NoteCoolReason(name, model, kClassInconclusive);
}

bool failureHandling::rotateForNextSend(Provider& provider, std::string_view model, int& rotations,
                                        const ProviderResult& res) {
  if (!res.Err) return false;
  // A key the upstream refuses may be this key alone.
  if (OutcomeOf(res) == FailureClass::KeyRefused && rotateKeyOnly(provider, rotations)) {
    ++rotations;
    return true;
  }
  if (!QuotaOrRateLimited(OutcomeOf(res))) return false;
  if (!rotateOrCooldown429(provider, model, rotations, res)) return false;
  ++rotations;
  return true;
}

ProviderResult failureHandling::sendWithKeyRotation(Provider& provider, std::string_view model,
                                                    const std::function<ProviderResult()>& send) {
  for (int rotations = 0;;) {
    ProviderResult res = send();
    if (!rotateForNextSend(provider, model, rotations, res)) return res;
  }
}

std::string failureHandling::noteFailedAttempt(Provider& provider, std::string_view model,
                                               const ProviderResult& res) {
  std::string cls = FailureReason(res);
  // One client's bad request says nothing of the route: it keeps its place
  // in every later request's order, and nothing cools it.
  if (!BlamesRoute(OutcomeOf(res))) return cls;
  const std::string name = provider.Name();
  health_.CountersFor(name).lastFail.store(unixNanosOf(health_.Now()));
  handleFailure(provider, model, res);
  health_.NoteCoolReason(name, model, cls);
  return cls;
}

void failureHandling::noteAcceptedAnswer(Provider& provider) {
  if (auto* ring = dynamic_cast<KeyRingAware*>(&provider)) ring->NoteKeyAccepted();
  const std::string name = provider.Name();
  health_.BreakerSuccess(name);
  health_.CountersFor(name).lastOK.store(unixNanosOf(health_.Now()));
}

}  // namespace vastolin::ai::internal
