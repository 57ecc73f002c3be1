// The Responses road end to end: the gateway's route table served on
// 127.0.0.1, fake upstreams on 127.0.0.1 behind the real upstream client,
// and what the client, the upstream, the response store and the log see,
// buffered and streamed, over continued conversations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/config/config.h"
#include "gateway/conversations/response_state.h"
#include "gateway/frontend/responses_gateway.h"
#include "gateway/dialects/responses.h"
#include "gateway/dialects/responses_events.h"
#include "gateway/dialects/responses_result.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/routed_turn.h"
#include "gateway/usage/usage_row.h"
#include "net/fake_server.h"
#include "net/recorder.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::eventTypes;
using gateway::testing::kResponsesSSE;
using gateway::testing::numberedInOrder;
using gateway::testing::partialThenReset;
using gateway::testing::providerEntry;
using gateway::testing::readResponsesEvents;
using gateway::testing::reply;
using gateway::testing::responsesEvent;
using gateway::testing::streamed;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamBody;
using gateway::testing::upstreamEvent;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamText;
using gateway::testing::upstreamToolDelta;
using gateway::testing::writeUpstreamError;
using net::testing::FakeServer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kResponsesClientKey[] = "responses-test-client-key";
// One wording covers an unknown id, an expired one and one of another scope, and the tests compare
// whole bodies with it, so a caller cannot tell from the answer which of the three it met.
constexpr std::string_view kUnknownPrevious = "previous_response_id is unknown, expired, or belongs to another user";

// Closes a streamed upstream answer with 6 input and 4 output tokens, so a streamed result reads
// 6, 4 and 10 in total. A buffered upstreamText answer counts 5 and 3 instead, which keeps the two
// forms apart in the usage checks.
std::string finishEvent(std::string_view reason) { return upstreamFinish(reason, 6, 4); }

// A conversation of one user message, in the form the response store's put takes. Tests plant it
// directly under a scope and time of their choosing, which a request sent by the client could not
// do.
std::vector<ai::ChatMessage> saidByUser(std::string text) {
  ai::ChatMessage m;
  m.Role = "user";
  m.Content = std::move(text);
  return {m};
}

// The tests start their own gateway after their upstreams, because the provider configuration
// needs the upstreams' URLs. The constructor only fixes the client key.
class ResponsesTest : public gateway::testing::responsesGatewayTest {
 protected:
  ResponsesTest() : responsesGatewayTest(kResponsesClientKey) {}
};

// Three turns are chained by id against one upstream that numbers its answers. The number in
// "answer 1" and "answer 2" shows which turn a message in a later history came from. Both
// providers of the pair point at the same upstream under different paths, so its request list
// holds whatever either of them is sent.
TEST_F(ResponsesTest, AFirstTurnAndItsContinuations) {
  std::atomic<int> answers{0};
  FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText(fmt::format("answer {}", ++answers)));
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));

  // Cut down to whole seconds because created_at is a count of whole seconds. A finer starting
  // time could be later than the created_at of a response made within the same second, and the
  // comparison below would fail.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  reply first = respond(json{{"model", "vastolin/model-a"}, {"instructions", " Be brief. "}, {"input", "hello"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers.Get("X-Vastolin-Provider"), "alpha");
  EXPECT_EQ(first.headers.Get("X-Vastolin-Model"), "model-a");
  EXPECT_EQ(first.headers.Get("X-Vastolin-Requested-Model"), "vastolin/model-a");
  EXPECT_THAT(first.headers.Get("X-Vastolin-Latency-Ms"), MatchesRegex("[0-9]+"));
  EXPECT_THAT(first.headers.Get("X-Vastolin-Request-Id"), MatchesRegex("req_[A-Za-z0-9_-]{12}"));
  const json result = json::parse(first.body);
  // Members sorted, compact, one newline.
  EXPECT_EQ(first.body, result.dump() + "\n");
  // The ids and the creation time differ on each run, so they are checked by pattern or bound and
  // then copied into the expected object. Everything else in the result is compared with fixed
  // values, so an added or missing member fails the test as well.
  const std::string id = result["id"];
  EXPECT_THAT(id, MatchesRegex("resp_[A-Za-z0-9_-]{12}"));
  EXPECT_GE(result["created_at"].get<int64_t>(), before);
  const std::string messageID = result["output"][0]["id"];
  EXPECT_THAT(messageID, MatchesRegex("msg_[A-Za-z0-9_-]{12}"));
  json want = {{"id", id},
               {"object", "response"},
               {"created_at", result["created_at"]},
               {"status", "completed"},
               {"error", nullptr},
               {"incomplete_details", nullptr},
               {"model", "vastolin/model-a"},
               {"output", json::parse(R"([{"id":")" + messageID + R"(","type":"message","status":"completed",
                 "role":"assistant","content":[{"type":"output_text","text":"answer 1","annotations":[]}]}])")},
               {"parallel_tool_calls", true},
               {"previous_response_id", nullptr},
               {"store", true},
               {"text", {{"format", {{"type", "text"}}}}},
               {"usage", json::parse(R"({"input_tokens":5,"output_tokens":3,"total_tokens":8,
                                         "output_tokens_details":{"reasoning_tokens":0}})")}};
  // The usage is the one upstreamText reports, renamed for this dialect: 5 input and 3 output
  // tokens, 8 in total.
  EXPECT_EQ(result, want);
  ASSERT_EQ(alpha.Requests().size(), 1u);
  json up = upstreamBody(alpha.Requests()[0]);
  EXPECT_EQ(up["model"], "model-a");
  // The instructions arrive with a space on either side and leave trimmed, as a system message
  // ahead of the input.
  EXPECT_EQ(up["messages"], json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}])"));
  EXPECT_THAT(log.Find("request routed"), HasSubstr("requested=vastolin/model-a provider=alpha model=model-a"));

  // Continued without instructions: the stored turn, no system message; the
  // id is trimmed for the look-up and echoed as sent.
  json second = served({{"model", "vastolin/model-a"},
                        {"previous_response_id", "  " + id + " "},
                        {"input", {{{"role", "user"}, {"content", "again"}}}}});
  EXPECT_EQ(second["previous_response_id"], "  " + id + " ");
  EXPECT_NE(second["id"], id);
  ASSERT_EQ(alpha.Requests().size(), 2u);
  // The client sent only "again" this time. The two messages before it come from the store, which
  // keeps the answer along with the question, while the first turn's "Be brief." is not carried
  // over.
  EXPECT_EQ(upstreamBody(alpha.Requests()[1])["messages"], json::parse(R"([{"role":"user","content":"hello"},
    {"role":"assistant","content":"answer 1"},{"role":"user","content":"again"}])"));

  // New instructions come before the whole conversation.
  served({{"model", "vastolin/model-a"},
          {"previous_response_id", second["id"]},
          {"instructions", "New rules"},
          {"input", "third"}});
  ASSERT_EQ(alpha.Requests().size(), 3u);
  // The second response was stored with the whole conversation up to its own answer, so following
  // one id is enough to get both earlier turns: four stored messages, then the new input.
  EXPECT_EQ(upstreamBody(alpha.Requests()[2])["messages"], json::parse(R"([{"role":"system","content":"New rules"},
    {"role":"user","content":"hello"},{"role":"assistant","content":"answer 1"},{"role":"user","content":"again"},
    {"role":"assistant","content":"answer 2"},{"role":"user","content":"third"}])"));
  // Each turn is stored under its own id and does not replace the one it continues, so three turns
  // leave three entries.
  EXPECT_EQ(cfg->responseStates->size(), 3u);

  std::vector<UsageRow> got = rowsOnceFinal(3);
  ASSERT_EQ(got.size(), 3u);
  for (const UsageRow& r : got) EXPECT_EQ(r.FinalOutcome, "served");
}

