#include "gateway/config/model_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/router.h"
#include "base/json.h"
#include "base/log.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/config/catalog_edit.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/config/config.h"
#include "gateway/config/requested_model.h"
#include "gateway/config/settings_edit.h"
#include "gateway/planning/planners.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeConn;
using net::testing::FakeRequest;
using net::testing::FakeServer;
using net::testing::Gate;
using net::testing::Response;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- Fake model-list upstreams.

// Answers each request of a connection with what the handler returns; no
// answer closes the connection.
using Handler = std::function<std::optional<std::string>(FakeConn&, const FakeRequest&)>;
FakeServer::Script serve(Handler handler) {
  return [handler = std::move(handler)](FakeConn& c) {
    while (auto req = c.ReadRequest()) {
      std::optional<std::string> out = handler(c, *req);
      if (!out || !c.Write(*out)) return;
    }
  };
}

std::string listBody(const std::vector<std::string>& ids) {
  nlohmann::json data = nlohmann::json::array();
  for (const std::string& id : ids) data.push_back({{"id", id}});
  return nlohmann::json{{"data", data}}.dump();
}
std::string listReply(const std::vector<std::string>& ids) {
  return Response(200, listBody(ids), {"Content-Type: application/json"});
}

// The one credential a request carried, as "header=value", or "none".
std::string credential(const FakeRequest& r) {
  std::vector<std::string> found;
  for (const char* h : {"Authorization", "api-key", "x-api-key"})
    if (r.headers.Has(h)) found.push_back(fmt::format("{}={}", h, r.headers.Get(h)));
  if (found.empty()) return "none";
  if (found.size() > 1) return "several";
  return found.front();
}
std::vector<std::string> credentials(const FakeServer& server) {
  std::vector<std::string> out;
  for (const FakeRequest& r : server.Requests()) out.push_back(credential(r));
  return out;
}

// The key a request carried in whichever header.
std::string keyOf(const FakeRequest& r) {
  std::string auth = r.headers.Get("Authorization");
  if (auth.starts_with("Bearer ")) return auth.substr(7);
  if (r.headers.Has("api-key")) return r.headers.Get("api-key");
  return r.headers.Get("x-api-key");
}

// The limit of a fetch whose answer is megabytes long: reading that much
// takes long on a loaded machine, so the limit bounds only a hang.
constexpr auto kLongAnswerLimit = 120s;

ProviderEntry entryAt(const FakeServer& server, std::string apiKeyEnv = "LIST_KEY") {
  return ProviderEntry{.Name = "up", .BaseURL = server.URL("/v1/"), .APIKeyEnv = std::move(apiKeyEnv),
                       .Enabled = true};
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> ids(const std::vector<catalogModel>& models) {
  std::vector<std::string> out;
  for (const catalogModel& m : models) out.push_back(m.ID);
  return out;
}

// The advertised list of a snapshot a caller holds for the one expression.
std::vector<catalogModel> modelsOf(const heldSnapshot& snapshot) { return snapshot->models; }

// ---- The pure pieces.

TEST(ModelListURL, BuildsAndChecksTheURL) {
  struct Case {
    std::string modelsURL;
    std::string baseURL;
    std::string want;  // empty: invalid
  };
  const Case cases[] = {
      {"", " https://api.example/v1/ ", "https://api.example/v1/models"},
      {"", "http://127.0.0.1:8080//", "http://127.0.0.1:8080/models"},
      {"", "HTTPS://API.example/v1", "https://API.example/v1/models"},
      {"  http://lists.example/catalog?x=1  ", "https://ignored.example", "http://lists.example/catalog?x=1"},
      {" ", "https://api.example", "https://api.example/models"},
      {"ftp://lists.example/models", "", ""},
      {"", "file:///etc/models", ""},
      {"http:///models", "", ""},
      {"https://user:secret@lists.example/models", "", ""},
      {"https://user@lists.example/models", "", ""},
      {"", "", ""},
      {"", "api.example/v1", ""},
      {"http://lists example/models", "", ""},
  };
  for (const Case& c : cases) {
    ProviderEntry p{.BaseURL = c.baseURL, .ModelsURL = c.modelsURL};
    auto got = modelListURL(p);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.modelsURL << " | " << c.baseURL << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrModelListURLInvalid));
      EXPECT_EQ(got.error().Message(), "provider model-list URL is invalid");
    } else {
      ASSERT_TRUE(got.has_value()) << c.modelsURL << " | " << c.baseURL;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AddUpstreamModel, TakesTrimmedIdsOnce) {
  struct Case {
    std::string id, name;
    std::vector<std::string> want;  // starting from {"kept"}
  };
  const std::string longest(512, 'm');
  const Case cases[] = {
      {"  vendor/model-a \t", "ignored", {"kept", "vendor/model-a"}},
      {" ", " named-only ", {"kept", "named-only"}},
      {"models/gemini-pro", "", {"kept", "gemini-pro"}},
      {"models/models/x", "", {"kept", "models/x"}},  // one prefix only
      {"", "", {"kept"}},
      {"models/", "", {"kept"}},
      {"kept", "", {"kept"}},
      {"Kept", "", {"kept", "Kept"}},  // exact comparison
      {longest, "", {"kept", longest}},
      {longest + "m", "", {"kept"}},
      {"a\rb", "", {"kept"}},
      {"a\nb", "", {"kept"}},
      {std::string("a\0b", 3), "", {"kept"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> models{"kept"};
    addUpstreamModel(models, c.id, c.name);
    EXPECT_EQ(models, c.want) << c.id.size() << " " << c.id.substr(0, 20) << "|" << c.name;
  }
}

TEST(ParseUpstreamModelList, ReadsBothArraysLeniently) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"b"},{"id":"models/a"}],"models":[{"name":"c"},{"id":"a"}],"object":"list"})",
       {"a", "b", "c"}},
      {R"({"DATA":[{"ID":"upper"}],"Models":[{"Name":"named"}]})", {"named", "upper"}},
      {R"({"data":[{"id":"Zeta"},{"id":"alpha"},{"id":"Beta"}]})", {"Beta", "Zeta", "alpha"}},
      {R"({"data":null,"models":[null,{"id":null,"name":"x"}]})", {"x"}},
      {R"({"data":[]})", {}},
      {R"({"unrelated":[1,2]})", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    auto got = parseUpstreamModelList(c.body);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  for (const char* bad : {R"([{"id":"a"}])", R"({"data":{"id":"a"}})", R"({"data":["a"]})",
                          R"({"data":[{"id":7}]})", R"({"models":[{"name":true}]})", "{\"data\":[", "", "nope"}) {
    EXPECT_FALSE(parseUpstreamModelList(bad).has_value()) << bad;
  }
}

