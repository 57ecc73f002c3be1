/*
 * Checks the gateway's HTTP front end: which credential admits a caller to which route, what the
 * fixed endpoints answer, and how serving starts, fails to start and stops. The fixture runs a
 * small upstream and parses a one-provider configuration against it, and most tests put a
 * liveGateway over that configuration and send it requests. Others go a level lower: they call the
 * handlers from routeTable with a peer address of their choosing, or run serveWith with steps that
 * only record that they ran. Configurations need their router built before they are served, and
 * recorders and sinks must outlive the gateway that writes to them.
 */
#include "gateway/frontend/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/config/config.h"
#include "gateway/frontend/live_gateway.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::call;
using testing::eventually;
using testing::liveGateway;
using testing::localServer;
using vastolin::testing::LogCapture;

const std::string kKey = "vln_test-client-key-0123456789";

// An upstream whose model list names two models and which answers every
// chat completion (the route health probe's among them) with a tool call.
net::Handler modelListUpstream() {
  return [](net::ResponseWriter& w, net::Request& r) {
    // The usage given here is read back by the health loop test: 9 prompt and 3 completion tokens
    // make the 12 paid probe tokens it expects of one probe, so the two have to change together.
    if (r.Path() == "/v1/chat/completions") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[{"id":"c1",)"
                    R"("type":"function","function":{"name":"vastolin_probe","arguments":"{}"}}]},)"
                    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":3}})");
      return;
    }
    if (r.Path() != "/v1/models") {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"data":[{"id":"coder-1"},{"id":"other-2"}]})");
  };
}

// A configuration with one keyless provider at upstream and a router.
std::shared_ptr<Config> gatewayConfig(const std::string& upstream) {
  // The base URL ends in /v1, so that the provider's calls land on the /v1 paths modelListUpstream
  // answers; its other paths get 404.
  auto cfg = ParseCatalog("/test/ai.yaml", fmt::format(R"(providers:
  - name: local
    base_url: {}/v1
    model: coder-1
    tier: local
    priority: 1
    enabled: true
    supports_tools: true
)",
                                                       upstream));
  // EXPECT and a null return rather than ASSERT, which needs a function returning void. The
  // message asks for error() only when parsing failed, since there is no error to read beside a
  // value.
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  if (!cfg) return nullptr;
  // An error converts to true, so EXPECT_FALSE means the router was built. Parsing alone does not
  // build it, and Serve refuses a configuration that has none.
  EXPECT_FALSE(buildRouter(**cfg));
  (*cfg)->BuildVersion = "9.9.9-test";
  return *cfg;
}

class ServerTest : public ::testing::Test {
 protected:
  // Declared before cfg_, whose initializer needs the upstream's address; members are also
  // destroyed in reverse, so the upstream outlasts the fixture's hold on the configuration. Each
  // test gets a fresh pair.
  localServer upstream_{modelListUpstream()};
  std::shared_ptr<Config> cfg_ = gatewayConfig(upstream_.url());
};

net::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Pins how the Authorization header is read: the scheme matches in any case and extra blanks
// around the key are dropped, but a tab does not separate the two, and the key must match whole,
// neither one character longer nor shorter.
TEST_F(ServerTest, ClientAdmissionByBearerKey) {
  liveGateway gw(cfg_, kKey);
  struct Case {
    const char* name;
    net::Headers headers;
    bool admitted;
  };
  const Case cases[] = {
      {"no credential", {}, false},
      {"right key", bearer(kKey), true},
      {"scheme in lower case, two blanks before the key, one after", {{"Authorization", "bearer  " + kKey + " "}},
       true},
      {"scheme in capitals", {{"Authorization", "BEARER " + kKey}}, true},
      {"wrong key", bearer("vln_wrong"), false},
      {"key with one more character", bearer(kKey + "x"), false},
      {"key cut short", bearer(kKey.substr(0, kKey.size() - 1)), false},
      {"empty token", {{"Authorization", "Bearer   "}}, false},
      {"scheme word alone", {{"Authorization", "Bearer"}}, false},
      {"tab after the scheme", {{"Authorization", "Bearer\t" + kKey}}, false},
      {"no blank after the scheme", {{"Authorization", "Bearer" + kKey}}, false},
      {"basic credential", {{"Authorization", "Basic dXNlcjpwYXNz"}}, false},
      {"other scheme", {{"Authorization", "Token " + kKey}}, false},
      {"key as the whole header", {{"Authorization", kKey}}, false},
      {"key only in x-api-key", {{"x-api-key", kKey}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "GET /v1/usage" answers 200 once admitted (no ledger: an empty page).
    auto r = gw.call("GET", "/v1/usage", c.headers);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer");
      auto body = base::ParseJSON(r.body);
      ASSERT_TRUE(body.has_value()) << r.body;
      EXPECT_EQ((*body)["error"]["type"], "authentication_error");
      // The answer never echoes what was sent.
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("vln_")));
    }
  }
}

