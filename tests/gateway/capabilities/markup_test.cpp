#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/capabilities/markup.h"
#include "gateway/capabilities/step_feed.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects what the guard forwards, one write per element with the step it
// came with (null for plain bytes); can be told to fail.
class sink : public ai::Writer {
 public:
  base::Error Write(std::string_view data) override { return WriteLine(data, nullptr); }
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override {
    if (fail) return failWith;
    writes.emplace_back(line);
    steps.push_back(step);
    return base::Error();
  }
  std::string all() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  std::vector<std::shared_ptr<const ai::StreamStep>> steps;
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
  testing::stepFeed feed(g);
  const std::string withModel = R"(data: {"model":"up/Model_X","id":"c1","choices":[{"delta":{"content":"hi"}}]})";
  const std::string withoutModel = R"(data: {"choices": [{"delta": {"content": " there"}}]})";
  ASSERT_FALSE(feed(withModel + "\n\n"));
  ASSERT_FALSE(feed(withoutModel + "\n"));
  ASSERT_FALSE(feed(": keep-alive\n"));
  ASSERT_FALSE(feed("data: [DONE]\n\n"));
  EXPECT_THAT(out.writes,
              ElementsAre(R"(data: {"choices":[{"delta":{"content":"hi"}}],"id":"c1","model":"vastolin/model-x"})"
                          "\n\n",
                          "\n", withoutModel + "\n", ": keep-alive\n", "data: [DONE]\n", "\n"));
  EXPECT_EQ(g.text(), "hi there");
  // The writers after the guard read the public id from the step too; the
  // other lines keep the step they came with.
  ASSERT_EQ(out.steps.size(), 6u);
  ASSERT_NE(out.steps[0], nullptr);
  EXPECT_EQ(out.steps[0]->Model, "vastolin/model-x");
  EXPECT_EQ(out.steps[0]->Text, "hi");
  ASSERT_NE(out.steps[2], nullptr);
  EXPECT_EQ(out.steps[2]->Model, "");
  EXPECT_EQ(out.steps[2]->Text, " there");
  for (size_t k : {1, 3, 4, 5}) EXPECT_EQ(out.steps[k], nullptr) << k;
}

TEST(ToolMarkupGuard, KeepsRawMemberValuesButCompactsThem) {
  sink out;
  toolMarkupGuard g(out, true, "vastolin/m");
  testing::stepFeed feed(g);
  ASSERT_FALSE(feed("data:  { \"n\" : 1.50e3 , \"s\":\"a b\\\" c\", \"model\":\"x\", \"n\":2 }\r\n"));
  // The later duplicate wins; numbers and strings keep their text.
  EXPECT_EQ(out.all(), "data: {\"model\":\"vastolin/m\",\"n\":2,\"s\":\"a b\\\" c\"}\n\n");
}

TEST(ToolMarkupGuard, TripsMidStreamOnAMarkerSplitAcrossChunks) {
  sink out;
  toolMarkupGuard g(out, false, "vastolin/m");
  testing::stepFeed feed(g);
  ASSERT_FALSE(feed(chunk("Let me check. <tool")));
  const size_t forwarded = out.writes.size();
  // The next chunk completes the marker.
  EXPECT_TRUE(feed(chunk("_call>{}")).Is(errRawToolMarkup));
  EXPECT_TRUE(g.tripped());
  EXPECT_EQ(out.writes.size(), forwarded);  // nothing of the tripping line went out
  EXPECT_TRUE(feed(chunk("more")).Is(errRawToolMarkup));
  EXPECT_TRUE(feed("data: [DONE]\n\n").Is(errRawToolMarkup));
  EXPECT_TRUE(g.Write("data: [DONE]\n\n").Is(errRawToolMarkup));
  EXPECT_EQ(out.writes.size(), forwarded);
}

