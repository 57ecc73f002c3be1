// Provider entries, routes and a configuration with a router of fake
// providers, shared by the tests of route judgement in config and planning.
//
// Thread safety: a test fixture, used on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/fake_provider.h"
#include "ai/router.h"
#include "base/log.h"
#include "gateway/config/config.h"

namespace vastolin::gateway::testing {

// An enabled entry of the tier whose default model is "vendor/m".
inline ProviderEntry Entry(std::string name, std::string tier, bool enabled = true) {
  ProviderEntry e;
  e.Name = std::move(name);
  // Address literals, one port per entry: the acceptance fence compares
  // destinations and must not need a name lookup here.
  static int port = 20000;
  e.BaseURL = "http://127.0.0.1:" + std::to_string(++port) + "/v1";
  e.Tier = std::move(tier);
  e.Enabled = enabled;
  e.Model = "vendor/m";
  return e;
}

inline ai::ChainEntry Route(std::string provider, std::string model = "vendor/m") {
  return {std::move(provider), std::move(model), 0};
}

// The routes as "provider/model" texts.
inline std::vector<std::string> Names(const std::vector<ai::ChainEntry>& chain) {
  std::vector<std::string> out;
  for (const ai::ChainEntry& r : chain) out.push_back(r.ProviderName + "/" + r.Model);
  return out;
}

class routeFixture : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // A router over one fake provider per configured entry name.
  void WithRouter() {
    std::vector<std::shared_ptr<ai::Provider>> providers;
    for (const ProviderEntry& e : cfg_->settings().Providers)
      providers.push_back(std::make_shared<ai::testing::FakeProvider>(e.Name, parseTierFor(e)));
    cfg_->Router = ai::NewLLMRouter(std::move(providers), {});
  }
  static std::string parseTierFor(const ProviderEntry& e) { return e.Tier.empty() ? "premium" : e.Tier; }
  void Cool(std::string_view provider, std::string_view model, std::string_view reason) {
    cfg_->Router->CoolRoute(provider, model, std::chrono::hours(1), reason);
  }

  std::shared_ptr<Config> cfg_ = std::make_shared<Config>();
  bool oldStderr_ = true;
};

}  // namespace vastolin::gateway::testing
