// How one refused attempt is judged, through the real server with two
// routes of one model: a refusal that names the model fails over, one that
// blames the request ends the walk and moves no route, one beyond the
// route's own limit asks the next route and cools none, a body cut by a
// reset fails over alike buffered and streamed, an error object in place of
// an answer is judged by its words, and a streamed send judges a long
// refusal as the buffered one does. Every case runs in every dialect,
// buffered and streamed, then an ordinary request follows.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/refusal_fixtures.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/frontend/refusing_upstream.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::RefusalBody;
using ai::testing::SeenRequest;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::errorObject;
using gateway::testing::kDialects;
using gateway::testing::refusingUpstream;
using gateway::testing::refusingWhen;
using gateway::testing::reply;
using gateway::testing::upstreamRefusal;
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
  return refusingWhen(std::move(name), status, std::move(body), [refuses](const SeenRequest& seen) {
    return refuses && seen.body.find("refuse-me") != std::string::npos;
  });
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

TEST_F(AttemptJudgementTest, ARefusalIsJudgedByItsOwnWordsAndItsConsequencesFollow) {
  struct row {
    const char* name;
    upstreamRefusal refusal;
    bool bothRefuse = false;  // beta refuses alike
    bool tools = false;       // the request offers a tool
    // What the client got: 200 from beta, 400 with the upstream's words
    // (shows, and its code when there is one), 502 when nothing served.
    int clientStatus = 200;
    std::string shows{};
    std::string code{};
    bool betaAsked = true;
    bool alphaCools = false;
    std::string coolReason{};  // alpha's, when it cools
  };
  const std::string context = RefusalBody("openai-context-length.json");
  const std::vector<row> rows = {
      // A 422 that names neither the request nor the model is the route's.
      {.name = "a 422 of a loading model",
       .refusal = {422, RefusalBody("loading-422.json")},
       .alphaCools = true,
       .coolReason = "unusable"},
      {.name = "a 422 of an overloaded backend",
       .refusal = {422, RefusalBody("overloaded-422.json")},
       .alphaCools = true,
       .coolReason = "unusable"},
      {.name = "a 422 with a top-level message",
       .refusal = {422, RefusalBody("top-level-message-422.json")},
       .alphaCools = true,
       .coolReason = "unusable"},
      // What a refusal quotes of the client's text decides nothing: it
      // names the request, which every route would refuse.
      {.name = "a refusal quoting the client's words on rate limits",
       .refusal = {400, RefusalBody("openai-flagged-rate-limit.json")},
       .bothRefuse = true,
       .clientStatus = 400,
       .shows = "is flagged",
       .betaAsked = false},
      {.name = "a validation entry quoting the client's words on credits",
       .refusal = {422, RefusalBody("fastapi-validation-credits.json")},
       .bothRefuse = true,
       .clientStatus = 400,
       .shows = "String should have at most 10 characters",
       .betaAsked = false},
      // "model" and "not found" in one message are no missing model.
      {.name = "a tool choice naming a function not found",
       .refusal = {400, RefusalBody("openai-tool-choice-not-found.json")},
       .bothRefuse = true,
       .clientStatus = 400,
       .shows = "not found in tools",
       .betaAsked = false},
      // Beyond the first route's own limit: the second, with room, serves.
      {.name = "a context length refusal", .refusal = {400, context}},
      {.name = "an output cap refusal", .refusal = {400, RefusalBody("groq-output-cap.json")}},
      {.name = "a server without its tool parser",
       .refusal = {400, RefusalBody("vllm-auto-tool-choice.json")},
       .tools = true},
      {.name = "a context length refusal of every route",
       .refusal = {400, context},
       .bothRefuse = true,
       .clientStatus = 400,
       .shows = "maximum context length is 128000 tokens",
       .code = "context_length_exceeded"},
      // A cut body is the route's failure to answer, buffered or streamed,
      // and never what the client is shown.
      {.name = "a refusal cut by a reset",
       .refusal = {400, context, true},
       .alphaCools = true,
       .coolReason = "inconclusive"},
      {.name = "a refusal cut by a reset on every route",
       .refusal = {400, context, true},
       .bothRefuse = true,
       .clientStatus = 502,
       .alphaCools = true,
       .coolReason = "inconclusive"},
      // An error object in place of an answer, by its words.
      {.name = "a rate limit as an error object in a 200",
       .refusal = {200, RefusalBody("openai-rate-limit-in-200.json")},
       .alphaCools = true,
       .coolReason = "rate-limited"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", dialectName(d), stream ? "streamed" : "buffered"));
        net::testing::FakeServer alpha(refusingUpstream("alpha", r.refusal, true));
        net::testing::FakeServer beta(refusingUpstream("beta", r.refusal, r.bothRefuse));
        const std::string tools = "    supports_tools: true\n";
        start("providers:\n" +
              gateway::testing::providerEntry("alpha", alpha.URL("/v1"), "model-a", 1,
                                              "    api_key_env: ALPHA_KEY\n" + tools) +
              gateway::testing::providerEntry("beta", beta.URL("/v1"), "model-a", 2,
                                              "    api_key_env: BETA_KEY\n" + tools));

        const reply refused =
            r.tools ? askWithToolAsClient(d, stream, "refuse-me") : askAsClient(d, stream, "refuse-me");
        EXPECT_EQ(refused.status, r.clientStatus) << refused.body;
        EXPECT_EQ(alpha.Requests().size(), 1u);
        EXPECT_EQ(beta.Requests().size(), r.betaAsked ? 1u : 0u);
        if (r.clientStatus == 200) {
          EXPECT_NE(refused.body.find("served by beta"), std::string::npos) << refused.body;
        } else if (r.clientStatus == 400) {
          const json error = errorObject(refused.body);
          EXPECT_NE(error.value("message", "").find(r.shows), std::string::npos) << refused.body;
          if (!r.code.empty()) {
            EXPECT_EQ(error.value("code", ""), r.code) << refused.body;
          }
        } else {
          // Nothing of the cut body reaches the client.
          EXPECT_EQ(refused.body.find("maximum context length"), std::string::npos) << refused.body;
        }
        EXPECT_EQ(!cfg->Router->RouteUsable("alpha", "model-a"), r.alphaCools);
        if (r.alphaCools) {
          EXPECT_EQ(cfg->Router->RouteCooldownReason("alpha", "model-a"), r.coolReason);
        }

        // The next request is served unless both cool: by beta when alpha
        // cools, by alpha when the walk ended on it, else by whichever
        // served last.
        const bool betaCools = !cfg->Router->RouteUsable("beta", "model-a");
        const reply next = askAsClient(d, stream, "fine now");
        if (r.alphaCools && betaCools) {
          EXPECT_EQ(next.status, 503) << next.body;
        } else {
          EXPECT_EQ(next.status, 200) << next.body;
          const char* by = r.alphaCools ? "served by beta" : r.betaAsked ? "served by " : "served by alpha";
          EXPECT_NE(next.body.find(by), std::string::npos) << next.body;
        }
        gateway.reset();
      }
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