TEST(CatalogFailureReason, ReducesEveryFailureToOneWord) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {catalogHTTPStatusError(404), "http_404"},
      {base::Errorf("fetch up: {}", catalogHTTPStatusError(503)), "http_503"},
      {base::Errorf("GET x: {}", base::ErrDeadlineExceeded), "timeout"},
      {net::ErrTimeout, "timeout"},
      {base::Errorf("GET x: {}", base::ErrContextCanceled), "unavailable"},
      {ErrModelListURLInvalid, "unavailable"},
      {ErrModelCatalogTooLarge, "unavailable"},
      {base::Error::New("connection refused"), "unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogFailureReason(c.err), c.want) << c.err.Message();
  EXPECT_EQ(catalogHTTPStatusError(418).Message(), "provider returned HTTP 418");
}

// ---- One provider's fetch against fake upstreams.

TEST(FetchProviderModels, TriesTheThreeHeaderFormsInOrder) {
  // The upstream accepts the key in one header only and refuses the others
  // with 401 and 403 in turn.
  for (const std::string accepted : {"Authorization", "api-key", "x-api-key"}) {
    SCOPED_TRACE(accepted);
    std::atomic<int> refusals{0};
    FakeServer server(serve([&](FakeConn&, const FakeRequest& r) -> std::optional<std::string> {
      const std::string want = accepted == "Authorization" ? "Bearer k" : "k";
      if (r.headers.Get(accepted) == want && credential(r) != "several") return listReply({"m"});
      return Response(refusals++ % 2 == 0 ? 401 : 403, "denied");
    }));
    auto got = fetchProviderModels(base::Context(), {"k"}, entryAt(server));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(*got, ElementsAre("m"));

    std::vector<std::string> want = {"Authorization=Bearer k", "api-key=k", "x-api-key=k"};
    want.resize(accepted == "Authorization" ? 1 : accepted == "api-key" ? 2 : 3);
    EXPECT_EQ(credentials(server), want);
    for (const FakeRequest& r : server.Requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, "/v1/models");
      EXPECT_EQ(r.headers.Get("Accept"), "application/json");
    }
  }
}

TEST(FetchProviderModels, WalksKeysUntilOneGivesAList) {
  // Keys name what the upstream does with them.
  std::string huge = R"({"data":[{"id":"m"}],"pad":")";
  huge += std::string(maxModelCatalogBytes + 1 - huge.size() - 2, 'x') + "\"}";
  FakeServer server(serve([&](FakeConn&, const FakeRequest& r) -> std::optional<std::string> {
    const std::string key = keyOf(r);
    if (key == "deny") return Response(401, "no");
    if (key == "e500") return Response(500, std::string(64 << 10, 'e'));  // drained in part only
    if (key == "e404" || key == "e404b") return Response(404, "gone");
    if (key == "garbage") return Response(200, "<html>not json</html>");
    if (key == "empty") return Response(200, R"({"data":[],"models":[]})");
    if (key == "huge") return Response(200, huge);
    return listReply({"good-model"});
  }));

  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> requests;  // the keys sent, in order
    std::string err;                    // empty: the list
    std::string reason;
  };
  const Case cases[] = {
      {{"e500", "good"}, {"e500", "good"}, "", ""},
      {{"garbage", "good"}, {"garbage", "good"}, "", ""},
      {{"empty", "good"}, {"empty", "good"}, "", ""},
      {{"huge", "good"}, {"huge", "good"}, "", ""},
      {{"deny", "good"}, {"deny", "deny", "deny", "good"}, "", ""},
      {{"e404", "e404b"}, {"e404", "e404b"}, "provider returned HTTP 404", "http_404"},
      {{"deny", "e500"}, {"deny", "deny", "deny", "e500"}, "provider returned HTTP 500", "http_500"},
      {{"e500", "deny"}, {"e500", "deny", "deny", "deny"}, "provider returned HTTP 401", "http_401"},
      {{"huge"}, {"huge"}, "provider model catalog exceeds size limit", "unavailable"},
      {{"empty"}, {"empty"}, "provider returned an empty model catalog", "unavailable"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.keys, ",")));
    auto got = fetchProviderModels(base::Context(), c.keys, entryAt(server), kLongAnswerLimit);
    std::vector<FakeRequest> all = server.Requests();
    std::vector<std::string> sent;
    for (size_t i = seen; i < all.size(); ++i) sent.push_back(keyOf(all[i]));
    seen = all.size();
    EXPECT_EQ(sent, c.requests);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_THAT(*got, ElementsAre("good-model"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(catalogFailureReason(got.error()), c.reason);
    }
  }
}

