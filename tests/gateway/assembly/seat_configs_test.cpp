// The seat table behind forRequest: which requests get a configuration of
// their own, what it carries, its reuse window and refresh, revocation,
// failures of the credentials endpoint, the table's capacity and the
// cooldowns a rebuilt seat router keeps. The endpoint is a fake on
// 127.0.0.1; the seat clock is the fixture's.
#include "gateway/assembly/seat_configs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/router.h"
#include "base/file_age.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "gateway/assembly/loopback_http.h"
#include "gateway/assembly/seat_home.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"
#include "base/gate.h"
#include "base/log_capture.h"
#include "gateway/assembly/credential_sync.h"
#include "gateway/seats/credential_cache.h"
#include "gateway/seats/credential_endpoints.h"
#include "gateway/seats/seat_fixture.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using gateway::testing::bundleBody;
using gateway::testing::fakeCredentialsEndpoint;
using gateway::testing::seatSigner;
using gateway::testing::unixSeconds;
using nlohmann::json;
using ::testing::ElementsAre;

// Two local providers, each with a local key.
constexpr char kSeatTableProviders[] = R"(providers:
  - name: alpha
    base_url: https://alpha.example/v1
    api_key_env: VSEAT_ALPHA_KEY
    model: model-a
    priority: 1
    enabled: true
  - name: beta
    base_url: https://beta.example/v1
    api_key_env: VSEAT_BETA_KEY
    model: model-b
    priority: 2
    enabled: true
pinned_models:
  - provider: alpha
    model: model-a
)";

class SeatTableTest : public ::testing::Test {
 protected:
  void SetUp() override { load("VSEAT_ALPHA_KEY=local-a\nVSEAT_BETA_KEY=local-b\n"); }
  // The shared configuration anew, with keys as keys.env.
  void load(const std::string& keys) {
    cfg_ = gateway::testing::loadSeatHome(
        dir_, kSeatTableProviders + gateway::testing::seatIssuersYAML(endpoint_, signer_), keys);
    ASSERT_NE(cfg_, nullptr);
    cfg_->seams.syncNow = [this] { return now_; };
  }
  // "name=keys@base URL model" of each routed provider entry of s.
  static std::vector<std::string> routedSlots(const Config& s) {
    std::vector<std::string> out;
    for (const ProviderEntry& e : s.settings().Providers)
      if (s.Router->providerFor(e.Name))
        out.push_back(e.Name + "=" + base::JoinStrings(resolveKeys(keySourceOf(s), e), ",") + "@" + e.BaseURL + " " +
                      e.Model);
    return out;
  }

  // A request context carrying a seat credential of the endpoint's issuer
  // that asks for provider credentials, valid for a day.
  base::Context seat(const std::string& subject,
                     std::vector<std::string> scopes = {std::string(kProviderCredentialsScope)},
                     std::string issuer = "") const {
    credentialClaims claims;
    claims.Issuer = issuer.empty() ? endpoint_.issuer() : issuer;
    claims.Subject = subject;
    claims.Scopes = std::move(scopes);
    claims.ExpiresAt = unixSeconds(now_) + 86400;
    return withRequestCredential(base::Context(), "token-" + subject, claims);
  }
  // The endpoint's answer from now on: a bundle valid for validFor.
  void serve(base::Duration validFor, const json& providers = {{"alpha", {"seat-a"}}},
             const json& definitions = nullptr) {
    endpoint_.answer(200, bundleBody(now_ + validFor, providers, definitions));
  }
  std::shared_ptr<Config> served(const std::string& subject) {
    auto got = forRequest(cfg_, seat(subject));
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(nullptr);
  }
  std::string refusal(const std::string& subject) {
    auto got = forRequest(cfg_, seat(subject));
    if (got.has_value()) return "(served)";
    return got.error().Message();
  }
  std::shared_ptr<tenantCredentialState> stateOf(const std::string& subject) {
    std::lock_guard lock(cfg_->tenantMu);
    auto it = cfg_->tenants.find(endpoint_.issuer() + std::string(1, '\0') + subject);
    return it == cfg_->tenants.end() ? nullptr : it->second;
  }
  size_t seats() {
    std::lock_guard lock(cfg_->tenantMu);
    return cfg_->tenants.size();
  }

