// Seats on the served gateway: a home whose ai.yaml pins a seat issuer, a
// fake credentials endpoint and fake upstreams on 127.0.0.1, and signed seat
// credentials sent as bearer tokens on the three dialect roads. What the
// upstreams are sent shows which keys a seat's request was routed over.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/fake_upstream.h"
#include "base/crypto.h"
#include "base/gate.h"
#include "base/temp_dir.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/assembly/seat_home.h"
#include "gateway/config/config.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/seats/request_credential.h"
#include "gateway/seats/seat_fixture.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::bundleBody;
using gateway::testing::eventually;
using gateway::testing::fakeCredentialsEndpoint;
using gateway::testing::reply;
using gateway::testing::seatPayload;
using gateway::testing::seatSigner;
using gateway::testing::unixSeconds;
using gateway::testing::upstreamText;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The gateway's own client key, handed to liveGateway in start(). Requests sent with it take the
// shared configuration and the keys from keys.env, so the tests use it as the contrast to a seat's
// request.
constexpr char kSeatClientKey[] = "seat-road-client-key";

// An upstream that answers every chat completion with a short text.
FakeUpstream::Reply answering() {
  return
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", upstreamText("hello")); };
}

// Gives the full Authorization values, "Bearer " included, in the order of the upstream's request
// list. Filtering on the path keeps requests for anything but a chat completion out of the exact
// lists the tests compare against.
std::vector<std::string> bearersSeen(const FakeUpstream& upstream) {
  std::vector<std::string> out;
  for (const SeenRequest& seen : upstream.Requests())
    if (seen.path.ends_with("/chat/completions")) out.push_back(seen.headers.Get("Authorization"));
  return out;
}

// Holds one served gateway with what it depends on: the fake credentials endpoint, the signer
// whose issuer the home pins, a hand-driven clock and a usage ledger. A test creates its upstream
// first, because the upstream's URL goes into ai.yaml, then calls start() or startAlpha(), and
// then serveBundle() or endpoint_.answer() before the first seat request that needs provider
// credentials.
class SeatRoadTest : public ::testing::Test {
 protected:
  // Serves a home of providers (the providers: block of ai.yaml, then more
  // top-level keys) and keys (keys.env) with the fixture's seat issuer.
  void start(const std::string& providers, const std::string& keys) {
    // The issuer block is appended straight after the providers text, so that text has to end in a
    // newline and leave the YAML at top level. The function returns void because the ASSERT macros
    // leave it with a plain return.
    cfg_ =
        gateway::testing::loadSeatHome(dir_, providers + gateway::testing::seatIssuersYAML(endpoint_, signer_), keys);
    ASSERT_NE(cfg_, nullptr);
    // Puts the configuration on clock_ before the gateway is built, so a test can run out a reuse
    // window or an expiry with advance() instead of sleeping.
    cfg_->seams.syncNow = [this] { return base::Time(base::Duration(clock_.load())); };
    auto l = OpenUsageLedger(dir_.Join("usage"));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    ledger_ = *l;
    // The ledger has to be attached before the gateway serves, since the tenant, plan and seat
    // limit tests depend on the rows it holds.
    cfg_->usage->setLedger(ledger_, cfg_->statsNow());
    gateway_ = std::make_unique<gateway::testing::liveGateway>(cfg_, kSeatClientKey,
                                                               gateway::testing::stepsWithoutBackground());
    // Waits for the startup log line so that a test's first request does not race the gateway's
    // startup.
    ASSERT_TRUE(eventually([&] { return log_.Find("startup model catalog available") != ""; }));
  }
  // One provider, alpha, of model-a on url with the local key.
  void startAlpha(const std::string& url, const std::string& more = "") {
    // The text in more lands after the provider's last line at column zero, so it has to consist
    // of top-level keys, such as the seat_limit settings of the last test.
    start(fmt::format("providers:\n  - name: alpha\n    base_url: {}\n    api_key_env: VSEAT_ROAD_ALPHA\n"
                      "    model: model-a\n    priority: 1\n    enabled: true\n    supports_tools: true\n{}",
                      url, more),
          "VSEAT_ROAD_ALPHA=local-alpha-key\n");
  }

