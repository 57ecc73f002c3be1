// Routes written in tests as "provider/model" text.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"

namespace vastolin::gateway::testing {

using Routes = std::vector<std::string>;

// The route of one "provider/model" text.
inline ai::ChainEntry R(std::string_view id) {
  const size_t slash = id.find('/');
  return ai::ChainEntry{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)), 0};
}

inline std::vector<ai::ChainEntry> Chain(const Routes& ids) {
  std::vector<ai::ChainEntry> out;
  for (const auto& id : ids) out.push_back(R(id));
  return out;
}

inline Routes Ids(const std::vector<ai::ChainEntry>& routes) {
  Routes out;
  for (const auto& r : routes) out.push_back(r.ProviderName + "/" + r.Model);
  return out;
}

}  // namespace vastolin::gateway::testing