TEST(FetchProviderModels, DecodesABodyOfExactlyTheLimit) {
  std::string body = R"({"data":[{"id":"edge"}],"pad":")";
  body += std::string(maxModelCatalogBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), maxModelCatalogBytes);
  FakeServer server(FakeServer::Reply(Response(200, body)));
  auto got = fetchProviderModels(base::Context(), {"k"}, entryAt(server), kLongAnswerLimit);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("edge"));
}

TEST(FetchProviderModels, NeverFollowsARedirect) {
  // The redirect target would answer, but it must never see the key.
  FakeServer target(FakeServer::Reply(listReply({"stolen"})));
  FakeServer server(FakeServer::Reply(Response(302, "", {"Location: " + target.URL("/v1/models")})));
  auto got = fetchProviderModels(base::Context(), {"k1", "k2"}, entryAt(server));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(catalogFailureReason(got.error()), "http_302");
  // A redirect counts as a refusal of the key, not of the header form.
  EXPECT_THAT(credentials(server), ElementsAre("Authorization=Bearer k1", "Authorization=Bearer k2"));
  EXPECT_THAT(target.Requests(), IsEmpty());
}

TEST(FetchProviderModels, SendsNoCredentialForABlankKeyOrAKeylessProvider) {
  FakeServer refusing(FakeServer::Reply(Response(403, "no")));
  auto got = fetchProviderModels(base::Context(), {" "}, entryAt(refusing));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(catalogFailureReason(got.error()), "http_403");
  EXPECT_THAT(credentials(refusing), ElementsAre("none", "none", "none"));

  // A local server without api_key_env is asked once, without credentials.
  FakeServer local(FakeServer::Reply(listReply({"llama"})));
  got = fetchProviderModels(base::Context(), {}, entryAt(local, ""));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("llama"));
  EXPECT_THAT(credentials(local), ElementsAre("none"));

  // One that needs a key and has none is not asked at all.
  got = fetchProviderModels(base::Context(), {}, entryAt(local, "LOCAL_KEY"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoUsableAPIKey));
  EXPECT_EQ(local.Requests().size(), 1u);

  ProviderEntry bad = entryAt(local);
  bad.ModelsURL = "ftp://127.0.0.1/models";
  got = fetchProviderModels(base::Context(), {"k"}, bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrModelListURLInvalid));
  EXPECT_EQ(local.Requests().size(), 1u);
}

TEST(FetchProviderModels, ATransportErrorMovesToTheNextHeader) {
  // The first connection is reset as soon as its request is in.
  std::atomic<int> conns{0};
  FakeServer server([&](FakeConn& c) {
    if (conns++ == 0) {
      if (c.ReadRequest()) c.Reset();
      return;
    }
    while (c.ReadRequest())
      if (!c.Write(listReply({"m"}))) return;
  });
  auto got = fetchProviderModels(base::Context(), {"k"}, entryAt(server));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(credentials(server), ElementsAre("Authorization=Bearer k", "api-key=k"));
}

TEST(FetchProviderModels, StopsWhenTheContextEnds) {
  FakeServer server([](FakeConn& c) {
    if (c.ReadRequest()) c.Sleep(30s);
  });
  base::ContextWithCancel cc = base::WithCancel(base::Context());
  std::thread canceller([&] {
    waitFor([&] { return !server.Requests().empty(); });
    cc.cancel();
  });
  auto got = fetchProviderModels(cc.ctx, {"k1", "k2"}, entryAt(server));
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrContextCanceled)) << got.error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);
}

// ---- The catalog of a configuration.

class ModelCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldStderr_ = base::SetLogToStderr(false);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetLogSink({});
    base::SetLogToStderr(oldStderr_);
  }

  // The catalog decoded and assembled, with keys.env in Keys, no
  // environment and the fake clock.
  std::shared_ptr<Config> load(const std::string& yaml, std::map<std::string, std::string> keys = {}) {
    auto got = ParseCatalog("/home/u/ai.yaml", yaml);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::shared_ptr<Config> cfg = got ? *got : std::make_shared<Config>();
    cfg->Keys = std::move(keys);
    cfg->seams.lookupEnv = [](const std::string&) { return std::string(); };
    cfg->seams.catalogNow = clock_.Func();
    cfg->seams.catalogFetchTimeout = 30s;  // the tests that need a short limit set one
    if (base::Error err = buildRouter(*cfg)) ADD_FAILURE() << err.Message();
    return cfg;
  }

  std::vector<std::string> logsWith(std::string_view part) {
    std::lock_guard lock(logMu_);
    std::vector<std::string> out;
    for (const std::string& line : logs_)
      if (line.find(part) != std::string::npos) out.push_back(line.substr(line.find(part)));
    return out;
  }

  static catalogProviderStatus status(const Config& cfg, const std::string& name) {
    const heldSnapshot snapshot = cfg.catalog->inUse(cfg.settings().Providers);
    const auto& all = snapshot->statuses;
    auto it = all.find(name);
    EXPECT_NE(it, all.end()) << name;
    return it == all.end() ? catalogProviderStatus{} : it->second;
  }
  static base::Time expires(const Config& cfg) {
    std::lock_guard lock(cfg.catalog->mu);
    return cfg.catalog->expires;
  }
  static std::vector<std::string> listed(const Config& cfg, const std::string& name) {
    const heldSnapshot snapshot = cfg.catalog->inUse(cfg.settings().Providers);
    const std::vector<std::string>* list = snapshot->listed(name);
    return list == nullptr ? std::vector<std::string>{} : *list;
  }

  base::FakeClock clock_;
  bool oldStderr_ = true;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(ModelCatalogTest, RefreshPublishesEveryProvidersListAndStaysFreshForTheTTL) {
  FakeServer alpha(serve([](FakeConn&, const FakeRequest& r) -> std::optional<std::string> {
    if (keyOf(r) == "a1") return listReply({"vendor/Model-A", "models/shared_x"});
    return listReply({"vendor/model-a2"});
  }));
  FakeServer beta(FakeServer::Reply(
      Response(200, R"({"models":[{"name":"Shared X"},{"id":"beta-only"},{"id":"text-embedding-3"}]})")));
  auto cfg = load(fmt::format(R"(providers:
  - name: alpha
    base_url: {}
    api_key_env: ALPHA_KEY
    model: vendor/seed-one
    enabled: true
    supports_tools: true
  - name: beta
    base_url: {}
    api_key_env: BETA_KEY
    priority: 1
    enabled: true
    supports_tools: true
  - name: parked
    base_url: {}
    models: [parked-model]
    enabled: false
)",
                              alpha.URL("/v1"), beta.URL("/v1"), beta.URL("/parked")),
                  {{"ALPHA_KEY", "a1, a2"}, {"BETA_KEY", "b1"}});
  // Before any refresh: the seed, and nothing asked.
  EXPECT_THAT(ids(modelsOf(cfg->catalog->inUse(cfg->settings().Providers))),
              ElementsAre("vastolin/auto", "vastolin/seed-one"));

  const base::Time t0 = clock_.Now();
  std::vector<catalogModel> got = modelsOf(catalogOf(*cfg).listModels(base::Context()));
  // The key split gives alpha's second key an entry, and a list, of its own;
  // beta's "Shared X" is alpha's shared-x, listed once; an embedding model
  // does not chat.
  EXPECT_THAT(ids(got), ElementsAre("vastolin/auto", "vastolin/shared-x", "vastolin/model-a",
                                    "vastolin/model-a2", "vastolin/beta-only"));
  for (const catalogModel& m : got) {
    EXPECT_EQ(m.Object, "model");
    EXPECT_EQ(m.OwnedBy, "vastolin");
    EXPECT_EQ(m.SupportsTools, true);
  }
  EXPECT_EQ(got[0].Name, "Auto (Vastolin smart routing; Alt+P to choose a model)");
  EXPECT_EQ(got[1].Name, "shared-x");
  EXPECT_EQ(got, modelsOf(cfg->catalog->inUse(cfg->settings().Providers)));
  EXPECT_THAT(listed(*cfg, "alpha"), ElementsAre("shared_x", "vendor/Model-A"));
  EXPECT_THAT(listed(*cfg, "alpha-1.2"), ElementsAre("vendor/model-a2"));
  EXPECT_THAT(listed(*cfg, "beta"), ElementsAre("Shared X", "beta-only", "text-embedding-3"));
  EXPECT_THAT(credentials(alpha), ::testing::UnorderedElementsAre("Authorization=Bearer a1", "Authorization=Bearer a2"));

  for (const std::string name : {"alpha", "alpha-1.2", "beta"}) {
    catalogProviderStatus s = status(*cfg, name);
    EXPECT_EQ(s.State, "live") << name;
    EXPECT_EQ(s.ErrorCode, "") << name;
    EXPECT_EQ(s.CheckedAt, t0) << name;
    EXPECT_EQ(s.LastSuccessAt, t0) << name;
  }
  EXPECT_EQ(status(*cfg, "beta").ModelCount, 3);
  EXPECT_EQ(status(*cfg, "parked").State, "disabled");  // never active, keeps its first state
  EXPECT_EQ(expires(*cfg), t0 + 300s);
  std::vector<std::string> refreshed = logsWith("model catalog refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_TRUE(std::regex_match(refreshed[0], std::regex("model catalog refreshed active_providers=3 discovered=3 "
                                                        "unavailable=0 model_ids=5 elapsed=[0-9.]+(ms|s)")))
      << refreshed[0];
  EXPECT_THAT(logsWith("provider model discovery unavailable"), IsEmpty());

  // Fresh until the TTL has passed: nobody is asked again.
  const size_t asked = alpha.Requests().size() + beta.Requests().size();
  clock_.Advance(299s);
  EXPECT_EQ(modelsOf(catalogOf(*cfg).listModels(base::Context())), got);
  EXPECT_EQ(alpha.Requests().size() + beta.Requests().size(), asked);
  clock_.Advance(1s);
  catalogOf(*cfg).listModels(base::Context());
  EXPECT_EQ(alpha.Requests().size() + beta.Requests().size(), asked + 3);

  // The probe cycle forces a refresh before the TTL.
  cfg->catalog->expire();
  catalogOf(*cfg).listModels(base::Context());
  EXPECT_EQ(alpha.Requests().size() + beta.Requests().size(), asked + 6);
}