  vastolin::testing::TempDir dir_;
  fakeCredentialsEndpoint endpoint_;
  seatSigner signer_;
  std::shared_ptr<Config> cfg_;
  base::Time now_ = base::Time(std::chrono::seconds(1'750'000'000));
};

TEST_F(SeatTableTest, SharedConfigurationServesEveryOtherRequest) {
  serve(1h);
  struct Case {
    const char* name;
    base::Context ctx;
  };
  const Case cases[] = {
      {"the client key", base::Context()},
      {"no scope", seat("alice", {})},
      {"other scopes only", seat("alice", {"vastolin:chat"})},
      {"the scope in capitals", seat("alice", {"VASTOLIN:PROVIDER-CREDENTIALS"})},
      {"the scope with a blank", seat("alice", {"vastolin:provider-credentials "})},
      {"an issuer without an endpoint", seat("alice", {std::string(kProviderCredentialsScope)}, "https://x.example")},
      {"an empty subject", seat("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = forRequest(cfg_, c.ctx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, cfg_);
  }
  EXPECT_EQ(endpoint_.fetches(), 0u);
  EXPECT_EQ(seats(), 0u);

  // Without an endpoint table nothing is a seat of its own.
  cfg_->CredentialEndpoints.reset();
  EXPECT_EQ(forRequest(cfg_, seat("alice")).value(), cfg_);
}

TEST_F(SeatTableTest, SeatConfigurationSharesTheStoresAndUsesOnlyItsOwnKeys) {
  vastolin::testing::LogCapture log;
  CodingRanking ranking;
  ranking.Version = 7;
  cfg_->rankings->set(ranking);
  cfg_->rankings->setSource([] { return CodingRanking{}; });
  cfg_->seams.now = [this] { return now_ + 1h; };
  ASSERT_NE(cfg_->responseStates, nullptr);
  serve(1h, {{"alpha", {" seat-a1 ", "seat-a2"}}, {"ghost", {"g1"}}});

  std::shared_ptr<Config> got = served("alice");
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got, cfg_);
  const Config& s = *got;
  EXPECT_TRUE(s.Keys.empty());
  EXPECT_TRUE(s.serverManaged);
  EXPECT_THAT(s.RemoteKeys.at("alpha"), ElementsAre("seat-a1", "seat-a2"));
  EXPECT_EQ(s.toolCaps, cfg_->toolCaps);
  EXPECT_EQ(s.CredentialEndpoints, cfg_->CredentialEndpoints);
  EXPECT_EQ(s.responseStates, cfg_->responseStates);
  // One usage ledger and fold, with caches of the seat's own over them.
  EXPECT_NE(s.usage, cfg_->usage);
  EXPECT_EQ(s.usage->source(), cfg_->usage->source());
  EXPECT_NE(s.rankings, cfg_->rankings);
  ASSERT_NE(s.rankings->inUse(s.ConsoleHome, s.seams.nowSeam), nullptr);
  EXPECT_EQ(s.rankings->inUse(s.ConsoleHome, s.seams.nowSeam)->Version, 7);
  EXPECT_TRUE(static_cast<bool>(s.rankings->source()));
  EXPECT_EQ(s.settings().PinnedModels, cfg_->settings().PinnedModels);
  EXPECT_EQ(s.settings().Mode, cfg_->settings().Mode);
  EXPECT_EQ(s.ConsoleHome, "");
  EXPECT_EQ(s.prepare, nullptr);
  EXPECT_TRUE(s.tenants.empty());
  // The seat runs on the shared configuration's seams: its clocks too.
  EXPECT_EQ(s.seatNow(), now_);
  EXPECT_EQ(s.statsNow(), now_ + 1h);

  // The seat's two keys split alpha in two; beta has no seat key and is not
  // routed, whatever the local keys file holds.
  ASSERT_NE(s.Router, nullptr);
  std::vector<std::string> routed;
  for (const ProviderEntry& e : s.settings().Providers)
    if (s.Router->providerFor(e.Name))
      routed.push_back(e.Name + "=" + base::JoinStrings(resolveKeys(keySourceOf(s), e), ","));
  EXPECT_THAT(routed, ElementsAre("alpha=seat-a1", "alpha-2=seat-a2"));
  EXPECT_NE(log.Find(R"(provider credentials for "ghost" not routed: no provider definition locally or in the server )"
                     R"(response (the server must send definitions[] with name and base_url))"),
            "");

  // The endpoint was asked once, with the seat's own token.
  auto seen = endpoint_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer token-alice");
  // The shared configuration is untouched.
  EXPECT_EQ(resolveKeys(keySourceOf(*cfg_), *cfg_->provider("alpha")), std::vector<std::string>{"local-a"});
}

// The seat's own keys split its providers, however many keys the local
// keys file gives the provider: each seat key is one routed slot.
TEST_F(SeatTableTest, EverySeatKeyRoutesWhateverTheLocalKeyCount) {
  const char* localKeys[] = {"VSEAT_ALPHA_KEY=l1\n", "VSEAT_ALPHA_KEY=l1\nVSEAT_ALPHA_KEY_2=l2\n",
                             "VSEAT_ALPHA_KEY=l1,l2,l3\n"};
  const std::vector<std::string> slots = {"alpha=s1@https://alpha.example/v1 model-a",
                                          "alpha-2=s2@https://alpha.example/v1 model-a",
                                          "alpha-3=s3@https://alpha.example/v1 model-a"};
  for (const char* local : localKeys) {
    for (size_t count = 1; count <= 3; ++count) {
      SCOPED_TRACE(fmt::format("{} with {} seat keys", local, count));
      load(std::string(local) + "VSEAT_BETA_KEY=local-b\n");
      json keys = json::array();
      for (size_t i = 1; i <= count; ++i) keys.push_back("s" + std::to_string(i));
      serve(1h, {{"alpha", keys}});
      std::shared_ptr<Config> got = served("alice");
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(routedSlots(*got),
                std::vector<std::string>(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count)));
      EXPECT_EQ(got->settings().Providers.size(), count + 1) << "beta, without a seat key, stays one entry";
    }
  }
}

// A server provider named like a local key slot is a provider of its own,
// beside the local one, whose slot of that name gives the name up.
TEST_F(SeatTableTest, ServerProviderNamedLikeAKeySlotStandsBesideTheLocalOne) {
  load("VSEAT_ALPHA_KEY=l1\nVSEAT_ALPHA_KEY_2=l2\nVSEAT_BETA_KEY=local-b\n");
  serve(1h, {{"alpha", {"s1", "s2"}}, {"alpha-2", {"s3"}}},
        json::array({{{"name", "alpha-2"}, {"base_url", "https://server.example/v1"}, {"model", "model-s"}}}));
  std::shared_ptr<Config> got = served("alice");
  ASSERT_NE(got, nullptr);
  EXPECT_THAT(routedSlots(*got), ElementsAre("alpha=s1@https://alpha.example/v1 model-a",
                                             "alpha-2-2=s2@https://alpha.example/v1 model-a",
                                             "alpha-2=s3@https://server.example/v1 model-s"));
}

TEST_F(SeatTableTest, ReuseWindowAndRefresh) {
  serve(1h);
  std::shared_ptr<Config> first = served("alice");
  ASSERT_NE(first, nullptr);
  now_ += 29s;
  EXPECT_EQ(served("alice"), first);
  EXPECT_EQ(endpoint_.fetches(), 1u);

  // Past the window the endpoint is asked again; the same bundle keeps the
  // configuration and its router.
  now_ += 2s;
  EXPECT_EQ(served("alice"), first);
  EXPECT_EQ(endpoint_.fetches(), 2u);

  // Another seat has its own configuration and fetch.
  std::shared_ptr<Config> bob = served("bob");
  EXPECT_NE(bob, first);
  EXPECT_EQ(endpoint_.fetches(), 3u);

  // A changed bundle builds anew.
  now_ += 31s;
  serve(1h, {{"alpha", {"seat-a-new"}}});
  std::shared_ptr<Config> changed = served("alice");
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->RemoteKeys.at("alpha"), std::vector<std::string>{"seat-a-new"});

  // A bundle that ends in 10 s is reused for those 10 s only.
  now_ += 31s;
  serve(10s);
  const size_t before = endpoint_.fetches();
  ASSERT_NE(served("alice"), nullptr);
  now_ += 9s;
  ASSERT_NE(served("alice"), nullptr);
  EXPECT_EQ(endpoint_.fetches(), before + 1);
  now_ += 1s;
  serve(1h);
  ASSERT_NE(served("alice"), nullptr);
  EXPECT_EQ(endpoint_.fetches(), before + 2);
}

TEST_F(SeatTableTest, RevokedSeatLosesItsConfigurationButKeepsItsSlot) {
  for (int status : {403, 401}) {
    SCOPED_TRACE(status);
    serve(1h);
    ASSERT_NE(served("alice"), nullptr);
    now_ += 31s;
    endpoint_.answer(status, "{}");
    auto got = forRequest(cfg_, seat("alice"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(errCredentialRevoked));
    EXPECT_EQ(credentialsRefusal(got.error()).status, 401);
    EXPECT_EQ(credentialsRefusal(got.error()).type, "vastolin_credential_revoked");
    auto state = stateOf("alice");
    ASSERT_NE(state, nullptr);
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->cfg, nullptr);
    EXPECT_EQ(state->grantExpires, std::nullopt);
    EXPECT_EQ(state->refreshAfter, base::Time{});
  }
  // The next request of the seat fetches again.
  serve(1h);
  EXPECT_NE(served("alice"), nullptr);
  EXPECT_EQ(seats(), 1u);
}

TEST_F(SeatTableTest, EndpointFailuresServeAnUnexpiredBundleOnly) {
  serve(2min);
  std::shared_ptr<Config> valid = served("alice");
  ASSERT_NE(valid, nullptr);

  // Down while the bundle is valid: the configuration serves, and every
  // request past the window asks again.
  now_ += 31s;
  endpoint_.answer(500, "{}");
  EXPECT_EQ(served("alice"), valid);
  now_ += 1s;
  EXPECT_EQ(served("alice"), valid);
  EXPECT_EQ(endpoint_.fetches(), 3u);
  endpoint_.answer(200, "not json");
  EXPECT_EQ(served("alice"), valid);

  // Once it has expired nothing serves.
  now_ += 2min;
  EXPECT_EQ(refusal("alice"), "provider credentials unavailable");
  EXPECT_EQ(credentialsRefusal(forRequest(cfg_, seat("alice")).error()).status, 503);

  // A seat that never had a bundle, with the endpoint unreachable.
  std::string issuer2;
  {
    fakeCredentialsEndpoint gone;
    issuer2 = gone.issuer();
    ASSERT_FALSE(cfg_->CredentialEndpoints->Set(gone.issuer(), gone.endpoint()));
  }
  auto got = forRequest(cfg_, seat("carol", {std::string(kProviderCredentialsScope)}, issuer2));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provider credentials unavailable");
  EXPECT_EQ(credentialsRefusal(got.error()).type, "provider_credentials_unavailable");
}

TEST_F(SeatTableTest, BundleThatDoesNotBuildFailsUntilOneDoes) {
  serve(1h);
  std::shared_ptr<Config> valid = served("alice");
  ASSERT_NE(valid, nullptr);
  base::Time validUntil{};
  {
    auto state = stateOf("alice");
    std::lock_guard lock(state->mu);
    validUntil = *state->grantExpires;
  }

  // No key for any provider: nothing could be routed.
  now_ += 31s;
  serve(1h, json::object());
  EXPECT_EQ(refusal("alice"), "provider credentials do not match the configured catalog");
  {
    auto state = stateOf("alice");
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->cfg, valid);
    EXPECT_EQ(state->grantExpires, validUntil) << "nothing of the failed bundle is kept";
  }
  now_ += 1s;
  EXPECT_EQ(refusal("alice"), "provider credentials do not match the configured catalog");
  // Only a failing fetch lets the older configuration serve again.
  endpoint_.answer(502, "{}");
  EXPECT_EQ(served("alice"), valid);
}