  base::Time now() const { return base::Time(base::Duration(clock_.load())); }
  // Moves time forward for the gateway and for later calls of now(), token() and serveBundle().
  // Tokens and bundles made earlier keep their absolute times and so grow older.
  void advance(base::Duration d) { clock_ += d.count(); }

  // A signed seat credential of the fixture's issuer, valid for an hour.
  std::string token(const std::string& subject) const {
    // The times in the token come from clock_ at the moment of the call. After an advance(),
    // calling again with the same subject gives a fresh credential for the same seat, which is how
    // the tests separate the age of a bundle from the age of a token.
    return signer_.token(seatPayload(endpoint_.issuer(), subject, now()));
  }
  // providers maps a provider name to the array of the seat's keys; definitions, when not null,
  // lists providers the server itself defines. The expiry is fixed here as now() plus validFor, so
  // a later advance() eats into it: a 5min bundle has 4min 29s left after advance(31s).
  void serveBundle(const json& providers, const json& definitions = nullptr, base::Duration validFor = 30min) {
    endpoint_.answer(200, bundleBody(now() + validFor, providers, definitions));
  }

  // A seat token and the client key travel in the same header, so the gateway has to tell them
  // apart by the value alone.
  reply post(const std::string& path, const json& body, const std::string& bearer, net::Headers extra = {}) {
    extra.Set("Authorization", "Bearer " + bearer);
    extra.Set("Content-Type", "application/json");
    return gateway_->call("POST", path, std::move(extra), body.dump());
  }
  reply chat(const std::string& bearer, const std::string& model = "vastolin/model-a") {
    return post("/v1/chat/completions", {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
                bearer);
  }

  // The tenant of a seat's usage rows.
  std::string tenantOf(const std::string& subject) const {
    // Derives the tenant independently of the gateway: the first 12 hex digits of SHA-256 over
    // issuer, a NUL byte and subject. The NUL keeps pairs apart that would otherwise join to the
    // same text, such as "ab" with "c" and "a" with "bc". It is built with std::string(1, '\0')
    // because a "\0" literal would append nothing.
    return base::SHA256Hex(endpoint_.issuer() + std::string(1, '\0') + subject).substr(0, 12);
  }
  // Reads the ledger anew on each call. A row can appear after the reply it belongs to, so tests
  // poll this with eventually() before they look at the contents.
  std::vector<UsageRow> rows() const { return ledger_->Page(base::Time{}, "", 0, "").rows; }

  vastolin::testing::LogCapture log_;
  vastolin::testing::TempDir dir_;
  fakeCredentialsEndpoint endpoint_;
  seatSigner signer_;
  // Starts at the real time and then stands still until advance() is called, so requests made
  // without an advance() happen at the same instant. It is atomic because the gateway may read it
  // from its own threads through syncNow.
  std::atomic<int64_t> clock_{std::chrono::duration_cast<base::Duration>(base::Now().time_since_epoch()).count()};
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<UsageLedger> ledger_;
  // Declared last and therefore destroyed first, while the configuration, ledger, clock, signer
  // and endpoint it works with still exist.
  std::unique_ptr<gateway::testing::liveGateway> gateway_;
};

TEST_F(SeatRoadTest, SeatIsRoutedOverItsOwnKeysOnEveryDialect) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"));
  serveBundle({{"alpha", {"seat-alpha-key"}}});
  const std::string seat = token("alice");