TEST_F(ModelCatalogTest, FailedProvidersKeepTheirListsAndShortenTheTTL) {
  std::atomic<bool> flakyFails{false};
  FakeServer steady(FakeServer::Reply(listReply({"steady-model"})));
  FakeServer flaky(serve([&](FakeConn&, const FakeRequest&) -> std::optional<std::string> {
    return flakyFails ? Response(404, "gone") : listReply({"flaky-model"});
  }));
  FakeServer broken(FakeServer::Reply(Response(500, "down")));
  FakeServer bare(FakeServer::Reply(Response(200, R"({"data":[]})")));
  auto cfg = load(fmt::format(R"(providers:
  - name: steady
    base_url: {}
    enabled: true
    supports_tools: true
  - name: flaky
    base_url: {}
    enabled: true
    supports_tools: true
  - name: broken
    base_url: {}
    model: configured-model
    enabled: true
    supports_tools: true
  - name: bare
    base_url: {}
    enabled: true
    supports_tools: true
  - name: badurl
    base_url: {}
    models_url: ftp://127.0.0.1/models
    enabled: true
    supports_tools: true
  - name: nokey
    base_url: {}
    api_key_env: NOKEY_KEY
    enabled: true
)",
                              steady.URL("/v1"), flaky.URL("/v1"), broken.URL("/v1"), bare.URL("/v1"),
                              bare.URL("/other"), bare.URL("/nokey")));
  const base::Time t0 = clock_.Now();
  std::vector<catalogModel> got = modelsOf(catalogOf(*cfg).listModels(base::Context()));
  EXPECT_THAT(ids(got), ElementsAre("vastolin/auto", "vastolin/steady-model", "vastolin/flaky-model",
                                    "vastolin/configured-model"));
  EXPECT_EQ(expires(*cfg), t0 + 45s);

  struct Want {
    std::string name, state, code;
    int64_t count;
  };
  auto check = [&](const std::vector<Want>& wants) {
    for (const Want& w : wants) {
      catalogProviderStatus s = status(*cfg, w.name);
      EXPECT_EQ(s.State, w.state) << w.name;
      EXPECT_EQ(s.ErrorCode, w.code) << w.name;
      EXPECT_EQ(s.ModelCount, w.count) << w.name;
    }
  };
  check({{"steady", "live", "", 1},
         {"flaky", "live", "", 1},
         {"broken", "configured_fallback", "http_500", 1},
         {"bare", "unavailable", "unavailable", 0},
         {"badurl", "unavailable", "unavailable", 0},
         {"nokey", "missing_credentials", "", 0}});
  EXPECT_THAT(logsWith("provider model discovery unavailable"),
              ::testing::UnorderedElementsAre("provider model discovery unavailable provider=broken reason=http_500",
                                              "provider model discovery unavailable provider=bare reason=unavailable",
                                              "provider model discovery unavailable provider=badurl reason=unavailable"));
  EXPECT_THAT(logsWith("model catalog refreshed"),
              ElementsAre(::testing::StartsWith(
                  "model catalog refreshed active_providers=5 discovered=2 unavailable=3 model_ids=4 ")));
  EXPECT_THAT(bare.Requests().size(), 1u);  // badurl was never asked

  // The next refresh: flaky fails after it answered once, so it is stale
  // and planning goes on offering what it listed.
  flakyFails = true;
  clock_.Advance(45s);
  const base::Time t1 = clock_.Now();
  got = modelsOf(catalogOf(*cfg).listModels(base::Context()));
  EXPECT_THAT(ids(got), ::testing::Contains("vastolin/flaky-model"));
  check({{"flaky", "stale", "http_404", 1}});
  EXPECT_EQ(status(*cfg, "flaky").LastSuccessAt, t0);
  EXPECT_EQ(status(*cfg, "flaky").CheckedAt, t1);
  EXPECT_THAT(listed(*cfg, "flaky"), ElementsAre("flaky-model"));
  EXPECT_EQ(expires(*cfg), t1 + 45s);
}

TEST_F(ModelCatalogTest, NoActiveProviderPublishesOnlyTheAutomaticEntry) {
  auto parsed = ParseCatalog("/home/u/ai.yaml", R"(providers:
  - name: parked
    base_url: http://127.0.0.1:9/v1
    model: parked-model
    enabled: false
)");
  ASSERT_TRUE(parsed.has_value());
  std::shared_ptr<Config> cfg = *parsed;
  cfg->seams.catalogNow = clock_.Func();
  EXPECT_THAT(ids(modelsOf(catalogOf(*cfg).listModels(base::Context()))), ElementsAre("vastolin/auto"));
  EXPECT_EQ(expires(*cfg), clock_.Now() + 45s);
  EXPECT_THAT(logsWith("model catalog refreshed"),
              ElementsAre(::testing::StartsWith(
                  "model catalog refreshed active_providers=0 discovered=0 unavailable=0 model_ids=1 ")));
}

TEST_F(ModelCatalogTest, AProviderThatHangsPastItsLimitGoesStale) {
  std::atomic<bool> hang{false};
  FakeServer fast(FakeServer::Reply(listReply({"fast-model"})));
  FakeServer slow(serve([&](FakeConn& c, const FakeRequest&) -> std::optional<std::string> {
    if (hang) {
      c.Sleep(30s);  // ends early when the server stops
      return std::nullopt;
    }
    return listReply({"slow-model"});
  }));
  auto cfg = load(fmt::format(R"(providers:
  - name: fast
    base_url: {}
    enabled: true
    supports_tools: true
  - name: slow
    base_url: {}
    enabled: true
    supports_tools: true
)",
                              fast.URL("/v1"), slow.URL("/v1")));
  const base::Time t0 = clock_.Now();
  catalogOf(*cfg).listModels(base::Context());
  ASSERT_EQ(status(*cfg, "slow").State, "live");

  hang = true;
  // The fast provider answers far within the limit, even on a loaded
  // machine; the slow one never does.
  cfg->seams.catalogFetchTimeout = 5s;
  clock_.Advance(301s);
  const base::Time t1 = clock_.Now();
  const auto started = std::chrono::steady_clock::now();
  std::vector<catalogModel> got = modelsOf(catalogOf(*cfg).listModels(base::Context()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);

  EXPECT_THAT(ids(got), ElementsAre("vastolin/auto", "vastolin/fast-model", "vastolin/slow-model"));
  catalogProviderStatus s = status(*cfg, "slow");
  EXPECT_EQ(s.State, "stale");
  EXPECT_EQ(s.ErrorCode, "timeout");
  EXPECT_EQ(s.LastSuccessAt, t0);
  EXPECT_EQ(status(*cfg, "fast").State, "live");
  EXPECT_EQ(status(*cfg, "fast").LastSuccessAt, t1);
  EXPECT_EQ(expires(*cfg), t1 + 45s);
  EXPECT_THAT(logsWith("provider model discovery unavailable"),
              ElementsAre("provider model discovery unavailable provider=slow reason=timeout"));
}

