// Requests that name conversation state kept on the server they were
// written for (a Responses conversation object, an Anthropic thread), which
// this gateway does not keep: they are refused before anything goes
// upstream, buffered and streamed, and the forms that name no such state
// are served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/serving/turn_pieces.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::reply;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kUnkeptStateKey[] = "unkept-state-client-key";

class UnkeptStateTest : public gateway::testing::dialectGatewayTest {
 protected:
  UnkeptStateTest() : dialectGatewayTest(kUnkeptStateKey) {}

  reply anthropic(const json& body) {
    net::Headers h;
    h.Set("anthropic-version", "2023-06-01");
    return postAsClient("/v1/messages", body.dump(), std::move(h));
  }
};

TEST_F(UnkeptStateTest, NamedServerSideStateIsRefusedBeforeAnythingGoesUpstream) {
  // Every request the upstream is asked is a buffered text answer.
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok"));
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const std::string conversationMessage =
      "conversation is not supported: this gateway keeps no conversation objects; continue a conversation with "
      "previous_response_id, or send the whole history in input";
  const std::string threadMessage =
      "thread is not supported: this gateway keeps no threads; send the whole conversation in messages";

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    for (const json& conversation : {json("conv_1"), json{{"id", "conv_1"}}, json::object(), json(false)}) {
      SCOPED_TRACE(conversation.dump());
      reply got = postAsClient(
          "/v1/responses",
          json{{"model", "vastolin/model-a"}, {"input", "go on"}, {"stream", stream}, {"conversation", conversation}}
              .dump());
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got.body,
                json({{"error", {{"message", conversationMessage}, {"type", "invalid_request_error"}}}}).dump() + "\n");
    }
    // The tool runner of the Anthropic library creates a thread, then
    // continues it with only the new messages.
    const std::vector<json> threads = {
        json{{"type", "create"}},
        json{{"type", "continue"}, {"previous_message_id", "msg_1"}},
        json(true),
    };
    for (const json& thread : threads) {
      SCOPED_TRACE(thread.dump());
      reply got = anthropic({{"model", "vastolin/model-a"},
                             {"max_tokens", 64},
                             {"stream", stream},
                             {"thread", thread},
                             {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, json({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", threadMessage}}}})
                                  .dump() +
                              "\n");
    }
  }
  EXPECT_TRUE(alpha.Requests().empty());
  EXPECT_TRUE(rows().empty());

  // Null names no state, nor does an Anthropic thread of false.
  EXPECT_EQ(postAsClient("/v1/responses",
                         json{{"model", "vastolin/model-a"}, {"input", "hi"}, {"conversation", nullptr}}.dump())
                .status,
            200);
  for (const json& thread : {json(nullptr), json(false)}) {
    SCOPED_TRACE(thread.dump());
    EXPECT_EQ(anthropic({{"model", "vastolin/model-a"},
                         {"max_tokens", 64},
                         {"thread", thread},
                         {"messages", {{{"role", "user"}, {"content", "hi"}}}}})
                  .status,
              200);
  }
  EXPECT_EQ(alpha.Requests().size(), 3u);
}

}  // namespace
}  // namespace vastolin::gateway