// Four ids that must not be found for four different reasons: stored in another scope, past its
// lifetime, answered with storing off, and never given out. A fifth, planted in the caller's own
// scope at the present time, shows that the look-up does work.
TEST_F(ResponsesTest, AConversationContinuesOnlyInItsScopeWhileItIsKept) {
  FakeUpstream alpha(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", upstreamText("ok")); });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const base::Time now = base::Now();
  const std::string seatScope = std::string(64, 'a');
  ASSERT_TRUE(cfg->responseStates->put(seatScope, "resp_seat", saidByUser("a seat's"), now));
  // Dated one full lifetime back. The put itself still succeeds, so the entry is refused because
  // of its age when it is looked up and not because it was never stored.
  ASSERT_TRUE(cfg->responseStates->put("local", "resp_old", saidByUser("old"), now - responseStateTTL));
  ASSERT_TRUE(cfg->responseStates->put("local", "resp_mine", saidByUser("mine"), now));

  // A response that is not stored still gets an id, and that id serves below as one the client has
  // really seen but cannot continue.
  json unstored = served({{"model", "vastolin/model-a"}, {"input", "x"}, {"store", false}});
  EXPECT_EQ(unstored["store"], false);
  // Counted after the unstored turn, which did go upstream. From here to the second count, refused
  // requests must add neither an upstream request nor a usage row.
  const size_t requestsBefore = alpha.Requests().size();
  const size_t rowsBefore = rowsOnceFinal().size();

  const std::string notFound =
      json{{"error", {{"message", kUnknownPrevious}, {"type", "invalid_request_error"}}}}.dump() + "\n";
  for (const std::string& previous : {std::string("resp_seat"), std::string("resp_old"),
                                     unstored["id"].get<std::string>(), std::string("resp_never")}) {
    SCOPED_TRACE(previous);
    // The look-up happens before any stream is opened, so a client that asked for a stream still
    // gets a plain 404 with a JSON body.
    for (const bool stream : {false, true}) {
      reply got = respond(
          json{{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", previous}, {"stream", stream}});
      EXPECT_EQ(got.status, 404);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got.body, notFound);
    }
  }
  // An empty input is refused before any look-up.
  reply empty = respond(json{{"model", "vastolin/model-a"}, {"input", json::array()}, {"previous_response_id", "resp_mine"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_THAT(empty.body, HasSubstr("\"input is required\""));
  EXPECT_EQ(alpha.Requests().size(), requestsBefore);
  EXPECT_EQ(rows().size(), rowsBefore);

  served({{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", "resp_mine"}});
  ASSERT_EQ(alpha.Requests().size(), requestsBefore + 1);
  // The first message upstream is the planted one, which proves that the stored conversation was
  // used and not merely that the request was accepted.
  EXPECT_EQ(upstreamBody(alpha.Requests().back())["messages"][0]["content"], "mine");
}

// A seat can continue only its own conversations, and the local caller none
// of them.
TEST_F(ResponsesTest, ASeatsConversationsBelongToItsScope) {
  FakeUpstream alpha(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", upstreamText("ok")); });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const credentialClaims alice{.Issuer = "https://issuer.test", .Subject = "alice"};
  // Seat requests go straight to the Responses handler with the claims placed in the request
  // context, while the local caller's go through the served gateway. Both use the same cfg and so
  // share one response store, without which the refusals below would prove nothing.
  auto asSeat = [&](const json& body, const std::optional<credentialClaims>& claims) {
    return respondAsSeat(body, claims);
  };

  const std::string local = served({{"model", "vastolin/model-a"}, {"input", "from local"}})["id"];
  auto [seatStatus, seatResult] = asSeat({{"model", "vastolin/model-a"}, {"input", "from alice"}}, alice);
  ASSERT_EQ(seatStatus, 200) << seatResult.dump();
  const std::string seatID = seatResult["id"];
  // The scope is worked out here with a different token from the one respondAsSeat uses, and the
  // entry is still found. A scope therefore follows the claims and not the token, so a seat keeps
  // its conversations when its token changes.
  const std::string aliceScope = responseScope(withRequestCredential(base::Context(), "t", alice));
  EXPECT_TRUE(cfg->responseStates->get(aliceScope, seatID, base::Now()).has_value());

  // Three crossings are refused: alice with the local caller's id, bob with alice's, and the local
  // caller with alice's. Bob has the same issuer as alice and differs only in the subject, so the
  // issuer alone cannot make up the scope.
  EXPECT_EQ(asSeat({{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", local}}, alice).first, 404);
  const credentialClaims bob{.Issuer = "https://issuer.test", .Subject = "bob"};
  EXPECT_EQ(asSeat({{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", seatID}}, bob).first, 404);
  EXPECT_EQ(respond(json{{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", seatID}}).status, 404);
  // The id that was just refused to bob and to the local caller still works for alice, so those
  // refusals neither removed nor changed the entry.
  auto [again, continued] =
      asSeat({{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", seatID}}, alice);
  EXPECT_EQ(again, 200) << continued.dump();
  EXPECT_EQ(upstreamBody(alpha.Requests().back())["messages"][0]["content"], "from alice");
}

TEST_F(ResponsesTest, FunctionCallsAreAnsweredAndTheirOutputsSentBack) {
  // The second call has empty arguments on purpose: what the client is shown and what goes back
  // upstream differ for it.
  const json calls = json::parse(R"([
    {"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}},
    {"id":"call_2","type":"function","function":{"name":"lookup","arguments":""}}])");
  // The upstream picks its answer from the last message alone: a tool message means the outputs
  // have arrived and ends the exchange, anything else gets text and both calls.
  FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest& seen) {
    if (upstreamBody(seen)["messages"].back()["role"] == "tool")
      WriteReply(w, 200, "application/json", upstreamText("done"));
    else
      WriteReply(w, 200, "application/json",
                 upstreamAnswer({{"role", "assistant"}, {"content", "Let me look."}, {"tool_calls", calls}}));
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const json tool = {{"type", "function"}, {"name", "lookup"}, {"parameters", {{"type", "object"}}}};

  json first = served({{"model", "vastolin/model-a"}, {"input", "find it"}, {"tools", {tool}}});
  const json& output = first["output"];
  // The text and each call become separate output items in that order, so one upstream message
  // with two calls gives three items.
  ASSERT_EQ(output.size(), 3u) << first.dump();
  EXPECT_EQ(output[0]["type"], "message");
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_THAT(output[i]["id"].get<std::string>(), MatchesRegex("fc_[A-Za-z0-9_-]{12}"));
    EXPECT_EQ(output[i]["type"], "function_call");
    EXPECT_EQ(output[i]["status"], "completed");
    EXPECT_EQ(output[i]["name"], "lookup");
  }
  // call_id is the upstream's own id and is what the client's output must name. The item's "fc_"
  // id, checked in the loop above, is made by the gateway and is a different value.
  EXPECT_EQ(output[1]["call_id"], "call_1");
  EXPECT_EQ(output[1]["arguments"], "{\"q\":1}");
  EXPECT_EQ(output[2]["call_id"], "call_2");
  // Empty arguments are shown to the client as "{}", which parses as JSON. The stored call keeps
  // the upstream's empty string, as the history sent in the next turn shows.
  EXPECT_EQ(output[2]["arguments"], "{}");
  ASSERT_EQ(alpha.Requests().size(), 1u);
  // In this dialect a function's name and parameters sit directly on the tool; upstream they are
  // nested under "function".
  EXPECT_EQ(upstreamBody(alpha.Requests()[0])["tools"],
            json::parse(R"([{"type":"function","function":{"name":"lookup","parameters":{"type":"object"}}}])"));

  // Only the two outputs are sent. The calls they answer come from the stored response, so each
  // call_id must match one kept there.
  json second = served({{"model", "vastolin/model-a"},
                        {"previous_response_id", first["id"]},
                        {"tools", {tool}},
                        {"input",
                         {{{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "42"}},
                          {{"type", "function_call_output"}, {"call_id", "call_2"}, {"output", "43"}}}}});
  EXPECT_EQ(second["output"][0]["content"][0]["text"], "done");
  ASSERT_EQ(alpha.Requests().size(), 2u);
  // The stored answer goes back as two assistant messages, the text first and then the calls with
  // null content. The order matters: the tool messages have to follow the message that holds their
  // calls, so the text may not stand between them.
  EXPECT_EQ(upstreamBody(alpha.Requests()[1])["messages"], json::parse(R"([
    {"role":"user","content":"find it"},
    {"role":"assistant","content":"Let me look."},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}},
      {"id":"call_2","type":"function","function":{"name":"lookup","arguments":""}}]},
    {"role":"tool","content":"42","tool_call_id":"call_1"},
    {"role":"tool","content":"43","tool_call_id":"call_2"}])"));
}

TEST_F(ResponsesTest, AStreamedAnswerIsNumberedEventsEndingInTheResult) {
  // The first turn is answered as a stream and the continuation as a buffered answer, so the test
  // also covers a conversation that changes form between turns.
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (!streamed(seen)) {
      WriteReply(w, 200, "application/json", upstreamText("next"));
      return;
    }
    // The text is cut into "Hel" and "lo", and only the first piece is written out by hand,
    // because it has to name a model for the check on the public model id below.
    WriteReply(w, 200, kResponsesSSE,
               kRoleEvent + upstreamEvent({{"model", "model-a"}, {"choices", {{{"delta", {{"content", "Hel"}}}}}}}) +
                   ContentEvent("lo") + finishEvent("stop") + kDoneEvent);
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));

  reply got = respond(json{{"model", "auto"}, {"input", "hi"}, {"stream", true}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), kResponsesSSE);
  EXPECT_EQ(got.headers.Get("X-Vastolin-Model"), "model-a");
  std::vector<responsesEvent> ev = readResponsesEvents(got.body);
  // Two pieces of text give two delta events. Around them the item and its content part are each
  // opened before the text and closed after it, in reverse order, and the completed event comes
  // last.
  EXPECT_THAT(eventTypes(ev), ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                                          "response.content_part.added", "response.output_text.delta",
                                          "response.output_text.delta", "response.output_text.done",
                                          "response.content_part.done", "response.output_item.done",
                                          "response.completed"));
  EXPECT_TRUE(numberedInOrder(ev));
  // These two references point into ev, which must stay alive and unchanged while they are used.
  const json& opening = ev[0].data["response"];
  EXPECT_EQ(opening["store"], false);
  // The chunk's model (which the routing side sets to the public id)
  // replaces the client's "auto".
  EXPECT_EQ(opening["model"], "vastolin/model-a");
  EXPECT_EQ(opening["status"], "in_progress");
  const json& done = ev.back().data["response"];
  EXPECT_EQ(done["id"], opening["id"]);
  // The opening says store is false and the last event says true: a response counts as stored only
  // once its answer is complete, so a client should go by the last event.
  EXPECT_EQ(done["store"], true);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["model"], "vastolin/model-a");
  EXPECT_EQ(done["usage"]["input_tokens"], 6);
  EXPECT_EQ(done["usage"]["output_tokens"], 4);
  EXPECT_EQ(done["output"][0]["content"][0]["text"], "Hello");
  // The id the item was announced with, in the third event, is the one it has in the final result.
  // A client can therefore match the two, or refer to the item later by the id it saw first.
  EXPECT_EQ(done["output"][0]["id"], ev[2].data["item"]["id"]);

  // The stream's id continues the conversation.
  served({{"model", "vastolin/model-a"}, {"input", "more"}, {"previous_response_id", done["id"]}});
  ASSERT_EQ(alpha.Requests().size(), 2u);
  // The pieces are stored joined, so the history holds one assistant message "Hello" and not two
  // fragments.
  EXPECT_EQ(upstreamBody(alpha.Requests()[1])["messages"], json::parse(R"([{"role":"user","content":"hi"},
    {"role":"assistant","content":"Hello"},{"role":"user","content":"more"}])"));
  std::vector<UsageRow> got_rows = rowsOnceFinal(2);
  ASSERT_GE(got_rows.size(), 1u);
  EXPECT_TRUE(got_rows[0].Stream);
}

// A single call whose arguments arrive in two pieces, neither of which is valid JSON alone:
// "{\"q\"" and ":1}". The client gets each piece as a delta, then the joined text in the done
// events.
TEST_F(ResponsesTest, StreamedFunctionCallsAreDoneBeforeTheTurnCompletes) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest& seen) {
    const json messages = upstreamBody(seen)["messages"];
    if (messages.back()["role"] == "tool") {
      WriteReply(w, 200, kResponsesSSE, kRoleEvent + ContentEvent("read it") + finishEvent("stop") + kDoneEvent);
      return;
    }
    WriteReply(w, 200, kResponsesSSE,
               kRoleEvent +
                   upstreamToolDelta(0, {{"id", "call_9"}, {"type", "function"},
                                 {"function", {{"name", "lookup"}, {"arguments", "{\"q\""}}}}) +
                   upstreamToolDelta(0, {{"function", {{"arguments", ":1}"}}}}) + finishEvent("tool_calls") +
                   kDoneEvent);
  });
  start(pair(alpha.URL("/v1"), alpha.URL("/v2")));
  const json tools = {{{"type", "function"}, {"name", "lookup"}}};

  std::vector<responsesEvent> ev = streamedEvents({{"model", "vastolin/model-a"}, {"input", "go"}, {"tools", tools}});
  EXPECT_THAT(eventTypes(ev),
              ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                          "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                          "response.function_call_arguments.done", "response.output_item.done",
                          "response.completed"));
  EXPECT_TRUE(numberedInOrder(ev));
  // The seventh event closes the call's item. The result at the end must repeat that item exactly,
  // so a client that acts on it early and one that waits for the completed event see the same
  // call.
  const json item = ev[6].data["item"];
  EXPECT_EQ(item["type"], "function_call");
  EXPECT_EQ(item["status"], "completed");
  EXPECT_EQ(item["call_id"], "call_9");
  EXPECT_EQ(item["name"], "lookup");
  EXPECT_EQ(item["arguments"], "{\"q\":1}");
  EXPECT_EQ(item["id"], ev[2].data["item"]["id"]);
  const json& result = ev.back().data["response"];
  EXPECT_EQ(result["output"], json::array({item}));

  std::vector<responsesEvent> next = streamedEvents(
      {{"model", "vastolin/model-a"},
       {"previous_response_id", result["id"]},
       {"tools", tools},
       {"input", {{{"type", "function_call_output"}, {"call_id", "call_9"}, {"output", "found"}}}}});
  EXPECT_EQ(next.back().type, "response.completed");
  EXPECT_EQ(next.back().data["response"]["output"][0]["content"][0]["text"], "read it");
  ASSERT_EQ(alpha.Requests().size(), 2u);
  // The stored call holds the joined arguments and the upstream's own id, as it would after a
  // buffered answer, and its content is null because the stream carried no text.
  EXPECT_EQ(upstreamBody(alpha.Requests()[1])["messages"], json::parse(R"([{"role":"user","content":"go"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"call_9","type":"function",
      "function":{"name":"lookup","arguments":"{\"q\":1}"}}]},
    {"role":"tool","content":"found","tool_call_id":"call_9"}])"));
}

// The first provider fails before it has produced any output, so the second one's answer can
// replace it and the client sees a single ordinary response, with no failed event and none of the
// first provider's error text.
TEST_F(ResponsesTest, FailoverBeforeOutputIsInvisible) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
      writeUpstreamError(w, 500);
    });
    FakeUpstream beta([&](net::ResponseWriter& w, const SeenRequest&) {
      if (stream)
        WriteReply(w, 200, kResponsesSSE, kRoleEvent + ContentEvent("from beta") + finishEvent("stop") + kDoneEvent);
      else
        WriteReply(w, 200, "application/json", upstreamText("from beta"));
    });
    start(pair(alpha.URL("/v1"), beta.URL("/v1")));
    reply got = respond(json{{"model", "vastolin/model-a"}, {"input", "hi"}, {"stream", stream}});
    ASSERT_EQ(got.status, 200) << got.body;
    // A single request shows that the failing provider was not tried again before the turn moved
    // on to the next one.
    EXPECT_EQ(alpha.Requests().size(), 1u);
    EXPECT_EQ(got.headers.Get("X-Vastolin-Provider"), "beta");
    EXPECT_THAT(got.body, ::testing::Not(HasSubstr("upstream says no")));
    json result;
    if (stream) {
      std::vector<responsesEvent> ev = readResponsesEvents(got.body);
      EXPECT_TRUE(numberedInOrder(ev));
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev.front().type, "response.created");
      for (const responsesEvent& e : ev) EXPECT_NE(e.type, "response.failed");
      result = ev.back().data["response"];
    } else {
      result = json::parse(got.body);
    }
    EXPECT_EQ(result["output"][0]["content"][0]["text"], "from beta");
    // Each attempt leaves its own usage row, in the order tried: the failed one first, then the
    // one that served the client.
    std::vector<UsageRow> got_rows = rowsOnceFinal(2);
    ASSERT_EQ(got_rows.size(), 2u);
    EXPECT_EQ(got_rows[1].Provider, "beta");
    EXPECT_EQ(got_rows[1].FinalOutcome, "served");
    // The gateway belongs to the fixture and would outlive the upstreams, which end with this
    // round. It is taken down first so that it is never left pointing at servers that are gone.
    gateway.reset();
  }
}

// Once text has been sent, the status 200 and part of the answer cannot be taken back, and another
// provider's answer cannot be joined on. The failure is therefore reported inside the stream, as
// its last event.
TEST_F(ResponsesTest, AStreamThatBreaksAfterOutputEndsFailedAndStoresNothing) {
  FakeServer up(partialThenReset());
  start(solo(up.URL("/v1"), /*supportsTools=*/true));
  reply got = respond(json{{"model", "vastolin/model-s"}, {"input", "hi"}, {"stream", true}});
  ASSERT_EQ(got.status, 200);
  std::vector<responsesEvent> ev = readResponsesEvents(got.body);
  // The item and its content part are opened but never closed: the failed event follows the last
  // delta directly, so a client must not wait for their done events.
  EXPECT_THAT(eventTypes(ev), ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                                          "response.content_part.added", "response.output_text.delta",
                                          "response.failed"));
  EXPECT_TRUE(numberedInOrder(ev));
  // A copy that is not const, because reading an absent key through a const json is undefined,
  // while on a mutable one it yields null.
  json failed = ev.back().data["response"];  // a member it lacks reads as null
  EXPECT_EQ(failed["id"], ev[0].data["response"]["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], json::parse(R"({"code":"provider_request_failed",
    "message":"provider stream ended before completion; retry the request"})"));
  // A whole result, which the client's library can read as the answer.
  EXPECT_EQ(failed["object"], "response");
  EXPECT_EQ(failed["store"], false);
  EXPECT_EQ(failed["previous_response_id"], nullptr);
  // The expected item is built with the gateway's own helper and then marked incomplete. The text
  // received so far is kept in the failed result under the id the client was already shown.
  json partial = responseMessageItem(ev[2].data["item"]["id"].get<std::string>(), "partial");
  partial["status"] = "incomplete";
  EXPECT_EQ(failed["output"], json::array({partial}));
  // The log records 502 although the client's HTTP status was 200, so failures of this kind are
  // found in the log and not in response codes.
  EXPECT_THAT(log.Find("responses request failed"),
              MatchesRegex(".*responses request failed status=502 category=[a-z_]+ elapsed=[0-9.]+m?s detail=\".*\""));
  EXPECT_EQ(log.Find("request routed"), "");
  // A broken answer is not kept, so its id cannot be continued. This agrees with the false store
  // member in the failed result.
  EXPECT_EQ(cfg->responseStates->size(), 0u);
}

// Until output has begun the status line is still free, so a request for a stream fails with the
// same status and JSON body as a buffered one. Two kinds of failure are tried in turn, each with
// its own upstream and a freshly started gateway.
TEST_F(ResponsesTest, AWalkThatFailsBeforeOutputIsAJSONErrorBufferedOrStreamed) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    {
      FakeUpstream broke([](net::ResponseWriter& w, const SeenRequest&) {
        WriteReply(w, 402, "application/json", R"({"error":{"message":"no credit"}})");
      });
      start(pair(broke.URL("/v1"), broke.URL("/v2")));
      // Lines logged before this point are left out, so the match below can come only from this
      // request.
      const size_t mark = log.Lines().size();
      reply got = respond(json{{"model", "vastolin/model-a"}, {"input", "hi"}, {"stream", stream}});
      // The client is told 503 with the reason out_of_quota, while the log line below gives 429
      // and the category. The two numbers differ by design of the checks: one describes the
      // answer, the other the cause.
      EXPECT_EQ(got.status, 503);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      const json error = json::parse(got.body)["error"];
      EXPECT_EQ(error["type"], "model_unavailable");
      EXPECT_EQ(error["model"], "vastolin/model-a");
      EXPECT_EQ(error["reason"], "out_of_quota");
      EXPECT_EQ(error["skipped"], json::parse(R"([{"model":"vastolin/model-a","reason":"out_of_quota"}])"));
      EXPECT_THAT(error["message"].get<std::string>(), HasSubstr("vastolin/model-a"));
      EXPECT_THAT(linesSince(mark), ::testing::Contains(MatchesRegex(
                                        ".*responses request failed status=429 category=quota_or_rate_limit "
                                        "elapsed=[0-9.]+m?s detail=\".*\"")));
      // Two rows for the two attempts and a third for the refusal itself, which is the one that
      // carries the refusal code.
      std::vector<UsageRow> got_rows = rowsOnceFinal(3);
      ASSERT_EQ(got_rows.size(), 3u);
      EXPECT_EQ(got_rows[2].RefusalCode, "model_unavailable");
      gateway.reset();
    }
    {
      FakeUpstream broken([](net::ResponseWriter& w, const SeenRequest&) {
        WriteReply(w, 500, "application/json", R"({"error":{"message":"broken"}})");
      });
      start(pair(broken.URL("/v1"), broken.URL("/v2")));
      reply got = respond(json{{"model", "vastolin/model-a"}, {"input", "hi"}, {"stream", stream}});
      // When both providers fail with a 500, the answer is a general 502 that names no model and
      // no reason, unlike the quota case above.
      EXPECT_EQ(got.status, 502);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got.body, R"({"error":{"code":"provider_unavailable","message":"no provider route returned a usable )"
                          R"(response","type":"provider_request_failed"}})"
                          "\n");
      EXPECT_THAT(log.Find("responses request failed status=502 category=provider_unavailable"), HasSubstr("detail="));
      gateway.reset();
    }
  }
}