TEST_F(ModelCatalogTest, CallersWaitWhileTheCatalogWarmsAndGetThePreviousListAfterwards) {
  Gate release;
  std::atomic<int> served{0};
  FakeServer gated(serve([&](FakeConn& c, const FakeRequest&) -> std::optional<std::string> {
    if (!c.Wait(release, 30s)) return std::nullopt;
    return listReply({fmt::format("late-model-{}", ++served)});
  }));
  auto cfg = load(fmt::format(R"(providers:
  - name: gated
    base_url: {}
    model: seed-model
    enabled: true
    supports_tools: true
)",
                              gated.URL("/v1")));
  const std::vector<std::string> seed = {"vastolin/auto", "vastolin/seed-model"};

  std::vector<catalogModel> first, waited;
  std::atomic<bool> waitedDone{false};
  std::thread refresher([&] { first = modelsOf(catalogOf(*cfg).listModels(base::Context())); });
  ASSERT_TRUE(waitFor([&] { return gated.Requests().size() == 1; }));
  EXPECT_EQ(status(*cfg, "gated").State, "checking");
  std::thread waiter([&] {
    waited = modelsOf(catalogOf(*cfg).listModels(base::Context()));
    waitedDone = true;
  });

  // A caller whose context ends while it waits gets the configured list.
  base::ContextWithCancel ended = base::WithCancel(base::Context());
  ended.cancel();
  EXPECT_EQ(ids(modelsOf(catalogOf(*cfg).listModels(ended.ctx))), seed);
  const auto started = std::chrono::steady_clock::now();
  base::ContextWithCancel brief = base::WithTimeout(base::Context(), 200ms);
  EXPECT_EQ(ids(modelsOf(catalogOf(*cfg).listModels(brief.ctx))), seed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(waitedDone.load());  // still waiting for the first list

  release.Open();
  refresher.join();
  waiter.join();
  EXPECT_THAT(ids(first), ElementsAre("vastolin/auto", "vastolin/late-model-1"));
  EXPECT_EQ(waited, first);
  EXPECT_EQ(gated.Requests().size(), 1u);  // one refresh for all of them

  // Once a list exists, callers never wait for a refresh: they get the
  // previous list while the new one is fetched.
  Gate releaseAgain;
  clock_.Advance(301s);
  FakeServer gated2(serve([&](FakeConn& c, const FakeRequest&) -> std::optional<std::string> {
    if (!c.Wait(releaseAgain, 30s)) return std::nullopt;
    return listReply({"newer-model"});
  }));
  // The same provider entry now points at the second server.
  testing::EditSettings(*cfg, [&](Settings& s) { s.Providers[0].BaseURL = gated2.URL("/v1"); });
  std::thread again([&] { catalogOf(*cfg).listModels(base::Context()); });
  ASSERT_TRUE(waitFor([&] { return gated2.Requests().size() == 1; }));
  EXPECT_EQ(modelsOf(catalogOf(*cfg).listModels(base::Context())), first);
  releaseAgain.Open();
  again.join();
  EXPECT_THAT(ids(modelsOf(catalogOf(*cfg).listModels(base::Context()))),
              ElementsAre("vastolin/auto", "vastolin/newer-model"));
}

TEST_F(ModelCatalogTest, ARefresherWhoseContextEndsPublishesWhatItHas) {
  struct Case {
    bool deadline;  // else cancelled
    std::string reason;
  };
  for (const Case& c : {Case{true, "timeout"}, Case{false, "unavailable"}}) {
    SCOPED_TRACE(c.reason);
    Gate peerClosed;
    FakeServer fast(FakeServer::Reply(listReply({"fast-model"})));
    FakeServer hung([&](FakeConn& conn) {
      if (!conn.ReadRequest()) return;
      if (conn.WaitPeerClosed(30s)) peerClosed.Open();
    });
    auto cfg = load(fmt::format(R"(providers:
  - name: fast
    base_url: {}
    enabled: true
    supports_tools: true
  - name: hung
    base_url: {}
    model: hung-model
    enabled: true
    supports_tools: true
)",
                                fast.URL("/v1"), hung.URL("/v1")));
    // A deadline that the requests reach both servers within, even on a
    // loaded machine.
    base::ContextWithCancel cc = c.deadline ? base::WithTimeout(base::Context(), 5s)
                                            : base::WithCancel(base::Context());
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&] {
        waitFor([&] { return !hung.Requests().empty() && !fast.Requests().empty(); });
        cc.cancel();
      });
    const base::Time t0 = clock_.Now();
    std::vector<catalogModel> got = modelsOf(catalogOf(*cfg).listModels(cc.ctx));
    if (canceller.joinable()) canceller.join();

    // The fetch task was cancelled with the refresher's context.
    EXPECT_TRUE(peerClosed.Wait(20s));
    EXPECT_THAT(ids(got), ::testing::Contains("vastolin/hung-model"));
    catalogProviderStatus s = status(*cfg, "hung");
    EXPECT_EQ(s.State, "configured_fallback");
    EXPECT_EQ(s.ErrorCode, c.reason);
    EXPECT_EQ(expires(*cfg), t0 + 45s);
    // The next caller is not held by the abandoned refresh.
    EXPECT_EQ(modelsOf(catalogOf(*cfg).listModels(base::Context())), got);
  }
}

