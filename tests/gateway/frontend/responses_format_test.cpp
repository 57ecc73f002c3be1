// What a Responses request asks of the model on the road: the structured
// output of "text.format" reaches the upstream as the chat
// "response_format" and the result names it, and "reasoning.effort" reaches
// it as "reasoning_effort", buffered and streamed; an upstream that refuses
// either field is asked again without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "gateway/frontend/responses_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::answerText;
using gateway::testing::upstreamBody;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kFormatClientKey[] = "responses-format-client-key";

// The same schema value stands in the request and in the body expected upstream, so the strict
// case also shows that the schema passes through unchanged.
const json kPlaceSchema =
    json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],
                    "additionalProperties":false})");

// The text of a result's message item.
std::string answerOf(const json& result) {
  // A result that is no object or has no output gives an empty string, so the caller's comparison
  // fails with a plain mismatch.
  if (!result.is_object() || !result.contains("output")) return {};
  // Each item is a mutable copy: on it, looking up a missing "type" yields null and the item is
  // passed over, while the same lookup through the const result would be undefined. The first
  // message item's first content part is the answer.
  for (json item : result["output"])
    if (item["type"] == "message") return item["content"][0]["text"].get<std::string>();
  return {};
}

class ResponsesFormatTest : public gateway::testing::responsesGatewayTest {
 protected:
  ResponsesFormatTest() : responsesGatewayTest(kFormatClientKey) {}
};

// The upstream answers as a model does: JSON when the request asks for it,
// free text otherwise.
TEST_F(ResponsesFormatTest, TheAskedFormatReachesTheUpstreamAndTheResultNamesIt) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest& seen) {
    const json body = upstreamBody(seen);
    // The answer depends on whether the field arrived, so the text the client gets is a second
    // witness to what was sent.
    answerText(w, seen, body.contains("response_format") ? R"({"city":"Paris"})" : "Paris, I would say.");
  });
  // One gateway and one upstream serve all eight requests, four cases buffered and then streamed,
  // so the upstream's list of requests grows through the loops.
  start(solo(alpha.URL("/v1"), false));
  struct formatCase {
    const char* name;
    json text;            // the request's "text"; null: none
    json responseFormat;  // what the upstream is sent; null: nothing
    json shown;           // the result's "text"
    std::string answer;
  };
  // A Responses format keeps name, schema and strict beside its type. The expected chat form nests
  // those three under "json_schema".
  const json schemaFormat = {
      {"type", "json_schema"}, {"name", "place"}, {"schema", kPlaceSchema}, {"strict", true}};
  // The first case also sends a verbosity, which the expected result leaves out. The last two
  // cases expect the same outcome: naming the text format and giving no "text" at all both send no
  // "response_format", and the result names the text format.
  const std::vector<formatCase> cases = {
      {"a strict json schema",
       {{"format", schemaFormat}, {"verbosity", "low"}},
       {{"type", "json_schema"}, {"json_schema", {{"name", "place"}, {"schema", kPlaceSchema}, {"strict", true}}}},
       {{"format", schemaFormat}},
       R"({"city":"Paris"})"},
      {"a json object", {{"format", {{"type", "json_object"}}}}, {{"type", "json_object"}},
       {{"format", {{"type", "json_object"}}}}, R"({"city":"Paris"})"},
      {"text", {{"format", {{"type", "text"}}}}, nullptr, {{"format", {{"type", "text"}}}}, "Paris, I would say."},
      {"no format", nullptr, nullptr, {{"format", {{"type", "text"}}}}, "Paris, I would say."},
  };
  for (const bool stream : {false, true}) {
    for (const formatCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (stream ? ", streamed" : ", buffered"));
      json body = {{"model", "vastolin/model-s"}, {"input", "Where is the Louvre?"}};
      // For the null case the member is left out altogether rather than sent as null.
      if (!c.text.is_null()) body["text"] = c.text;
      json result = answered(body, stream);
      // The last request seen is the one just made. The copy is mutable, so a missing
      // "response_format" reads as null below and fails the comparison.
      json sent = upstreamBody(alpha.Requests().back());
      if (c.responseFormat.is_null())
        EXPECT_FALSE(sent.contains("response_format")) << sent.dump();
      else
        EXPECT_EQ(sent["response_format"], c.responseFormat);
      EXPECT_FALSE(sent.contains("text")) << sent.dump();
      EXPECT_EQ(result["text"], c.shown);
      EXPECT_EQ(answerOf(result), c.answer);
    }
  }
}

