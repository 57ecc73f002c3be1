// The Anthropic stream translator on its own: upstream chat-completion
// chunks in, as the relay hands them on, the exact Anthropic events out,
// over a recording sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "ai/types.h"
#include "gateway/accounting/served.h"
#include "gateway/capabilities/step_feed.h"
#include "gateway/dialects/anthropic_stream.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {
namespace {

using ai::testing::RecordingWriter;
using nlohmann::json;
using testing::stepFeed;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::string upChunk(const json& delta, const json& finish = nullptr, const json& usage = nullptr) {
  json c = {{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  if (!usage.is_null()) c["usage"] = usage;
  return "data: " + c.dump() + "\n\n";
}
std::string upText(const std::string& t) { return upChunk({{"content", t}}); }
std::string upToolDelta(int index, const std::string& id, const std::string& name, const std::string& args) {
  json call = {{"index", index}, {"function", {{"arguments", args}}}};
  if (!id.empty()) call["id"] = id;
  if (!name.empty()) call["function"]["name"] = name;
  return upChunk({{"tool_calls", {call}}});
}

// The events of a recorded stream: name and payload, in order. Each write
// must hold whole events.
struct streamEvent {
  std::string name;
  json data;
};
std::vector<streamEvent> streamEvents(const RecordingWriter& w) {
  std::vector<streamEvent> out;
  for (const std::string& write : w.writes) {
    std::string_view rest = write;
    while (!rest.empty()) {
      EXPECT_TRUE(rest.starts_with("event: ")) << write;
      const size_t nl = rest.find('\n');
      const size_t end = rest.find("\n\n");
      if (nl == std::string_view::npos || end == std::string_view::npos) {
        ADD_FAILURE() << "cut event: " << write;
        break;
      }
      streamEvent e{std::string(rest.substr(7, nl - 7)), json()};
      std::string_view data = rest.substr(nl + 1, end - nl - 1);
      EXPECT_TRUE(data.starts_with("data: ")) << write;
      e.data = json::parse(data.substr(6));
      out.push_back(std::move(e));
      rest.remove_prefix(end + 2);
    }
  }
  return out;
}
std::vector<std::string> eventNames(const std::vector<streamEvent>& events) {
  std::vector<std::string> names;
  for (const streamEvent& e : events) {
    EXPECT_EQ(e.data["type"], e.name);  // every payload names its event
    names.push_back(e.name + (e.data.contains("index") ? fmt::format("[{}]", e.data["index"].get<int>()) : ""));
  }
  return names;
}

ai::Response walkResult(int64_t prompt, int64_t completion) {
  ai::Response r;
  r.Answer.Usage.PromptTokens = prompt;
  r.Answer.Usage.CompletionTokens = completion;
  return r;
}

// A writer over a recording sink, fed as the relay feeds it; finish closes
// it with the walk's response of the answer the feed carried.
struct anthropicFixture {
  explicit anthropicFixture(std::string requested = "m", std::shared_ptr<servedRoute> served = nullptr,
                            int64_t inputTokens = 1, int64_t maxTokens = 100)
      : w(sink, std::move(requested), std::move(served), inputTokens, maxTokens) {}
  void finish() {
    ai::Response r = feed.response();
    w.finish(&r);
  }
  // finish, with the walk's own counts.
  void finish(int64_t prompt, int64_t completion) {
    ai::Response r = feed.response();
    r.Answer.Usage.PromptTokens = prompt;
    r.Answer.Usage.CompletionTokens = completion;
    w.finish(&r);
  }
  std::vector<streamEvent> events() const { return streamEvents(sink); }

  RecordingWriter sink;
  anthropicStreamWriter w;
  stepFeed feed{w};
};

TEST(AnthropicStream, TextIsPassedOnAsItComesAndClosedAtTheEnd) {
  anthropicFixture f("claude-x", nullptr, 33, 100);
  EXPECT_FALSE(f.feed("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"));
  EXPECT_TRUE(f.sink.writes.empty());  // a role chunk shows nothing yet
  EXPECT_FALSE(f.feed(upText("Hel") + upText("lo <b>")));
  EXPECT_FALSE(f.feed(upChunk(json::object(), "stop", {{"prompt_tokens", 40}, {"completion_tokens", 2}})));
  EXPECT_FALSE(f.feed("data: [DONE]\n\n"));
  const size_t beforeFinish = f.sink.writes.size();
  f.finish();

  std::vector<streamEvent> events = f.events();
  EXPECT_THAT(eventNames(events),
              ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]", "content_block_delta[0]",
                          "content_block_stop[0]", "message_delta", "message_stop"));
  EXPECT_EQ(beforeFinish, 4u);  // one write per event, each flushed by the sink below
  const json& message = events[0].data["message"];
  EXPECT_THAT(message["id"].get<std::string>(), MatchesRegex("msg_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(message["model"], "claude-x");  // no route has served in this test
  EXPECT_EQ(message["usage"], json::parse(R"({"input_tokens":33,"output_tokens":0})"));
  EXPECT_EQ(message["content"], json::array());
  EXPECT_TRUE(message["stop_reason"].is_null());
  EXPECT_EQ(events[1].data["content_block"], json::parse(R"({"type":"text","text":""})"));
  EXPECT_EQ(events[2].data["delta"], json::parse(R"({"type":"text_delta","text":"Hel"})"));
  EXPECT_EQ(events[3].data["delta"]["text"], "lo <b>");
  EXPECT_EQ(events[5].data, json::parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn",
                                               "stop_sequence":null},"usage":{"input_tokens":40,"output_tokens":2}})"));
  // Compact payloads with sorted members and the writer's escaping.
  EXPECT_EQ(f.sink.writes[2],
            "event: content_block_delta\ndata: "
            "{\"delta\":{\"text\":\"Hel\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n");
  EXPECT_THAT(f.sink.writes[3], ::testing::HasSubstr("lo \\u003cb\\u003e"));
}

TEST(AnthropicStream, ToolCallsOfTheResponseAreWrittenWholeAfterTheText) {
  auto sr = std::make_shared<servedRoute>();
  sr->begin("alpha", "Vendor/Model_X", "free");
  anthropicFixture f("auto", sr, 5, 100);
  ASSERT_FALSE(f.feed(upText("Looking.")));
  // Upstream index 3 comes first; blocks follow the order the calls began
  // in, as the reader gathers them.
  ASSERT_FALSE(f.feed(upToolDelta(3, "call_b", "se", "") + upToolDelta(3, "", "arch", "")));
  ASSERT_FALSE(f.feed(upToolDelta(1, "call_a", "read", "{\"pa") + upToolDelta(1, "", "", "th\":") +
                      upToolDelta(1, "", "", "\"x\"}")));
  ASSERT_FALSE(f.feed(upToolDelta(7, "", "idless", "{}")));      // no id: one of the gateway's own
  ASSERT_FALSE(f.feed(upToolDelta(8, "call_n", "", "{}")));      // no name: no block
  ASSERT_FALSE(f.feed(upToolDelta(9, "call_l", "list", "[1]")));  // no object to give as the input: no block
  const size_t beforeFinish = f.sink.writes.size();
  ASSERT_FALSE(f.feed(upChunk(json::object(), "tool_calls")));
  EXPECT_EQ(f.sink.writes.size(), beforeFinish);  // tool calls show nothing until the end
  f.finish(12, 9);

  std::vector<streamEvent> events = f.events();
  EXPECT_THAT(
      eventNames(events),
      ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]", "content_block_stop[0]",
                  "content_block_start[1]", "content_block_delta[1]", "content_block_stop[1]", "content_block_start[2]",
                  "content_block_delta[2]", "content_block_stop[2]", "content_block_start[3]",
                  "content_block_delta[3]", "content_block_stop[3]", "message_delta", "message_stop"));
  EXPECT_EQ(events[0].data["message"]["model"], "vastolin/model-x-free");
  EXPECT_EQ(events[4].data["content_block"],
            json::parse(R"({"type":"tool_use","id":"call_b","name":"search","input":{}})"));
  // Empty arguments are shown as an empty object.
  EXPECT_EQ(events[5].data["delta"]["partial_json"], "{}");
  EXPECT_EQ(events[7].data["content_block"],
            json::parse(R"({"type":"tool_use","id":"call_a","name":"read","input":{}})"));
  EXPECT_EQ(events[8].data["delta"], json::parse(R"({"type":"input_json_delta","partial_json":"{\"path\":\"x\"}"})"));
  EXPECT_EQ(events[10].data["content_block"]["name"], "idless");
  // The id-less call is shown under the tail drawn for it once, which the
  // buffered answer and the usage records show as well.
  const ai::Answer answer = f.feed.answer();
  ASSERT_EQ(answer.Calls.size(), 5u);
  EXPECT_EQ(events[10].data["content_block"]["id"], "toolu_" + answer.Calls[2].Minted);
  EXPECT_THAT(events[10].data["content_block"]["id"].get<std::string>(), MatchesRegex("toolu_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(events[13].data["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(events[13].data["usage"]["output_tokens"], 9);

  // The blocks are those of the response the walk ended with, not of the
  // bytes that went by: a response without calls writes none.
  anthropicFixture g;
  ASSERT_FALSE(g.feed(upToolDelta(0, "call_a", "read", "{}") + upChunk(json::object(), "tool_calls")));
  ai::Response plain = walkResult(0, 0);
  g.w.finish(&plain);
  EXPECT_THAT(eventNames(g.events()), ElementsAre("message_start", "message_delta", "message_stop"));
}

TEST(AnthropicStream, StopReasons) {
  struct streamStopCase {
    std::string name;
    std::string stream;
    std::string want;
    bool toolUse = false;  // a tool_use block is written
  };
  const std::vector<streamStopCase> cases = {
      {"cut", upText("a") + upChunk(json::object(), "length"), "max_tokens"},
      {"filtered", upText("a") + upChunk(json::object(), "content_filter"), "refusal"},
      // Filtered whole: the stream still starts, says why and stops.
      {"filtered whole", upChunk(json::object(), "content_filter"), "refusal"},
      {"refused", upChunk({{"refusal", "I can't."}}, "stop"), "refusal"},
      // The upstream's count reaching the request's max_tokens (100 here).
      {"count at the limit", upText("a") + upChunk(json::object(), "stop", {{"completion_tokens", 100}}),
       "max_tokens"},
      // A later chunk without a reason keeps the last one seen.
      {"reason kept", upText("a") + upChunk(json::object(), "length") + upText("b"), "max_tokens"},
      {"no reason", upText("a"), "end_turn"},
      {"a call", upToolDelta(0, "call_f", "f", "{}") + upChunk(json::object(), "tool_calls"), "tool_use", true},
      // The finish the upstream gave wins over the calls: a cut call is no
      // call to run, and the filter's decision stands.
      {"a whole call, cut after it", upToolDelta(0, "call_f", "f", "{}") + upChunk(json::object(), "length"),
       "max_tokens", true},
      {"a call cut inside its arguments", upToolDelta(0, "call_f", "f", "{\"a\":") + upChunk(json::object(), "length"),
       "max_tokens"},
      {"a call, filtered", upToolDelta(0, "call_f", "f", "{}") + upChunk(json::object(), "content_filter"), "refusal",
       true},
      // A gathered call without a name, or with arguments that are no
      // object, gets no block, and no block is no tool use.
      {"a call without a name", upToolDelta(0, "call_f", "", "{}") + upChunk(json::object(), "tool_calls"),
       "end_turn"},
      {"a call with a list for arguments", upToolDelta(0, "call_f", "f", "[1]") + upChunk(json::object(), "tool_calls"),
       "end_turn"},
  };
  for (const streamStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    anthropicFixture f;
    ASSERT_FALSE(f.feed(c.stream));
    f.finish();
    std::vector<streamEvent> events = f.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].data["delta"]["stop_reason"], c.want);
    bool toolUse = false;
    for (const streamEvent& e : events) {
      const json block = e.data.value("content_block", json::object());
      toolUse = toolUse || block.value("type", "") == "tool_use";
    }
    EXPECT_EQ(toolUse, c.toolUse);
  }
}

