// A refusal whose body trickles, through the real server with two routes of
// one model: the first answers a head, then its body a byte at a time, and
// then nothing more, each byte well within the idle limit; the second
// serves. A 429 or 5xx is judged by its status once the short wait for its
// words has passed, however the bytes keep the stream alive, buffered and
// streamed; a streamed send's 4xx is given up as a body that did not end
// once the send's time limit has passed. Either way the walk goes on to the
// second route, which the client gets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::refusingUpstream;
using gateway::testing::reply;

constexpr char kTrickleClientKey[] = "trickled-refusal-test-key";
// Words that end the walk as the client's fault when they come whole: a
// route that waited for them would not fail over.
constexpr std::string_view kTrickledWords =
    R"({"error":{"message":"messages must not be empty","type":"invalid_request_error","param":"messages"}})";
// The bytes trickled before the upstream falls silent, one each
// kTrickleGap: far longer together than any bound of the test, and each
// gap far within the idle limit.
constexpr size_t kTrickledBytes = 90;
constexpr auto kTrickleGap = 50ms;

// Answers every request with status's head and a body that trickles: the
// first bytes of body a byte at a time, then the rest once restAfter them
// when it is set, else nothing more until the client hangs up.
net::testing::FakeServer::Script tricklingUpstream(int status, bool restAfter) {
  return [status, restAfter](net::testing::FakeConn& c) {
    while (auto req = c.ReadRequest()) {
      const std::string body(kTrickledWords);
      if (!c.Write(fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                               status, body.size())))
        return;
      for (size_t i = 0; i < kTrickledBytes; ++i)
        if (!c.Sleep(kTrickleGap) || !c.Write(body.substr(i, 1))) return;
      if (!restAfter) {
        (void)c.WaitPeerClosed(60s);
        return;
      }
      if (!c.Write(body.substr(kTrickledBytes))) return;
    }
  };
}

class TrickledRefusalTest : public gateway::testing::dialectGatewayTest {
 protected:
  TrickledRefusalTest() : dialectGatewayTest(kTrickleClientKey) {}

  // Alpha trickles with its idle limit of 1 s, the least one, and
  // requestTimeoutSec as its time limit; beta serves.
  void startPair(const net::testing::FakeServer& alpha, const net::testing::FakeServer& beta,
                 int requestTimeoutSec) {
    start(pair(alpha.URL("/v1"), beta.URL("/v1"), "",
               fmt::format("    stream_idle_timeout_sec: 1\n    request_timeout_sec: {}\n", requestTimeoutSec)));
  }

  // The outcome of alpha's attempt in the ledger.
  std::string alphaOutcome() const {
    for (const UsageRow& r : rowsOnceFinal(2))
      if (r.Provider == "alpha") return r.Outcome;
    return "(no row of alpha)";
  }
};

TEST_F(TrickledRefusalTest, AStatusThatSpeaksAloneIsJudgedAloneOnceTheWaitForItsWordsPassed) {
  // Shorter than the trickle by far, so the words never come whole.
  speakingWordsWait = 50ms;
  const struct {
    int status;
    std::string_view outcome;
  } cases[] = {{429, "rate_limited"}, {503, "upstream_error"}};
  for (const auto& c : cases) {
    for (const auto d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", c.status, dialectName(d), stream ? "streamed" : "buffered"));
        net::testing::FakeServer alpha(tricklingUpstream(c.status, false));
        net::testing::FakeServer beta(refusingUpstream("beta", {}, false));
        // A time limit the trickle outlasts too, so that only the wait for
        // the words can judge the status itself.
        startPair(alpha, beta, 2);
        const reply got = askAsClient(d, stream, "hello");
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_NE(got.body.find("served by beta"), std::string::npos) << got.body;
        EXPECT_EQ(alphaOutcome(), c.outcome);
        gateway.reset();
      }
    }
  }
}

TEST_F(TrickledRefusalTest, AStreamedFourHundredWhoseBodyOutlastsTheTimeLimitIsABodyThatDidNotEnd) {
  for (const auto d : kDialects) {
    SCOPED_TRACE(dialectName(d));
    // The words would end the walk had they been waited for: they come
    // whole after the trickle, long past the limit of 1 s.
    net::testing::FakeServer alpha(tricklingUpstream(400, true));
    net::testing::FakeServer beta(refusingUpstream("beta", {}, false));
    startPair(alpha, beta, 1);
    const reply got = askAsClient(d, true, "hello");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find("served by beta"), std::string::npos) << got.body;
    EXPECT_EQ(alphaOutcome(), "timeout");
    gateway.reset();
  }
}

}  // namespace
}  // namespace vastolin::gateway