// An upstream that takes no "response_format" refuses it by name; the
// gateway drops the field for that upstream and asks once more.
TEST_F(ResponsesFormatTest, AnUpstreamThatRefusesTheFormatIsAskedAgainWithoutIt) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    FakeUpstream plain([](net::ResponseWriter& w, const SeenRequest& seen) {
      // The refusal depends on the field alone, so a repeat that still carried it would be refused
      // as well.
      if (upstreamBody(seen).contains("response_format")) {
        WriteReply(w, 400, "application/json",
                   R"({"error":{"message":"Unrecognized request argument supplied: response_format"}})");
        return;
      }
      answerText(w, seen, "Paris.");
    });
    // Upstream and gateway are new in each round, so the streamed round also begins with a request
    // that carries the field.
    start(solo(plain.URL("/v1"), false));
    // Only lines logged from here on are searched, so the buffered round's line cannot satisfy the
    // streamed round.
    const size_t mark = log.Lines().size();
    json result = answered({{"model", "vastolin/model-s"},
                                  {"input", "Where is the Louvre?"},
                                  {"text", {{"format", {{"type", "json_object"}}}}}},
                                 stream);
    EXPECT_EQ(answerOf(result), "Paris.");
    const std::vector<SeenRequest> seen = plain.Requests();
    // This must stop the test on a mismatch, since both entries are indexed next: the refused
    // request, then the repeat.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(upstreamBody(seen[0]).contains("response_format"));
    EXPECT_FALSE(upstreamBody(seen[1]).contains("response_format"));
    EXPECT_THAT(linesSince(mark), ::testing::Contains(HasSubstr("refused passthrough field \"response_format\"")));
    // The gateway goes before the upstream it was started with, which is destroyed at the end of
    // this round.
    gateway.reset();
  }
}

TEST_F(ResponsesFormatTest, TheReasoningEffortReachesTheUpstreamOrIsDroppedWhereRefused) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    FakeUpstream taking([](net::ResponseWriter& w, const SeenRequest& seen) { answerText(w, seen, "Paris."); });
    FakeUpstream refusing([](net::ResponseWriter& w, const SeenRequest& seen) {
      if (upstreamBody(seen).contains("reasoning_effort")) {
        WriteReply(w, 400, "application/json",
                   R"({"error":{"message":"Unrecognized request argument supplied: reasoning_effort"}})");
        return;
      }
      answerText(w, seen, "Paris.");
    });
    // The same request goes to both upstreams, each behind a gateway of its own, so the refusal is
    // the only difference between the two runs.
    for (FakeUpstream* up : {&taking, &refusing}) {
      start(solo(up->URL("/v1"), false));
      const size_t mark = log.Lines().size();
      json result = answered({{"model", "vastolin/model-s"},
                              {"input", "Where is the Louvre?"},
                              {"reasoning", {{"effort", "low"}, {"summary", "auto"}}}},
                             stream);
      EXPECT_EQ(answerOf(result), "Paris.");
      const std::vector<SeenRequest> seen = up->Requests();
      // One request where the field is taken, two where it is refused and the request repeated.
      ASSERT_EQ(seen.size(), up == &taking ? 1u : 2u);
      // Holds for both upstreams: the first attempt carries the effort even where it is about to
      // be refused.
      EXPECT_EQ(upstreamBody(seen[0])["reasoning_effort"], "low");
      // Only the effort is carried over, under its chat name; the "reasoning" object that held it,
      // with its summary setting, is not sent.
      EXPECT_FALSE(upstreamBody(seen[0]).contains("reasoning"));
      // Only the refusing upstream has a second request to look at.
      if (up == &refusing) {
        EXPECT_FALSE(upstreamBody(seen[1]).contains("reasoning_effort"));
        EXPECT_THAT(linesSince(mark),
                    ::testing::Contains(HasSubstr("refused passthrough field \"reasoning_effort\"")));
      }
      gateway.reset();
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
