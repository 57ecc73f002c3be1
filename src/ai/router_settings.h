// The settings of one router that its owner may replace while it serves
// requests: the free-model rule, the provider metadata, the chain source,
// the use-case policy, the cap of the wait for a cooling chain and the
// observer of cooled 402s; and the small rules read from them.
//
// Thread safety: every method may be called from any thread. The settings
// sit under mu_, which is never held while a rule, a provider or the chain
// source is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai/policy.h"
#include "ai/types.h"
#include "base/clock.h"

namespace vastolin::ai {

// The fallback for providers without the tool and cost abilities.
struct ProviderMeta {
  bool SupportsTools = false;
  double CostPerMillionInput = 0;   // USD per million prompt tokens
  double CostPerMillionOutput = 0;  // USD per million completion tokens
};

namespace internal {
class routerSettings {
 public:
  // The process-wide use-case policy, the rule where nothing is free, the
  // default wait cap; no metadata, no chain source, no observer.
  routerSettings();
  routerSettings(const routerSettings&) = delete;
  routerSettings& operator=(const routerSettings&) = delete;

  void setOnCooled402(std::function<void(const std::string& provider)> fn);
  std::function<void(const std::string& provider)> onCooled402() const;

  // Below 0: never wait for a cooling chain; else the cap in whole
  // milliseconds, 0 keeping the 5 minute default.
  void setCooldownWait(base::Duration d);
  // The cap of the cooling-chain wait: 0 when waiting is disabled.
  base::Duration cooldownWait() const;

  // Null restores the rule where nothing is free.
  void setFreeAllowance(std::shared_ptr<FreeAllowance> f);
  std::shared_ptr<FreeAllowance> freeAllowance() const;
  // Asks the free-model rule (outside the lock); false for a blank model.
  bool isFreeModel(std::string_view provider, std::string_view model) const;

  // Stored under the trimmed lower-cased name.
  void setProviderMeta(std::string_view name, ProviderMeta meta);
  // The provider's own answer, else its metadata's, else true.
  bool providerSupportsTools(Provider& provider) const;
  // By the provider's metadata prices; 0 without metadata.
  double costOf(Provider& provider, int64_t promptTokens, int64_t completionTokens) const;

  // Null removes it.
  void setChainSource(std::shared_ptr<ChainSource> src);
  std::shared_ptr<ChainSource> chainSource() const;

  // Null is ignored.
  void setPolicy(std::shared_ptr<const Policy> p);
  // The request forbids the cloud, or the policy does for its use case.
  bool cloudBanned(const Request& req) const;

 private:
  mutable std::mutex mu_;
  // State below is guarded by mu_.
  std::function<void(const std::string&)> onCooled402_;
  int64_t cooldownWaitMs_ = 0;
  std::shared_ptr<FreeAllowance> free_;  // never null
  std::unordered_map<std::string, ProviderMeta> meta_;
  std::shared_ptr<ChainSource> chainSrc_;
  std::shared_ptr<const Policy> policy_;  // never null
};
}  // namespace internal

}  // namespace vastolin::ai