// With an empty configured key, a plain comparison would find the empty token of the first request
// equal to it. An empty key has to refuse everyone instead.
TEST_F(ServerTest, EmptyClientKeyAdmitsNoOne) {
  liveGateway gw(cfg_, "");
  EXPECT_EQ(gw.call("GET", "/v1/usage", {{"Authorization", "Bearer "}}).status, 401);
  EXPECT_EQ(gw.call("GET", "/v1/usage", bearer("anything")).status, 401);
}

// On the messages routes either header may carry the key, but a bearer credential decides alone
// when both are sent: a wrong one is not rescued by a right x-api-key, and a right one is not
// spoiled by a wrong x-api-key.
TEST_F(ServerTest, ApiKeyHeaderCountsOnlyOnTheMessagesRoutes) {
  liveGateway gw(cfg_, kKey);
  struct Case {
    const char* name;
    std::string method, path;
    net::Headers headers;
    bool admitted;
  };
  const Case cases[] = {
      {"messages, key in x-api-key", "POST", "/v1/messages", {{"x-api-key", kKey}}, true},
      {"token count, key in x-api-key", "POST", "/v1/messages/count_tokens", {{"x-api-key", kKey}}, true},
      {"messages, bearer key", "POST", "/v1/messages", bearer(kKey), true},
      {"messages, wrong x-api-key", "POST", "/v1/messages", {{"x-api-key", "vln_wrong"}}, false},
      {"messages, wrong bearer wins over a right x-api-key",
       "POST",
       "/v1/messages",
       {{"Authorization", "Bearer vln_wrong"}, {"x-api-key", kKey}},
       false},
      {"messages, right bearer with a wrong x-api-key",
       "POST",
       "/v1/messages",
       {{"Authorization", "Bearer " + kKey}, {"x-api-key", "vln_wrong"}},
       true},
      {"messages, nothing", "POST", "/v1/messages", {}, false},
      {"chat, key in x-api-key", "POST", "/v1/chat/completions", {{"x-api-key", kKey}}, false},
      {"responses, key in x-api-key", "POST", "/v1/responses", {{"x-api-key", kKey}}, false},
      {"models, key in x-api-key", "GET", "/v1/models", {{"x-api-key", kKey}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is an empty object, so an admitted request need not succeed. Only 401 against any
    // other status tells refusal from admission here.
    auto r = gw.call(c.method, c.path, c.headers, "{}");
    if (c.admitted)
      EXPECT_NE(r.status, 401) << r.body;
    else
      EXPECT_EQ(r.status, 401) << r.body;
  }
}

// The route table's rows and the admission each must have. The console's
// login takes the client credential from its posted form, and its unlock
// the operator key, which no client key is.
enum class gate { open, loopback, key, formKey, operatorKey };
struct row {
  std::string method, path;
  gate admission;
};
// The order is part of the expectation, as row i is compared with entry i of routeTable. A new
// route needs its row at the same position, with the admission it is meant to have.
const std::vector<row> kRows = {
    {"GET", "/healthz", gate::open},
    {"GET", "/v1/health", gate::key},
    {"GET", "/v1/models", gate::key},
    {"GET", "/v1/providers/stats", gate::key},
    {"GET", "/v1/route-decisions/{request_id}", gate::key},
    {"GET", "/console/login", gate::loopback},
    {"POST", "/console/login", gate::formKey},
    {"GET", "/console/operator", gate::loopback},
    {"POST", "/console/operator", gate::operatorKey},
    {"GET", "/console", gate::key},
    {"POST", "/console/provider", gate::key},
    {"GET", "/v1/usage", gate::key},
    {"POST", "/v1/round-outcomes", gate::key},
    {"POST", "/v1/responses", gate::key},
    {"POST", "/v1/chat/completions", gate::key},
    {"POST", "/v1/messages", gate::key},
    {"POST", "/v1/messages/count_tokens", gate::key},
};

std::string concretePath(const std::string& path) {
  std::string p = path;
  // The 12 is the length of "{request_id}", braces included. "/v1/route-decisions/{request_id}"
  // becomes "/v1/route-decisions/req_abcdefghijkl"; paths without the placeholder come back
  // unchanged.
  if (auto at = p.find("{request_id}"); at != std::string::npos) p.replace(at, 12, "req_abcdefghijkl");
  return p;
}

TEST_F(ServerTest, EveryRowIsRegisteredInOrderBehindItsAdmission) {
  auto table = routeTable(cfg_, kKey);
  // Must stop the test on a mismatch, because the loop below indexes the table by the positions of
  // kRows.
  ASSERT_EQ(table.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i) EXPECT_EQ(table[i].pattern, kRows[i].method + " " + kRows[i].path);

  liveGateway gw(cfg_, kKey);
  for (const row& rw : kRows) {
    SCOPED_TRACE(rw.method + " " + rw.path);
    std::string path = concretePath(rw.path);
    // These two rows take their credential from the posted form, so they are tried with an empty
    // field and with the client key in it, and without any bearer header.
    if (rw.admission == gate::formKey || rw.admission == gate::operatorKey) {
      net::Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
      std::string field = rw.admission == gate::formKey ? "credential=" : "operator_key=";
      auto without = gw.call(rw.method, path, form, field);
      auto with = gw.call(rw.method, path, form, field + kKey);
      EXPECT_EQ(without.status, 401) << without.body;
      if (rw.admission == gate::formKey) {
        EXPECT_EQ(with.status, 303) << with.body;
      } else {
        // The status is 401 with and without the client key, so the code in the body is what shows
        // that the operator check itself turned the key down.
        EXPECT_EQ(with.status, 401) << with.body;
        EXPECT_THAT(with.body, HasSubstr("vastolin_operator_invalid"));
      }
      continue;
    }
    auto without = gw.call(rw.method, path, {}, "{}");
    auto with = gw.call(rw.method, path, bearer(kKey), "{}");
    if (rw.admission == gate::key) {
      EXPECT_EQ(without.status, 401) << without.body;
    } else {
      EXPECT_NE(without.status, 401) << without.body;
    }
    // Admitted, every row reaches a handler of its own: neither the
    // multiplexer's 404 or 405 nor a refused credential. (A handler may
    // answer 404 itself, as route decisions do for an unknown id.)
    EXPECT_NE(with.status, 401) << with.body;
    EXPECT_NE(with.body, "404 page not found\n");
    EXPECT_NE(with.status, 405) << with.body;
  }
}

// Peers off loopback never reach the console rows' handlers.
TEST_F(ServerTest, ConsoleRowsRefuseRemotePeers) {
  // The handlers are called directly with a recorder, since a request sent to the live gateway
  // would have a loopback peer and the refusal could not be reached.
  auto table = routeTable(cfg_, kKey);
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case peers[] = {{"127.0.0.1:5000", true}, {"[::1]:5000", true},   {"127.8.9.10:1", true},
                        {"192.0.2.7:5000", false}, {"[2001:db8::1]:1", false}, {"localhost:5000", false},
                        {"", false}};
  for (const route& rt : table) {
    if (rt.pattern.find("/console") == std::string::npos) continue;
    for (const Case& p : peers) {
      SCOPED_TRACE(rt.pattern + " from " + p.addr);
      net::RequestInit init;
      // A pattern is the method, one blank and the path: "POST /console/login" gives the method
      // "POST" and the target "/console/login".
      init.method = rt.pattern.substr(0, rt.pattern.find(' '));
      init.target = rt.pattern.substr(rt.pattern.find(' ') + 1);
      // The Host is a loopback one and the key is right, so a refusal can only be due to the peer
      // address.
      init.headers = {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer " + kKey}};
      init.remote_addr = p.addr;
      auto req = net::Request::Make(std::move(init));
      ASSERT_TRUE(req.has_value());
      net::ResponseRecorder w;
      rt.handler(w, *req);
      if (p.loopback) {
        // The console rows answer a loopback peer differently from one another, so only the
        // absence of the loopback refusal is checked.
        EXPECT_THAT(w.Body(), Not(HasSubstr("vastolin_console_loopback_only")));
      } else {
        EXPECT_EQ(w.Code(), 403);
        EXPECT_EQ(w.Body(),
                  "{\"error\":{\"code\":\"vastolin_console_loopback_only\",\"message\":\"The console is served on "
                  "the loopback interface only.\"}}\n");
      }
    }
  }
}

TEST_F(ServerTest, HealthzNeedsNoCredentialAndHasNoTrailingNewline) {
  liveGateway gw(cfg_, kKey);
  auto r = gw.call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"status":"ok","version":"9.9.9-test"})");

  // No row names HEAD; the GET row answers it, with the status but without the body.
  auto head = gw.call("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto post = gw.call("POST", "/healthz");
  EXPECT_EQ(post.status, 405);
  EXPECT_THAT(post.headers.Get("Allow"), HasSubstr("GET"));
  EXPECT_EQ(post.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // Sent with the right key, so that the 404 is about the path and not the credential. Like the
  // 405 above it is plain text, not the JSON that the routes' own refusals use.
  auto unknown = gw.call("GET", "/v1/nothing-here", bearer(kKey));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, ModelListAnswersTheServableCatalog) {
  liveGateway gw(cfg_, kKey);
  auto r = gw.call("GET", "/v1/models", bearer(kKey));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto body = base::ParseJSON(r.body);
  ASSERT_TRUE(body.has_value()) << r.body;
  EXPECT_EQ((*body)["object"], "list");
  ASSERT_TRUE((*body)["data"].is_array());
  std::vector<std::string> ids;
  for (const auto& m : (*body)["data"]) {
    ids.push_back(m.value("id", ""));
    EXPECT_EQ(m.value("object", ""), "model");
    EXPECT_EQ(m.value("owned_by", ""), "vastolin");
  }
  // Looks for these ids among the others rather than for an exact list; the configured model
  // coder-1 is listed under the vastolin/ prefix.
  EXPECT_THAT(ids, ::testing::Contains("vastolin/auto"));
  EXPECT_THAT(ids, ::testing::Contains("vastolin/coder-1"));
  // The members of the reply object are in sorted order.
  EXPECT_THAT(r.body, StartsWith("{\"data\":["));
}

// The gateway's own start-up runs the route health loop: its first pass
// probes the one route at once, and "GET /v1/health" reports it.
TEST_F(ServerTest, TheHealthLoopProbesWhileServingAndItsReportIsServed) {
  liveGateway gw(cfg_, kKey);
  nlohmann::json body;
  // Polls until the first pass has been reported. The body is kept outside the lambda, so the
  // checks below read the very answer that ended the wait.
  ASSERT_TRUE(eventually([&] {
    auto r = gw.call("GET", "/v1/health", bearer(kKey));
    body = base::ParseJSON(r.body).value_or(nlohmann::json());
    // The status is tested first, because value() throws on JSON that is not an object, such as
    // the null standing for an unreadable answer.
    return r.status == 200 && body.value("probed", false);
  })) << body.dump();
  EXPECT_EQ(body["routable"], true);
  ASSERT_EQ(body["routes"].size(), 1u);
  EXPECT_EQ(body["routes"][0]["provider"], "local");
  EXPECT_EQ(body["routes"][0]["model"], "coder-1");
  EXPECT_EQ(body["routes"][0]["state"], "live");
  // A local provider's probe tokens count as paid.
  EXPECT_EQ(body["probe_tokens"], (nlohmann::json{{"free", 0}, {"paid", 12}}));
  EXPECT_FALSE(body.contains("prepare"));
  EXPECT_FALSE(gw.stop());
}

// The start-up steps, in the order they ran, and what serveWith said.
class serveRecord {
 public:
  // Each step captures this, so the record must be declared before the gateway that runs the steps
  // and outlive it.
  serveSteps steps() {
    serveSteps s;
    s.startHealthLoop = [this](const base::Context&) { note("health loop"); };
    s.startCredentialSync = [this](const base::Context&) { note("seat sync"); };
    s.listModels = [this](const base::Context&) {
      note("catalog");
      // The catalog size that the start-up log line must repeat as model_ids=3.
      return size_t{3};
    };
    return s;
  }
  void note(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, as the steps and the log sink may still be adding events
  // on other threads while a test polls.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ServerTest, StartUpRunsInOrderAndLogs) {
  serveRecord rec;
  LogCapture logs;  // removes the sink below before rec goes
  // The log lines join the record as they are written.
  base::SetLogSink([&](std::string_view line) {
    if (line.find("ready addr=") != std::string_view::npos) rec.note("ready");
    // Kept whole, unlike the ready line, so that the model count in it can be checked afterwards.
    if (line.find("startup model catalog available") != std::string_view::npos) rec.note(std::string(line));
  });
  {
    liveGateway gw(cfg_, kKey, rec.steps());
    // Five events are the ready line, the three steps and the catalog line. Waiting for the last
    // of them before stopping keeps the stop from cutting the start-up short.
    ASSERT_TRUE(eventually([&] { return rec.events().size() == 5; })) << ::testing::PrintToString(rec.events());
    EXPECT_FALSE(gw.stop());
  }
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0], "ready");
  EXPECT_EQ(ev[1], "health loop");
  EXPECT_EQ(ev[2], "seat sync");
  EXPECT_EQ(ev[3], "catalog");
  EXPECT_THAT(ev[4], HasSubstr("startup model catalog available model_ids=3"));
}

TEST_F(ServerTest, ReadyLineShowsTheAddressAsGiven) {
  LogCapture logs;
  serveRecord rec;
  liveGateway gw(cfg_, kKey, rec.steps());
  ASSERT_TRUE(eventually([&] { return !logs.Find("ready addr=").empty(); }));
  // The port stays 0 as it was passed in, not the one the system picked. The catalog is still
  // warming because this line is written before the models are listed.
  EXPECT_THAT(logs.Find("ready addr="), HasSubstr("ready addr=http://127.0.0.1:0 catalog=warming"));
}

TEST_F(ServerTest, AddressInUseFailsBeforeAnyLaterStep) {
  LogCapture logs;
  // Holds its port until the test ends, so serveWith cannot bind the same address. It then returns
  // at once, which is why it can be called on the test's own thread.
  localServer taken([](net::ResponseWriter&, net::Request&) {});
  std::string addr = taken.url().substr(std::string("http://").size());
  auto mux = serveMux(cfg_, kKey);
  ASSERT_TRUE(mux.has_value());
  net::Server server((*mux)->AsHandler());
  serveRecord rec;
  base::Error err = serveWith(base::Context(), addr, cfg_, server, rec.steps());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("listen " + addr + ": "));
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(logs.Find("ready addr="), "");
}

TEST_F(ServerTest, StopBeforeListeningIsNoError) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before serveWith is even called: a stop that comes this early is an orderly end,
  // with no error and none of the steps run.
  cancel();
  auto mux = serveMux(cfg_, kKey);
  ASSERT_TRUE(mux.has_value());
  net::Server server((*mux)->AsHandler());
  serveRecord rec;
  EXPECT_FALSE(serveWith(ctx, "127.0.0.1:0", cfg_, server, rec.steps()));
  EXPECT_TRUE(rec.events().empty());
}