// The refusal is the model's text to the client in a text block of its own
// after the text, as the buffered answer has it, whichever came first.
TEST(AnthropicStream, ARefusalIsTheModelsTextInABlockOfItsOwnAfterTheText) {
  for (const bool refusalFirst : {false, true}) {
    SCOPED_TRACE(refusalFirst ? "refusal first" : "text first");
    anthropicFixture f;
    const std::string text = upText("Well. ") + upText("Here.");
    const std::string refusal = upChunk({{"refusal", "I can't "}}) + upChunk({{"refusal", "help."}});
    ASSERT_FALSE(f.feed(refusalFirst ? refusal + text : text + refusal));
    ASSERT_FALSE(f.feed(upChunk(json::object(), "stop")));
    f.finish();
    std::vector<streamEvent> events = f.events();
    EXPECT_THAT(eventNames(events),
                ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]",
                            "content_block_delta[0]", "content_block_stop[0]", "content_block_start[1]",
                            "content_block_delta[1]", "content_block_stop[1]", "message_delta", "message_stop"));
    EXPECT_EQ(events[2].data["delta"]["text"], "Well. ");
    EXPECT_EQ(events[3].data["delta"]["text"], "Here.");
    EXPECT_EQ(events[5].data["content_block"], json({{"type", "text"}, {"text", ""}}));
    EXPECT_EQ(events[6].data["delta"]["text"], "I can't help.");
    EXPECT_EQ(events[8].data["delta"]["stop_reason"], "refusal");
  }
  // A refusal alone is the one text block.
  anthropicFixture f;
  ASSERT_FALSE(f.feed(upChunk({{"refusal", "No."}}, "stop")));
  f.finish();
  std::vector<streamEvent> events = f.events();
  EXPECT_THAT(eventNames(events), ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]",
                                              "content_block_stop[0]", "message_delta", "message_stop"));
  EXPECT_EQ(events[2].data["delta"]["text"], "No.");
}

