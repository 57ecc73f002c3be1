// The consequences of one attempt on a route, by its outcome (failover.h):
// key rotation within the attempt, the cooldowns a failure sets, the
// breaker's feedback, the counters, and what an accepted or empty answer
// notes. Both walks of the router take these steps.
//
// Thread safety: a failureHandling holds no state of its own; its methods
// may be called from any thread and change only the route health table,
// under the table's lock, and the provider's keys. The observer of cooled
// 402s is called with no lock held.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ai/route_health.h"
#include "ai/router_settings.h"
#include "ai/types.h"

namespace vastolin::ai::internal {

class failureHandling {
 public:
  // Both must outlive it.
  failureHandling(RouteHealth& health, const routerSettings& settings) : health_(health), settings_(settings) {}

  // `model` is the route's upstream model, possibly blank.
  bool keyRotationAvailable(Provider& provider, int rotations) const;
  bool rotateKeyOnly(Provider& provider, int rotations);
  bool rotateOrCooldown429(Provider& provider, std::string_view model, int rotations, const ProviderResult& res);
  void handleFailure(Provider& provider, std::string_view model, const ProviderResult& res);
  void noteEmptyAnswer(Provider& provider, std::string_view model);
  // After a send of an attempt on a route, rotations counting the keys
  // rotated within it so far: whether to send again with the next key. A
  // 401 or 403 rotates while keys remain; a quota or rate-limit failure
  // rotates likewise, and takes its cooldown once no key remains. A
  // rotation adds one to rotations. Both walks ask this after every send.
  bool rotateForNextSend(Provider& provider, std::string_view model, int& rotations, const ProviderResult& res);
  // Sends through send, rotating keys within the attempt as long as the
  // failure allows it; gives the last result.
  ProviderResult sendWithKeyRotation(Provider& provider, std::string_view model,
                                     const std::function<ProviderResult()>& send);
  // The bookkeeping of a failed attempt without a capability miss: the last
  // failure time, handleFailure, and the class recorded as the reason of the
  // provider and the route; none of it for a request fault, which blames no
  // route. Gives the class's word.
  std::string noteFailedAttempt(Provider& provider, std::string_view model, const ProviderResult& res);
  // An accepted answer: the key is noted, the breaker closes, lastOK is set.
  void noteAcceptedAnswer(Provider& provider);

 private:
  // The route (or the provider, without a model) cools for ttl.
  void coolRoute(Provider& provider, const std::string& routeKey, base::Duration ttl);
  // The route of a cloud provider with a model cools briefly; a local
  // provider or one without a model cools whole and counts a breaker
  // failure.
  void coolUnreachable(Provider& provider, const std::string& routeKey, bool withModel, int status);

  RouteHealth& health_;
  const routerSettings& settings_;
};

}  // namespace vastolin::ai::internal
