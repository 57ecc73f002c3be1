/*
 * Checks the functions that ask a healthz url who is there, using fake servers with set replies.
 * The first test reads the version out of single answers, the next two wait for a wanted version
 * or for any healthy answer, and the last decides whether some other service holds the address.
 * Waits that must fail run out their real limit, hence the short 300ms; the stop test uses a fake
 * clock instead. The failure texts are compared in full where they do not depend on the system's
 * own wording.
 */
#include "cmd/health_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::StartsWith;
using net::testing::FakeServer;
using net::testing::Response;
using namespace std::chrono_literals;

std::string healthz(const FakeServer& s) { return s.URL("/healthz"); }

TEST(HealthWaitTest, TheVersionOfAnAnswer) {
  struct tc {
    std::string reply;
    std::string version;  // or the error
    bool ok;
  };
  // A 200 is a success even without a usable version: a missing field, the number 7 and an HTML
  // page all give the empty string. Any other status in the table is an error named by its code,
  // even when the body carries a version, as in the 503 row.
  for (const tc& c : std::vector<tc>{
           {Response(200, R"({"status":"ok","version":"0.3.1"})"), "0.3.1", true},
           {Response(200, R"({"status":"ok"})"), "", true},
           {Response(200, R"({"version":7})"), "", true},
           {Response(200, "<html>ok</html>"), "", true},
           {Response(404, "404 page not found"), "HTTP 404", false},
           {Response(503, R"({"version":"0.3.1"})"), "HTTP 503", false},
       }) {
    SCOPED_TRACE(c.reply);
    FakeServer server(FakeServer::Reply(c.reply));
    auto v = healthzVersion(healthClient(), healthz(server));
    ASSERT_EQ(v.has_value(), c.ok);
    // The ASSERT before this makes both branches valid: the value is read only if there is one,
    // and the error only if there is none.
    EXPECT_EQ(c.ok ? *v : v.error().Message(), c.version);
  }
  EXPECT_FALSE(healthzVersion(healthClient(), net::testing::ClosedPortURL("/healthz")).has_value());
}

TEST(HealthWaitTest, WaitingForTheInstalledVersion) {
  FakeServer older(FakeServer::Reply(Response(200, R"({"version":"1.9"})")));
  FakeServer foreign(FakeServer::Reply(Response(200, R"({"status":"ok"})")));
  FakeServer right(FakeServer::Reply(Response(200, R"({"version":"2.0"})")));
  // The message joins the limit with the reason found while polling, so the user learns which
  // version holds the address.
  EXPECT_EQ(waitVastolin(healthz(older), "2.0", 300ms).Message(),
            healthz(older) + " is not Vastolin 2.0 within 300ms: Vastolin 1.9 answers, not the installed 2.0");
  EXPECT_EQ(waitVastolin(healthz(foreign), "2.0", 300ms).Message(),
            healthz(foreign) +
                " is not Vastolin 2.0 within 300ms: the answer carries no Vastolin version: another service holds this "
                "address");
  EXPECT_FALSE(waitVastolin(healthz(right), "2.0", 300ms));
  // Byte for byte: another spelling is another version.
  EXPECT_TRUE(waitVastolin(healthz(right), "2.0 ", 0ms));
  const std::string closed = net::testing::ClosedPortURL("/healthz");
  // A limit of 0ms is printed as 0s. Only the start is compared, because the rest is the
  // connection error.
  EXPECT_THAT(waitVastolin(closed, "2.0", 0ms).Message(), StartsWith(closed + " is not Vastolin 2.0 within 0s: "));
}