  // apiKeyHeader selects how the credential is presented: true sends it as x-api-key, false as a
  // bearer token through post().
  struct Case {
    const char* name;
    std::string path;
    json body;
    bool apiKeyHeader;
  };
  const Case cases[] = {
      {"chat completions",
       "/v1/chat/completions",
       {{"model", "vastolin/model-a"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       false},
      {"anthropic messages",
       "/v1/messages",
       {{"model", "vastolin/model-a"}, {"max_tokens", 32}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       true},
      {"responses", "/v1/responses", {{"model", "vastolin/model-a"}, {"input", "hi"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Together with the check for before + 1 below, this proves that each road led to exactly one
    // upstream request, with no retry on another key.
    const size_t before = upstream.Requests().size();
    reply got;
    if (c.apiKeyHeader) {
      net::Headers h;
      h.Set("x-api-key", seat);
      h.Set("anthropic-version", "2023-06-01");
      h.Set("Content-Type", "application/json");
      got = gateway_->call("POST", c.path, h, c.body.dump());
    } else {
      got = post(c.path, c.body, seat);
    }
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
    auto seen = upstream.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().headers.Get("Authorization"), "Bearer seat-alpha-key");
  }
  // One bundle served all three within the reuse window.
  EXPECT_EQ(endpoint_.fetches(), 1u);
  // The seat's own credential is what the gateway presents to the credentials endpoint when it
  // fetches the bundle.
  EXPECT_EQ(endpoint_.requests()[0].headers.Get("Authorization"), "Bearer " + seat);

  // The client key's requests keep the local key.
  EXPECT_EQ(chat(kSeatClientKey).status, 200);
  EXPECT_EQ(upstream.Requests().back().headers.Get("Authorization"), "Bearer local-alpha-key");

  // The seat's rows carry its tenant.
  ASSERT_TRUE(eventually([&] { return rows().size() >= 4; }));
  std::vector<std::string> tenants;
  for (const UsageRow& row : rows()) tenants.push_back(row.Tenant);
  const std::string alice = tenantOf("alice");
  EXPECT_THAT(tenants, ElementsAre(alice, alice, alice, ""));
}

// Most cases start from the same valid payload and spoil one thing, so a refusal can be put down
// to that one thing. Refusal has to come before any outside effect: neither the credentials
// endpoint nor the upstream may see a request.
TEST_F(SeatRoadTest, AdmissionRefusesEveryTokenThatIsNotAnAuthenticSeat) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"));
  serveBundle({{"alpha", {"seat-alpha-key"}}});
  seatSigner stranger;
  const json valid = seatPayload(endpoint_.issuer(), "alice", now());
  // Works on a copy of the valid payload and signs it with the pinned issuer's key, so the
  // signature holds and only the changed member can cause the refusal.
  auto with = [&](const char* member, json value) {
    json p = valid;
    p[member] = std::move(value);
    return signer_.token(p);
  };
  const std::string good = signer_.token(valid);
  std::string badSignature = good;
  // Changes the third character after the last dot, swapping in 'B' if it is 'A' and 'A'
  // otherwise, so it always differs. All six bits of that character belong to the signature bytes,
  // whereas the last character of unpadded base64 can carry spare bits that do not change the
  // decoded value.
  badSignature[good.rfind('.') + 3] = badSignature[good.rfind('.') + 3] == 'A' ? 'B' : 'A';
  const int64_t t = unixSeconds(now());

  struct Case {
    const char* name;
    std::string token;
  };
  // The 120 seconds in the time cases must exceed the clock leeway: a credential only 30 seconds
  // past its expiry gets a different error, as the leeway test further down shows. The oversized
  // case is correctly signed and is refused for its length, its note alone being 8200 characters.
  const Case cases[] = {
      {"alg none",
       base::Base64RawURLEncode(R"({"alg":"none","kid":"k1"})") + "." + base::Base64RawURLEncode(valid.dump()) + "."},
      {"HMAC", signer_.token(json{{"alg", "HS256"}, {"kid", signer_.kid()}}, valid)},
      {"unknown kid", signer_.token(json{{"alg", "EdDSA"}, {"kid", "nope"}}, valid)},
      {"bad signature", badSignature},
      {"a stranger's signature", stranger.token(valid)},
      {"wrong issuer", with("iss", "https://elsewhere.example")},
      {"expired", with("exp", t - 120)},
      {"not yet valid", with("nbf", t + 120)},
      {"wrong audience", with("aud", "another-gateway")},
      {"empty subject", with("sub", "")},
      {"empty issuer", with("iss", "")},
      {"oversized", with("note", std::string(8200, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply got = chat(c.token);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.headers.Get("WWW-Authenticate"), "Bearer");
    EXPECT_THAT(got.body, HasSubstr("authentication_error"));
  }
  EXPECT_THAT(upstream.Requests(), IsEmpty());
  EXPECT_EQ(endpoint_.fetches(), 0u);
  // Looks for the first 24 characters of each refused token, which finds a token logged from its
  // start even when the log line cuts it short.
  for (const std::string& line : log_.Lines())
    for (const Case& c : cases) EXPECT_EQ(line.find(c.token.substr(0, 24)), std::string::npos) << line;

  // An authentic seat that does not ask for provider credentials is served
  // by the shared configuration with the local key.
  json plain = valid;
  // Replaces the payload's scope, so the seat is still authenticated but no bundle is fetched for
  // it; the fetch count stays at zero below.
  plain["scope"] = "vastolin:chat";
  reply shared = chat(signer_.token(plain));
  EXPECT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(upstream.Requests().back().headers.Get("Authorization"), "Bearer local-alpha-key");
  EXPECT_EQ(endpoint_.fetches(), 0u);
  ASSERT_TRUE(eventually([&] { return !rows().empty(); }));
  EXPECT_EQ(rows().back().Tenant, tenantOf("alice")) << "it is still that seat's request";
}

TEST_F(SeatRoadTest, ServerDefinitionTakesEveryKeySlotOfALocalProvider) {
  // The server's URL refuses the first key, so both of the seat's keys are
  // tried there; the local URL must never see a request.
  FakeUpstream local(answering());
  // The 429 on the first key makes the gateway move on to the seat's second key, so the request
  // list shows where both slots point.
  FakeUpstream server([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (seen.headers.Get("Authorization") == "Bearer seat-key-1") {
      WriteReply(w, 429, "application/json", R"({"error":{"message":"slow down"}})", {{"Retry-After", "30"}});
      return;
    }
    WriteReply(w, 200, "application/json", upstreamText("from the server"));
  });
  start(fmt::format("providers:\n  - name: router\n    base_url: {}\n    api_key_env: VSEAT_ROAD_ROUTER\n"
                    "    model: model-r\n    priority: 1\n    enabled: true\n    supports_tools: true\n",
                    local.URL("/v1")),
        "VSEAT_ROAD_ROUTER=local-key-1\nVSEAT_ROAD_ROUTER_2=local-key-2\n");
  ASSERT_EQ(cfg_->settings().Providers.size(), 2u) << "the local provider is split by its two keys";
  // The definition has the same name as the local provider, router. That name ties the two seat
  // keys to the server's URL, and neither of the two local slots may keep the local one.
  serveBundle({{"router", {"seat-key-1", "seat-key-2"}}},
              json::array({{{"name", "router"}, {"base_url", server.URL("/v1")}, {"model", "model-r"}}}));

  reply got = chat(token("alice"), "vastolin/model-r");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr("from the server"));
  EXPECT_THAT(bearersSeen(server), ElementsAre("Bearer seat-key-1", "Bearer seat-key-2"));
  EXPECT_THAT(local.Requests(), IsEmpty());

  // The shared configuration still sends the local keys to the local URL.
  EXPECT_EQ(chat(kSeatClientKey, "vastolin/model-r").status, 200);
  // The check runs in both directions: a seat key must not turn up at the local URL, and a local
  // key must not turn up at the server's.
  for (const std::string& bearer : bearersSeen(local)) EXPECT_THAT(bearer, HasSubstr("local-key-"));
  for (const std::string& bearer : bearersSeen(server)) EXPECT_THAT(bearer, HasSubstr("seat-key-"));
}

TEST_F(SeatRoadTest, EverySeatKeyIsRoutedWhateverTheLocalKeyCount) {
  // Two local keys, three seat keys: once the first two are refused, the
  // third is tried.
  FakeUpstream upstream([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (seen.headers.Get("Authorization") != "Bearer seat-key-3") {
      WriteReply(w, 429, "application/json", R"({"error":{"message":"slow down"}})", {{"Retry-After", "30"}});
      return;
    }
    WriteReply(w, 200, "application/json", upstreamText("third key"));
  });
  start(fmt::format("providers:\n  - name: alpha\n    base_url: {}\n    api_key_env: VSEAT_ROAD_ALPHA\n"
                    "    model: model-a\n    priority: 1\n    enabled: true\n    supports_tools: true\n",
                    upstream.URL("/v1")),
        "VSEAT_ROAD_ALPHA=local-key-1\nVSEAT_ROAD_ALPHA_2=local-key-2\n");
  serveBundle({{"alpha", {"seat-key-1", "seat-key-2", "seat-key-3"}}});

  reply got = chat(token("alice"));
  EXPECT_EQ(got.status, 200) << got.body;
  // The header names the slot that answered. The keys of alpha become the slots alpha, alpha-2 and
  // alpha-3; the last exists only for the seat, as the two local keys give no third slot.
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha-3");
  EXPECT_THAT(bearersSeen(upstream), ElementsAre("Bearer seat-key-1", "Bearer seat-key-2", "Bearer seat-key-3"));
}

// The machine's two local keys split the planned free provider into two
// slots, the seat's one key does not, so the seat does not count the rows
// of the machine's second slot toward the plan. While a seat's request is
// in flight, the machine plans at the same ledger revision: it must still
// see its own spend, which moves its planned slots behind the other free
// provider.
TEST_F(SeatRoadTest, AMachineWhosePlanIsSpentLeavesItsFreeSlotsWhileASeatRequestIsInFlight) {
  // The gate and the flag are declared before the upstream, whose handler refers to them, so they
  // outlive it.
  vastolin::testing::Gate release;
  std::atomic<bool> seatArrived{false};
  FakeUpstream upstream([&](net::ResponseWriter& w, const SeenRequest& seen) {
    // Only the request with the seat's key is held. The machine's request goes to the same
    // upstream and has to get through while the seat's is waiting.
    if (seen.path.ends_with("/chat/completions") && seen.headers.Get("Authorization") == "Bearer seat-planned-key") {
      seatArrived = true;
      release.Wait();
    }
    WriteReply(w, 200, "application/json", upstreamText("hello"));
  });
  // Both providers share one URL, so the bearer key is what tells them apart at the upstream. By
  // priority planned (1) comes before other (2), which means a request lands on other only if the
  // spent plan has moved planned back.
  start(fmt::format("providers:\n"
                    "  - name: planned\n    base_url: {0}\n    api_key_env: VSEAT_ROAD_PLANNED\n    model: model-a\n"
                    "    tier: free\n    priority: 1\n    enabled: true\n"
                    "    free_plan_tokens: 500\n    free_plan_start: \"2020-01-01\"\n"
                    "  - name: other\n    base_url: {0}\n    api_key_env: VSEAT_ROAD_OTHER\n    model: model-a\n"
                    "    tier: free\n    priority: 2\n    enabled: true\n",
                    upstream.URL("/v1")),
        "VSEAT_ROAD_PLANNED=local-planned-1\nVSEAT_ROAD_PLANNED_2=local-planned-2\n"
        "VSEAT_ROAD_OTHER=local-other-key\n");
  // The machine's second slot has spent the plan.
  UsageRow spent;
  // The row names the slot, not the provider as configured. Its 600 input tokens exceed the plan's
  // 500, so the machine's plan is used up. The seat has one key and thus only the slot planned,
  // and it leaves this row out of its count.
  spent.Provider = "planned-2";
  spent.Model = "model-a";
  spent.Outcome = "ok";
  spent.InputTokens = 600;
  ledger_->Append(spent);
  // Flushed before any request, so that both plans are made with the spent row already in the
  // ledger.
  ledger_->Flush();
  serveBundle({{"planned", {"seat-planned-key"}}});

  reply seatGot;
  // Runs on its own thread because the call blocks until the gate opens. The model "auto" leaves
  // the choice of provider to the gateway, which is what this test observes.
  std::thread seatRequest([&] { seatGot = chat(token("alice"), "auto"); });
  const bool arrived = eventually([&] { return seatArrived.load(); });
  reply machineGot;
  if (arrived) machineGot = chat(kSeatClientKey, "auto");
  // The gate is opened and the thread joined before the ASSERT that may leave the test. Returning
  // earlier would destroy a joinable std::thread, which ends the process, and would leave the
  // upstream's handler waiting.
  release.Open();
  seatRequest.join();
  ASSERT_TRUE(arrived);

  EXPECT_EQ(machineGot.status, 200) << machineGot.body;
  EXPECT_EQ(machineGot.headers.Get("X-Vastolin-Provider"), "other");
  EXPECT_EQ(seatGot.status, 200) << seatGot.body;
  EXPECT_EQ(seatGot.headers.Get("X-Vastolin-Provider"), "planned");
  // The seat's request stands first because it arrived first, even though it was answered last.
  EXPECT_THAT(bearersSeen(upstream), ElementsAre("Bearer seat-planned-key", "Bearer local-other-key"));
}

TEST_F(SeatRoadTest, AServerProviderNamedLikeAKeySlotLeavesTheLocalProviderAlone) {
  // alpha's URL refuses the seat's first key, so its second is tried there
  // too; the server's alpha-2 lies elsewhere and must never take alpha's
  // requests.
  FakeUpstream local([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (seen.headers.Get("Authorization") == "Bearer seat-a1") {
      WriteReply(w, 429, "application/json", R"({"error":{"message":"slow down"}})", {{"Retry-After", "30"}});
      return;
    }
    WriteReply(w, 200, "application/json", upstreamText("from alpha"));
  });
  start(fmt::format("providers:\n  - name: alpha\n    base_url: {}\n    api_key_env: VSEAT_ROAD_ALPHA\n"
                    "    model: model-a\n    priority: 1\n    enabled: true\n    supports_tools: true\n",
                    local.URL("/v1")),
        "VSEAT_ROAD_ALPHA=local-key-1\nVSEAT_ROAD_ALPHA_2=local-key-2\n");
  ASSERT_NE(cfg_->provider("alpha-2"), nullptr) << "alpha's second local key is the slot alpha-2";
  // The server's alpha-2 has the name of a local key slot but is a separate provider with its own
  // URL and model. Its address differs from alpha's upstream, so a seat request for model-a sent
  // there could not return "from alpha".
  serveBundle({{"alpha", {"seat-a1", "seat-a2"}}, {"alpha-2", {"seat-s"}}},
              json::array({{{"name", "alpha-2"}, {"base_url", "https://127.0.0.1:1/v1"}, {"model", "model-s"}}}));

  reply got = chat(token("alice"), "vastolin/model-a");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr("from alpha"));
  // The seat's second alpha key gives its usual name up to the server's
  // provider.
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha-2-2");
  EXPECT_THAT(bearersSeen(local), ElementsAre("Bearer seat-a1", "Bearer seat-a2"));

  // Logged once, however many seats are built so.
  EXPECT_EQ(chat(token("bob"), "vastolin/model-a").status, 200);
  EXPECT_EQ(endpoint_.fetches(), 2u);
  EXPECT_EQ(log_.Count(R"(provider "alpha": key 2 of a seat is routed as "alpha-2-2", )"
                       R"(since the name "alpha-2" is taken)"),
            1);
}

// The endpoint's 403 reaches the client as a 401 with its own error type, distinct from the
// authentication_error of a token that fails admission. The seat must not fall back to the local
// key, so the upstream stays unused.
TEST_F(SeatRoadTest, RevokedSeatIsToldToRenewItsCredential) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"));
  endpoint_.answer(403, "{}");
  reply got = chat(token("alice"));
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, R"({"error":{"message":"The application credential was revoked. Renew it in the application.",)"
                      R"("type":"vastolin_credential_revoked"}})"
                      "\n");

  // The same refusal on the messages road, where the error is wrapped in an outer object whose
  // type is "error".
  net::Headers h;
  h.Set("x-api-key", token("alice"));
  h.Set("Content-Type", "application/json");
  reply anthropic = gateway_->call(
      "POST", "/v1/messages", h,
      json{{"model", "vastolin/model-a"}, {"max_tokens", 8}, {"messages", {{{"role", "user"}, {"content", "x"}}}}}
          .dump());
  EXPECT_EQ(anthropic.status, 401);
  json body = json::parse(anthropic.body);
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["type"], "vastolin_credential_revoked");
  EXPECT_EQ(body["error"]["message"], "The application credential was revoked. Renew it in the application.");
  EXPECT_THAT(upstream.Requests(), IsEmpty());
}

TEST_F(SeatRoadTest, ACredentialInTheLeewayAfterItsExpiryIsToldToRenew) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"));
  serveBundle({{"alpha", {"seat-alpha-key"}}});
  json payload = seatPayload(endpoint_.issuer(), "alice", now());
  // The credential expires 10 seconds from now and the clock then moves 40, so it is 30 seconds
  // past its expiry when used. That is still within the leeway, so it gets the renewal message
  // instead of the authentication_error seen at 120 seconds. It is refused without fetching a
  // bundle.
  payload["exp"] = unixSeconds(now()) + 10;
  const std::string expiring = signer_.token(payload);
  advance(40s);

