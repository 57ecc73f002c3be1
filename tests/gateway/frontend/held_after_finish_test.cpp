// An upstream that goes on past its finish, end to end: its finish comes
// before it has shown anything, so what follows is held for the walk's
// judgement, and it then sends far more than the hold's bound. The bytes
// held at once (counted at the hold type) stay within the bound in every
// dialect; an answer that shows something past the finish then streams on
// whole and is told as served, and one that shows nothing is judged blank
// at the bound, so the next route answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/stream_hold.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/frontend/anthropic_gateway.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {
namespace {

using ai::internal::streamHold;
using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::kStopEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::reply;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kHeldAfterFinishKey[] = "held-after-finish-test-client-key";
// The bound of the attempt buffer and of the hold after a finish: far less
// than the upstream sends after its finish.
constexpr int64_t kBound = int64_t{64} << 10;
constexpr int kChunksAfterFinish = 4000;
// A line more than the bound: the one in flight while a hold is handed on.
constexpr int64_t kLineSlack = 1024;

// The role, the finish, then chunks of the given content, each numbered
// when it holds {}, then the counts and the end marker.
std::string goesOnPastItsFinish(std::string_view content, const std::string& finish = kRoleEvent + kStopEvent) {
  std::string body = finish;
  for (int i = 0; i < kChunksAfterFinish; ++i) body += ContentEvent(fmt::format(fmt::runtime(content), i));
  return body + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":4001}}\n\n" + kDoneEvent;
}

// Whether the client's stream ends as a finished turn of its dialect.
void expectFinishedTurn(dialect d, const std::string& body) {
  switch (d) {
    case dialect::chat: {
      // The blank line after the end marker is the upstream's to send.
      std::string_view text = body;
      while (text.ends_with('\n')) text.remove_suffix(1);
      EXPECT_TRUE(text.ends_with("data: [DONE]")) << body;
      EXPECT_THAT(body, Not(HasSubstr("stream_failed")));
      break;
    }
    case dialect::anthropic: {
      const std::vector<gateway::testing::clientEvent> events = gateway::testing::clientEvents(body);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().name, "message_stop");
      break;
    }
    case dialect::responses: {
      const std::vector<gateway::testing::responsesEvent> events = gateway::testing::readResponsesEvents(body);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().type, "response.completed");
      break;
    }
  }
}

class HeldAfterFinishTest : public gateway::testing::dialectGatewayTest, public ::testing::WithParamInterface<dialect> {
 protected:
  HeldAfterFinishTest() : dialectGatewayTest(kHeldAfterFinishKey) {
    streamLimits.failoverBufferLimit = kBound;
    streamLimits.tailHoldLimit = kBound;
    // The head goes by its size or content only, never by the clock.
    streamLimits.holdTime = std::chrono::minutes(10);
  }
  // Serves alpha before beta, asks as the client, and checks that the most
  // stream bytes held at once stayed within the bound and, when fills, came
  // near it.
  void askHeld(const FakeUpstream& alpha, const std::function<reply()>& ask, bool fills, reply& got) {
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));
    streamHold::resetPeak();
    const int64_t before = streamHold::heldNow();
    got = ask();
    const int64_t peak = streamHold::peak() - before;
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_LE(peak, kBound + kLineSlack);
    if (fills) {
      EXPECT_GE(peak, kBound / 2) << "the hold never filled";
    }
  }
  // That alpha served the whole turn and beta was never asked, and the
  // ledger's one row, which rows holds after.
  void expectServedByAlpha(dialect d, const reply& got, std::vector<UsageRow>& rows) {
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "alpha");
    EXPECT_THAT(got.body, Not(HasSubstr("from beta")));
    EXPECT_TRUE(beta.Requests().empty());
    expectFinishedTurn(d, got.body);
    rows = rowsOnceFinal();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Provider, "alpha");
    EXPECT_EQ(rows[0].FinalOutcome, "served");
  }

  // The route after alpha, which answers at once.
  FakeUpstream beta{[](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "text/event-stream", kRoleEvent + ContentEvent("from beta") + kStopEvent + kDoneEvent);
  }};
};