TEST(Serve, RefusesAConfigurationWithoutARouter) {
  auto cfg = ParseCatalog("/test/ai.yaml", "providers: []\n");
  ASSERT_TRUE(cfg.has_value());
  // Both a null configuration and one that was parsed but never given a router must be refused
  // with the same error, before anything listens.
  for (const auto& c : {std::shared_ptr<Config>(), *cfg}) {
    base::Error err = Serve(base::Context(), "127.0.0.1:0", kKey, c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "provider router is not configured");
  }
}

// Serve itself, on a port that was free a moment ago: listens, serves the
// route table and returns without error once its stop context ends.
TEST_F(ServerTest, ServeAnswersUntilItsStopContextEnds) {
  LogCapture logs;
  // Between the probe giving up its port and Serve binding it, another process may take it. Such a
  // loss starts a new attempt with a new port, at most five in all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string addr;
    {
      // Lives only in this block, as its port is free for Serve only once the probe is destroyed.
      localServer probe([](net::ResponseWriter&, net::Request&) {});
      addr = probe.url().substr(std::string("http://").size());
    }
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return Serve(ctx, addr, kKey, cfg_); });
    // Ends on either outcome, the ready line for this address or an early return of Serve, so that
    // a lost port is noticed without waiting out the poll.
    bool ready = eventually([&] {
      return !logs.Find("ready addr=http://" + addr).empty() ||
             done.wait_for(0s) == std::future_status::ready;
    });
    ASSERT_TRUE(ready);
    if (done.wait_for(0s) == std::future_status::ready) {
      base::Error err = done.get();
      ASSERT_THAT(err.Message(), StartsWith("listen ")) << "only a lost port race may end it early";
      continue;  // someone took the port in between
    }
    auto r = call("http://" + addr, "GET", "/healthz");
    EXPECT_EQ(r.status, 200);
    // Has to come before get(), which waits for Serve to return, and Serve goes on until its
    // context ends.
    cancel();
    EXPECT_FALSE(done.get());
    return;
  }
  FAIL() << "no free port could be kept";
}

}  // namespace
}  // namespace vastolin::gateway