TEST_F(SeatTableTest, FullTableMakesRoomOnlyFromExpiredSeats) {
  serve(1min);
  ASSERT_NE(served("seat-0"), nullptr);
  serve(1h);
  for (size_t i = 1; i < maxTenantCredentialRouters; ++i) ASSERT_NE(served("seat-" + std::to_string(i)), nullptr);
  EXPECT_EQ(seats(), 64u);
  EXPECT_EQ(refusal("newcomer"), "tenant router capacity reached");
  EXPECT_EQ(credentialsRefusal(forRequest(cfg_, seat("newcomer")).error()).status, 503);

  now_ += 2min;
  // A seat whose lock is held (its fetch is running) is not waited for:
  // it counts as alive.
  {
    auto busy = stateOf("seat-0");
    ASSERT_NE(busy, nullptr);
    std::unique_lock hold(busy->mu);
    auto pending = std::async(std::launch::async, [this] { return refusal("newcomer"); });
    const bool returned = pending.wait_for(30s) == std::future_status::ready;
    hold.unlock();
    EXPECT_TRUE(returned) << "the eviction scan waited on a busy seat";
    EXPECT_EQ(pending.get(), "tenant router capacity reached");
  }
  // Once it is free its expiry shows, and it gives up its slot.
  EXPECT_NE(served("newcomer"), nullptr);
  EXPECT_EQ(seats(), 64u);
  EXPECT_EQ(stateOf("seat-0"), nullptr);
  EXPECT_NE(stateOf("seat-1"), nullptr);
}

