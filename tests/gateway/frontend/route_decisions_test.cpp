// The route-decisions endpoint: the id rule and the not-found answer, the
// view of one trace (member order, status, shown models, local times,
// withheld texts), caller scopes, and whole requests through the gateway's
// own server with fake upstreams on 127.0.0.1 read back by their request id.
#include "gateway/serving/route_decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/router.h"
#include "base/json.h"
#include "base/time_format.h"
#include "gateway/accounting/route_trace.h"
#include "gateway/config/config.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/seats/request_credential.h"
#include "net/client.h"
#include "net/fake_server.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::kStopEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::eventually;
using gateway::testing::providerEntry;
using gateway::testing::reply;
using gateway::testing::upstreamText;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kDecisionKey[] = "decisions-test-client-key";
// A provider key that no text of a decision may show.
constexpr char kDecisionSecret[] = "zq9secretvalue";
// One text serves malformed, unknown and foreign ids, so the answer does not tell a caller which
// of these it met. Tests compare it whole, including the final newline.
const std::string kDecisionNotFound =
    R"({"error":{"code":"route_decision_not_found","message":"No route decision is available for this request id."}})"
    "\n";

// Returns the member names in the order they were sent. This depends on ordered_json, which keeps
// insertion order; plain json would sort the names and hide a change of order.
std::vector<std::string> decisionMembers(const ordered_json& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST(ValidTraceID, PrefixCharactersAndLength) {
  struct idCase {
    std::string id;
    bool valid;
  };
  // The prefix is case-sensitive and needs nothing after it, and the limit counts the prefix: 4 +
  // 60 = 64 bytes pass, 4 + 61 = 65 do not. The last case gives its length of 7 explicitly,
  // because a plain literal would stop at the zero byte and become "req_a", which is valid.
  const std::vector<idCase> cases = {
      {"req_abcdefghijkl", true},
      {"req_AZaz09_-", true},
      {"req_", true},
      {"req_" + std::string(60, 'x'), true},  // 64 bytes
      {"req_" + std::string(61, 'x'), false},
      {"", false},
      {"abc_123456789012", false},
      {"REQ_abcdefghijkl", false},
      {"req-abcdefghijkl", false},
      {"req_abc.def", false},
      {"req_abc def", false},
      {"req_abc/def", false},
      {"req_caf\xc3\xa9", false},
      {std::string("req_a\0b", 7), false},
  };
  for (const idCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(validTraceID(c.id), c.valid);
  }
}

TEST(TraceNotFound, ExactBodyAndHeaders) {
  net::ResponseRecorder w;
  writeTraceNotFound(w);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), kDecisionNotFound);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  // no-store tells caches not to keep the answer, so an id that is unknown now is not reported as
  // missing from a cache later.
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
}