// Each case must be answered before any provider is contacted, with an exact status and body and
// without a log line. The table runs from bodies that cannot be read, through unusable input and
// tools, to models that cannot be served.
TEST_F(ResponsesTest, RequestsThatCannotBeRoutedAreAnsweredInTheGatewaysShape) {
  FakeUpstream alpha(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", upstreamText("ok")); });
  // The extra provider exists only to hold a model without tool support, which the last case
  // needs. Its requests are turned down during routing, so its address is never used.
  start(pair(alpha.URL("/v1"), alpha.URL("/v2"),
             providerEntry("plain", kNowhere, "model-n", 3, "    supports_tools: false\n")),
        "the-acceptance-key");
  // The body is raw text and not a json value, so that malformed JSON can be sent too. The error
  // is only the inner object; the check adds the outer "error" member and the closing newline.
  struct errorCase {
    std::string body;
    int status;
    json error;
  };
  auto invalid = [](std::string message) {
    return json{{"message", std::move(message)}, {"type", "invalid_request_error"}};
  };
  const std::string model = R"("model":"vastolin/model-a",)";
  // Messages about an array name the position, counted from zero: in the case with a valid message
  // followed by a reasoning item, the error points at input[1]. An empty object is reported as
  // missing its input, not its model.
  const std::vector<errorCase> cases = {
      {"not json", 400, invalid("invalid JSON request")},
      {"[1]", 400, invalid("invalid JSON request")},
      {R"({"model":5,"input":"x"})", 400, invalid("invalid JSON request")},
      {R"({"input":"x","store":"no"})", 400, invalid("invalid JSON request")},
      {R"({"input":"x","tools":{}})", 400, invalid("invalid JSON request")},
      {"{" + model + R"("input":null})", 400, invalid("input is required")},
      {"{" + model + R"("input":[]})", 400, invalid("input is required")},
      {"{}", 400, invalid("input is required")},
      {"{" + model + R"("input":{"role":"user"}})", 400, invalid("input must be a string or an array of input items")},
      {"{" + model + R"("input":[{"role":"user","content":"a"},{"type":"reasoning","id":"rs_1","summary":[]}]})", 400,
       invalid(R"(input[1] has unsupported item type "reasoning")")},
      {"{" + model + R"("input":[{"role":"user","content":[{"type":"input_image","image_url":"u"}]}]})", 400,
       invalid(R"(input[0].content: block 0 has unsupported type "input_image")")},
      {"{" + model + R"("input":[{"type":"function_call","call_id":"c","arguments":"{}"}]})", 400,
       invalid("input[0] function call requires call_id and name")},
      {"{" + model + R"("input":"x","tools":[{"type":"function","description":"d"}]})", 400,
       invalid("tools[0].name is required")},
      {R"({"model":"vastolin/acceptance","input":"x"})", 403,
       {{"message", "This route is reserved for the acceptance suite."}, {"type", "acceptance_route_reserved"}}},
      {R"({"model":"vastolin/nope","input":"x"})", 404,
       {{"message", "The model \"vastolin/nope\" is not held by any configured provider."},
        {"model", "vastolin/nope"},
        {"type", "model_not_found"}}},
      {R"({"model":"vastolin/model-n","input":"x","tools":[{"type":"function","name":"f"}]})", 503,
       {{"message",
         "The model \"vastolin/model-n\" is unavailable right now and no alternate of its tier can serve the request."},
        {"model", "vastolin/model-n"},
        {"reason", "no_tool_support"},
        {"skipped", {{{"model", "vastolin/model-n"}, {"reason", "no_tool_support"}}}},
        {"type", "model_unavailable"}}},
  };
  for (const errorCase& c : cases) {
    SCOPED_TRACE(c.body);
    // The answers must be the same with and without the acceptance key. For the reserved model
    // this means that even the right key does not open the route here.
    for (const bool acceptanceHeader : {false, true}) {
      net::Headers h = bearerHeaders();
      if (acceptanceHeader) h.Set("X-Vastolin-Acceptance", "the-acceptance-key");
      const size_t mark = log.Lines().size();
      reply got = gateway->call("POST", "/v1/responses", h, c.body);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
      // The outer parentheses keep the macro from splitting its argument at the comma inside the
      // braces.
      EXPECT_EQ(got.body, (json{{"error", c.error}}).dump() + "\n");
      // The call to front is evaluated only when the check fails, and then there is at least one
      // line, so it never reads from an empty list.
      EXPECT_TRUE(linesSince(mark).empty()) << linesSince(mark).front();
    }
  }
  EXPECT_TRUE(alpha.Requests().empty());

  // The body limit is the chat road's, with its plain-text answer.
  reply large = respond(std::string(kMaxRequestBody + 1, ' '));
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "request body is too large or unreadable\n");
  EXPECT_EQ(large.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The sole provider cannot take tools and the model is "auto", so no route is left to try. Nothing
// is attempted, and the request leaves no id header, usage row or log line. A model asked for by
// name gets a 503 with a reason instead, as in the table above.
TEST_F(ResponsesTest, NoRouteForTheRequestIs502) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 500, "application/json", "{}"); });
  start(toolless(up.URL("/v1")));
  const size_t mark = log.Lines().size();
  reply got = respond(json{{"model", "auto"}, {"input", "x"}, {"tools", {{{"type", "function"}, {"name", "f"}}}}});
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body,
            R"({"error":{"code":"provider_unavailable","message":"no provider route supports this request",)"
            R"("type":"provider_unavailable"}})" "\n");
  EXPECT_FALSE(got.headers.Has("X-Vastolin-Request-Id"));
  EXPECT_TRUE(up.Requests().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(linesSince(mark).empty()) << linesSince(mark).front();
  // Hosted tools alone are no tools: the same request without the function
  // is routed.
  EXPECT_EQ(respond(json{{"model", "auto"}, {"input", "x"}, {"tools", {{{"type", "web_search"}}}}}).status, 502);
  // The status is 502 in this case too, but it comes from the upstream's own 500. The request
  // count is what shows that this one was routed and the one before it was not.
  EXPECT_EQ(up.Requests().size(), 1u);
}

