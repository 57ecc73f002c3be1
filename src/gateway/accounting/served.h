// The served route: which route is being tried for a client request, or has
// served it, as the routed provider reports it from the router's tasks. A
// streamed reply stamps its headers from it at the first byte, and usage
// rows and the degraded header read from it whether the serving attempt was
// degraded (tool calls unsupported, or a cooling route used under the
// cooldown bypass of a request that named its model).
//
// Thread safety: every method of servedRoute takes its own mutex, and no
// other lock is taken while it is held, so it may be used from the router's
// tasks, its cooldown-bypass callback (which runs under the router's lock)
// and the handler's task at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/context.h"

namespace vastolin::gateway {

class servedRoute {
 public:
  struct routeSnapshot {
    std::string provider;
    std::string model;
    ai::ProviderTier tier;
    bool set = false;
  };

  // A route is being tried: provider, upstream model and tier.
  void begin(std::string provider, std::string model, ai::ProviderTier tier);
  // The route tried last no longer counts (its attempt failed).
  void clear();
  // After every attempt: a success that reports unsupported tools degrades
  // the answer to "tools"; a success dispatched under the cooldown bypass
  // marks it bypassed; the pending bypass is consumed either way.
  void recordAttempt(const ai::ProviderResult& res);
  routeSnapshot snapshot() const;
  // "tools", else "cooling" when bypassed or a bypass is pending, else empty.
  std::string degraded() const;
  // "vastolin/" and the canonical slug of the route's model on its tier
  // while a route is set, else fallback.
  std::string shownModel(std::string_view fallback) const;
  // The router dispatched a cooling route under the bypass.
  void markBypass();

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool set_ = false;
  std::string provider_;
  std::string model_;
  ai::ProviderTier tier_;
  std::string capability_;
  bool bypassPending_ = false;
  bool bypassed_ = false;
};

inline const base::ContextKey<std::shared_ptr<servedRoute>> servedRouteKey{"served route"};

// ctx carrying sr.
base::Context withServedRoute(const base::Context& ctx, std::shared_ptr<servedRoute> sr);
// The served route in ctx, or null.
servedRoute* servedRouteIn(const base::Context& ctx);

// ctx carrying sr and, when the request names a model (namesAModel), the
// router's cooldown bypass reporting to sr.
base::Context withServedRouteFor(const base::Context& ctx, std::shared_ptr<servedRoute> sr,
                                 std::string_view requested);

// degraded() of a served route that may be absent: empty without one.
std::string servedDegraded(const servedRoute* sr);

}  // namespace vastolin::gateway