TEST(DecisionTimes, NanosecondsAndOffset) {
  // Offsets are in seconds east of UTC. For example -5400 is one and a half hours back, which
  // turns 22:13:20 into 20:43:20 with the suffix -01:30, and offset 0 is written as Z.
  const base::Time t = base::Time(std::chrono::seconds(1'700'000'000)) + 123456789ns;
  EXPECT_EQ(rfc3339NanoAt(t, 0), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(rfc3339NanoAt(t, 3600), "2023-11-14T23:13:20.123456789+01:00");
  EXPECT_EQ(rfc3339NanoAt(t, -5400), "2023-11-14T20:43:20.123456789-01:30");
  // Across midnight the date moves with the clock.
  EXPECT_EQ(rfc3339NanoAt(t, 2 * 3600), "2023-11-15T00:13:20.123456789+02:00");
  // Trailing zeros of the fraction are dropped: 500 ms becomes ".5", and a whole second has no
  // fraction or point at all.
  EXPECT_EQ(rfc3339NanoAt(base::Time(std::chrono::seconds(1'700'000'000)) + 500ms, 0), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(rfc3339NanoAt(base::Time(std::chrono::seconds(1'700'000'000)), 0), "2023-11-14T22:13:20Z");

  // The local form is the same instant, whatever the host's zone.
  const std::string local = localRFC3339Nano(t);
  // The zone of the host is unknown, so the pattern leaves date, hour and offset open. The
  // fraction can be fixed because it does not depend on the offset. Parsing the text back then
  // proves that the instant is unchanged.
  EXPECT_THAT(local, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.123456789(Z|[+-][0-9]{2}:[0-9]{2}))"));
  auto back = base::ParseRFC3339(local);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, t);
}

// The handler called directly: a store with a fake clock, a configuration
// with one provider key, and requests with or without a seat credential.
class DecisionHandlerTest : public ::testing::Test {
 protected:
  // The handler gets both texts it has to withhold here, the provider key through the
  // configuration and the client key as an argument. The store is passed explicitly, so these
  // tests do not touch the process-wide one.
  void SetUp() override {
    cfg = std::make_shared<Config>();
    cfg->Keys["TEAM_KEY"] = kDecisionSecret;
    handler = routeDecisionHandler(cfg, kDecisionKey, store);
  }

  // Calls the handler as the local caller, or as a seat when claims are given.
  net::ResponseRecorder get(const std::string& id, const std::optional<credentialClaims>& seat = std::nullopt) {
    net::RequestInit init;
    init.method = "GET";
    init.target = "/v1/route-decisions/" + id;
    init.headers = {{"Host", "gateway"}, {"Authorization", std::string("Bearer ") + kDecisionKey}};
    init.remote_addr = "127.0.0.1:40000";
    auto r = net::Request::Make(std::move(init)).value();
    // No server matches the path here, so the id the handler reads has to be set by hand; the
    // target alone would not supply it.
    r.SetPathValue("request_id", id);
    // What makes a caller a seat is the credential in the request context, not a header. The
    // bearer header is the same in both cases.
    if (seat) r.SetContext(withRequestCredential(r.Context(), "seat-token", *seat));
    net::ResponseRecorder w;
    handler(w, r);
    return w;
  }

  // The store's initializer takes the clock's function, so the clock must be declared first. The
  // extra 250 ms give start times a fraction that the tests can look for.
  base::FakeClock clock{base::Time(std::chrono::seconds(1'700'000'000)) + 250ms};
  traceStore store{clock.Func()};
  std::shared_ptr<Config> cfg;
  net::Handler handler;
};

TEST_F(DecisionHandlerTest, AFinishedServedTraceInFull) {
  // The three entries cover the three kinds of outcome: skipped without being asked, failed with
  // an HTTP status, and succeeded.
  auto trace = store.begin("local", "req_served", "vastolin/auto");
  trace->skip("cold", "Org/Model-A");
  const ai::ProviderResult limited = ai::testing::Failed(429, "slow down");
  trace->attempt("busy", "model-b:free", "free", limited, 12ms);
  ai::ProviderResult ok;
  ok.Answer.Text = "hi";
  trace->attempt("good", "Org/Model_C", "cheap", ok, 30ms);
  // The advance lies between begin and finish, so it is exactly the 1500 ms found between
  // started_at and completed_at below.
  clock.Advance(1500ms);
  trace->finish();

  net::ResponseRecorder w = get("req_served");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  ASSERT_FALSE(w.Body().empty());
  EXPECT_EQ(w.Body().back(), '\n');

  const ordered_json view = ordered_json::parse(w.Body());
  EXPECT_THAT(decisionMembers(view), ElementsAre("object", "content_free", "request_id", "status", "requested_model",
                                             "selected_model", "started_at", "completed_at", "attempts"));
  EXPECT_EQ(view["object"], "vastolin.route_decision");
  EXPECT_EQ(view["content_free"], true);
  EXPECT_EQ(view["request_id"], "req_served");
  EXPECT_EQ(view["status"], "succeeded");
  EXPECT_EQ(view["requested_model"], "vastolin/auto");
  // The selected model is the public id of the attempt that succeeded: "Org/Model_C" loses its
  // prefix, is put in lower case and has the underscore turned into a hyphen.
  EXPECT_EQ(view["selected_model"], "vastolin/model-c");
  auto started = base::ParseRFC3339(view["started_at"].get<std::string>());
  auto completed = base::ParseRFC3339(view["completed_at"].get<std::string>());
  ASSERT_TRUE(started && completed);
  EXPECT_EQ(*started, trace->started());
  EXPECT_EQ(*completed - *started, 1500ms);
  // The fraction is checked apart from the rest of the text because the hour and the offset depend
  // on the host's zone.
  EXPECT_THAT(view["started_at"].get<std::string>(), HasSubstr(".25"));

  // Models are shown by their public id on the entry's tier; a skipped entry
  // has no tier.
  EXPECT_EQ(base::MustWriteJSON(view["attempts"]),
            R"([{"provider":"cold","model":"vastolin/model-a","status":"skipped","reason":"cooldown","elapsed_ms":0},)"
            R"({"provider":"busy","model":"vastolin/model-b-free","tier":"free","status":"failed",)"
            R"("reason":"rate_limited","elapsed_ms":12,"http_status":429},)"
            R"({"provider":"good","model":"vastolin/model-c","tier":"cheap","status":"succeeded","elapsed_ms":30}])");
}

TEST_F(DecisionHandlerTest, StatusFollowsFinishAndTheLastEntry) {
  ai::ProviderResult ok;
  ok.Answer.Text = "hi";
  ai::ProviderResult broken;
  broken.HTTPStatus = 500;
  broken.Err = base::Error::New("boom");

  auto running = store.begin("local", "req_running", "");
  // The attempt has succeeded, but the trace is not finished, so the status stays in_progress and
  // no model is named as selected yet.
  running->attempt("good", "m", "cheap", ok, 1ms);
  ordered_json view = ordered_json::parse(get("req_running").Body());
  EXPECT_EQ(view["status"], "in_progress");
  EXPECT_FALSE(view.contains("completed_at"));
  EXPECT_FALSE(view.contains("selected_model"));

  // A success followed by a failure is a failed request.
  running->attempt("bad", "m", "cheap", broken, 1ms);
  // The last entry decides the status at finish. The earlier success does not count any more, so
  // selected_model stays absent instead of naming a model whose answer was not the end of the
  // request.
  running->finish();
  view = ordered_json::parse(get("req_running").Body());
  EXPECT_EQ(view["status"], "failed");
  EXPECT_TRUE(view.contains("completed_at"));
  EXPECT_FALSE(view.contains("selected_model"));

  auto empty = store.begin("local", "req_empty", "vastolin/auto");
  // Finishing without any attempt counts as failed, and attempts is then an empty array, not null
  // or a missing member.
  empty->finish();
  view = ordered_json::parse(get("req_empty").Body());
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["attempts"], ordered_json::array());
  EXPECT_FALSE(view.contains("selected_model"));
}

TEST_F(DecisionHandlerTest, ACallerReadsOnlyItsOwnScope) {
  // Both seats share an issuer and differ in subject, so the subject must be part of what
  // separates their scopes.
  const credentialClaims alice{.Issuer = "https://issuer.test", .Subject = "alice"};
  const credentialClaims bob{.Issuer = "https://issuer.test", .Subject = "bob"};
  store.begin("local", "req_local", "")->finish();
  // The scope is computed from a context holding the same claims that get() uses, not written out
  // by hand, so the trace lies where a request from this seat will look for it.
  const std::string aliceScope = responseScope(withRequestCredential(base::Context(), "t", alice));
  store.begin(aliceScope, "req_alice", "")->finish();

  EXPECT_EQ(get("req_local").Code(), 200);
  // The three pairs are a seat asking for a local trace, a seat asking for another seat's trace,
  // and the local caller asking for a seat's trace. Each gets the common not-found body, which
  // does not reveal that the trace exists.
  for (const auto& [who, id] : std::vector<std::pair<std::optional<credentialClaims>, std::string>>{
           {alice, "req_local"}, {bob, "req_alice"}, {std::nullopt, "req_alice"}}) {
    SCOPED_TRACE(id);
    net::ResponseRecorder w = get(id, who);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), kDecisionNotFound);
  }
  EXPECT_EQ(get("req_alice", alice).Code(), 200);
}

TEST_F(DecisionHandlerTest, InvalidAndUnknownIDsAnswerAlike) {
  store.begin("local", "req_known", "")->finish();
  // Two of these ids come close to the stored "req_known": one lacks the prefix and one has an
  // extra dot. Neither may be trimmed or completed into a match.
  for (const std::string& id :
       std::vector<std::string>{"req_unknown", "known", "req_known.", "req_" + std::string(61, 'k'), ""}) {
    SCOPED_TRACE(id);
    net::ResponseRecorder w = get(id);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), kDecisionNotFound);
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  }
}