// An upstream that sends the events of body to every request.
FakeUpstream::Reply sendingEvents(std::string body) {
  return [body = std::move(body)](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "text/event-stream", body);
  };
}

TEST_P(HeldAfterFinishTest, TextAfterAnEarlyFinishStreamsOnOnceTheHoldIsFullAndIsServed) {
  const dialect d = GetParam();
  FakeUpstream alpha(sendingEvents(goesOnPastItsFinish("tok{} ")));
  reply got;
  ASSERT_NO_FATAL_FAILURE(askHeld(alpha, [&] { return askAsClient(d, true, "hi"); }, true, got));
  // Everything the upstream sent after its finish reached the client.
  EXPECT_THAT(got.body, HasSubstr("tok0 "));
  EXPECT_THAT(got.body, HasSubstr(fmt::format("tok{} ", kChunksAfterFinish - 1)));
  std::vector<UsageRow> rows;
  ASSERT_NO_FATAL_FAILURE(expectServedByAlpha(d, got, rows));
  // The counts came after the bound, as the stream went on.
  EXPECT_EQ(rows[0].InputTokens, 7);
  EXPECT_EQ(rows[0].OutputTokens, 4001);
  EXPECT_EQ(streamHold::heldNow(), 0);
}

TEST_P(HeldAfterFinishTest, BlankChunksAfterAnEarlyFinishEndTheAttemptAtTheBoundAndTheNextRouteAnswers) {
  const dialect d = GetParam();
  FakeUpstream alpha(sendingEvents(goesOnPastItsFinish(" ")));
  reply got;
  ASSERT_NO_FATAL_FAILURE(askHeld(alpha, [&] { return askAsClient(d, true, "hi"); }, true, got));
  // Nothing of the blank answer went out; the next route's answer did.
  EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "beta");
  EXPECT_THAT(got.body, HasSubstr("from beta"));
  EXPECT_EQ(beta.Requests().size(), 1u);
  expectFinishedTurn(d, got.body);

  const std::vector<UsageRow> rows = rowsOnceFinal(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Provider, "alpha");
  EXPECT_NE(rows[0].Outcome, "ok");
  // The attempt ended at the bound: the counts after it were never read.
  EXPECT_EQ(rows[0].OutputTokens, 0);
  EXPECT_EQ(rows[1].Provider, "beta");
  EXPECT_EQ(rows[1].FinalOutcome, "served");
  EXPECT_EQ(streamHold::heldNow(), 0);
}

// A call and then its finish show an Anthropic client nothing before the
// finish (it is shown whole calls only, at the end), so blank chunks after
// it fill the hold; the attempt ends there with the call it read, which is
// served. A chat or Responses client was shown the call as it came, so
// nothing after it waits.
TEST_P(HeldAfterFinishTest, ACallBeforeAnEarlyFinishIsServedWithWhatTheFullHoldHolds) {
  const dialect d = GetParam();
  const std::string call =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
      "\"type\":\"function\",\"function\":{\"name\":\"lookup\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n";
  FakeUpstream alpha(sendingEvents(goesOnPastItsFinish(" ", kRoleEvent + call)));
  reply got;
  ASSERT_NO_FATAL_FAILURE(askHeld(alpha, [&] { return askWithToolAsClient(d, true, "look it up"); }, false, got));
  EXPECT_THAT(got.body, HasSubstr("lookup"));
  std::vector<UsageRow> rows;
  ASSERT_NO_FATAL_FAILURE(expectServedByAlpha(d, got, rows));
  EXPECT_EQ(streamHold::heldNow(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryDialect, HeldAfterFinishTest, ::testing::ValuesIn(gateway::testing::kDialects),
                         [](const ::testing::TestParamInfo<dialect>& info) {
                           return gateway::testing::dialectTestName(info.param);
                         });

}  // namespace
}  // namespace vastolin::gateway
