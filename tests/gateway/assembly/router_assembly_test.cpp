/*
 * Tests how a decoded catalog becomes a working router: entries are split per key, sorted by
 * priority, checked, and sorted into the normal chain, the acceptance chain or neither, while the
 * model catalog is seeded with a status for each entry. The tests parse a catalog text, supply
 * keys through the config or a replaced environment lookup, run buildRouter, and then inspect the
 * config it filled in. Keys and lookups must be in place before buildRouter runs, because serving
 * uses what was resolved then. The last test takes the same path from files on disk through
 * LoadConfig.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/providers.h"
#include "ai/router.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "gateway/assembly/load_config.h"
#include "gateway/assembly/routed_provider.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/conversations/response_state.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using vastolin::testing::TempDir;

// Every base URL is an address literal (192.0.2.0/24 is reserved for
// documentation), so no test here asks a resolver.
const std::string kAssemblyCatalog = R"(providers:
  - name: router
    base_url: http://192.0.2.10/v1
    api_key_env: ROUTER_KEY
    model: vendor/Model_X
    priority: 5
    enabled: true
    supports_tools: true
  - name: parked
    base_url: http://192.0.2.11/v1
    priority: 1
    enabled: false
    stream_idle_timeout_sec: 901
  - name: lan
    base_url: http://192.0.2.12/v1
    tier: local
    models: [" ", model-x, other]  # a blank first model leaves no default model
    priority: 5
    enabled: true
    supports_tools: true
  - name: zero
    base_url: http://192.0.2.13/v1
    api_key_env: ZERO_KEY
    models: [first-listed]
    priority: 0
    enabled: true
    supports_tools: false
  - name: keyless-missing
    base_url: http://192.0.2.14/v1
    api_key_env: MISSING_KEY
    priority: 7
    enabled: true
  - name: nourl
    priority: 7
    enabled: true
  - name: acceptance
    base_url: http://192.0.2.99:8080/v1
    model: judge
    priority: 2
    enabled: true
    supports_tools: true
  - name: mirror
    base_url: http://0xc0.0.2.99:8080
    model: judge-mirror
    priority: 3
    enabled: true
    supports_tools: true
)";

// Silences the log on stderr during each test and puts the earlier setting back, since
// SetLogToStderr returns the value it replaces.
class RouterAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // The catalog decoded, with keys.env in Keys and no environment.
  std::shared_ptr<Config> parse(const std::string& text, std::map<std::string, std::string> keys = {}) {
    auto got = ParseCatalog("/home/u/ai.yaml", text);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    // A catalog that fails to decode is recorded as a test failure, and the test carries on with
    // an empty config instead of dereferencing a result that holds no value.
    std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
    cfg->Keys = std::move(keys);
    // Without this a variable such as ROUTER_KEY on the machine running the tests could add keys
    // and change the expected chains.
    cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
    return cfg;
  }
  std::string buildError(const std::string& text) {
    auto cfg = parse(text);
    base::Error err = buildRouter(*cfg);
    // A failed assembly must also leave no router behind, so each error test checks that here.
    EXPECT_EQ(cfg->Router, nullptr);
    return err ? err.Message() : "<no error>";
  }

  static std::vector<std::string> names(const std::vector<ProviderEntry>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.Name);
    return out;
  }
  // Writes each hop as provider/model. An entry without a default model shows up as "lan/", and a
  // model with a vendor prefix keeps its own slash.
  static std::vector<std::string> routes(const std::vector<ai::ChainEntry>& chain) {
    std::vector<std::string> out;
    for (const auto& e : chain) out.push_back(e.ProviderName + "/" + e.Model);
    return out;
  }

  bool oldStderr_ = true;
};

TEST_F(RouterAssemblyTest, BuildsTheRouterOverEveryKeyInPriorityOrder) {
  // ROUTER_KEY holds two keys in one comma-separated value, so the entry splits in two: the first
  // keeps the name router and the second becomes router-1.2.
  auto cfg = parse(kAssemblyCatalog, {{"ROUTER_KEY", "k1, k2"}, {"ZERO_KEY", "z"}});
  ASSERT_FALSE(buildRouter(*cfg));

  // The whole split list, disabled and unroutable entries included, sorted
  // by priority with file order among equals.
  EXPECT_THAT(names(cfg->settings().Providers),
              ElementsAre("zero", "parked", "acceptance", "mirror", "router", "router-1.2", "lan", "keyless-missing",
                          "nourl"));
  // Lowest priority number first: zero (0), then the router pair and lan (all 5) in file order.
  // The disabled entry, the one whose key is missing and the one without a URL are left out of the
  // chain although the provider list above keeps them.
  EXPECT_THAT(routes(cfg->Chain), ElementsAre("zero/first-listed", "router/vendor/Model_X",
                                              "router-1.2/vendor/Model_X", "lan/"));
  // The acceptance provider and the one on its destination in another
  // spelling are reachable through the acceptance chain only.
  EXPECT_THAT(routes(cfg->acceptanceRoute), ElementsAre("acceptance/judge", "mirror/judge-mirror"));

  ai::LLMRouter& router = *cfg->Router;
  for (const std::string useCase : {"vastolin", "junior_chat"}) EXPECT_EQ(router.resolveChain(useCase), cfg->Chain);
  EXPECT_NE(router.providerFor("acceptance"), nullptr);
  EXPECT_EQ(router.providerFor("parked"), nullptr);
  EXPECT_EQ(router.providerFor("keyless-missing"), nullptr);
  EXPECT_EQ(router.providerFor("nourl"), nullptr);
  EXPECT_EQ(router.cooldownWait(), base::Duration(0));  // cooling chains are never waited for
  EXPECT_TRUE(router.isFreeModel("router", "vendor/m:free"));

  auto zero = std::dynamic_pointer_cast<routedProvider>(router.providerFor("zero"));
  ASSERT_NE(zero, nullptr);
  EXPECT_FALSE(zero->SupportsTools());
  EXPECT_EQ(zero->KeyCount(), 1);
  auto split = std::dynamic_pointer_cast<routedProvider>(router.providerFor("router-1.2"));
  ASSERT_NE(split, nullptr);
  EXPECT_TRUE(split->SupportsTools());
  // Looks through the wrapper at the real upstream: a split entry shares the base URL of its
  // origin but holds one key only.
  auto upstream = std::dynamic_pointer_cast<ai::OpenAICompatProvider>(split->inner());
  ASSERT_NE(upstream, nullptr);
  EXPECT_EQ(upstream->BaseURL(), "http://192.0.2.10/v1");
  EXPECT_EQ(upstream->KeyCount(), 1);
  EXPECT_EQ(std::dynamic_pointer_cast<routedProvider>(router.providerFor("lan"))->Tier(), "local");

  ASSERT_NE(cfg->responseStates, nullptr);
  EXPECT_EQ(cfg->responseStates->size(), 0u);

  const heldSnapshot seed = cfg->catalog->inUse(cfg->settings().Providers);
  // Entries that get no route still get a status saying why, while routable ones start as pending.
  EXPECT_EQ(seed->statuses.at("parked").State, "disabled");
  EXPECT_EQ(seed->statuses.at("nourl").State, "invalid_config");
  EXPECT_EQ(seed->statuses.at("keyless-missing").State, "missing_credentials");
  EXPECT_EQ(seed->statuses.at("router-1.2").State, "pending");
  // The blank first model is not counted, which leaves model-x and other.
  EXPECT_EQ(seed->statuses.at("lan").ModelCount, 2);
  EXPECT_THAT(seed->byProvider, UnorderedElementsAre(Pair("zero", ElementsAre("first-listed")),
                                                     Pair("router", ElementsAre("vendor/Model_X")),
                                                     Pair("router-1.2", ElementsAre("vendor/Model_X")),
                                                     Pair("lan", ElementsAre("model-x", "other"))));
  // One entry per slug, from the first provider in priority order that is
  // known to call tools; zero's tools are off and the fenced ones advertise
  // nothing.
  std::vector<std::string> ids;
  for (const catalogModel& m : seed->models) ids.push_back(m.ID + "=" + m.Name);
  // vendor/Model_X loses its vendor prefix, is lowercased and has "_" turned into "-", which gives
  // model-x. That is also the slug of lan's own model, so router, router-1.2 and lan together
  // yield one entry.
  EXPECT_THAT(ids, ElementsAre("vastolin/auto=Auto (Vastolin smart routing; Alt+P to choose a model)",
                               "vastolin/model-x=model-x", "vastolin/other=other"));
  for (const catalogModel& m : seed->models) {
    EXPECT_EQ(m.Object, "model");
    EXPECT_EQ(m.OwnedBy, "vastolin");
    EXPECT_FALSE(m.SupportsTools.has_value());
  }
}

// The second run starts from settings that already hold router-1.2, so it shows that split entries
// are not split or renamed once more.
TEST_F(RouterAssemblyTest, RunningAgainGivesTheSameProviders) {
  auto cfg = parse(kAssemblyCatalog, {{"ROUTER_KEY", "k1, k2"}, {"ZERO_KEY", "z"}});
  ASSERT_FALSE(buildRouter(*cfg));
  // A copy, not a reference: the next assembly may replace the list, and a reference would then
  // compare the new list with itself.
  const std::vector<ProviderEntry> first = cfg->settings().Providers;
  const auto store = cfg->responseStates;
  ASSERT_FALSE(buildRouter(*cfg));
  EXPECT_EQ(cfg->settings().Providers, first);
  EXPECT_EQ(cfg->responseStates, store);  // a store in place is kept
}

// Keys are read once, by assembly: serving never reads the environment, and
// a new assembly reads the keys as they are then.
TEST_F(RouterAssemblyTest, KeysAreResolvedOnceByAssembly) {
  auto cfg = parse(kAssemblyCatalog, {{"ZERO_KEY", "z"}});
  // The lookup is stored in the config, so the counter and the key value are shared pointers that
  // the test can still read and change after handing it over.
  auto reads = std::make_shared<int>(0);
  auto routerKey = std::make_shared<std::string>("k1");
  cfg->seams.lookupEnv = [reads, routerKey](const std::string& name) {
    ++*reads;
    return name == "ROUTER_KEY" ? *routerKey : std::string();
  };
  ASSERT_FALSE(buildRouter(*cfg));
  const ProviderEntry* router = cfg->provider("router");
  ASSERT_NE(router, nullptr);

  *reads = 0;
  *routerKey = "changed";
  // The environment now says "changed", yet k1 comes back. The counter was reset after assembly,
  // so a zero at the end covers exactly these two serving-side calls.
  EXPECT_EQ(resolveKeys(keySourceOf(*cfg), *router), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(usable(routeViewOf(*cfg), *router));
  EXPECT_EQ(*reads, 0) << "the environment was read after assembly";

  ASSERT_FALSE(buildRouter(*cfg));
  // The provider is looked up again because the pointer from before refers to the list of the
  // earlier assembly.
  router = cfg->provider("router");
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(resolveKeys(keySourceOf(*cfg), *router), (std::vector<std::string>{"changed"}));
}

TEST_F(RouterAssemblyTest, TimeLimitsOfRoutedEntries) {
  // Puts one setting on p1 and keeps p2 valid, so an error can only come from that setting and not
  // from a catalog with nothing to route.
  auto catalog = [](const std::string& key, const std::string& value, bool enabled = true) {
    return "providers:\n  - name: p1\n    base_url: http://192.0.2.1/v1\n    enabled: " +
           std::string(enabled ? "true" : "false") + "\n    " + key + ": " + value +
           "\n  - name: p2\n    base_url: http://192.0.2.2/v1\n    enabled: true\n";
  };
  EXPECT_EQ(buildError(catalog("stream_idle_timeout_sec", "901")),
            "provider p1 stream_idle_timeout_sec must be 0 or between 1 and 900");
  EXPECT_EQ(buildError(catalog("stream_idle_timeout_sec", "-1")),
            "provider p1 stream_idle_timeout_sec must be 0 or between 1 and 900");
  EXPECT_EQ(buildError(catalog("request_timeout_sec", "901")),
            "provider p1 request_timeout_sec must be 0 or between 1 and 900");
  // Both edges of the range and the special value 0 are accepted, next to the rejected neighbours
  // 901 and -1 above.
  for (const std::string ok : {"0", "1", "900"}) {
    SCOPED_TRACE(ok);
    for (const std::string key : {"stream_idle_timeout_sec", "request_timeout_sec"}) {
      auto cfg = parse(catalog(key, ok));
      EXPECT_FALSE(buildRouter(*cfg));
      EXPECT_NE(cfg->Router, nullptr);
    }
  }
  // A bad limit on a disabled entry is no error: only entries that will be routed are checked, and
  // p2 still gives the router something to serve.
  auto parked = parse(catalog("stream_idle_timeout_sec", "901", false));
  EXPECT_FALSE(buildRouter(*parked));
}

// An empty catalog and one whose only key is missing end with the same message, since neither
// leaves a route.
TEST_F(RouterAssemblyTest, NothingRoutableFailsUnlessCredentialsComeFromAServer) {
  const std::string onlyMissing =
      "providers:\n  - name: p\n    base_url: http://192.0.2.1/v1\n    api_key_env: NOWHERE_KEY\n"
      "    enabled: true\n";
  EXPECT_EQ(buildError(onlyMissing), "no enabled providers with credentials in ai.yaml / keys.env");
  EXPECT_EQ(buildError("providers: []\n"), "no enabled providers with credentials in ai.yaml / keys.env");

  auto cfg = parse(onlyMissing);
  // With this flag the same catalog is routable: the missing key no longer removes p, and its
  // status is pending instead of missing_credentials.
  cfg->allowCredentialless = true;
  ASSERT_FALSE(buildRouter(*cfg));
  EXPECT_NE(cfg->Router->providerFor("p"), nullptr);
  EXPECT_EQ(cfg->Router->providerFor("p")->Name(), "p");
  const heldSnapshot seed = cfg->catalog->inUse(cfg->settings().Providers);
  EXPECT_EQ(seed->statuses.at("p").State, "pending");
}

// The second key comes from R_KEY_2, so its entry would be called r-2, a name the catalog already
// uses. The clash counts although that entry is disabled, because statuses and chains find
// providers by name.
TEST_F(RouterAssemblyTest, SplitNameClashEndsAssembly) {
  auto cfg = parse(
      "providers:\n  - name: r\n    base_url: http://192.0.2.1/v1\n    api_key_env: R_KEY\n    enabled: true\n"
      "  - name: r-2\n    enabled: false\n",
      {{"R_KEY", "a"}, {"R_KEY_2", "b"}});
  base::Error err = buildRouter(*cfg);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("would be named \"r-2\""));
  EXPECT_EQ(cfg->Router, nullptr);
}

TEST(LoadConfigAssembly, AcceptanceKeyFileOpensTheAcceptanceRoute) {
  const bool oldStderr = base::SetLogToStderr(false);
  TempDir home;
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("ai.yaml"), kAssemblyCatalog));
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("keys.env"), "ZERO_KEY=z\n"));
  // The key file is not passed to LoadConfig, which finds it beside ai.yaml. The line ending in
  // the file is not part of the key, as the header below matches without it.
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("acceptance.key"), "open-sesame\n"));
  auto got = LoadConfig(home.Join("ai.yaml"), home.Join("keys.env"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Config& cfg = **got;
  ASSERT_NE(cfg.Router, nullptr);

  net::RequestInit init;
  init.method = "POST";
  init.target = "/v1/chat/completions";
  init.headers.Set("X-Vastolin-Acceptance", "open-sesame");
  auto r = net::Request::Make(std::move(init));
  ASSERT_TRUE(r.has_value());
  auto chain = acceptanceChain(*r, cfg.acceptanceKey, cfg.acceptanceRoute);
  ASSERT_TRUE(chain.has_value());
  // The acceptance chain is in priority order as well, so acceptance (2) comes before mirror (3).
  EXPECT_EQ(chain->front().ProviderName, "acceptance");
  base::SetLogToStderr(oldStderr);
}

}  // namespace
}  // namespace vastolin::gateway