TEST_F(DecisionHandlerTest, TextsAreCutAndSecretsWithheld) {
  // The secret is embedded in longer texts on purpose: a text that contains a key anywhere is
  // replaced as a whole, not just in the part that matches.
  auto trace = store.begin("local", "req_secret", std::string("vastolin/") + kDecisionSecret);
  trace->skip(std::string("team-") + kDecisionSecret, "model-a");
  trace->skip(std::string("client ") + kDecisionKey, "model-a");  // the caller's own key
  trace->skip("plain-provider", std::string("org/") + kDecisionSecret);
  // 300 characters are longer than maxTraceText, so both the provider and the model have to be
  // cut.
  trace->skip(std::string(300, 'p'), std::string(300, 'q'));
  trace->finish();

  net::ResponseRecorder w = get("req_secret");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_THAT(w.Body(), Not(HasSubstr(kDecisionSecret)));
  EXPECT_THAT(w.Body(), Not(HasSubstr(kDecisionKey)));
  const json view = json::parse(w.Body());
  EXPECT_EQ(view["requested_model"], "[withheld]");
  EXPECT_EQ(view["attempts"][0]["provider"], "[withheld]");
  // Each text is judged alone: the provider of this entry is withheld while its harmless model is
  // still shown.
  EXPECT_EQ(view["attempts"][0]["model"], "vastolin/model-a");
  EXPECT_EQ(view["attempts"][1]["provider"], "[withheld]");
  EXPECT_EQ(view["attempts"][2]["provider"], "plain-provider");
  EXPECT_EQ(view["attempts"][2]["model"], "[withheld]");
  EXPECT_EQ(view["attempts"][3]["provider"], std::string(maxTraceText, 'p'));
  // The public id is cut after "vastolin/" is put in front.
  EXPECT_EQ(view["attempts"][3]["model"], "vastolin/" + std::string(maxTraceText - 9, 'q'));
}

