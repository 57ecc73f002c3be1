/*
 * Runs LoadConfig on real files in a temporary home and checks what comes back. A test writes
 * ai.yaml and, where it needs them, keys.env and acceptance.key, then loads. Failures are compared
 * through their message text, which also shows which stage of the load stopped: reading, parsing
 * or checking the catalog, reading the keys, or splitting them. Successful loads are checked
 * through the Config, covering split providers, the prepare hook, routes and seat issuers. Two
 * tests pass Seams, so environment variables or host look-ups come from lambdas instead of the
 * machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/router.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "gateway/assembly/load_config.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/seams.h"
#include "gateway/seats/credential_endpoints.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using vastolin::testing::TempDir;

// One routable provider that needs no key: a catalog without one does not
// load.
constexpr std::string_view kOneProvider =
    "providers:\n  - name: local\n    base_url: http://127.0.0.1:1/v1\n    enabled: true\n";

// Ends the message when the catalog cannot be read at all. A catalog that was read but fails to
// parse or breaks a rule is reported without it.
constexpr std::string_view kHint = " (run vastolin import --from PATH or place ai.yaml there)";

// GoogleTest builds a new fixture for each test, so a test starts with its own home_ and sees no
// files left by another. Within one test the files stay until they are replaced or removed.
class LoadConfigTest : public ::testing::Test {
 protected:
  std::string catalog() const { return home_.Join("ai.yaml"); }
  std::string keys() const { return home_.Join("keys.env"); }
  // The ASSERT requires a void return type, and when it fails it leaves only this helper: the
  // calling test carries on.
  void write(const std::string& name, const std::string& text) {
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join(name), text));
  }
  // A load that succeeds yields a marker text, so a comparison with an expected message fails
  // readably instead of reading an error that is not there.
  std::string loadError() const {
    auto got = LoadConfig(catalog(), keys());
    return got ? "<no error>" : got.error().Message();
  }

  TempDir home_;
};

// The cases reuse one path, so their order matters: the first needs ai.yaml to be absent, and the
// directory and the unreadable file are removed before the next case begins.
TEST_F(LoadConfigTest, BadCatalogFiles) {
  EXPECT_EQ(loadError(), "read provider catalog " + catalog() + ": open " + catalog() +
                             ": no such file or directory" + std::string(kHint));

  // A directory can be opened but not read, so the inner message says "read" where the missing
  // file above says "open".
  std::filesystem::create_directory(catalog());
  EXPECT_EQ(loadError(), "read provider catalog " + catalog() + ": read " + catalog() + ": is a directory" +
                             std::string(kHint));
  std::filesystem::remove(catalog());

  if (::geteuid() != 0) {  // root reads a file whatever its mode
    // Mode 0000 denies reading to the owner as well, so the open itself fails.
    ASSERT_FALSE(base::WriteFileExclusive(catalog(), "mode: on\n", 0000));
    EXPECT_EQ(loadError(), "read provider catalog " + catalog() + ": open " + catalog() + ": permission denied" +
                               std::string(kHint));
    std::filesystem::remove(catalog());
  }

  // One byte over the limit. The error is checked by kind as well as by text, so the wrapping
  // around it must keep the cause recognisable.
  write("ai.yaml", std::string(kMaxCatalogBytes + 1, '#'));
  auto tooLarge = LoadConfig(catalog(), keys());
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_TRUE(tooLarge.error().Is(base::ErrFileTooLarge));
  EXPECT_EQ(tooLarge.error().Message(),
            "read provider catalog " + catalog() + ": read " + catalog() + ": file too large" + std::string(kHint));

  write("ai.yaml", "providers:\n  - name: [a\n");
  EXPECT_EQ(loadError(), "parse provider catalog " + catalog() +
                             ": yaml: line 3: did not find expected ',' or ']'");

  // The last separator opens a third, empty document, which counts too: hence 3 rather than 2.
  write("ai.yaml", "providers: []\n---\nproviders: []\n---\n");
  EXPECT_EQ(loadError(), "parse provider catalog " + catalog() + ": yaml: expected one document, found 3");

  write("ai.yaml", "coding_clients: ['']\n");
  EXPECT_EQ(loadError(), "provider catalog " + catalog() + ": coding_clients contains an empty name");
}

TEST_F(LoadConfigTest, ModeOffRefusesTheLoad) {
  // Case and surrounding blanks do not matter, including the tab inside the single quotes. These
  // catalogs have no provider, yet the mode is what gets reported, so it must be checked before
  // the need for a provider.
  for (const std::string mode : {"off", "OFF", "\" Off \"", "'\toff'"}) {
    SCOPED_TRACE(mode);
    write("ai.yaml", "mode: " + mode + "\n");
    EXPECT_EQ(loadError(), "mode is off in " + catalog());
  }
  // The whole value has to match: "offline" merely begins with off and still loads. These loads
  // run to the end, so they need a routable provider.
  for (const std::string mode : {"on", "offline", "false", "\"\""}) {
    SCOPED_TRACE(mode);
    write("ai.yaml", "mode: " + mode + "\n" + std::string(kOneProvider));
    EXPECT_TRUE(LoadConfig(catalog(), keys()).has_value());
  }
}

TEST_F(LoadConfigTest, KeysFileErrorsEndTheLoad) {
  // The catalog has to be readable, or its own error would come first. It needs no provider,
  // because the key file fails before that is checked.
  write("ai.yaml", "providers: []\n");
  std::filesystem::create_directory(keys());
  EXPECT_EQ(loadError(), "read provider key file " + keys() + ": read " + keys() + ": is a directory");

  // The path runs through ai.yaml, a regular file, so the open fails with "not a directory".
  // Unlike a key file that is simply absent, this ends the load.
  auto underFile = LoadConfig(catalog(), catalog() + "/keys.env");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().Message(), "open provider key file " + catalog() + "/keys.env: open " + catalog() +
                                             "/keys.env: not a directory");
}

TEST_F(LoadConfigTest, PrepareHookErrorsNameTheCatalog) {
  // The scheme is accepted here and only the host is wrong; the second case below turns this
  // round, with a loopback host and the wrong scheme.
  write("ai.yaml", "prepare_hook:\n  url: http://10.0.0.8:9000/\n");
  auto got = LoadConfig(catalog(), keys());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrPrepareHookNotLoopback));
  EXPECT_EQ(got.error().Message(),
            catalog() + ": prepare_hook.url must point at a loopback address (127.0.0.1, ::1 or localhost)");

  write("ai.yaml", "prepare_hook:\n  url: https://127.0.0.1/\n");
  EXPECT_EQ(loadError(), catalog() + ": prepare_hook.url must be an http loopback URL");
}

TEST_F(LoadConfigTest, LoadsKeysAcceptanceKeyHookAndSplitProviders) {
  write("ai.yaml", R"(providers:
  - name: router
    base_url: http://127.0.0.1:1/v1
    api_key_env: ROUTER_KEY
    enabled: true
  - name: solo
    api_key_env: SOLO_KEY
    enabled: true
prepare_hook:
  url: http://localhost:7000/prepare
)");
  // ROUTER_KEY carries two keys in one value and ROUTER_KEY_2 adds a third, so router has three
  // keys in all and solo has one.
  write("keys.env", "ROUTER_KEY=k1, k2\nROUTER_KEY_2=k3\nSOLO_KEY=s\n");
  // No path to this file is passed to LoadConfig; it is found in the same directory as the other
  // two. The blanks and line breaks around the key must be trimmed.
  write("acceptance.key", "\n  accept-me \n");

  auto got = LoadConfig(catalog(), keys());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The reference stays valid only while got, which holds the configuration, is alive.
  Config& cfg = **got;
  EXPECT_EQ(cfg.Keys.at("ROUTER_KEY"), "k1, k2");
  EXPECT_EQ(cfg.acceptanceKey, "accept-me");
  ASSERT_NE(cfg.CredentialEndpoints, nullptr);
  EXPECT_FALSE(cfg.CredentialEndpoints->HasProviderCredentialsEndpoint());
  EXPECT_FALSE(cfg.allowCredentialless);
  ASSERT_NE(cfg.prepare, nullptr);
  EXPECT_EQ(cfg.prepare->URL(), "http://localhost:7000/prepare");
  EXPECT_EQ(cfg.usage->ledger(), nullptr);
  EXPECT_TRUE(cfg.tenants.empty());

  // The two providers as written stay in declared, while settings() lists one entry per key. A
  // label gives the variable's number, then the position within its value: k1 is 1, k2 is 1.2, k3
  // is 2. The first key keeps the plain name, and a lone key gets no label.
  ASSERT_EQ(cfg.declared.size(), 2u);
  std::vector<std::string> names;
  for (const auto& p : cfg.settings().Providers) names.push_back(p.Name + "/" + p.keyLabel);
  EXPECT_THAT(names, ElementsAre("router/1", "router-1.2/1.2", "router-2/2", "solo/"));
}

// Neither keys.env nor acceptance.key exists here. Their absence leaves empty values instead of an
// error, unlike a missing ai.yaml.
TEST_F(LoadConfigTest, WithoutOptionalFiles) {
  write("ai.yaml", "mode: on\n" + std::string(kOneProvider));
  auto got = LoadConfig(catalog(), keys());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE((*got)->Keys.empty());
  EXPECT_EQ((*got)->acceptanceKey, "");
  EXPECT_EQ((*got)->prepare, nullptr);
}

// The load reads the environment through the seams it is given, before it
// builds the router: a key variable the seams hold wins over keys.env, which
// fills what they lack, and the configuration keeps the seams.
TEST_F(LoadConfigTest, KeysAreReadThroughTheSeamsOfTheLoad) {
  write("ai.yaml", R"(providers:
  - name: router
    base_url: http://127.0.0.1:1/v1
    api_key_env: ROUTER_KEY
    enabled: true
  - name: solo
    base_url: http://127.0.0.1:2/v1
    api_key_env: SOLO_KEY
    enabled: true
)");
  write("keys.env", "ROUTER_KEY=file-r\nSOLO_KEY=file-s\n");
  Seams seams;
  // An empty answer counts as a variable that is not set, so SOLO_KEY falls through to keys.env.
  seams.lookupEnv = [](const std::string& name) {
    return name == "ROUTER_KEY" ? std::string("env-a, env-b") : std::string();
  };

  auto got = LoadConfig(catalog(), keys(), seams);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Config& cfg = **got;
  EXPECT_TRUE(static_cast<bool>(cfg.seams.lookupEnv));
  ASSERT_NE(cfg.Router, nullptr);
  std::vector<std::string> routed;
  // Only providers the router knows are listed, and their keys are resolved again from the loaded
  // configuration, so both the router and the kept seams are tested.
  for (const ProviderEntry& p : cfg.settings().Providers)
    if (cfg.Router->providerFor(p.Name))
      routed.push_back(p.Name + "=" + base::JoinStrings(resolveKeys(keySourceOf(cfg), p), ","));
  // The seam's value replaces the file's entirely instead of adding to it: router splits into
  // env-a and env-b, and file-r appears nowhere.
  EXPECT_THAT(routed, ElementsAre("router=env-a", "router-1.2=env-b", "solo=file-s"));
}

// Each loaded home fences its routes with the resolver made from the seams
// of its load: two homes whose look-ups answer differently keep their own
// answers side by side, and a seat configuration asks its shared
// configuration's resolver, whose cache it shares.
TEST_F(LoadConfigTest, TheFenceResolvesThroughTheSeamsOfTheLoad) {
  write("ai.yaml", R"(providers:
  - name: local
    base_url: http://127.0.0.1:1/v1
    enabled: true
  - name: acceptance
    base_url: http://judge.test:8080/v1
    enabled: true
  - name: mirror
    base_url: http://mirror.test:8080/v1
    enabled: true
)");
  // The clock is never advanced, so no time passes for the resolver between the loads and the
  // look-up counts at the end.
  base::FakeClock clock;
  struct home {
    std::map<std::string, std::vector<std::string>> table;
    std::map<std::string, int> calls{};
    std::shared_ptr<Config> cfg{};
  };
  // In the first the mirror shares the acceptance server's address; in the
  // second it has one of its own.
  home same{.table = {{"judge.test", {"10.0.0.5"}}, {"mirror.test", {"10.0.0.5"}}}};
  home apart{.table = {{"judge.test", {"10.0.0.5"}}, {"mirror.test", {"10.0.0.6"}}}};
  // Both loads read the same ai.yaml, so any difference between their routes comes from the
  // look-up tables alone.
  for (home* h : {&same, &apart}) {
    Seams seams;
    // The lambda keeps a pointer to its home, and the configuration keeps the lambda. The homes
    // must therefore stay in place for as long as their configurations may look up a host.
    seams.lookupHost = [h](const std::string& host) {
      ++h->calls[host];
      auto it = h->table.find(host);
      return it == h->table.end() ? std::vector<std::string>{} : it->second;
    };
    seams.lookupNow = clock.Func();
    auto got = LoadConfig(catalog(), keys(), seams);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    h->cfg = *got;
  }
  auto names = [](const std::vector<ai::ChainEntry>& chain) {
    std::vector<std::string> out;
    for (const ai::ChainEntry& e : chain) out.push_back(e.ProviderName);
    return out;
  };
  EXPECT_THAT(names(same.cfg->Chain), ElementsAre("local"));
  EXPECT_THAT(names(same.cfg->acceptanceRoute), ElementsAre("acceptance", "mirror"));
  EXPECT_THAT(names(apart.cfg->Chain), ElementsAre("local", "mirror"));
  EXPECT_THAT(names(apart.cfg->acceptanceRoute), ElementsAre("acceptance"));

  auto seat = buildTenantConfig(*same.cfg, {}, {});
  ASSERT_TRUE(seat.has_value()) << seat.error().Message();
  EXPECT_THAT(names((*seat)->acceptanceRoute), ElementsAre("acceptance", "mirror"));
  // One look-up per host, even for the home that also built a seat configuration, shows that the
  // seat was served from the cache. A host never asked for would count 0 and fail as well.
  for (home* h : {&same, &apart}) {
    EXPECT_EQ(h->calls["judge.test"], 1);
    EXPECT_EQ(h->calls["mirror.test"], 1);
  }
}

// The second key would create "router-2". The existing "Router-2" blocks it although it is
// disabled and differs in case.
TEST_F(LoadConfigTest, KeySplitClashEndsTheLoad) {
  write("ai.yaml", R"(providers:
  - name: router
    api_key_env: ROUTER_KEY
    enabled: true
  - name: Router-2
    enabled: false
)");
  write("keys.env", "ROUTER_KEY=a\nROUTER_KEY_2=b\n");
  EXPECT_EQ(loadError(), "provider \"router\": key 2 would be named \"router-2\", which is already provider \"Router-2\"");
}

TEST_F(LoadConfigTest, SeatIssuersFillTheEndpointTableAndTheVerifier) {
  // The second entry's endpoint leaves the issuer's origin: it is left out.
  write("ai.yaml", std::string(kOneProvider) + R"(seat_issuers:
  - issuer: https://team.example
    credentials_endpoint: https://team.example/v1/provider-credentials
    audience: vastolin
    keys: [{kid: k1, ed25519: "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}]
  - issuer: https://other.example
    credentials_endpoint: https://elsewhere.example/creds
    audience: vastolin
    keys: [{kid: k1, ed25519: "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}]
)");
  auto got = LoadConfig(catalog(), keys());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Config& cfg = **got;
  const std::vector<SeatIssuer>& issuers = cfg.settings().SeatIssuers;
  // Both issuers stay in the settings; only the endpoint table drops the second one.
  ASSERT_EQ(issuers.size(), 2u);
  EXPECT_EQ(issuers[0].Keys,
            (std::vector<SeatIssuerKey>{{"k1", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}}));
  EXPECT_EQ(cfg.CredentialEndpoints->ProviderCredentialsEndpoint("https://team.example"),
            "https://team.example/v1/provider-credentials");
  EXPECT_EQ(cfg.CredentialEndpoints->ProviderCredentialsEndpoint("https://other.example"), "");
  EXPECT_NE(cfg.seatTokens, nullptr);
  EXPECT_TRUE(cfg.allowCredentialless);

  // Without issuers there is no verifier; a value of the wrong shape fails
  // the load like any other key of ai.yaml.
  write("ai.yaml", std::string(kOneProvider));
  auto plain = LoadConfig(catalog(), keys());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->seatTokens, nullptr);
  // A mapping stands where a list is expected. Only the failure is checked, not its wording.
  write("ai.yaml", std::string(kOneProvider) + "seat_issuers:\n  issuer: https://team.example\n");
  EXPECT_NE(loadError(), "<no error>");
}

}  // namespace
}  // namespace vastolin::gateway