TEST(AnthropicStream, InputTokensStartAsKnownAndEndAsTheUpstreamCountedThem) {
  {
    // A usage chunk before the first text sets what message_start shows;
    // message_delta has the last count.
    anthropicFixture f("m", nullptr, 7, 100);
    ASSERT_FALSE(f.feed(upChunk(json::object(), nullptr, {{"prompt_tokens", 120}})));
    ASSERT_FALSE(f.feed(upText("a") + upChunk(json::object(), nullptr, {{"prompt_tokens", 500}})));
    f.finish(900, 0);
    std::vector<streamEvent> events = f.events();
    EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], 120);
    // Without an output count the estimate of the text stands, as in the
    // buffered answer.
    EXPECT_EQ(events[events.size() - 2].data["usage"], json::parse(R"({"input_tokens":900,"output_tokens":1})"));
  }
  {
    // An empty answer starts at the end, with the walk's prompt tokens.
    anthropicFixture f("m", nullptr, 7, 100);
    ASSERT_FALSE(f.feed("data: [DONE]\n\n"));
    EXPECT_TRUE(f.sink.writes.empty());
    f.finish(64, 0);
    std::vector<streamEvent> events = f.events();
    EXPECT_THAT(eventNames(events), ElementsAre("message_start", "message_delta", "message_stop"));
    EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], 64);
    EXPECT_EQ(events[1].data["delta"]["stop_reason"], "end_turn");
    EXPECT_EQ(events[1].data["usage"], json::parse(R"({"input_tokens":64,"output_tokens":0})"));
  }
  {
    // Without the walk's count the estimate stands; cached prompt tokens of
    // the walk are reported in message_delta.
    RecordingWriter sink;
    anthropicStreamWriter w(sink, "m", nullptr, 7, 100);
    ai::Response r = walkResult(0, 3);
    r.Answer.Usage.CachedPromptTokens = 4;
    w.finish(&r);
    std::vector<streamEvent> events = streamEvents(sink);
    EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], 7);
    EXPECT_EQ(events[1].data["usage"], json::parse(R"({"output_tokens":3,"cache_read_input_tokens":4})"));
  }
  // The input tokens are those outside the prompt cache: the walk's prompt
  // tokens less its cache reads and writes, never below 0.
  struct cacheCase {
    int64_t prompt, read, creation;
    json wantUsage;
  };
  const std::vector<cacheCase> cases = {
      {100, 40, 10,
       json::parse(R"({"input_tokens":50,"output_tokens":3,"cache_read_input_tokens":40,
                       "cache_creation_input_tokens":10})")},
      {30, 40, 0, json::parse(R"({"input_tokens":0,"output_tokens":3,"cache_read_input_tokens":40})")},
  };
  for (const cacheCase& c : cases) {
    SCOPED_TRACE(c.prompt);
    RecordingWriter sink;
    anthropicStreamWriter w(sink, "m", nullptr, 7, 100);
    ai::Response r = walkResult(c.prompt, 3);
    r.Answer.Usage.CachedPromptTokens = c.read;
    r.Answer.Usage.CacheCreationTokens = c.creation;
    w.finish(&r);
    std::vector<streamEvent> events = streamEvents(sink);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], c.wantUsage["input_tokens"]);
    EXPECT_EQ(events[1].data["usage"], c.wantUsage);
  }
}