// Whole requests through the gateway's server, read back by their id from
// the process-wide trace store. No usage ledger is opened: traces are kept
// without one.
class DecisionRoadTest : public gateway::testing::dialectGatewayTest {
 protected:
  // The settings are made in the constructor so that they are in place before a test calls
  // start().
  DecisionRoadTest() : dialectGatewayTest(kDecisionKey) {
    providerKeys["TEAM_KEY"] = kDecisionSecret;
    opensLedger = false;
  }

  static json chatRequest(const std::string& model, bool stream) {
    // The extra level of braces around the message makes messages an array holding one object.
    // With one level less it would be the object itself.
    return {{"model", model}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  }
  reply chat(const std::string& model, bool stream = false) {
    return postAsClient("/v1/chat/completions", chatRequest(model, stream).dump());
  }
  // Reads with the client's bearer key and no seat credential, so it sees traces in the local
  // scope.
  reply decision(const std::string& id) { return gateway->call("GET", "/v1/route-decisions/" + id, bearerHeaders()); }
  // The decision once the handler has finished the trace, which may be just
  // after the client has its reply.
  ordered_json finishedDecision(const std::string& id) {
    // The lambda fills this on each poll, so the last view seen is both returned and printed on a
    // timeout. A timeout is a non-fatal failure: the caller goes on with that last view, or with
    // null if no reply was a 200.
    ordered_json view;
    EXPECT_TRUE(eventually([&] {
      reply got = decision(id);
      if (got.status != 200) return false;
      view = ordered_json::parse(got.body);
      return view["status"] != "in_progress";
    })) << view.dump();
    return view;
  }
};

TEST_F(DecisionRoadTest, ACoolingAFailingAndAServingRoute) {
  // The three upstreams stand for a route that is passed over, one that answers with an error and
  // one that serves. The reply of the first must never be used.
  FakeUpstream cooling([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("never asked", 3, 2));
  });
  FakeUpstream refusing([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 401, "application/json", R"({"error":{"message":"bad key"}})");
  });
  FakeUpstream serving([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("served", 3, 2));
  });
  start("providers:\n" + providerEntry("cooling", cooling.URL("/v1"), "model-a", 1) +
        providerEntry("refusing", refusing.URL("/v1"), "model-a", 2) +
        providerEntry("serving", serving.URL("/v1"), "model-a", 3));
  // The router is available once start() has run, so the cooldown is set after it. Ten minutes are
  // far longer than the test, so the route cannot recover while the request runs. The decision
  // reports the reason as "cooldown", not the "quota" given here.
  cfg->Router->CoolRoute("cooling", "model-a", 10min, "quota");

  reply got = chat("vastolin/model-a");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "serving");
  EXPECT_TRUE(cooling.Requests().empty());
  const std::string id = got.headers.Get("X-Vastolin-Request-Id");
  ASSERT_TRUE(validTraceID(id)) << id;

  // Read at once for its headers, which do not depend on whether the trace is finished. The
  // contents are checked on the view that finishedDecision waits for.
  reply raw = decision(id);
  EXPECT_EQ(raw.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(raw.headers.Get("Content-Type"), "application/json");
  const ordered_json view = finishedDecision(id);
  EXPECT_THAT(decisionMembers(view), ElementsAre("object", "content_free", "request_id", "status", "requested_model",
                                             "selected_model", "started_at", "completed_at", "attempts"));
  EXPECT_EQ(view["request_id"], id);
  EXPECT_EQ(view["status"], "succeeded");
  EXPECT_EQ(view["requested_model"], "vastolin/model-a");
  EXPECT_EQ(view["selected_model"], "vastolin/model-a");
  auto started = base::ParseRFC3339(view["started_at"].get<std::string>());
  auto completed = base::ParseRFC3339(view["completed_at"].get<std::string>());
  ASSERT_TRUE(started && completed);
  // The gateway runs on real time here, so only the order of the two times can be checked, not
  // their distance.
  EXPECT_LE(*started, *completed);

  ordered_json attempts = view["attempts"];
  ASSERT_EQ(attempts.size(), 3u) << attempts.dump();
  // A skipped entry has an elapsed time of 0, so its text can be compared whole. The other two
  // entries ran for an unknown time and are checked member by member.
  EXPECT_EQ(base::MustWriteJSON(attempts[0]),
            R"({"provider":"cooling","model":"vastolin/model-a","status":"skipped","reason":"cooldown","elapsed_ms":0})");
  EXPECT_THAT(decisionMembers(attempts[1]),
              ElementsAre("provider", "model", "tier", "status", "reason", "elapsed_ms", "http_status"));
  EXPECT_EQ(attempts[1]["provider"], "refusing");
  EXPECT_EQ(attempts[1]["model"], "vastolin/model-a");
  EXPECT_EQ(attempts[1]["tier"], "premium");
  EXPECT_EQ(attempts[1]["status"], "failed");
  // A 401 from the upstream is shown as a configuration problem of the gateway, in contrast to the
  // 429 reported as rate_limited in the handler test.
  EXPECT_EQ(attempts[1]["reason"], "invalid_configuration");
  EXPECT_EQ(attempts[1]["http_status"], 401);
  EXPECT_THAT(decisionMembers(attempts[2]), ElementsAre("provider", "model", "tier", "status", "elapsed_ms"));
  EXPECT_EQ(attempts[2]["provider"], "serving");
  EXPECT_EQ(attempts[2]["status"], "succeeded");

  // A seat never sees the local caller's trace, whatever the id.
  auto seatHandler = routeDecisionHandler(cfg, kDecisionKey);
  net::RequestInit init;
  init.method = "GET";
  init.target = "/v1/route-decisions/" + id;
  init.headers = {{"Host", "gateway"}};
  init.remote_addr = "127.0.0.1:40000";
  auto r = net::Request::Make(std::move(init)).value();
  r.SetPathValue("request_id", id);
  r.SetContext(withRequestCredential(r.Context(), "seat-token", {.Issuer = "https://issuer.test", .Subject = "s"}));
  net::ResponseRecorder w;
  seatHandler(w, r);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.Body(), kDecisionNotFound);
}

