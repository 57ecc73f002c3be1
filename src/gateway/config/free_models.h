// The gateway's free-model rule, which the router uses as its FreeAllowance:
// a model id is free when it ends with ":free" or "-free" or has a path
// segment "free". Free token plans act on route planning instead
// (free_plan.h), so nothing is ever spent inside the router.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "ai/types.h"

namespace vastolin::gateway {

// The rule on a model id alone: trimmed and lower-cased, it ends with
// ":free" or "-free", or contains "/free/" once "/" is put at both ends.
bool isFreeModelID(std::string_view model);

class configuredFreeModels final : public ai::FreeAllowance {
 public:
  // isFreeModelID(model); the provider is not consulted.
  bool FreeModel(const std::string& provider, const std::string& model) override;
  // Always false.
  bool Spent(const std::string& provider, const std::string& model) override;
};

}  // namespace vastolin::gateway