TEST_F(ResponsesTest, TheStoreEvictsTheLeastRecentlyUsedAndRefusesOversizedConversations) {
  FakeUpstream alpha(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", upstreamText("ok")); });
  // The conversation above the entry limit goes upstream too: on a loaded
  // machine its megabytes take longer than the usual limit of a request.
  start(pair(alpha.URL("/v1"), alpha.URL("/v2"), "", "    request_timeout_sec: 300\n"));
  // The fill is dated an hour back, recent enough not to have expired, and each entry is one
  // millisecond newer than the one before. That gives a definite order of age, with resp_fill_0
  // the oldest.
  const base::Time past = base::Now() - 1h;
  for (size_t i = 0; i < responseStateMaxCount; ++i)
    ASSERT_TRUE(cfg->responseStates->put("local", "resp_fill_" + std::to_string(i), saidByUser("fill"),
                                         past + std::chrono::milliseconds(i)));

  // The store is full at this point, so keeping this response has to push out exactly one entry,
  // and the size stays at the limit.
  json fresh = served({{"model", "vastolin/model-a"}, {"input", "new"}});
  EXPECT_EQ(fresh["store"], true);
  EXPECT_EQ(cfg->responseStates->size(), responseStateMaxCount);
  EXPECT_EQ(respond(json{{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", "resp_fill_0"}}).status,
            404);
  // The second oldest entry is still there, so only one was evicted. This turn is stored as well
  // and pushes out another entry, and the request after it shows that the fresh response was not
  // the one to go.
  served({{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", "resp_fill_1"}});
  served({{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", fresh["id"]}});

  // A conversation above 8 MiB is answered, but not kept.
  json large = served({{"model", "vastolin/model-a"}, {"input", std::string(responseStateEntryMax, 'x')}});
  // The input alone is as long as the limit of one entry, so with the answer added the
  // conversation goes over it. The client did not ask for storing to be off; the false store
  // member is how it learns that this id cannot be continued.
  EXPECT_EQ(large["store"], false);
  EXPECT_EQ(respond(json{{"model", "vastolin/model-a"}, {"input", "x"}, {"previous_response_id", large["id"]}}).status,
            404);
}

// The request a current Responses coding client sends, and its follow-up
// turn that repeats the whole history with the call and its output.
TEST_F(ResponsesTest, ACodingClientsTurnsGoThroughBufferedAndStreamed) {
  const json shellCall = {{"id", "call_shell"}, {"type", "function"},
                          {"function", {{"name", "shell"}, {"arguments", "{\"command\":[\"ls\"]}"}}}};
  // There are four answers, chosen by two questions: whether the last message is a tool's output,
  // and whether a stream was asked for. The streamed call sends its name with empty arguments
  // first and then the arguments in two pieces.
  FakeUpstream alpha([&](net::ResponseWriter& w, const SeenRequest& seen) {
    const bool answered = upstreamBody(seen)["messages"].back()["role"] == "tool";
    if (!streamed(seen)) {
      WriteReply(w, 200, "application/json",
                 answered ? upstreamText("Two files.")
                          : upstreamAnswer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {shellCall}}}));
    } else if (answered) {
      WriteReply(w, 200, kResponsesSSE, kRoleEvent + ContentEvent("Two ") + ContentEvent("files.") + finishEvent("stop") + kDoneEvent);
    } else {
      WriteReply(w, 200, kResponsesSSE,
                 kRoleEvent +
                     upstreamToolDelta(0, {{"id", "call_shell"}, {"type", "function"},
                                   {"function", {{"name", "shell"}, {"arguments", ""}}}}) +
                     upstreamToolDelta(0, {{"function", {{"arguments", "{\"command\":"}}}}) +
                     upstreamToolDelta(0, {{"function", {{"arguments", "[\"ls\"]}"}}}}) + finishEvent("tool_calls") +
                     kDoneEvent);
    }
  });
  // The provider is declared to accept a prompt cache key, since the test expects the client's key
  // to reach the upstream.
  start("providers:\n" +
        providerEntry("alpha", alpha.URL("/v1"), "model-a", 1, "    supports_tools: true\n    prompt_cache_key: true\n"));
  const json history = json::parse(R"([
    {"type":"message","id":"msg_dev","role":"developer","content":[{"type":"input_text","text":"<permissions>"}]},
    {"type":"message","id":"msg_user","role":"user","content":[{"type":"input_text","text":"list the files"}]}])");
  // The tools are of three kinds, a plain function, a namespace with a function inside, and a
  // hosted tool, and each is treated differently on the way upstream. Storing is off, so the
  // client has to repeat the history itself.
  json request = json::parse(R"({
    "model":"vastolin/model-a","instructions":null,
    "tools":[
      {"type":"function","name":"shell","description":"Runs a command","strict":false,
       "parameters":{"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}}},
                     "required":["command"],"additionalProperties":false}},
      {"type":"namespace","name":"mcp__files__","description":"File tools","tools":[
        {"type":"function","name":"read","description":"Reads a file","strict":false,
         "parameters":{"type":"object","properties":{"path":{"type":"string"}}}}]},
      {"type":"web_search","external_web_access":false}],
    "tool_choice":"auto","parallel_tool_calls":true,"store":false,
    "reasoning":{"effort":"medium","summary":"auto"},"include":["reasoning.encrypted_content"],
    "prompt_cache_key":"conversation-1","client_metadata":{"session":"s-1"}})");
  request["input"] = history;

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    // The upstream is shared by both rounds, so its requests are counted from here and not from
    // zero.
    const size_t seenBefore = alpha.Requests().size();
    json callItem;
    if (stream) {
      std::vector<responsesEvent> ev = streamedEvents(request);
      EXPECT_TRUE(numberedInOrder(ev));
      ASSERT_GE(ev.size(), 2u);
      // The client acts on the call once its item is done, and ends the turn
      // on the completed event, which comes last and carries the usage.
      EXPECT_EQ(ev[ev.size() - 2].type, "response.output_item.done");
      EXPECT_EQ(ev.back().type, "response.completed");
      // The call is taken from the event that closes its item, as the client would take it, and is
      // sent back unchanged in the follow-up.
      callItem = ev[ev.size() - 2].data["item"];
      const json& result = ev.back().data["response"];
      EXPECT_EQ(result["store"], false);
      EXPECT_EQ(result["usage"]["total_tokens"], 10);
      EXPECT_EQ(result["output"], json::array({callItem}));
    } else {
      json result = served(request);
      EXPECT_EQ(result["store"], false);
      ASSERT_EQ(result["output"].size(), 1u) << result.dump();
      callItem = result["output"][0];
    }
    EXPECT_EQ(callItem["type"], "function_call");
    EXPECT_EQ(callItem["status"], "completed");
    EXPECT_EQ(callItem["call_id"], "call_shell");
    EXPECT_EQ(callItem["name"], "shell");
    EXPECT_EQ(callItem["arguments"], "{\"command\":[\"ls\"]}");

    ASSERT_EQ(alpha.Requests().size(), seenBefore + 1);
    // The checks from here on are the same for both rounds: whether the client wants a stream must
    // not change what the upstream is told about messages and tools.
    json up = upstreamBody(alpha.Requests().back());
    // (The upstream client sends the developer role as "system" to
    // upstreams other than the official API.)
    EXPECT_EQ(up["messages"], json::parse(R"([{"role":"system","content":"<permissions>"},
      {"role":"user","content":"list the files"}])"));
    // The function in the namespace is flattened into an ordinary one named by joining the two
    // names, "mcp__files__" and "read" giving "mcp__files__read". The hosted tool has no
    // counterpart upstream and is left out, so three declared tools become two.
    EXPECT_EQ(up["tools"], json::parse(R"([
      {"type":"function","function":{"name":"shell","description":"Runs a command","strict":false,
       "parameters":{"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}}},
                     "required":["command"],"additionalProperties":false}}},
      {"type":"function","function":{"name":"mcp__files__read","description":"Reads a file","strict":false,
       "parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}])"));
    EXPECT_EQ(up["tool_choice"], "auto");
    EXPECT_EQ(up["parallel_tool_calls"], true);
    EXPECT_EQ(up["prompt_cache_key"], "conversation-1");
    // Members that belong to this dialect alone must not leak upstream. The input is still there
    // in substance, turned into messages; the null instructions add no system message of their
    // own.
    for (const char* dropped : {"input", "instructions", "store", "reasoning", "include", "client_metadata"})
      EXPECT_FALSE(up.contains(dropped)) << dropped;

    // The follow-up repeats everything, the call as the client got it.
    json followUp = request;
    // There is no previous_response_id, so the gateway has only this list to build the
    // conversation from. The call must come before its output, or the tool message would answer
    // nothing.
    followUp["input"] = history;
    followUp["input"].push_back(callItem);
    followUp["input"].push_back({{"type", "function_call_output"}, {"call_id", "call_shell"}, {"output", "a.txt\nb.txt"}});
    // The streamed branch reads from a temporary list of events. The response is copied into
    // answer before that list is destroyed, so it must stay a value and not become a reference.
    json answer = stream ? streamedEvents(followUp).back().data["response"] : served(followUp);
    EXPECT_EQ(answer["output"][0]["content"][0]["text"], "Two files.");
    EXPECT_EQ(upstreamBody(alpha.Requests().back())["messages"], json::parse(R"([
      {"role":"system","content":"<permissions>"},{"role":"user","content":"list the files"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"call_shell","type":"function",
        "function":{"name":"shell","arguments":"{\"command\":[\"ls\"]}"}}]},
      {"role":"tool","content":"a.txt\nb.txt","tool_call_id":"call_shell"}])"));
  }
  // Four turns were answered, two in each round, and all of them asked for storing to be off, so
  // the store must still be empty.
  EXPECT_EQ(cfg->responseStates->size(), 0u);
}

}  // namespace
}  // namespace vastolin::gateway