TEST(ToolMarkupGuard, CallBlobTripsAtTheFinalChunkOrTheEndMarker) {
  enum class ending { finalChunk, endMarkerLine, endMarkerBytes };
  for (const ending e : {ending::finalChunk, ending::endMarkerLine, ending::endMarkerBytes}) {
    SCOPED_TRACE(static_cast<int>(e));
    sink out;
    toolMarkupGuard g(out, false, "vastolin/m");
    testing::stepFeed feed(g);
    ASSERT_FALSE(feed(chunk(R"({\"name\":\"get_weather\",)")));
    ASSERT_FALSE(feed(chunk(R"(\"arguments\":{}})")));
    switch (e) {
      case ending::finalChunk:
        EXPECT_TRUE(feed(chunk("", "stop")).Is(errRawToolMarkup));
        break;
      case ending::endMarkerLine:
        EXPECT_TRUE(feed("data: [DONE]\n\n").Is(errRawToolMarkup));
        break;
      case ending::endMarkerBytes:
        // The relay writes the marker an upstream left out as plain bytes.
        EXPECT_TRUE(g.Write("\ndata: [DONE]\n\n").Is(errRawToolMarkup));
        break;
    }
  }

  // Structured calls in the stream make the same text an answer.
  sink out;
  toolMarkupGuard g(out, false, "vastolin/m");
  testing::stepFeed feed(g);
  ASSERT_FALSE(feed(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})"
                    "\n\n"));
  ASSERT_FALSE(feed(chunk(R"({\"name\":\"f\",\"arguments\":{}})", "tool_calls")));
  EXPECT_FALSE(feed("data: [DONE]\n\n"));
}

TEST(ToolMarkupGuard, WithoutToolsNothingIsInspected) {
  sink out;
  toolMarkupGuard g(out, true, "vastolin/m");
  testing::stepFeed feed(g);
  EXPECT_FALSE(feed(chunk("<tool_call>{}</tool_call>", "stop")));
  EXPECT_FALSE(g.tripped());
  EXPECT_EQ(out.writes.size(), 2u);
}

TEST(ToolMarkupGuard, ReadsTheAnswerFromTheStepsNotTheBytes) {
  {
    // Content parts are the answer's text as the reader joins them.
    sink out;
    toolMarkupGuard g(out, false, "vastolin/m");
    testing::stepFeed feed(g);
    // Text parts now read as text (one reading of a chunk), so they trip.
    EXPECT_TRUE(feed(R"(data: {"choices":[{"delta":{"content":[{"text":"<tool_"},{"type":"text","text":"call>"}]}}]})"
                     "\n")
                    .Is(errRawToolMarkup));
    EXPECT_THAT(out.writes, IsEmpty());
  }
  {
    // A part of another type, and another choice than the served one, are no
    // part of the answer.
    sink out;
    toolMarkupGuard g(out, false, "vastolin/m");
    testing::stepFeed feed(g);
    ASSERT_FALSE(feed(R"(data: {"choices":[{"delta":{"content":[{"type":"image","text":"<tool_call>"}]}}]})"
                      "\n"));
    ASSERT_FALSE(feed(R"(data: {"choices":[{"index":1,"delta":{"content":"<tool_call>"}},)"
                      R"({"index":0,"delta":{"content":"ok"}}]})"
                      "\n"));
    EXPECT_FALSE(g.tripped());
    EXPECT_EQ(g.text(), "ok");
  }
  {
    // Bytes that come without a step carry no chunk, whatever they say.
    sink out;
    toolMarkupGuard g(out, false, "vastolin/m");
    ASSERT_FALSE(g.Write(chunk("<tool_call>{}")));
    ASSERT_FALSE(g.Write("data: not json <tool_call>\n"));
    EXPECT_FALSE(g.tripped());
    EXPECT_THAT(g.text(), IsEmpty());
    EXPECT_EQ(out.writes.size(), 3u);
  }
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
  ASSERT_FALSE(c.WriteLine("data: x\n", nullptr));
  out.fail = true;
  EXPECT_TRUE(c.Write("defg"));
  EXPECT_TRUE(c.WriteLine("data: y\n", nullptr));
  EXPECT_EQ(c.written(), 11);
}

}  // namespace
}  // namespace vastolin::gateway