// Seats that hold no configuration (refused or never served) may leave a
// full table; the one used longest ago goes first, a seat with a live
// bundle never.
TEST_F(SeatTableTest, FullTableGivesUpTheSeatHoldingNothingUsedLongestAgo) {
  endpoint_.answer(403, "{}");
  EXPECT_EQ(refusal("revoked-a"), "credential revoked");
  endpoint_.answer(500, "{}");
  EXPECT_EQ(refusal("failed-b"), "provider credentials unavailable");
  endpoint_.answer(403, "{}");
  EXPECT_EQ(refusal("revoked-c"), "credential revoked");
  EXPECT_EQ(refusal("revoked-a"), "credential revoked");  // now used after the other two
  serve(1h);
  for (size_t i = 3; i < maxTenantCredentialRouters; ++i) ASSERT_NE(served("valid-" + std::to_string(i)), nullptr);
  ASSERT_EQ(seats(), 64u);

  struct Step {
    const char* newcomer;
    const char* gone;
  };
  const Step steps[] = {{"new-1", "failed-b"}, {"new-2", "revoked-c"}, {"new-3", "revoked-a"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.newcomer);
    ASSERT_NE(served(step.newcomer), nullptr);
    EXPECT_EQ(stateOf(step.gone), nullptr);
    EXPECT_EQ(seats(), 64u);
  }
  EXPECT_EQ(refusal("new-4"), "tenant router capacity reached");
  for (size_t i = 3; i < maxTenantCredentialRouters; ++i) EXPECT_NE(stateOf("valid-" + std::to_string(i)), nullptr);
}

