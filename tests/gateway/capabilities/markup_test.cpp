#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/capabilities/markup.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects what the guard forwards, one write per element; can be told to
// fail.
class sink : public ai::Writer {
 public:
  base::Error Write(std::string_view data) override {
    if (fail) return failWith;
    writes.emplace_back(data);
    return base::Error();
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  bool fail = false;
  base::Error failWith = base::Error::New("client went away");
};

std::string chunk(const std::string& content, const std::string& finish = "") {
  std::string c = R"({"choices":[{"delta":{"content":")" + content + R"("})";
  if (!finish.empty()) c += R"(,"finish_reason":")" + finish + R"(")";
  return "data: " + c + "}]}\n\n";
}

TEST(RawToolMarkup, MarkersAndCallBlobs) {
  struct Case {
    std::string content;
    bool structured;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {" \n\t", false, false},
      {"plain answer", false, false},
      {"sure: <TOOL_CALL>{\"name\":\"x\"}</tool_call>", false, true},
      {"<tool_call name=x>", false, true},
      {"<tool_callx", false, false},
      {"<function=get_weather>{}</function>", false, true},
      {"prefix <|python_tag|> call", false, true},
      {"[TOOL_CALLS] [{}]", false, true},
      {"<\uFF5Ctool\u2581call\u2581begin\uFF5C>", false, true},
      {"\uFF5Ctool\u2581calls\u2581begin\uFF5C", false, true},
      {"<\uFF5CDSML\uFF5C", false, true},
      // Markers count even next to structured calls.
      {"<tool_call>", true, true},
      {R"({"name":"get_weather","arguments":{"city":"Oslo"}})", false, true},
      {"```json\n{\"name\":\"get_weather\",\"arguments\":{}}\n```", false, true},
      {"```\n{\"name\":\"f\",\"parameters\":{}}\n```", false, true},
      {R"({"name":"get_weather"})", false, false},
      {R"({"name":"","arguments":{}})", false, false},
      {R"({"tool_calls":[]})", false, true},
      {R"({"function_call":{}})", false, true},
      {R"([{"name":"a","arguments":{}},{"name":"b","parameters":{}}])", false, true},
      {R"([{"name":"a","arguments":{}},{"name":"b"}])", false, false},
      {"[]", false, false},
      {"{not json", false, false},
      // With structured calls a call-like text is an ordinary answer.
      {R"({"name":"get_weather","arguments":{}})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(rawToolMarkup(c.content, c.structured), c.want);
  }
}

TEST(ToolMarkupGuard, RewritesModelAndForwardsOtherLinesUnchanged) {
  sink out;
  toolMarkupGuard g(out, false, "vastolin/model-x");
  const std::string withModel = R"(data: {"model":"up/Model_X","id":"c1","choices":[{"delta":{"content":"hi"}}]})";
  const std::string withoutModel = R"(data: {"choices": [{"delta": {"content": " there"}}]})";
  ASSERT_FALSE(g.Write(withModel + "\n\n"));
  ASSERT_FALSE(g.Write(withoutModel + "\n"));
  ASSERT_FALSE(g.Write(": keep-alive\n"));
  ASSERT_FALSE(g.Write("data: [DONE]\n\n"));
  EXPECT_THAT(out.writes,
              ElementsAre(R"(data: {"choices":[{"delta":{"content":"hi"}}],"id":"c1","model":"vastolin/model-x"})"
                          "\n\n",
                          "\n", withoutModel + "\n", ": keep-alive\n", "data: [DONE]\n", "\n"));
  EXPECT_EQ(g.text(), "hi there");
}

TEST(ToolMarkupGuard, KeepsRawMemberValuesButCompactsThem) {
  sink out;
  toolMarkupGuard g(out, true, "vastolin/m");
  ASSERT_FALSE(g.Write("data:  { \"n\" : 1.50e3 , \"s\":\"a b\\\" c\", \"model\":\"x\", \"n\":2 }\r\n"));
  // The later duplicate wins; numbers and strings keep their text.
  EXPECT_EQ(out.all(), "data: {\"model\":\"vastolin/m\",\"n\":2,\"s\":\"a b\\\" c\"}\n\n");
}

TEST(ToolMarkupGuard, TripsMidStreamOnAMarkerSplitAcrossChunksAndWrites) {
  sink out;
  toolMarkupGuard g(out, false, "vastolin/m");
  ASSERT_FALSE(g.Write(chunk("Let me check. <tool")));
  const size_t forwarded = out.writes.size();
  // The next chunk completes the marker; its line arrives in two writes.
  const std::string next = chunk("_call>{}");
  ASSERT_FALSE(g.Write(next.substr(0, 20)));
  EXPECT_TRUE(g.Write(next.substr(20)).Is(errRawToolMarkup));
  EXPECT_TRUE(g.tripped());
  EXPECT_EQ(out.writes.size(), forwarded);  // nothing of the tripping line went out
  EXPECT_TRUE(g.Write(chunk("more")).Is(errRawToolMarkup));
  EXPECT_TRUE(g.Write("data: [DONE]\n\n").Is(errRawToolMarkup));
  EXPECT_EQ(out.writes.size(), forwarded);
}

TEST(ToolMarkupGuard, CallBlobTripsAtTheFinalChunkOrTheEndMarker) {
  for (const bool viaDone : {false, true}) {
    SCOPED_TRACE(viaDone);
    sink out;
    toolMarkupGuard g(out, false, "vastolin/m");
    ASSERT_FALSE(g.Write(chunk(R"({\"name\":\"get_weather\",)")));
    ASSERT_FALSE(g.Write(chunk(R"(\"arguments\":{}})")));
    if (viaDone)
      EXPECT_TRUE(g.Write("data: [DONE]\n\n").Is(errRawToolMarkup));
    else
      EXPECT_TRUE(g.Write(chunk("", "stop")).Is(errRawToolMarkup));
  }

  // Structured calls in the stream make the same text an answer.
  sink out;
  toolMarkupGuard g(out, false, "vastolin/m");
  ASSERT_FALSE(g.Write(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})"
                       "\n\n"));
  ASSERT_FALSE(g.Write(chunk(R"({\"name\":\"f\",\"arguments\":{}})", "tool_calls")));
  EXPECT_FALSE(g.Write("data: [DONE]\n\n"));
}