TEST(AnthropicStream, ARestartForgetsTheRouteThatBrokeOff) {
  anthropicFixture f("m", nullptr, 7, 100);
  ASSERT_FALSE(f.feed(upChunk(json::object(), nullptr, {{"prompt_tokens", 120}, {"completion_tokens", 50}})));
  f.w.restart();
  // The next route's stream: its own text block from index 0, and counts
  // from nothing but its own.
  stepFeed next(f.w);
  ASSERT_FALSE(next(upText("b") + upToolDelta(0, "call_z", "z", "{}") + upChunk(json::object(), "tool_calls")));
  ai::Response r = next.response();
  f.w.finish(&r);
  std::vector<streamEvent> events = f.events();
  EXPECT_THAT(eventNames(events),
              ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]", "content_block_stop[0]",
                          "content_block_start[1]", "content_block_delta[1]", "content_block_stop[1]",
                          "message_delta", "message_stop"));
  EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], 7);
  // Not the 50 of the route before: the estimate of this route's text.
  EXPECT_EQ(events[7].data["usage"], json::parse(R"({"output_tokens":1})"));
  EXPECT_EQ(events[4].data["content_block"]["id"], "call_z");
}

TEST(AnthropicStream, AFailureAfterOutputEndsWithTheErrorEventAlone) {
  anthropicFixture f;
  ASSERT_FALSE(f.feed(upText("one") + upText("two")));
  f.w.fail(ai::ErrStreamDropped, "m", ai::ErrStreamDropped.Message());
  f.w.writeError(ai::ErrStreamDropped);  // a second error writes nothing
  f.finish(1, 1);                        // nor does a finish after it
  std::vector<streamEvent> events = f.events();
  EXPECT_THAT(eventNames(events), ElementsAre("message_start", "content_block_start[0]", "content_block_delta[0]",
                                              "content_block_delta[0]", "error"));
  EXPECT_EQ(
      events.back().data,
      json({{"type", "error"}, {"error", {{"type", "api_error"}, {"message", safeError(ai::ErrStreamDropped)}}}}));

  // A walk that failed writes nothing at finish.
  RecordingWriter quiet;
  anthropicStreamWriter failed(quiet, "m", nullptr, 1, 100);
  failed.finish(nullptr);
  EXPECT_TRUE(quiet.writes.empty());
}

