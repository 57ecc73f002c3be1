/*
 * Holds the router's replaceable settings and answers the small questions that depend on them.
 * Setters swap a value under one mutex; readers copy it out, so a walk keeps using the object it
 * fetched while a replacement serves later calls. Rules, policies and providers are called with
 * the mutex released, since they may take locks or call back.
 */
#include "ai/router_settings.h"

#include <chrono>
#include <utility>

#include "ai/cooldown_state.h"
#include "base/text.h"

namespace vastolin::ai::internal {

routerSettings::routerSettings() : free_(std::make_shared<noFreeAllowance>()), policy_(LoadPolicy()) {}

void routerSettings::setOnCooled402(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onCooled402_ = std::move(fn);
}

// Returns a copy to be called outside the lock; it is empty when no observer is set.
std::function<void(const std::string&)> routerSettings::onCooled402() const {
  std::lock_guard lock(mu_);
  return onCooled402_;
}

void routerSettings::setCooldownWait(base::Duration d) {
  std::lock_guard lock(mu_);
  // The sign is tested before the conversion, which truncates towards zero: -0.3 ms would
  // otherwise become 0 and select the default. A cap of 2.9 ms is stored as 2.
  if (d < base::Duration::zero()) {
    cooldownWaitMs_ = -1;
  } else {
    cooldownWaitMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
}

base::Duration routerSettings::cooldownWait() const {
  std::lock_guard lock(mu_);
  // Stored -1 gives zero, stored 0 gives the default, and stored 250 gives 250 ms.
  if (cooldownWaitMs_ < 0) return base::Duration::zero();
  if (cooldownWaitMs_ == 0) return std::chrono::milliseconds(defaultCooldownWaitMs);
  return std::chrono::milliseconds(cooldownWaitMs_);
}

void routerSettings::setFreeAllowance(std::shared_ptr<FreeAllowance> f) {
  // Keeps free_ non-null, which isFreeModel relies on when it dereferences the rule unchecked.
  if (!f) f = std::make_shared<noFreeAllowance>();
  std::lock_guard lock(mu_);
  free_ = std::move(f);
}

std::shared_ptr<FreeAllowance> routerSettings::freeAllowance() const {
  std::lock_guard lock(mu_);
  return free_;
}

bool routerSettings::isFreeModel(std::string_view provider, std::string_view model) const {
  if (base::TrimSpace(model).empty()) return false;
  // The rule may take locks of its own, so it is asked with mu_ released.
  return freeAllowance()->FreeModel(std::string(provider), std::string(model));
}

void routerSettings::setProviderMeta(std::string_view name, ProviderMeta m) {
  const std::string key = providerKey(name);
  std::lock_guard lock(mu_);
  // Replaces the whole entry; fields are not merged with earlier metadata.
  meta_[key] = m;
}

bool routerSettings::providerSupportsTools(Provider& provider) const {
  if (auto* t = dynamic_cast<ToolAware*>(&provider)) return t->SupportsTools();
  const std::string key = providerKey(provider.Name());
  std::lock_guard lock(mu_);
  // Metadata set only for its prices still answers false here, since SupportsTools defaults to
  // false.
  if (auto it = meta_.find(key); it != meta_.end()) return it->second.SupportsTools;
  return true;
}

double routerSettings::costOf(Provider& provider, int64_t promptTokens, int64_t completionTokens) const {
  const std::string key = providerKey(provider.Name());
  std::lock_guard lock(mu_);
  auto it = meta_.find(key);
  if (it == meta_.end()) return 0;
  // At prices of 2 and 10, 500,000 prompt and 100,000 completion tokens cost 1 + 1 = 2 USD.
  return it->second.CostPerMillionInput * (static_cast<double>(promptTokens) / 1e6) +
         it->second.CostPerMillionOutput * (static_cast<double>(completionTokens) / 1e6);
}

void routerSettings::setChainSource(std::shared_ptr<ChainSource> src) {
  std::lock_guard lock(mu_);
  chainSrc_ = std::move(src);
}

std::shared_ptr<ChainSource> routerSettings::chainSource() const {
  std::lock_guard lock(mu_);
  return chainSrc_;
}

void routerSettings::setPolicy(std::shared_ptr<const Policy> p) {
  if (!p) return;
  std::lock_guard lock(mu_);
  policy_ = std::move(p);
}

bool routerSettings::cloudBanned(const Request& req) const {
  // The request's own ban is final; the policy can add a ban but not lift this one.
  if (req.NoCloudAllowed) return true;
  std::shared_ptr<const Policy> p;
  {
    std::lock_guard lock(mu_);
    p = policy_;
  }
  return p->IsCloudForbidden(req.UseCase);
}

}  // namespace vastolin::ai::internal