  reply got = chat(expiring);
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, R"({"error":{"message":"The application credential was revoked. Renew it in the application.",)"
                      R"("type":"vastolin_credential_revoked"}})"
                      "\n");
  EXPECT_EQ(endpoint_.fetches(), 0u);
  EXPECT_THAT(upstream.Requests(), IsEmpty());
}

TEST_F(SeatRoadTest, RefusedSeatsLeaveRoomForANewSeat) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"));
  endpoint_.answer(403, "{}");
  // Uses a different subject each time, so the number of refused seats reaches the limit on tenant
  // routers exactly. If refused seats kept their places for good, the newcomer below would find
  // none.
  for (size_t i = 0; i < maxTenantCredentialRouters; ++i)
    ASSERT_EQ(chat(token("refused-" + std::to_string(i))).status, 401) << i;

  // The jump comes before the new bundle and tokens are made, so those are valid at the new time
  // while whatever was kept for the refused seats is 48 hours old.
  advance(48h);
  serveBundle({{"alpha", {"seat-alpha-key"}}});
  reply fresh = chat(token("newcomer"));
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_THAT(bearersSeen(upstream), ElementsAre("Bearer seat-alpha-key"));
  // A refused seat that comes back fetches again.
  reply back = chat(token("refused-0"));
  EXPECT_EQ(back.status, 200) << back.body;
  // One fetch for each refused seat, one for the newcomer and one for refused-0 on its return. The
  // last shows that the earlier refusal was not remembered.
  EXPECT_EQ(endpoint_.fetches(), maxTenantCredentialRouters + 2);
}

