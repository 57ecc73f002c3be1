// An upstream stream that says its generation failed ("finish_reason":
// "error", or "abort" as an engine that aborted it says), end to end: the
// gateway's route table served on 127.0.0.1. Once the first route's text
// reached the client (no attempt buffer, over two routes), the client's
// stream ends with its dialect's error event, never with a normal end, no
// second route adds to it, and the ledger says the request failed; counts
// that come late after the finish are waited for without letting the held
// head out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/anthropic_gateway.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kFailedGenerationKey[] = "failed-generation-test-client-key";
// The finish event of each way an upstream says so.
const std::vector<std::string> kFailedFinishEvents = {
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"error\"}]}\n\n",
    "data: {\"id\":\"chatcmpl-8f3a\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"Qwen/Qwen3-8B\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"},\"logprobs\":null,"
    "\"finish_reason\":\"abort\"}]}\n\n",
};

class FailedGenerationTest : public gateway::testing::dialectGatewayTest, public ::testing::WithParamInterface<dialect> {
 protected:
  FailedGenerationTest() : dialectGatewayTest(kFailedGenerationKey) {}
};

TEST_P(FailedGenerationTest, AFailedFinishAfterTextWentOutEndsTheStreamWithTheDialectsErrorEvent) {
  const dialect d = GetParam();
  // Without the buffer a second route would need, the text goes out as it
  // comes.
  streamLimits.failoverBufferLimit = 0;
  for (const std::string& finishEvent : kFailedFinishEvents) {
    SCOPED_TRACE(finishEvent);
    FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("partial answer") + finishEvent + kDoneEvent);
    });
    FakeUpstream beta([](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, "text/event-stream",
                 kRoleEvent + ContentEvent("from beta") + ai::testing::kStopEvent + kDoneEvent);
    });
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));

    const reply got = askAsClient(d, true, "hi");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
    EXPECT_THAT(got.body, HasSubstr("partial answer"));
    EXPECT_THAT(got.body, Not(HasSubstr("from beta")));
    EXPECT_TRUE(beta.Requests().empty());
    switch (d) {
      case dialect::chat: {
        const std::vector<json> payloads = gateway::testing::dataPayloads(got.body);
        ASSERT_FALSE(payloads.empty());
        EXPECT_EQ(payloads.back().value("error", json::object()).value("code", ""), "stream_failed") << got.body;
        for (const json& p : payloads)
          for (const json& choice : p.value("choices", json::array()))
            EXPECT_TRUE(choice.value("finish_reason", json()).is_null()) << "told as finished: " << p.dump();
        break;
      }
      case dialect::anthropic: {
        const std::vector<gateway::testing::clientEvent> events = gateway::testing::clientEvents(got.body);
        EXPECT_THAT(gateway::testing::clientEventNames(events),
                    ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]", "error"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().data.value("error", json::object()).value("type", ""), "api_error");
        break;
      }
      case dialect::responses: {
        const std::vector<gateway::testing::responsesEvent> events = gateway::testing::readResponsesEvents(got.body);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, "response.failed");
        for (const auto& e : events) EXPECT_NE(e.type, "response.completed");
        break;
      }
    }
    if (d != dialect::responses) {
      EXPECT_THAT(log.Find("stream failed after response began"), HasSubstr("category=stream_dropped"));
    }
    EXPECT_EQ(log.Find("request routed"), "");
    // The ledger says what the client was told.
    const std::vector<UsageRow> rows = rowsOnceFinal(2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Provider, "alpha");
    EXPECT_TRUE(rows[1].isClosing());
    EXPECT_EQ(rows[1].Outcome, "failed");
    gateway.reset();
  }
}

// The counts of a failed generation may come well after its finish: the
// relay waits for them, and the head the hold keeps (white space, which
// shows the client nothing) does not go out meanwhile by the hold's time,
// so that the request fails as the buffered one does, with the counts.
TEST_P(FailedGenerationTest, CountsThatComeLateAfterAFailedFinishLetNothingOut) {
  const dialect d = GetParam();
  streamLimits = ai::StreamLimits{};
  const auto late = streamLimits.holdTime * 2;
  FakeUpstream solo([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (!gateway::testing::upstreamBody(seen).value("stream", false)) {
      WriteReply(w, 200, "application/json",
                 R"({"choices":[{"index":0,"message":{"role":"assistant","content":"  "},"finish_reason":"error"}],)"
                 R"("usage":{"prompt_tokens":7,"completion_tokens":2}})");
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (w.Write(kRoleEvent + ContentEvent("  ") + kFailedFinishEvents.front()) || w.Flush()) return;
    // Past the hold's time, however slow the gateway.
    std::this_thread::sleep_for(late);
    (void)w.Write("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n" +
                  kDoneEvent);
  });
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    // Each on a router of its own: the failure cools the route.
    gateway.reset();
    start(dialectGatewayTest::solo(solo.URL("/v1"), false));
    const reply got = askAsClient(d, stream, "hi", "vastolin/model-s");
    EXPECT_EQ(got.status, 502) << got.body;
    const std::vector<UsageRow> all = rowsOnceFinal(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Provider, "solo");
    EXPECT_EQ(all[0].InputTokens, 7);
    EXPECT_EQ(all[0].OutputTokens, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, FailedGenerationTest, ::testing::ValuesIn(gateway::testing::kDialects),
                         [](const ::testing::TestParamInfo<dialect>& info) {
                           return gateway::testing::dialectTestName(info.param);
                         });

}  // namespace
}  // namespace vastolin::gateway