TEST_F(DecisionRoadTest, ARefusedRequestHasAFinishedEmptyTrace) {
  FakeUpstream solo([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("unused", 3, 2));
  });
  start("providers:\n" + providerEntry("solo", solo.URL("/v1"), "model-a", 1));
  // No provider offers this model, so the request ends before any attempt. It still carries a
  // request id and leaves a trace that can be read.
  reply got = chat("vastolin/no-such-model");
  EXPECT_NE(got.status, 200);
  const std::string id = got.headers.Get("X-Vastolin-Request-Id");
  ASSERT_TRUE(validTraceID(id)) << got.body;

  reply raw = decision(id);
  ASSERT_EQ(raw.status, 200) << raw.body;
  const ordered_json view = ordered_json::parse(raw.body);
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["attempts"], ordered_json::array());
  EXPECT_TRUE(view.contains("completed_at"));
  EXPECT_FALSE(view.contains("selected_model"));
  // A model the gateway does not offer is never shown as typed.
  EXPECT_EQ(view["requested_model"], "");
}

TEST_F(DecisionRoadTest, ADecisionReadWhileTheRequestRuns) {
  // The upstream handler and the test run on different threads, so the flag is read and written
  // under this mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  FakeUpstream slow([&](net::ResponseWriter& w, const SeenRequest&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(kRoleEvent + ContentEvent("first"));
    (void)w.Flush();
    std::unique_lock lock(mu);
    // The condition covers a release that comes before the wait as well as spurious wake-ups. The
    // 30 s limit keeps a missing release from blocking the upstream for good.
    cv.wait_for(lock, 30s, [&] { return released; });
    lock.unlock();
    (void)w.Write(ContentEvent(" second") + kStopEvent + kDoneEvent);
  });
  start("providers:\n" + providerEntry("slow", slow.URL("/v1"), "model-s", 1));
  // The upstream is let go on every way out of the test.
  struct releaseAtEnd {
    std::function<void()> fn;
    // A failed ASSERT returns from the test early, so the release is tied to scope exit. The guard
    // is declared after the upstream and is therefore destroyed first, which frees the waiting
    // handler before the upstream goes away. Releasing a second time only sets the flag again.
    ~releaseAtEnd() { fn(); }
  } guard{release};

  // The response is returned with its body still unread, which gives the test the request id while
  // the stream is open.
  auto resp = openAsClient("/v1/chat/completions", chatRequest("vastolin/model-s", true).dump());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->status, 200);
  const std::string id = resp->headers.Get("X-Vastolin-Request-Id");
  ASSERT_TRUE(validTraceID(id)) << id;

  reply running = decision(id);
  ASSERT_EQ(running.status, 200) << running.body;
  const ordered_json during = ordered_json::parse(running.body);
  EXPECT_EQ(during["status"], "in_progress");
  EXPECT_FALSE(during.contains("completed_at"));
  EXPECT_FALSE(during.contains("selected_model"));
  // The attempt is recorded when it ends.
  EXPECT_EQ(during["attempts"], ordered_json::array());

  release();
  // Reading to the end, with a limit of 1 MiB, lets the stream complete. The trace may finish
  // slightly later, so the next step polls for it.
  auto rest = resp->body->ReadAll(1 << 20);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_THAT(*rest, HasSubstr("second"));
  const ordered_json after = finishedDecision(id);
  EXPECT_EQ(after["status"], "succeeded");
  EXPECT_EQ(after["selected_model"], "vastolin/model-s");
  ASSERT_EQ(after["attempts"].size(), 1u);
  EXPECT_EQ(after["attempts"][0]["provider"], "slow");
}