TEST_F(SeatRoadTest, EndpointDownServesOnlyAStillValidConfiguration) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"));
  serveBundle({{"alpha", {"seat-alpha-key"}}}, nullptr, 5min);
  ASSERT_EQ(chat(token("alice")).status, 200);

  // 31 seconds is past the reuse window, so the gateway asks the endpoint again, as the second
  // fetch shows. That fetch fails, but the bundle has 4min 29s left and goes on serving.
  advance(31s);
  endpoint_.answer(500, R"({"error":"down"})");
  reply still = chat(token("alice"));
  EXPECT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(upstream.Requests().back().headers.Get("Authorization"), "Bearer seat-alpha-key");
  EXPECT_EQ(endpoint_.fetches(), 2u);

  // A seat without a configuration, and the first once its bundle ended.
  const std::string unavailable = R"({"error":{"message":"provider credentials are temporarily unavailable",)"
                                  R"("type":"provider_credentials_unavailable"}})"
                                  "\n";
  reply fresh = chat(token("bob"));
  EXPECT_EQ(fresh.status, 503);
  EXPECT_EQ(fresh.body, unavailable);
  // The clock is now 5min 31s past the bundle's start, beyond its 5min validity. The token is
  // newly made for this call, so the 503 comes from the ended bundle and not from an expired
  // credential.
  advance(5min);
  reply ended = chat(token("alice"));
  EXPECT_EQ(ended.status, 503);
  EXPECT_EQ(ended.body, unavailable);
  // Only alice's first two requests got through; neither 503 was preceded by an attempt with the
  // local key.
  EXPECT_EQ(upstream.Requests().size(), 2u);
}