TEST(ToolMarkupGuard, WithoutToolsNothingIsInspected) {
  sink out;
  toolMarkupGuard g(out, true, "vastolin/m");
  EXPECT_FALSE(g.Write(chunk("<tool_call>{}</tool_call>", "stop")));
  EXPECT_FALSE(g.tripped());
  EXPECT_EQ(out.writes.size(), 2u);
}

TEST(ToolMarkupGuard, ChunksOfAnotherShapePass) {
  sink out;
  toolMarkupGuard g(out, false, "vastolin/m");
  // Content blocks instead of text: not the shape the guard reads.
  ASSERT_FALSE(g.Write(R"(data: {"choices":[{"delta":{"content":[{"text":"<tool_call>"}]}}]})"
                       "\n"));
  ASSERT_FALSE(g.Write("data: not json <tool_call>\n"));
  EXPECT_FALSE(g.tripped());
  EXPECT_THAT(g.text(), IsEmpty());
}

TEST(ToolMarkupGuard, FragmentsWaitAndDestinationErrorsComeBack) {
  sink out;
  toolMarkupGuard g(out, false, "vastolin/m");
  ASSERT_FALSE(g.Write("data: [DO"));
  EXPECT_THAT(out.writes, IsEmpty());  // an unfinished line is never forwarded
  out.fail = true;
  base::Error err = g.Write("NE]\n");
  EXPECT_TRUE(err.SameAs(out.failWith));
}

TEST(ToolMarkupGuard, RefusesAnEndlessLine) {
  sink out;
  toolMarkupGuard g(out, true, "vastolin/m");
  const std::string block(1 << 20, 'a');
  base::Error err;
  for (int i = 0; i < 9 && !err; ++i) err = g.Write(block);
  EXPECT_TRUE(err);
  EXPECT_THAT(out.writes, IsEmpty());
}

TEST(CountingWriter, CountsOnlyAcceptedBytes) {
  sink out;
  countingWriter c(out);
  ASSERT_FALSE(c.Write("abc"));
  out.fail = true;
  EXPECT_TRUE(c.Write("defg"));
  EXPECT_EQ(c.written(), 3);
}

}  // namespace
}  // namespace vastolin::gateway
