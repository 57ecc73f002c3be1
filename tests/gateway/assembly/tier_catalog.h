// A catalog of one enabled provider per tier for the tests of planning, and
// the routed configuration built from it as serving builds one.
//
// Thread safety: pure functions; each call builds a configuration of its own.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "gateway/assembly/router_assembly.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

// One provider of the catalog: an empty tier leaves the line out, so the
// provider is premium.
struct tierProvider {
  std::string name;
  std::string tier;
  std::string model;
};

// The catalog text of the providers, in order, each enabled at a base URL
// that answers nothing.
inline std::string tierCatalog(std::initializer_list<tierProvider> providers) {
  std::string out = "providers:\n";
  for (const tierProvider& p : providers) {
    out += "  - name: " + p.name + "\n    base_url: http://127.0.0.1:9/v1\n";
    if (!p.tier.empty()) out += "    tier: " + p.tier + "\n";
    out += "    model: " + p.model + "\n    enabled: true\n";
  }
  return out;
}

// The configuration of a catalog text with an empty environment, an empty
// capability store and its router built.
inline std::shared_ptr<Config> routedCatalog(const std::string& text) {
  auto got = ParseCatalog("/home/u/ai.yaml", text);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
  cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
  cfg->toolCaps = std::make_shared<toolCapabilities>();
  EXPECT_FALSE(buildRouter(*cfg));
  return cfg;
}

}  // namespace vastolin::gateway::testing