TEST_F(SeatRoadTest, SeatLimitCountsTheSeatsOwnRequests) {
  FakeUpstream upstream(answering());
  startAlpha(upstream.URL("/v1"), "seat_limit: 1\nseat_window_sec: 60\n");
  serveBundle({{"alpha", {"seat-alpha-key"}}});
  ASSERT_EQ(chat(token("alice")).status, 200);
  // The row can be written after the reply, so the test waits for it before sending the request
  // that should find the limit reached.
  ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));

  reply limited = chat(token("alice"));
  EXPECT_EQ(limited.status, 429);
  // The clock has not moved since the first request, so the whole 60-second window is still to
  // run.
  EXPECT_EQ(limited.headers.Get("Retry-After"), "60");
  EXPECT_THAT(limited.body, HasSubstr("this seat reached its request limit; retry later"));

  // Another seat and the client key have counts of their own.
  EXPECT_EQ(chat(token("bob")).status, 200);
  EXPECT_EQ(chat(kSeatClientKey).status, 200);
  // A second request with the client key goes through although seat_limit is 1, so the seat limit
  // does not bind that key.
  EXPECT_EQ(chat(kSeatClientKey).status, 200);
  // One request from alice, one from bob and two with the client key; the limited request was
  // refused before it reached the upstream.
  EXPECT_EQ(upstream.Requests().size(), 4u);
}

}  // namespace
}  // namespace vastolin::gateway
