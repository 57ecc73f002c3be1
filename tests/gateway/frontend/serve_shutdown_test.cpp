// Stopping the server: requests in flight get the grace to finish before
// serveWith returns, and are abandoned (their contexts cancelled) after it;
// a pass of the seat sync in progress ends before Serve returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/gate.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/scope_guard.h"
#include "base/temp_dir.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/assembly/seat_home.h"
#include "gateway/config/config.h"
#include "gateway/frontend/live_gateway.h"
#include "gateway/frontend/server.h"
#include "gateway/seats/credential_cache.h"
#include "gateway/seats/request_credential.h"
#include "gateway/seats/seat_fixture.h"
#include "net/fake_server.h"
#include "net/server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::eventually;
using vastolin::testing::LogCapture;


// A server with one handler, run by serveWith until stop().
class servedHandler {
 public:
  explicit servedHandler(net::Handler h) : server_(std::move(h)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx = ctx] {
      return serveWith(ctx, "127.0.0.1:0", nullptr, server_, testing::stepsWithoutBackground());
    });
    if (!eventually([&] { return !server_.Addr().empty(); })) ADD_FAILURE() << "did not listen";
  }
  ~servedHandler() {
    cancel_();
    if (done_.valid()) (void)done_.get();
  }
  std::string url() const { return "http://" + server_.Addr(); }
  void stop() { cancel_(); }
  std::future<base::Error>& done() { return done_; }

 private:
  LogCapture logs_;
  net::Server server_;
  base::CancelFunc cancel_;
  std::future<base::Error> done_;
};

TEST(ServeShutdown, RequestInFlightFinishesBeforeServeReturns) {
  net::testing::Gate started, release;
  std::atomic<bool> finished{false};
  servedHandler srv([&](net::ResponseWriter& w, net::Request&) {
    started.Open();
    release.Wait(30s);
    (void)w.Write("done");
    finished = true;
  });
  auto reply = std::async(std::launch::async, [&] { return call(srv.url(), "GET", "/slow"); });
  ASSERT_TRUE(started.Wait());
  srv.stop();
  // Held by the request in flight, serveWith has not returned.
  EXPECT_EQ(srv.done().wait_for(300ms), std::future_status::timeout);
  release.Open();
  EXPECT_FALSE(srv.done().get());
  EXPECT_TRUE(finished);
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
}

TEST(ServeShutdown, RequestOutlastingTheGraceIsAbandoned) {
  net::testing::Gate started;
  std::atomic<bool> cancelled{false};
  servedHandler srv([&](net::ResponseWriter&, net::Request& r) {
    started.Open();
    // Stays until the server gives up on it.
    if (r.Context().WaitFor(60s)) cancelled = true;
  });
  auto reply = std::async(std::launch::async, [&] {
    net::ClientOptions opts;
    opts.proxy = "";
    net::ClientRequest req;
    req.url = srv.url() + "/stuck";
    req.timeout = 60s;
    return net::HTTPClient(opts).Do(base::Context(), req).has_value();
  });
  ASSERT_TRUE(started.Wait());
  auto stopped = std::chrono::steady_clock::now();
  srv.stop();
  EXPECT_FALSE(srv.done().get());
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, kShutdownGrace - 100ms);
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  EXPECT_FALSE(reply.get()) << "the abandoned request got no answer";
}

// Two seats whose endpoint failed them at their request wait in the seat
// table for the sync. Serve's first pass is fetching alice's bundle when the
// stop comes: the stop aborts the fetch, and Serve returns only after the
// pass has ended, without asking for bob. The pass is held at its failure
// line for a moment, so a Serve that did not wait for it would return first.
TEST(ServeShutdown, ASeatSyncPassInProgressEndsBeforeServeReturns) {
  vastolin::testing::LogCapture logs;
  vastolin::testing::TempDir dir;
  testing::localServer upstream([](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"data":[{"id":"model-a"}]})");
  });
  testing::fakeCredentialsEndpoint endpoint;
  testing::seatSigner signer;
  auto cfg = testing::loadSeatHome(dir,
                                   fmt::format("health_probe_interval_sec: -1\nproviders:\n  - name: alpha\n"
                                               "    base_url: {}/v1\n    model: model-a\n    enabled: true\n",
                                               upstream.url()) +
                                       testing::seatIssuersYAML(endpoint, signer),
                                   "");
  ASSERT_NE(cfg, nullptr);
  cfg->sync.cache = std::make_shared<credentialCache>(
      dir.Join("credential-cache.bin"), std::make_shared<keyfileProtector>(dir.Join("config/credential-cache.key")));

  endpoint.answer(503, "{}");
  for (const char* subject : {"alice", "bob"}) {
    credentialClaims claims;
    claims.Issuer = endpoint.issuer();
    claims.Subject = subject;
    claims.Scopes = {std::string(kProviderCredentialsScope)};
    claims.ExpiresAt = testing::unixSeconds(base::Now()) + 3600;
    EXPECT_FALSE(forRequest(cfg, withRequestCredential(base::Context(), std::string("token-") + subject, claims)));
  }
  ASSERT_EQ(endpoint.fetches(), 2u);

  vastolin::testing::Gate fetching, release, failureLogged, passOn;
  endpoint.before([&] {
    fetching.Open();
    release.Wait();
  });
  base::LogSink captured = base::SetLogSink({});
  base::SetLogSink([&, captured](std::string_view line) {
    captured(line);
    if (line.find("background credential refresh failed") == std::string_view::npos) return;
    failureLogged.Open();
    passOn.Wait();
  });
  base::ScopeGuard restoreSink([&] { base::SetLogSink(captured); });

  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto done = std::async(std::launch::async, [&cfg, ctx = ctx] { return Serve(ctx, "127.0.0.1:0", "key", cfg); });
  ASSERT_TRUE(fetching.Wait());
  ASSERT_TRUE(logs.WaitFor("startup model catalog available"));
  cancel();
  ASSERT_TRUE(failureLogged.Wait());
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "Serve returned while its seat sync ran a pass";
  passOn.Open();
  EXPECT_FALSE(done.get());

  // The pass is over: alice's refresh has failed and been logged, and no
  // task of serving holds the configuration any more.
  EXPECT_EQ(logs.Count("background credential refresh failed: provider credentials unavailable"), 1);
  EXPECT_EQ(cfg.use_count(), 1);
  release.Open();
  endpoint.before({});
  EXPECT_EQ(endpoint.fetches(), 3u) << "bob was asked after the stop";
}

}  // namespace
}  // namespace vastolin::gateway
