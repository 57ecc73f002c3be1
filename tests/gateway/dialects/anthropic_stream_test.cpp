// The Anthropic stream translator on its own: upstream chat-completion
// bytes in, the exact Anthropic events out, over a recording sink.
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
#include "gateway/dialects/anthropic_stream.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {
namespace {

using ai::testing::RecordingWriter;
using nlohmann::json;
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
  r.Usage.PromptTokens = prompt;
  r.Usage.CompletionTokens = completion;
  return r;
}

TEST(AnthropicStream, TextIsPassedOnAsItComesAndClosedAtTheEnd) {
  RecordingWriter sink;
  anthropicStreamWriter w(sink, "claude-x", nullptr, 33, 100);
  EXPECT_FALSE(w.Write("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"));
  EXPECT_TRUE(sink.writes.empty());  // a role chunk shows nothing yet
  EXPECT_FALSE(w.Write(upText("Hel") + upText("lo <b>")));
  EXPECT_FALSE(w.Write(upChunk(json::object(), "stop", {{"prompt_tokens", 40}, {"completion_tokens", 2}})));
  EXPECT_FALSE(w.Write("data: [DONE]\n\n"));
  const size_t beforeFinish = sink.writes.size();
  ai::Response walk = walkResult(0, 0);
  w.finish(&walk);

  std::vector<streamEvent> events = streamEvents(sink);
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
  EXPECT_EQ(sink.writes[2],
            "event: content_block_delta\ndata: "
            "{\"delta\":{\"text\":\"Hel\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n");
  EXPECT_THAT(sink.writes[3], ::testing::HasSubstr("lo \\u003cb\\u003e"));
}

TEST(AnthropicStream, ToolCallsAreGatheredAndWrittenWholeAfterTheText) {
  RecordingWriter sink;
  auto sr = std::make_shared<servedRoute>();
  sr->begin("alpha", "Vendor/Model_X", "free");
  anthropicStreamWriter w(sink, "auto", sr, 5, 100);
  ASSERT_FALSE(w.Write(upText("Looking.")));
  // Upstream index 3 comes first; blocks follow the order the calls began
  // in, as the relay gathers them.
  ASSERT_FALSE(w.Write(upToolDelta(3, "call_b", "se", "") + upToolDelta(3, "", "arch", "")));
  ASSERT_FALSE(w.Write(upToolDelta(1, "call_a", "read", "{\"pa") + upToolDelta(1, "", "", "th\":") +
                       upToolDelta(1, "", "", "\"x\"}")));
  ASSERT_FALSE(w.Write(upToolDelta(7, "", "idless", "{}")));  // no id: one of the gateway's own
  ASSERT_FALSE(w.Write(upToolDelta(8, "call_n", "", "{}")));  // no name: no block
  const size_t beforeFinish = sink.writes.size();
  ASSERT_FALSE(w.Write(upChunk(json::object(), "tool_calls")));
  EXPECT_EQ(sink.writes.size(), beforeFinish);  // tool calls show nothing until the end
  ai::Response walk = walkResult(12, 9);
  w.finish(&walk);

  std::vector<streamEvent> events = streamEvents(sink);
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
  EXPECT_THAT(events[10].data["content_block"]["id"].get<std::string>(), MatchesRegex("toolu_[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(events[13].data["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(events[13].data["usage"]["output_tokens"], 9);
}

TEST(AnthropicStream, StopReasons) {
  struct streamStopCase {
    std::string stream;
    std::string want;
  };
  const std::vector<streamStopCase> cases = {
      {upText("a") + upChunk(json::object(), "length"), "max_tokens"},
      {upText("a") + upChunk(json::object(), "content_filter"), "refusal"},
      // Filtered whole: the stream still starts, says why and stops.
      {upChunk(json::object(), "content_filter"), "refusal"},
      // The upstream's count reaching the request's max_tokens (100 here).
      {upText("a") + upChunk(json::object(), "stop", {{"completion_tokens", 100}}), "max_tokens"},
      // A later chunk without a reason keeps the last one seen.
      {upText("a") + upChunk(json::object(), "length") + upText("b"), "max_tokens"},
      {upText("a"), "end_turn"},
      // A gathered call without a name gets no block, and no block is no
      // tool use.
      {upToolDelta(0, "call_f", "", "{}") + upChunk(json::object(), "tool_calls"), "end_turn"},
  };
  for (const streamStopCase& c : cases) {
    SCOPED_TRACE(c.stream);
    RecordingWriter sink;
    anthropicStreamWriter w(sink, "m", nullptr, 1, 100);
    ASSERT_FALSE(w.Write(c.stream));
    w.finish(true, 0, 0);
    std::vector<streamEvent> events = streamEvents(sink);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].data["delta"]["stop_reason"], c.want);
    for (const streamEvent& e : events) {
      const json block = e.data.value("content_block", json::object());
      EXPECT_NE(block.value("type", ""), "tool_use");
    }
  }
}