TEST(HealthWaitTest, WaitingForAnyHealthyAnswer) {
  FakeServer starting(FakeServer::Reply(Response(503, "starting")));
  FakeServer healthy(FakeServer::Reply(Response(200, "{}")));
  EXPECT_EQ(waitHealthy(healthz(starting), 300ms).Message(),
            healthz(starting) + " did not answer healthz within 300ms: HTTP 503");
  EXPECT_FALSE(waitHealthy(healthz(healthy), 300ms));

  // Polled, not asked once: a server healthy from its third answer on is
  // healthy within a wait far longer than the polls take.
  std::atomic<int> asked{0};
  // The count lives outside the handler, so it carries on if the client opens a new connection.
  // Requests 1 and 2 get a 503 and request 3 gets the 200. It is atomic because the server answers
  // while the test thread is blocked in the wait.
  FakeServer warming([&](net::testing::FakeConn& c) {
    while (c.ReadRequest())
      if (!c.Write(++asked <= 2 ? Response(503, "starting") : Response(200, "{}"))) return;
  });
  EXPECT_FALSE(waitHealthy(healthz(warming), 60s));
  // Exactly three: the wait ends with the first healthy answer and asks no more.
  EXPECT_EQ(warming.Requests().size(), 3u);
}

// A stop signal ends a wait at once, whatever is left of its limit; the
// failure names the url and the stop, not a time limit.
TEST(HealthWaitTest, AStopSignalEndsTheWait) {
  FakeServer starting(FakeServer::Reply(Response(503, "starting")));
  FakeServer older(FakeServer::Reply(Response(200, R"({"version":"1.9"})")));
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "waitVastolin" : "waitHealthy");
    const FakeServer& server = installed ? older : starting;
    // Made anew for each round, since a cancelled context stays cancelled and would end the second
    // wait before its first pause.
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    base::FakeClock clock;
    int pauses = 0;
    // Stopped during the second pause, with most of the limit left.
    const waitClock time{&clock,
                         [&, cancel = cancel](base::Duration d) {
                           clock.Advance(d);
                           if (++pauses == 2) cancel();
                         },
                         stop};
    const base::Error err = installed ? waitVastolin(healthz(server), "2.0", 10s, time)
                                      : waitHealthy(healthz(server), 10s, time);
    EXPECT_EQ(err.Message(), healthz(server) + ": the wait was stopped by a signal");
    // The url is put in front of the stop error, which must still be found inside; callers use
    // this to tell a stop from a service that did not answer.
    EXPECT_TRUE(err.Is(errWaitStopped));
    // No third pause may follow the cancel.
    EXPECT_EQ(pauses, 2);
    EXPECT_GE(server.Requests().size(), 2u);
  }
}

TEST(HealthWaitTest, AForeignHolderOfTheAddress) {
  struct tc {
    std::string reply;
    bool refused;         // refuseForeignHolder
    bool answeredByOther; // answeredByAnother
  };
  // The two functions differ on the 404: refuseForeignHolder objects only to the 200 without a
  // version, while answeredByAnother also counts the error page. A version in the body clears
  // both, even with status 500, although healthzVersion treats such a status as an error.
  for (const tc& c : std::vector<tc>{
           {Response(200, R"({"status":"ok"})"), true, true},
           {Response(404, "404 page not found"), false, true},
           {Response(200, R"({"version":"1.0"})"), false, false},
           {Response(500, R"({"version":"1.0"})"), false, false},
       }) {
    SCOPED_TRACE(c.reply);
    FakeServer server(FakeServer::Reply(c.reply));
    base::Error err = refuseForeignHolder(healthz(server));
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    if (c.refused) {
      EXPECT_EQ(err.Message(), healthz(server) +
                                   " is answered by a service that is not Vastolin; free the address or change "
                                   "gateway_addr before installing");
    }
    EXPECT_EQ(answeredByAnother(healthz(server)), c.answeredByOther);
  }
  // Where nothing listens there is no holder, so a failed connection must not block an install.
  const std::string closed = net::testing::ClosedPortURL("/healthz");
  EXPECT_FALSE(refuseForeignHolder(closed));
  EXPECT_FALSE(answeredByAnother(closed));
}

}  // namespace
}  // namespace vastolin::cmd
