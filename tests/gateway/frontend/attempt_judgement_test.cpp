// How one refused attempt is judged, through the real server with two
// routes of one model: a refusal that names the model fails over, one that
// blames the request ends the walk and moves no route, and a streamed send
// judges a long refusal as the buffered one does. Every case runs in every
// dialect, buffered and streamed, then an ordinary request follows.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kJudgementClientKey[] = "attempt-judgement-test-key";

class AttemptJudgementTest : public gateway::testing::dialectGatewayTest {
 protected:
  AttemptJudgementTest() : dialectGatewayTest(kJudgementClientKey) {
    providerKeys["ALPHA_KEY"] = "sk-alphaJudgementKey0123456789abcd";
    providerKeys["BETA_KEY"] = "sk-betaJudgementKey9876543210fedc";
  }
};

// An upstream that refuses a request asking "refuse-me" with status and
// body when it refuses at all, and answers "served by <name>" to any other.
FakeUpstream::Reply refusing(std::string name, int status, std::string body, bool refuses = true) {
  return [=](net::ResponseWriter& w, const SeenRequest& seen) {
    if (refuses && seen.body.find("refuse-me") != std::string::npos)
      return WriteReply(w, status, "application/json", body);
    const std::string text = "served by " + name;
    if (upstreamBody(seen).value("stream", false))
      return WriteReply(w, 200, "text/event-stream",
                        ai::testing::kRoleEvent + ai::testing::ContentEvent(text) + ai::testing::kStopEvent +
                            ai::testing::kDoneEvent);
    WriteReply(w, 200, "application/json", upstreamText(text, 3, 2));
  };
}

// A validation answer longer than any stream's first read: its entry that
// locates the fault in the body comes last.
std::string longValidationBody() {
  json detail = json::array();
  for (int i = 0; i < 40; ++i)
    detail.push_back({{"type", "extra"}, {"msg", "noted"}, {"input", std::string(2048, 'x')}});
  detail.push_back({{"type", "string_type"}, {"loc", {"body", "messages", 0, "content"}}, {"msg", "Input should be a valid string"}});
  return json{{"detail", detail}}.dump();
}

TEST_F(AttemptJudgementTest, EachRefusalIsJudgedByWhatItNames) {
  struct row {
    const char* name;
    int status;
    std::string body;
    // The client's status for the refused request: 200 when the second
    // route served it, 400 when the walk ended as the client's error.
    int refusedStatus;
  };
  const std::string notLoaded = R"({"error":{"message":"model 'model-a' is not loaded","type":"server_error"}})";
  const std::vector<row> rows = {
      {"a 422 naming a model not loaded", 422, notLoaded, 200},
      {"a 400 naming a model not loaded", 400, notLoaded, 200},
      {"a 400 blaming the request", 400, R"({"error":{"message":"messages must alternate","param":"messages"}})",
       400},
      {"a 422 validation body longer than a stream's first read", 422, longValidationBody(), 400},
  };
  ASSERT_GT(rows.back().body.size(), size_t{64} << 10);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        FakeUpstream alpha(refusing("alpha", r.status, r.body));
        // A request's fault is every route's; a missing model the first's.
        FakeUpstream beta(refusing("beta", r.status, r.body, r.refusedStatus == 400));
        start("providers:\n" +
              gateway::testing::providerEntry("alpha", alpha.URL("/v1"), "model-a", 1,
                                              "    api_key_env: ALPHA_KEY\n") +
              gateway::testing::providerEntry("beta", beta.URL("/v1"), "model-a", 2, "    api_key_env: BETA_KEY\n"));

        const reply refused = askAsClient(d, stream, "refuse-me");
        EXPECT_EQ(refused.status, r.refusedStatus) << refused.body;
        const reply next = askAsClient(d, stream, "fine now");
        EXPECT_EQ(next.status, 200) << next.body;
        if (r.refusedStatus == 200) {
          // The route that named its model as missing cools; the other
          // served, and serves the next request too.
          EXPECT_NE(refused.body.find("served by beta"), std::string::npos) << refused.body;
          EXPECT_FALSE(cfg->Router->RouteUsable("alpha", "model-a"));
          EXPECT_NE(next.body.find("served by beta"), std::string::npos) << next.body;
          EXPECT_EQ(alpha.Requests().size(), 1u);
        } else {
          // The request's own fault: only the first route was asked, it
          // keeps its place and serves the next request.
          EXPECT_EQ(beta.Requests().size(), 0u);
          EXPECT_TRUE(cfg->Router->RouteUsable("alpha", "model-a"));
          EXPECT_NE(next.body.find("served by alpha"), std::string::npos) << next.body;
        }
        gateway.reset();
      }
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