TEST_F(ModelCatalogTest, BuildCatalogAdvertisesUsableToolModelsOnce) {
  auto cfg = load(R"(providers:
  - name: first
    base_url: http://127.0.0.1:10/v1
    enabled: true
    supports_tools: true
  - name: second
    base_url: http://127.0.0.1:11/v1
    tier: free
    enabled: true
    supports_tools: true
  - name: third
    base_url: http://127.0.0.1:12/v1
    enabled: true
    supports_tools: true
  - name: unproven
    base_url: http://127.0.0.1:13/v1
    enabled: true
  - name: off
    base_url: http://127.0.0.1:14/v1
    enabled: false
    supports_tools: true
  - name: acceptance
    base_url: http://127.0.0.1:15/v1
    enabled: true
    supports_tools: true
  - name: locked
    base_url: http://127.0.0.1:16/v1
    api_key_env: LOCKED_KEY
    enabled: true
    supports_tools: true
)");
  std::map<std::string, std::vector<std::string>> lists = {
      {"first", {"vendor/Dup_Model", "text-embedding-3-small", ":free", "auto"}},
      {"second", {"dup-model", "other"}},
      {"third", {"DUP-MODEL", "third-model"}},
      {"unproven", {"unproven-model"}},
      {"off", {"off-model"}},
      {"acceptance", {"judge"}},
      {"locked", {"locked-model"}},
  };
  std::vector<catalogModel> got = catalogOf(*cfg).buildCatalog(lists);
  EXPECT_THAT(ids(got), ElementsAre("vastolin/auto", "vastolin/dup-model", "vastolin/dup-model-free",
                                    "vastolin/other-free", "vastolin/third-model"));
  EXPECT_EQ(got[1].Name, "dup-model");
  EXPECT_EQ(got[2].Name, "dup-model-free");
}

TEST_F(ModelCatalogTest, PlanningReadsTheSnapshotOfTheLastRefresh) {
  std::atomic<bool> lists{true};
  FakeServer server(serve([&](FakeConn&, const FakeRequest&) -> std::optional<std::string> {
    return lists ? listReply({"seed-one", "vendor/Late-Model"}) : listReply({"seed-one"});
  }));
  auto cfg = load(fmt::format(R"(providers:
  - name: other
    base_url: http://127.0.0.1:9/v1
    model: other-model
    enabled: false
  - name: alpha
    base_url: {}
    model: seed-one
    enabled: true
    supports_tools: true
)",
                              server.URL("/v1")));
  const heldSnapshot seeded = cfg->catalog->inUse(cfg->settings().Providers);
  EXPECT_EQ(cfg->catalog->inUse(cfg->settings().Providers), seeded);  // read in place, not copied
  EXPECT_EQ(chainsOf(*cfg).chainDetail("late-model", false, false).code, kCodeModelNotFound);
  EXPECT_TRUE(cleanRequestedModel(*seeded, "Late_Model").unheld);

  const heldSnapshot refreshed = catalogOf(*cfg).listModels(base::Context());
  EXPECT_EQ(cfg->catalog->inUse(cfg->settings().Providers), refreshed);
  EXPECT_EQ(refreshed->holders("late-model"), (std::vector<catalogHolder>{{1, "vendor/Late-Model"}}));
  const chainPlan plan = chainsOf(*cfg).chainDetail("Late_Model", false, false);
  ASSERT_EQ(plan.chain.size(), 1u);
  EXPECT_EQ(plan.chain[0].ProviderName, "alpha");
  EXPECT_EQ(plan.chain[0].Model, "vendor/Late-Model");
  EXPECT_EQ(cleanRequestedModel(*refreshed, "Late_Model").model,
            "vastolin/late-model");
  // The snapshot a reader still holds stays as it was.
  EXPECT_TRUE(seeded->holders("late-model").empty());
  EXPECT_EQ(seeded->holders("seed-one"), (std::vector<catalogHolder>{{1, "seed-one"}}));

  // The next refresh finds the model gone; its holders go with it.
  lists = false;
  cfg->catalog->expire();
  catalogOf(*cfg).listModels(base::Context());
  EXPECT_EQ(chainsOf(*cfg).chainDetail("late-model", false, false).code, kCodeModelNotFound);
  EXPECT_EQ(refreshed->holders("late-model").size(), 1u);
  const heldSnapshot gone = cfg->catalog->inUse(cfg->settings().Providers);
  EXPECT_EQ(gone->holders("other-model"), (std::vector<catalogHolder>{{0, "other-model"}}));
}

// The catalog sits below route judgement: what it advertises and serves is
// what the judge it is handed says, with no configuration behind it.
TEST(ModelCatalogJudgeTest, TheCatalogListsAndServesByTheJudgeItIsHanded) {
  const std::vector<ProviderEntry> providers = {
      ProviderEntry{.Name = "skipped", .Model = "keep-skipped", .Enabled = true},
      ProviderEntry{.Name = "main", .Model = "keep-now", .Enabled = true, .Models = {"keep-later", "drop"}},
  };
  catalogStore store;
  const modelCatalog catalog{
      .store = store,
      .providers = providers,
      .judge = catalogJudge{
          .usable = [](const ProviderEntry& e) { return e.Name != "skipped"; },
          .advertises = [](const ProviderEntry&, std::string_view m) { return m.starts_with("keep"); },
          .servesNow = [](const ProviderEntry& e, std::string_view m) { return m == "keep-now" && e.Name == "main"; },
      },
  };
  const catalogLists lists = {{"skipped", {"keep-skipped"}}, {"main", {"keep-now", "keep-later", "drop"}}};
  EXPECT_THAT(ids(catalog.buildCatalog(lists)),
              ElementsAre("vastolin/auto", "vastolin/keep-now", "vastolin/keep-later"));

  store.publish(providers, {}, lists, {});
  const std::vector<catalogModel> offered = {{.ID = "vastolin/auto"},
                                             {.ID = "vastolin/keep-now"},
                                             {.ID = "vastolin/keep-later"},
                                             {.ID = "vastolin/keep-skipped"}};
  EXPECT_THAT(ids(catalog.servableModels(offered)), ElementsAre("vastolin/auto", "vastolin/keep-now"));
  const heldSnapshot published = store.inUse(providers);
  EXPECT_FALSE(catalog.ownRouteServes("vastolin/keep-skipped", *published));
}

