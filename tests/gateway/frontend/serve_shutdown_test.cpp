// Stopping the server: requests in flight get the grace to finish before
// serveWith returns, and are abandoned (their contexts cancelled) after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "gateway/frontend/live_gateway.h"
#include "gateway/frontend/server.h"
#include "net/fake_server.h"
#include "net/server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::eventually;
using testing::logCapture;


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
  logCapture logs_;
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

}  // namespace
}  // namespace vastolin::gateway
