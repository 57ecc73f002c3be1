// The use-case policy: per use case whether cloud routes are forbidden, plus
// planning hints that are parsed and carried. The process-wide policy comes
// from the file named by LLM_POLICY_PATH, else from the embedded default.
//
// Thread safety: LoadPolicy may be called from many threads; exactly one
// loads and all share the result, which is read-only afterwards.
// ResetPolicyForTesting must not race with LoadPolicy callers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vastolin::ai {

inline constexpr std::string_view kPolicyPathEnv = "LLM_POLICY_PATH";

struct UseCasePolicy {
  bool CloudForbidden = false;                                    // "cloud_forbidden"
  std::vector<std::string> RequiredCaps;                          // "required_caps"
  std::vector<std::string> TierLadder;                            // "tier_ladder"
  int64_t MaxPerTier = 0;                                         // "max_per_tier"
  int64_t MaxModelsPerProvider = 0;                               // "max_models_per_provider"
  std::map<std::string, std::vector<std::string>> ProviderPrefs;  // "provider_prefs": "*" wildcards

  friend bool operator==(const UseCasePolicy&, const UseCasePolicy&) = default;
};

struct Policy {
  std::map<std::string, UseCasePolicy> UseCases;  // "use_cases"

  // The cloud_forbidden of the use case named by the trimmed text, compared
  // case-sensitively; false when there is no such use case.
  bool IsCloudForbidden(std::string_view useCase) const;
  // The entry of the trimmed name and whether it exists.
  std::pair<UseCasePolicy, bool> UseCase(std::string_view name) const;
};

// Decodes a policy document. Unknown members are ignored; an absent or null
// "use_cases" gives an empty policy. Decode errors are returned unchanged.
base::Result<Policy> ParsePolicy(std::string_view raw);

// The text of the built-in policy (two-space indented JSON).
const std::string& DefaultPolicyText();

// The process-wide policy, loaded at the first call: the file named by
// LLM_POLICY_PATH when it is readable, not blank and parses; else the
// embedded default; else an empty policy. Never null. Nothing is logged.
std::shared_ptr<const Policy> LoadPolicy();

// Forgets the loaded policy so the next LoadPolicy loads again.
void ResetPolicyForTesting();

}  // namespace vastolin::ai