TEST(CatalogSnapshotTest, TheIndexHoldsEveryNameOfEachEntryInProviderOrder) {
  ProviderEntry cheap{.Name = "cheap", .Model = "vendor/Dual", .Tier = "cheap"};
  ProviderEntry gratis{.Name = "gratis", .Model = "dual", .Tier = "free"};
  ProviderEntry twice{.Name = "twice", .Model = "dual", .Tier = "cheap", .Models = {"x"}};
  const auto s = makeCatalogSnapshot({cheap, gratis, twice}, {}, {{"twice", {"x", "Vendor/DUAL"}}, {"nobody", {"y"}}},
                                     {});
  using H = std::vector<catalogHolder>;
  EXPECT_EQ(s->holders("dual"), (H{{0, "vendor/Dual"}, {2, "dual"}, {2, "Vendor/DUAL"}}));
  EXPECT_EQ(s->holders("dual-free"), (H{{1, "dual"}}));  // a free provider's slug
  EXPECT_EQ(s->holders("x"), (H{{2, "x"}}));              // listed and configured: once
  EXPECT_TRUE(s->holders("y").empty());                  // no entry of that name
  EXPECT_TRUE(s->holders("missing").empty());
  ASSERT_NE(s->listed("nobody"), nullptr);
  EXPECT_EQ(s->listed("cheap"), nullptr);
}

TEST_F(ModelCatalogTest, ServableModelsKeepWhatSomeRouteCanServeNow) {
  // Nothing listens at the providers' address: a refresh keeps the
  // configured lists.
  const std::string url = net::testing::ClosedPortURL("/v1");
  auto cfg = load(fmt::format(R"(providers:
  - name: main
    base_url: {0}
    models: [ready, cooled, spent, shared]
    enabled: true
    supports_tools: true
  - name: backup
    base_url: {0}
    models: [shared]
    enabled: true
    supports_tools: true
  - name: plain
    base_url: {0}
    models: [no-tools]
    enabled: true
    supports_tools: false
  - name: locked
    base_url: {0}
    api_key_env: LOCKED_KEY
    models: [keyless]
    enabled: true
    supports_tools: true
  - name: off
    base_url: {0}
    models: [disabled-model]
    enabled: false
    supports_tools: true
)",
                              url));
  testing::EditCatalogLists(*cfg, [](catalogLists& lists) { lists["main"].push_back("Found_Later"); });
  cfg->Router->CoolRoute("main", "cooled", 1min, ai::kClassRateLimited);
  cfg->Router->CoolRoute("main", "spent", 1h, ai::kClassQuota);
  cfg->Router->CoolRoute("main", "shared", 1min, ai::kClassRateLimited);  // backup still serves it

  std::vector<catalogModel> offered;
  for (const std::string id : {"vastolin/auto", "vastolin/ready", "vastolin/cooled", "vastolin/spent",
                               "vastolin/shared", "vastolin/no-tools", "vastolin/keyless",
                               "vastolin/disabled-model", "vastolin/found-later", "vastolin/unknown"})
    offered.push_back(catalogModel{.ID = id, .Name = id.substr(9)});
  EXPECT_THAT(ids(catalogOf(*cfg).servableModels(offered)),
              ElementsAre("vastolin/auto", "vastolin/ready", "vastolin/shared", "vastolin/found-later"));

  // The public list is the same filter over the advertised list: the
  // cooled model is left out while its route cools.
  cfg->seams.catalogNow = clock_.Func();
  nlohmann::json body = catalogOf(*cfg).publicModelList(base::Context());
  EXPECT_EQ(base::MustWriteJSON(body),
            R"j({"data":[{"id":"vastolin/auto","name":"Auto (Vastolin smart routing; Alt+P to choose a model)",)j"
            R"j("object":"model","owned_by":"vastolin","supports_tools":true},)j"
            R"j({"id":"vastolin/ready","name":"ready","object":"model","owned_by":"vastolin","supports_tools":true},)j"
            R"j({"id":"vastolin/shared","name":"shared","object":"model","owned_by":"vastolin","supports_tools":true},)j"
            R"j({"id":"vastolin/found-later","name":"found-later","object":"model","owned_by":"vastolin",)j"
            R"j("supports_tools":true}],)j"
            R"j("object":"list"})j");
}

TEST(CatalogModelJSON, LeavesOutAnAbsentToolFlag) {
  catalogModel m{.ID = "vastolin/x", .Name = "x", .Object = "model", .OwnedBy = "vastolin"};
  EXPECT_EQ(base::MustWriteJSON(catalogModelJSON(m)),
            R"({"id":"vastolin/x","name":"x","object":"model","owned_by":"vastolin"})");
  m.SupportsTools = false;
  EXPECT_EQ(catalogModelJSON(m).at("supports_tools"), false);
}

}  // namespace
}  // namespace vastolin::gateway