TEST(AnthropicStream, InputTokensStartAsKnownAndEndAsTheUpstreamCountedThem) {
  {
    // A usage chunk before the first text sets what message_start shows;
    // message_delta has the last count.
    RecordingWriter sink;
    anthropicStreamWriter w(sink, "m", nullptr, 7, 100);
    ASSERT_FALSE(w.Write(upChunk(json::object(), nullptr, {{"prompt_tokens", 120}})));
    ASSERT_FALSE(w.Write(upText("a") + upChunk(json::object(), nullptr, {{"prompt_tokens", 500}})));
    w.finish(true, 900, 0);
    std::vector<streamEvent> events = streamEvents(sink);
    EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], 120);
    EXPECT_EQ(events[events.size() - 2].data["usage"], json::parse(R"({"input_tokens":900,"output_tokens":0})"));
  }
  {
    // An empty answer starts at the end, with the walk's prompt tokens.
    RecordingWriter sink;
    anthropicStreamWriter w(sink, "m", nullptr, 7, 100);
    ASSERT_FALSE(w.Write("data: [DONE]\n\n"));
    EXPECT_TRUE(sink.writes.empty());
    w.finish(true, 64, 0);
    std::vector<streamEvent> events = streamEvents(sink);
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
    r.Usage.CachedPromptTokens = 4;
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
    r.Usage.CachedPromptTokens = c.read;
    r.Usage.CacheCreationTokens = c.creation;
    w.finish(&r);
    std::vector<streamEvent> events = streamEvents(sink);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].data["message"]["usage"]["input_tokens"], c.wantUsage["input_tokens"]);
    EXPECT_EQ(events[1].data["usage"], c.wantUsage);
  }
}

TEST(AnthropicStream, AFailureAfterOutputEndsWithTheErrorEventAlone) {
  RecordingWriter sink;
  anthropicStreamWriter w(sink, "m", nullptr, 1, 100);
  ASSERT_FALSE(w.Write(upText("one") + upText("two")));
  w.fail(ai::ErrStreamDropped, "m");
  w.writeError(ai::ErrStreamDropped);  // a second error writes nothing
  w.finish(true, 1, 1);                // nor does a finish after it
  std::vector<streamEvent> events = streamEvents(sink);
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

TEST(AnthropicStream, LinesAreWholeWhateverTheWritesCut) {
  RecordingWriter sink;
  anthropicStreamWriter w(sink, "m", nullptr, 1, 100);
  const std::string first = upText("a");
  // A line cut in the middle is read once its line feed arrives.
  ASSERT_FALSE(w.Write(first.substr(0, 9)));
  ASSERT_FALSE(w.Write(first.substr(9, 10)));
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_FALSE(w.Write(first.substr(19)));
  // Carriage returns, blanks around the payload, comments, event lines and
  // payloads that are not chunks are all fine.
  ASSERT_FALSE(
      w.Write(": keep-alive\r\nevent: x\r\ndata:   {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}  \r\n\r\n"));
  ASSERT_FALSE(w.Write("data: {not json}\n\ndata: {\"choices\":{}}\n\ndata: 5\n\n"));
  ASSERT_FALSE(w.Write("data:[DONE]\n\ndata: [DONE]\n\n"));
  // Only the first of two choices is read.
  ASSERT_FALSE(w.Write(R"(data: {"choices":[{"delta":{"content":"c"}},{"delta":{"content":"X"}}]})"
                       "\n\n"));
  // A last line without its line feed is never read.
  ASSERT_FALSE(w.Write(upText("never").substr(0, 30)));
  w.finish(true, 0, 0);
  std::string texts;
  for (const streamEvent& e : streamEvents(sink))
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

TEST(AnthropicStream, ASinkErrorStopsTheWriteAndKeepsTheRestBuffered) {
  refusingAnthropicSink sink(2);  // the first text delta
  anthropicStreamWriter w(sink, "m", nullptr, 1, 100);
  base::Error err = w.Write(upText("a") + upText("b"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "client gone");
  ASSERT_EQ(sink.writes.size(), 2u);
  // The line after the failed one waited in the buffer.
  EXPECT_FALSE(w.Write(""));
  ASSERT_EQ(sink.writes.size(), 3u);
  EXPECT_THAT(sink.writes[2], ::testing::HasSubstr(R"("text":"b")"));
}

}  // namespace
}  // namespace vastolin::gateway
