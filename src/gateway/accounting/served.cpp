/*
 * Keeps, under one mutex, the route being tried for a request and the marks that say how its
 * answer was degraded. The callback that withServedRouteFor puts into the context sets a pending
 * bypass; recordAttempt then settles it as used or drops it, and degraded reads both states. The
 * context holds a shared_ptr, while servedRouteIn hands out a bare pointer that owns nothing.
 */
#include "gateway/accounting/served.h"

#include <utility>

#include "base/text.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/requested_model.h"

namespace vastolin::gateway {

void servedRoute::begin(std::string provider, std::string model, ai::ProviderTier tier) {
  std::lock_guard lock(mu_);
  set_ = true;
  provider_ = std::move(provider);
  model_ = std::move(model);
  tier_ = std::move(tier);
}

// Only the flag falls: snapshot still returns the old names, so its readers must check set first.
// The degradation marks stay too.
void servedRoute::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

void servedRoute::recordAttempt(const ai::ProviderResult& res) {
  std::lock_guard lock(mu_);
  // A failed attempt resets both marks, so they describe the last recorded attempt alone.
  const bool ok = !res.Err;
  capability_ = ok && base::ToLower(res.UnsupportedCapability).find("tools") != std::string::npos ? "tools" : "";
  bypassed_ = ok && bypassPending_;
  bypassPending_ = false;
}

servedRoute::routeSnapshot servedRoute::snapshot() const {
  std::lock_guard lock(mu_);
  return {provider_, model_, tier_, set_};
}

std::string servedRoute::degraded() const {
  std::lock_guard lock(mu_);
  if (!capability_.empty()) return capability_;
  // A pending bypass counts as well, so a reader that asks before recordAttempt already gets
  // "cooling".
  if (bypassed_ || bypassPending_) return "cooling";
  return "";
}

std::string servedRoute::shownModel(std::string_view fallback) const {
  std::lock_guard lock(mu_);
  if (!set_) return std::string(fallback);
  return std::string(kPublicModelPrefix) + canonicalModelSlug(model_, tier_);
}

void servedRoute::markBypass() {
  std::lock_guard lock(mu_);
  bypassPending_ = true;
}

base::Context withServedRoute(const base::Context& ctx, std::shared_ptr<servedRoute> sr) {
  return base::WithValue(ctx, servedRouteKey, std::move(sr));
}

servedRoute* servedRouteIn(const base::Context& ctx) {
  const auto* sr = ctx.Value(servedRouteKey);
  return sr == nullptr ? nullptr : sr->get();
}

base::Context withServedRouteFor(const base::Context& ctx, std::shared_ptr<servedRoute> sr,
                                 std::string_view requested) {
  base::Context out = withServedRoute(ctx, sr);
  if (namesAModel(requested) && sr != nullptr) {
    // The callback runs under the router's lock: it only takes the served
    // route's own.
    out = ai::WithCooldownBypass(out, [sr](const std::string&, const std::string&) { sr->markBypass(); });
  }
  return out;
}

std::string servedDegraded(const servedRoute* sr) { return sr == nullptr ? std::string() : sr->degraded(); }

}  // namespace vastolin::gateway