TEST_F(DecisionRoadTest, AStreamThatEndedEarlyAfterOutput) {
  // The body ends cleanly, but before the answer finished.
  net::testing::FakeServer up([](net::testing::FakeConn& c) {
    // The role event and one piece of text are sent, but neither a stop event nor the done marker.
    if (!c.ReadRequest()) return;
    if (!c.Write(net::testing::ChunkedHead(200, {"Content-Type: text/event-stream"}) +
                 net::testing::Chunk(kRoleEvent) + net::testing::Chunk(ContentEvent("partial"))))
      return;
    // The pause separates the partial output from the end of the body. The last chunk then closes
    // the chunked body correctly, so nothing is wrong at the HTTP level and the failure can be
    // seen only from the missing end of the answer.
    c.Sleep(400ms);
    (void)c.Write(net::testing::LastChunk());
    c.WaitPeerClosed();
  });
  start("providers:\n" + providerEntry("broken", up.URL("/v1"), "model-s", 1));
  reply got = chat("vastolin/model-s", true);
  // The client has a 200 although the request failed, since output had already begun. The decision
  // is where the failure shows, as stream_incomplete.
  ASSERT_EQ(got.status, 200);
  const ordered_json view = finishedDecision(got.headers.Get("X-Vastolin-Request-Id"));
  EXPECT_EQ(view["status"], "failed");
  ASSERT_EQ(view["attempts"].size(), 1u) << view.dump();
  EXPECT_EQ(view["attempts"][0]["status"], "failed");
  EXPECT_EQ(view["attempts"][0]["reason"], "stream_incomplete");
}

