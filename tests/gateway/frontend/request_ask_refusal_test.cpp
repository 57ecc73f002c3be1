// A refusal of what one request carries, a value of a member or a stream
// the upstream's account may not be sent, is that request's limit on that
// route, through the real server in every dialect: the upstream refuses
// only the requests that carry it and serves the rest. With one route the
// client that carried it gets the upstream's 400 with its words, and
// another client's request without it is served by that route at once;
// with two routes the second serves it, and the first keeps its place for
// the next request.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/refusal_fixtures.h"
#include "ai/route_health.h"
#include "ai/router.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"
#include "gateway/serving/turn_pieces.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::RefusalBody;
using ai::testing::SeenRequest;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::errorObject;
using gateway::testing::kDialects;
using gateway::testing::refusingWhen;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using nlohmann::json;

constexpr char kAskClientKey[] = "request-ask-refusal-test-key";

class RequestAskRefusalTest : public gateway::testing::dialectGatewayTest {
 protected:
  RequestAskRefusalTest() : dialectGatewayTest(kAskClientKey) {}
};

// An upstream that refuses with body each request that carries what the
// refusal names, and answers "served by <name>" to any other.
FakeUpstream::Reply refusingWhatItCarries(std::string name, std::string body,
                                          std::function<bool(const json&)> carries) {
  return refusingWhen(std::move(name), 400, std::move(body),
                      [carries = std::move(carries)](const SeenRequest& seen) { return carries(upstreamBody(seen)); });
}

TEST_F(RequestAskRefusalTest, ARefusalOfWhatOneRequestCarriesMovesThatRequestAlone) {
  struct row {
    const char* name;
    std::string body;
    std::function<bool(const json&)> carries;  // what the upstream refuses
    json extra;                                // what the refused client sends besides its turn
    bool refusedStreams;                       // the refused client streams; the other does not
    std::string shows;                         // the upstream's words the refused client is shown
  };
  const std::vector<row> rows = {
      {"a temperature the model does not take", RefusalBody("openai-unsupported-value.json"),
       [](const json& asked) { return asked.contains("temperature"); }, json{{"temperature", 0.2}}, false,
       "'temperature' does not support 0.2 with this model"},
      {"a temperature the model does not take, streamed", RefusalBody("openai-unsupported-value.json"),
       [](const json& asked) { return asked.contains("temperature"); }, json{{"temperature", 0.2}}, true,
       "'temperature' does not support 0.2 with this model"},
      {"a stream the organisation may not be sent", RefusalBody("openai-verify-to-stream.json"),
       [](const json& asked) { return asked.value("stream", false); }, json::object(), true,
       "Your organization must be verified to stream this model"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const dialect d : kDialects) {
      SCOPED_TRACE(dialectName(d));
      {
        // One route: the refused client is told why, and the next client's
        // request is served there at once.
        FakeUpstream only(refusingWhatItCarries("solo", r.body, r.carries));
        start(solo(only.URL("/v1"), false));
        const reply refused = askAsClient(d, r.refusedStreams, "hello", "vastolin/model-s", r.extra);
        EXPECT_EQ(refused.status, 400) << refused.body;
        const json error = errorObject(refused.body);
        EXPECT_NE(error.value("message", "").find(r.shows), std::string::npos) << refused.body;
        EXPECT_TRUE(cfg->Router->RouteUsable("solo", "model-s"));
        const reply next = askAsClient(d, false, "hello", "vastolin/model-s");
        EXPECT_EQ(next.status, 200) << next.body;
        EXPECT_NE(next.body.find("served by solo"), std::string::npos) << next.body;
        EXPECT_EQ(only.Requests().size(), 2u);
        gateway.reset();
      }
      {
        // Two routes: the second serves the refused request, and the first
        // neither cools nor is put behind the others for the next one.
        FakeUpstream alpha(refusingWhatItCarries("alpha", r.body, r.carries));
        FakeUpstream beta(refusingWhatItCarries("beta", r.body, [](const json&) { return false; }));
        start(pair(alpha.URL("/v1"), beta.URL("/v1")));
        const reply moved = askAsClient(d, r.refusedStreams, "hello", "vastolin/model-a", r.extra);
        EXPECT_EQ(moved.status, 200) << moved.body;
        EXPECT_NE(moved.body.find("served by beta"), std::string::npos) << moved.body;
        EXPECT_EQ(alpha.Requests().size(), 1u);
        EXPECT_TRUE(cfg->Router->RouteUsable("alpha", "model-a"));
        EXPECT_EQ(ai::internal::partsOf(*cfg->Router).health.LastOutcomes("alpha").second, 0);
        gateway.reset();
      }
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