// A credential past its expiry, within admission's leeway, can get no
// bundle: the endpoint is not asked, and unless the seat still holds a
// valid configuration, the client is told to renew.
TEST_F(SeatTableTest, ACredentialPastItsExpiryIsNotSentToTheEndpoint) {
  serve(1h);
  auto expiredSeat = [&](const std::string& subject) {
    credentialClaims claims;
    claims.Issuer = endpoint_.issuer();
    claims.Subject = subject;
    claims.Scopes = {std::string(kProviderCredentialsScope)};
    claims.ExpiresAt = unixSeconds(now_) - 30;
    return forRequest(cfg_, withRequestCredential(base::Context(), "old-token-" + subject, claims));
  };
  auto got = expiredSeat("alice");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(errCredentialExpired));
  EXPECT_EQ(credentialsRefusal(got.error()).status, 401);
  EXPECT_EQ(credentialsRefusal(got.error()).type, "vastolin_credential_revoked");
  EXPECT_EQ(endpoint_.fetches(), 0u);

  // A configuration that a newer credential of the seat fetched still serves.
  std::shared_ptr<Config> fetched = served("bob");
  ASSERT_NE(fetched, nullptr);
  now_ += 31s;
  EXPECT_EQ(expiredSeat("bob").value_or(nullptr), fetched);
  EXPECT_EQ(endpoint_.fetches(), 1u);
}

TEST_F(SeatTableTest, RebuiltRouterKeepsCooldownsOfUnchangedProviders) {
  serve(1h, {{"alpha", {"seat-a"}}, {"beta", {"seat-b"}}});
  std::shared_ptr<Config> old = served("alice");
  ASSERT_NE(old, nullptr);
  old->Router->CoolRoute("alpha", "", 5min, "quota");
  old->Router->CoolRoute("beta", "model-b", 5min, "rate-limited");

  // Beta's keys change, alpha's entry and keys do not.
  now_ += 31s;
  serve(1h, {{"alpha", {"seat-a"}}, {"beta", {"seat-b2"}}});
  std::shared_ptr<Config> next = served("alice");
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, old);
  EXPECT_EQ(next->Router->RouteCooldownReason("alpha", ""), "quota");
  EXPECT_FALSE(next->Router->RouteUsable("alpha", "model-a"));
  EXPECT_EQ(next->Router->RouteCooldownReason("beta", "model-b"), "");

  // A route's own cooldown is carried for what is left of its provider's.
  next->Router->CoolRoute("beta", "model-b", 4min, "timeout");
  now_ += 31s;
  serve(1h, {{"alpha", {"seat-a", "seat-a2"}}, {"beta", {"seat-b2"}}});
  std::shared_ptr<Config> third = served("alice");
  ASSERT_NE(third, next);
  EXPECT_EQ(third->Router->RouteCooldownReason("beta", "model-b"), "timeout");
  EXPECT_EQ(third->Router->RouteCooldownReason("beta", ""), "");
  EXPECT_EQ(third->Router->RouteCooldownReason("alpha", ""), "") << "alpha's keys changed";
}