TEST(AnthropicStream, ReadsTheStepsNeverTheBytes) {
  anthropicFixture f;
  ASSERT_FALSE(f.feed(upText("a")));
  // Carriage returns, blanks around the payload, comments, event lines and
  // end markers are all fine.
  ASSERT_FALSE(f.feed(": keep-alive\r\nevent: x\r\ndata:   {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}  \r\n\r\n"));
  ASSERT_FALSE(f.feed("data:\n\ndata:[DONE]\n\ndata: [DONE]\n\n"));
  // Only the served choice is read.
  ASSERT_FALSE(f.feed(R"(data: {"choices":[{"delta":{"content":"c"}},{"index":1,"delta":{"content":"X"}}]})"
                      "\n\n"));
  // Bytes without a step, and a line that came without one, carry no chunk.
  ASSERT_FALSE(f.w.Write(upText("never")));
  ASSERT_FALSE(f.w.WriteLine(upText("nor this"), nullptr));
  f.finish();
  std::string texts;
  for (const streamEvent& e : f.events())
    if (e.name == "content_block_delta") texts += e.data["delta"]["text"].get<std::string>();
  EXPECT_EQ(texts, "abc");
}

// A sink that refuses its write number n (from 0) and takes all others.
class refusingAnthropicSink : public ai::Writer {
 public:
  explicit refusingAnthropicSink(int n) : refuse_(n) {}
  base::Error Write(std::string_view data) override {
    if (calls_++ == refuse_) return base::Error::New("client gone");
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;

 private:
  int refuse_;
  int calls_ = 0;
};

TEST(AnthropicStream, ASinkErrorIsTheErrorOfTheLineThatWroteIt) {
  refusingAnthropicSink sink(2);  // the first text delta
  anthropicStreamWriter w(sink, "m", nullptr, 1, 100);
  stepFeed feed(w);
  base::Error err = feed(upText("a") + upText("b"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "client gone");
  ASSERT_EQ(sink.writes.size(), 2u);
  // The block stays open: the next text goes into it.
  EXPECT_FALSE(feed(upText("b")));
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_THAT(sink.writes[2], ::testing::HasSubstr(R"("text":"b")"));
  EXPECT_THAT(sink.writes[2], ::testing::HasSubstr(R"("index":0)"));
}

}  // namespace
}  // namespace vastolin::gateway