TEST_F(DecisionRoadTest, AProviderNameHoldingASecretIsWithheld) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok", 3, 2));
  });
  // The secret is part of a configured provider name here, so it reaches the trace through real
  // routing and not through a direct call to the store.
  start("providers:\n" + providerEntry(std::string("team-") + kDecisionSecret, up.URL("/v1"), "model-s", 1));
  reply got = chat("vastolin/model-s");
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string id = got.headers.Get("X-Vastolin-Request-Id");
  const ordered_json view = finishedDecision(id);
  ASSERT_EQ(view["attempts"].size(), 1u);
  EXPECT_EQ(view["attempts"][0]["provider"], "[withheld]");
  // The raw body is fetched again and searched as a whole, so a leak in any other member would be
  // noticed too.
  EXPECT_THAT(decision(id).body, Not(HasSubstr(kDecisionSecret)));
}

TEST_F(DecisionRoadTest, IDsAreCheckedAndAdmissionHolds) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok", 3, 2));
  });
  start("providers:\n" + providerEntry("solo", up.URL("/v1"), "model-s", 1));
  // The first id is well formed but unknown; the others break the prefix, character or length
  // rule. "%2E" is an encoded dot, so the third is refused whether or not the path has been
  // decoded when the id is checked.
  for (const std::string& id :
       std::vector<std::string>{"req_unknown12", "abc_123456789012", "req_a%2Eb", "req_" + std::string(61, 'a')}) {
    SCOPED_TRACE(id);
    reply got = decision(id);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, kDecisionNotFound);
    EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
  }
  reply got = chat("vastolin/model-s");
  ASSERT_EQ(got.status, 200);
  // The id belongs to an existing trace, yet a call without the client key gets 401 and not the
  // decision or the not-found body.
  reply anonymous = gateway->call("GET", "/v1/route-decisions/" + got.headers.Get("X-Vastolin-Request-Id"));
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
}  // namespace vastolin::gateway