// The seats' protected cache under a key of the test's own folder.
std::shared_ptr<credentialCache> seatCache(const vastolin::testing::TempDir& dir) {
  return std::make_shared<credentialCache>(dir.Join("credential-cache.bin"),
                                           std::make_shared<keyfileProtector>(dir.Join("config/credential-cache.key")));
}

TEST_F(SeatTableTest, ARestartedGatewayServesACachedSeatForItsOfflineWindowOnly) {
  cfg_->sync.cache = seatCache(dir_);
  serve(1h, {{"alpha", {"seat-a-key"}}});
  ASSERT_NE(served("alice"), nullptr);
  const base::Time fetched = now_;

  // The next process: an empty seat table, the same cache, the endpoint down.
  auto restarted = [&] {
    std::shared_ptr<Config> next = gateway::testing::loadSeatHome(
        dir_, kSeatTableProviders + gateway::testing::seatIssuersYAML(endpoint_, signer_),
        "VSEAT_ALPHA_KEY=local-a\nVSEAT_BETA_KEY=local-b\n");
    next->seams.syncNow = [this] { return now_; };
    next->sync.cache = seatCache(dir_);
    return next;
  };
  endpoint_.answer(500, "{}");
  now_ = fetched + 10min;
  std::shared_ptr<Config> second = restarted();
  auto got = forRequest(second, seat("alice"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT((*got)->RemoteKeys.at("alpha"), ElementsAre("seat-a-key"));
  {
    std::lock_guard seats(second->tenantMu);
    auto& state = *second->tenants.begin()->second;
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.grantExpires, fetched + 15min);
    EXPECT_EQ(state.refreshAfter, now_ + 30s);
  }
  // Reused for 30 s without asking, then asked again and still served.
  const size_t asked = endpoint_.fetches();
  now_ += 29s;
  EXPECT_EQ(forRequest(second, seat("alice")).value_or(nullptr), *got);
  EXPECT_EQ(endpoint_.fetches(), asked);
  now_ += 2s;
  EXPECT_EQ(forRequest(second, seat("alice")).value_or(nullptr), *got);
  EXPECT_EQ(endpoint_.fetches(), asked + 1);

  // Past the window a restart has nothing to serve.
  now_ = fetched + 15min;
  std::shared_ptr<Config> third = restarted();
  auto late = forRequest(third, seat("alice"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "provider credentials unavailable");
}

TEST_F(SeatTableTest, TheOfflineWindowEndsAtTheBundlesExpiryWhenSooner) {
  cfg_->sync.cache = seatCache(dir_);
  const std::string key = endpoint_.issuer() + std::string(1, '\0');
  serve(5min);
  ASSERT_NE(served("short"), nullptr);
  serve(24h);
  ASSERT_NE(served("long"), nullptr);
  std::lock_guard lock(cfg_->sync.cache->mu);
  cacheDocument doc = cfg_->sync.cache->read();
  ASSERT_EQ(doc.tenants.size(), 2u);
  EXPECT_EQ(doc.tenants.at(key + "short").offlineUntil, now_ + 5min);
  EXPECT_EQ(doc.tenants.at(key + "long").offlineUntil, now_ + 15min);
  EXPECT_EQ(doc.tenants.at(key + "long").savedAt, now_);
  EXPECT_THAT(doc.tenants.at(key + "long").keys.at("alpha"), ElementsAre("seat-a"));
}

TEST_F(SeatTableTest, ARevokedSeatLeavesTheCacheAndAFailedSaveIsLogged) {
  cfg_->sync.cache = seatCache(dir_);
  serve(1h);
  ASSERT_NE(served("alice"), nullptr);
  const std::string key = endpoint_.issuer() + std::string(1, '\0') + "alice";
  EXPECT_TRUE(cfg_->sync.cache->load(key, now_).has_value());
  now_ += 31s;
  endpoint_.answer(403, "{}");
  EXPECT_FALSE(forRequest(cfg_, seat("alice")).has_value());
  EXPECT_FALSE(cfg_->sync.cache->load(key, now_).has_value());

  // A cache whose folder is gone: the seat still serves from memory.
  cfg_->sync.cache = std::make_shared<credentialCache>(dir_.Join("gone/credential-cache.bin"),
                                                       std::make_shared<keyfileProtector>(dir_.Join("config/k.key")));
  vastolin::testing::LogCapture logs;
  serve(1h);
  EXPECT_NE(served("alice"), nullptr);
  EXPECT_EQ(logs.Count("credential cache not saved: "), 1);
}

TEST(CredentialSyncJitter, StaysWithinAFifthOfThePeriod) {
  struct Case {
    double u;
    base::Duration want;
  } cases[] = {
      {0.0, 48s},
      {0.5, 60s},
      {0.75, 66s},
      // The largest draw: the factor is below 1.2, the rounded product not.
      {1 - 0x1.0p-53, 72s},
  };
  for (const Case& c : cases) EXPECT_EQ(jitteredBy(60s, c.u), c.want) << c.u;
  for (int i = 0; i < 200; ++i) {
    const base::Duration d = jittered(60s);
    EXPECT_GE(d, 48s);
    EXPECT_LE(d, 72s);
  }
}

TEST_F(SeatTableTest, ASyncPassRefreshesLiveSeatsAndDropsARevokedOne) {
  cfg_->sync.cache = seatCache(dir_);
  serve(1h, {{"alpha", {"first"}}});
  ASSERT_NE(served("alice"), nullptr);
  ASSERT_NE(served("bob"), nullptr);
  const size_t asked = endpoint_.fetches();

  // Within the reuse window the pass still asks for every seat.
  now_ += 5s;
  serve(1h, {{"alpha", {"second"}}});
  syncTenants(*cfg_, base::Context());
  EXPECT_EQ(endpoint_.fetches(), asked + 2);
  EXPECT_THAT(served("alice")->RemoteKeys.at("alpha"), ElementsAre("second"));

  vastolin::testing::LogCapture logs;
  endpoint_.answer(403, "{}");
  syncTenants(*cfg_, base::Context());
  EXPECT_EQ(logs.Count("background credential refresh failed: credential revoked"), 2);
  auto state = stateOf("alice");
  {
    std::lock_guard lock(state->mu);
    EXPECT_EQ(state->cfg, nullptr);
  }
  EXPECT_FALSE(cfg_->sync.cache->load(endpoint_.issuer() + std::string(1, '\0') + "alice", now_).has_value());

  // A seat whose credential has expired is left to its next request.
  serve(1h);
  now_ += 25h;
  const size_t before = endpoint_.fetches();
  syncTenants(*cfg_, base::Context());
  EXPECT_EQ(endpoint_.fetches(), before);
}

// Points XDG_CONFIG_HOME, where the sync's protector keeps its key, at a
// folder while it lives.
class configHomeAt {
 public:
  explicit configHomeAt(const std::string& dir) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~configHomeAt() {
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  configHomeAt(const configHomeAt&) = delete;
  configHomeAt& operator=(const configHomeAt&) = delete;

 private:
  bool had_ = false;
  std::string saved_{};
};

TEST_F(SeatTableTest, StartingTheSyncTwiceMakesOneCacheAndOneLogLine) {
  vastolin::testing::TempDir config;
  configHomeAt xdg(config.path());
  vastolin::testing::LogCapture logs;
  auto stop = base::WithCancel(base::Context());
  CredentialSync first = StartCredentialSync(cfg_, stop.ctx);
  CredentialSync second = StartCredentialSync(cfg_, stop.ctx);
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(second.running());
  stop.cancel();
  first.Stop();
  const std::string path = (std::filesystem::path(dir_.path()) / "credential-cache.bin").string();
  EXPECT_EQ(logs.Count("credential cache path=" + path + " protector=linux-aead-keyfile offline_grace=15m0s"), 1);
  EXPECT_EQ(logs.Count("credential cache path="), 1);
  {
    std::lock_guard lock(cfg_->tenantMu);
    ASSERT_NE(cfg_->sync.cache, nullptr);
    EXPECT_EQ(cfg_->sync.cache->path, path);
  }
}

// A gateway that died between writing the cache, or making its key, and the
// rename left a temporary file that holds sealed credentials or a key no
// one sealed with. Starting the sync removes those old enough to be dead and
// keeps a younger one, which may be another gateway's write under way.
TEST_F(SeatTableTest, StartingTheSyncRemovesWhatDeadWritersOfTheCacheAndItsKeyLeft) {
  vastolin::testing::TempDir config;
  configHomeAt xdg(config.path());
  const std::string keyDir = config.Join("vastolin");
  ASSERT_FALSE(base::MkdirAll(keyDir, 0700));
  struct Case {
    std::string path;
    base::Duration age;
    std::string content;
    bool removed;
  };
  const Case cases[] = {
      {dir_.Join("credential-cache.bin.dead.tmp"), 11min, "VRC1 sealed", true},
      {dir_.Join("credential-cache.bin.busy.tmp"), 9min, "VRC1 sealed", false},
      {dir_.Join("credential-cache.bin"), 60min, "VRC1 sealed", false},
      {keyDir + "/credential-cache.key.dead.tmp", 11min, std::string(32, 'd'), true},
      {keyDir + "/credential-cache.key.busy.tmp", 9min, std::string(32, 'b'), false},
      {keyDir + "/credential-cache.key", 60min, std::string(32, 'k'), false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFileExclusive(c.path, c.content, 0600));
    vastolin::testing::AgeFile(c.path, c.age);
  }
  auto stop = base::WithCancel(base::Context());
  CredentialSync sync = StartCredentialSync(cfg_, stop.ctx);
  for (const Case& c : cases) EXPECT_EQ(base::Exists(c.path), !c.removed) << c.path;
  stop.cancel();
  sync.Stop();
}

// The sync on a fake clock, its draws of u given: the first pass at once,
// then each pass when the jittered period since the last pass start has run
// out, and not a nanosecond before.
TEST_F(SeatTableTest, TheSyncPassesAtOnceAndThenOncePerJitteredPeriod) {
  cfg_->sync.cache = seatCache(dir_);
  serve(1h);
  ASSERT_NE(served("alice"), nullptr);
  const double draws[] = {0.0, 0.5, 1 - 0x1.0p-53};
  std::atomic<size_t> drawn{0};
  base::FakeClock clock;
  auto stop = base::WithCancel(base::Context());
  CredentialSync sync = StartCredentialSync(cfg_, stop.ctx, {.clock = &clock, .jitter = [&] {
    return draws[std::min(drawn++, std::size(draws) - 1)];
  }});
  // The request's fetch, then one per pass.
  ASSERT_TRUE(gateway::testing::eventually([&] { return endpoint_.fetches() == 2; }));
  for (double u : draws) {
    SCOPED_TRACE(u);
    const base::Duration period = jitteredBy(syncInterval, u);
    // The factor stays below 1.2, but its product with 60 s rounds up to
    // 72 s at the top of the draws.
    EXPECT_GE(period, 48s);
    EXPECT_LE(period, 72s);
    const size_t before = endpoint_.fetches();
    clock.Advance(period - 1ns);
    EXPECT_EQ(endpoint_.fetches(), before) << "a pass before the period ran out";
    clock.Advance(1ns);
    ASSERT_TRUE(gateway::testing::eventually([&] { return endpoint_.fetches() == before + 1; }));
  }
  sync.Stop();
  EXPECT_EQ(clock.Pending(), 0u) << "the timer of the next pass outlived the sync";
}

TEST_F(SeatTableTest, WithItsOwnDrawTheSecondPassComesBetween48And72Seconds) {
  cfg_->sync.cache = seatCache(dir_);
  serve(1h);
  ASSERT_NE(served("alice"), nullptr);
  base::FakeClock clock;
  auto stop = base::WithCancel(base::Context());
  CredentialSync sync = StartCredentialSync(cfg_, stop.ctx, {.clock = &clock});
  ASSERT_TRUE(gateway::testing::eventually([&] { return endpoint_.fetches() == 2; }));
  clock.Advance(48s - 1ns);
  EXPECT_EQ(endpoint_.fetches(), 2u);
  clock.Advance(24s + 1ns);
  EXPECT_TRUE(gateway::testing::eventually([&] { return endpoint_.fetches() == 3; }));
}

// The period runs from pass start to pass start: a pass that outlasts it is
// followed by the next without the clock moving again.
TEST_F(SeatTableTest, APassLongerThanThePeriodIsFollowedAtOnce) {
  cfg_->sync.cache = seatCache(dir_);
  serve(1h);
  ASSERT_NE(served("alice"), nullptr);
  vastolin::testing::Gate fetching, release;
  endpoint_.before([&] {
    fetching.Open();
    release.Wait();
  });
  base::FakeClock clock;
  auto stop = base::WithCancel(base::Context());
  CredentialSync sync = StartCredentialSync(cfg_, stop.ctx, {.clock = &clock, .jitter = [] { return 0.5; }});
  ASSERT_TRUE(fetching.Wait());
  clock.Advance(61s);
  endpoint_.before({});
  release.Open();
  EXPECT_TRUE(gateway::testing::eventually([&] { return endpoint_.fetches() == 3; }));
}

}  // namespace
}  // namespace vastolin::gateway
