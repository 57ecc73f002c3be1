#include "ai/router.h"

#include <utility>

#include "base/text.h"

namespace vastolin::ai {

LLMRouter::LLMRouter(std::vector<std::shared_ptr<Provider>> list) : free(std::make_shared<noFreeAllowance>()) {
  for (auto& p : list) {
    if (!p) continue;
    providers[providerKey(p->Name())] = std::move(p);
  }
}

void LLMRouter::SetClock(base::NowFunc nowFn, SleepFunc sleepFn) {
  now = std::move(nowFn);
  sleep = std::move(sleepFn);
}

void LLMRouter::SetOnCooled402(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu);
  onCooled402 = std::move(fn);
}

void LLMRouter::SetFreeAllowance(std::shared_ptr<FreeAllowance> f) {
  if (!f) f = std::make_shared<noFreeAllowance>();
  std::lock_guard lock(mu);
  free = std::move(f);
}

std::shared_ptr<Provider> LLMRouter::providerFor(std::string_view name) const {
  auto it = providers.find(providerKey(name));
  return it == providers.end() ? nullptr : it->second;
}

base::Time LLMRouter::clock() const {
  // Time is wall-clock UTC without a monotonic part, so deadlines compare
  // by the wall clock and move with it.
  return now ? now() : base::Now();
}

base::Error LLMRouter::pause(const base::Context& ctx, base::Duration d) const {
  if (sleep) return sleep(ctx, d);
  return base::SleepContext(ctx, d);
}

std::shared_ptr<FreeAllowance> LLMRouter::freeAllowance() const {
  std::lock_guard lock(mu);
  return free;
}

bool LLMRouter::isFreeModel(std::string_view provider, std::string_view model) const {
  if (base::TrimSpace(model).empty()) return false;
  // The rule may take locks of its own, so it is asked with mu released.
  return freeAllowance()->FreeModel(std::string(provider), std::string(model));
}

}  // namespace vastolin::ai
