/*
 * Sends streamed chat requests through an OpenAI-compatible provider to scripted local servers and
 * compares what reaches the destination, what answer is read and how the call ends. FakeUpstream
 * answers a request with one whole reply, while FakeServer works the connection by hand where
 * timing, silence or an endless line matters. RecordingWriter keeps the writes and, beside them,
 * the step handed over with each, so a test can check both bytes and boundaries.
 * StreamAnswerReader, which gathers chunks into an answer, is also fed directly in one test. Gates
 * and atomics order the server's side against the test's.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>

#include "ai/answer_reader.h"
#include "ai/failover.h"
#include "ai/chain_results.h"
#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/providers_internal.h"
#include "base/clock.h"
#include "net/event_stream.h"
#include "net/fake_server.h"

namespace vastolin::ai {
namespace {

using namespace internal;

using namespace std::chrono_literals;
using nlohmann::json;
using net::testing::Chunk;
using net::testing::ChunkedHead;
using net::testing::FakeConn;
using net::testing::FakeServer;
using net::testing::Gate;
using net::testing::LastChunk;
using testing::FakeUpstream;
using testing::RecordingWriter;
using testing::SeenRequest;
using testing::WriteReply;

constexpr std::string_view kSSE = "text/event-stream";
// The same type as a whole header line, for the servers that write their own head.
constexpr std::string_view kHead = "Content-Type: text/event-stream";

using testing::UserRequest;

// One content chunk as a whole event. Dumping the content as JSON quotes and escapes it, so
// Delta("a") carries {"content":"a"}. Of the two line feeds the first ends the data line and the
// second, a blank line, closes the event; the relay writes them separately.
std::string Delta(std::string_view content) {
  return fmt::format(R"(data: {{"choices":[{{"delta":{{"content":{}}}}}]}})", json(content).dump()) + "\n\n";
}
// The finish chunk, with an empty delta. Cases cut one or two bytes off its end to get an event
// without its blank line, or a last line without its line feed.
const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

// The name "acme" comes back in the expected error texts, "m" as the model in the request body and
// the key in the Authorization header, so changing one here breaks those checks.
std::shared_ptr<OpenAICompatProvider> StreamingProvider(const std::string& url) {
  auto p = NewOpenAICompatProvider("acme", url, "m", {"k-secret"}, "cheap");
  p->SetStreamIdleTimeout(10s);  // tests that stall set their own
  return p;
}

// The idle limit of a stream that stalls after its first bytes: those
// bytes come far within it, even on a loaded machine.
constexpr auto kStallLimit = 3s;

// ---------------------------------------------------------------------------
// The relay of a whole event-stream body

TEST(SendChatStreamTest, RelaysAndReadsTheEventStream) {
  struct Case {
    std::string name;
    std::string body;
    std::string relayed;  // what reaches the destination
    std::string content;
    int64_t prompt = 0, completion = 0;
    // Compared only in the cases that expect success.
    std::optional<int64_t> cached{};
    std::string err{};  // expected error text, empty for success
  };
  // The end marker as the relay adds it, blank line included. A marker the upstream sent itself
  // goes on as its own line and no further, so those cases expect no blank line after it.
  const std::string done = "data: [DONE]\n\n";
  // Mixes what a stream may legally hold: a comment, event and id fields, CRLF and bare LF line
  // ends, and a data field with and without a blank after the colon. "Data:" with a capital is
  // another field to the parser, so its line is relayed but its content is not read: "Hel" and
  // "lo" give "Hello".
  const std::string first = ": keep-alive\r\nevent: message\r\nid: 7\r\n"
                            "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}],"
                            "\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2}}\r\n\r\n"
                            "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":null}]}\n\n"
                            "Data: {\"choices\":[{\"delta\":{\"content\":\"IGNORED\"}}]}\n\n"
                            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                            "data: [DONE]\n";
  // The usage chunk of a finished answer is its last word.
  const std::string usageOnly = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":5}}\n\n";
  // Finish reason and usage in one chunk, which ends the stream just as a separate usage chunk
  // after the finish does.
  const std::string stopWithUsage =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"completion_tokens\":5}}\n\n";
  const std::string incomplete = "ai provider unavailable: ai stream incomplete: acme ended before [DONE] or "
                                 "finish_reason";
  const std::string invalid = "ai provider unavailable: acme returned an invalid stream event";
  // Lines before a bad event are relayed and the bad one is held back, so those cases expect just
  // the part in front of it. In the usage case the counts 9 and 1 are followed by 0 and 4: the 0
  // leaves 9 standing and 4 replaces 1, and the cache figure 3 from the details wins over 8. A
  // numeric content is relayed but adds no text, so "a", "b" and 5 read as "ab".
  const std::vector<Case> cases = {
      {"every line as sent, nothing after the end marker", first + "\nafter\n", first, "Hello", 11, 2},
      {"end marker without a blank and without a line feed", Delta("a") + "data:[DONE]", Delta("a") + "data:[DONE]",
       "a"},
      {"end marker with blanks around", Delta("a") + "data:   [DONE]  \r\n", Delta("a") + "data:   [DONE]  \r\n", "a"},
      {"a finish reason without an end marker", Delta("a") + kStop, Delta("a") + kStop + done, "a"},
      // The marker added for the upstream ends the upstream's last event
      // first, so a client reads both events whole.
      {"a finish reason on a last line without its line feed", Delta("a") + kStop.substr(0, kStop.size() - 2),
       Delta("a") + kStop + done, "a"},
      {"a finish reason in an event without its blank line", Delta("a") + kStop.substr(0, kStop.size() - 1),
       Delta("a") + kStop + done, "a"},
      {"neither end marker nor finish reason", Delta("part") + Delta("ial"), Delta("part") + Delta("ial"), "partial",
       0, 0, std::nullopt, incomplete},
      {"a blank finish reason does not finish", Delta("a") + "data: {\"choices\":[{\"finish_reason\":\"  \"}]}\n",
       Delta("a") + "data: {\"choices\":[{\"finish_reason\":\"  \"}]}\n", "a", 0, 0, std::nullopt, incomplete},
      // An error event is the upstream's refusal, read by its words.
      {"an error event is not relayed", Delta("a") + "data: {\"error\":{\"message\":\"boom\"}}\n\n" + done,
       Delta("a"), "a", 0, 0, std::nullopt,
       "ai provider unavailable: acme answered with an error: {\"error\":{\"message\":\"boom\"}}"},
      {"a null error is no error", "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n" + done,
       "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n", "a"},
      {"a payload that is not JSON", Delta("a") + "data: hello\n\n", Delta("a"), "a", 0, 0, std::nullopt, invalid},
      {"a payload that is not an object", "data: 42\n\n", "", "", 0, 0, std::nullopt, invalid},
      // A count of the wrong type is passed over; the chunk still reads.
      {"a count of the wrong type", "data: {\"usage\":{\"prompt_tokens\":\"x\"}}\n",
       "data: {\"usage\":{\"prompt_tokens\":\"x\"}}\n", "", 0, 0, std::nullopt, incomplete},
      {"a structure of the wrong type", "data: {\"choices\":{\"delta\":{}}}\n", "", "", 0, 0, std::nullopt, invalid},
      {"content parts and a numeric content",
       "data: {\"choices\":[{\"delta\":{\"content\":[{\"text\":\"a\"},{\"type\":\"x\"},{\"text\":\"b\"}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n" +
           done,
       "data: {\"choices\":[{\"delta\":{\"content\":[{\"text\":\"a\"},{\"type\":\"x\"},{\"text\":\"b\"}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n"
       "data: [DONE]\n",
       "ab"},
      {"usage: zero keeps a count, the first cache figure wins",
       "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n"
       "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":4,\"prompt_tokens_details\":{\"cached_tokens\":3},"
       "\"cache_read_input_tokens\":8}}\n" +
           kStop,
       "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1}}\n"
       "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":4,\"prompt_tokens_details\":{\"cached_tokens\":3},"
       "\"cache_read_input_tokens\":8}}\n" +
           kStop + done,
       "", 9, 4, 3},
      {"an empty payload carries nothing", "data:\n" + Delta("a") + kStop, "data:\n" + Delta("a") + kStop + done, "a"},
      {"the usage chunk after the finish ends the stream, whatever follows",
       Delta("a") + kStop + usageOnly + ": ping\n\n" + Delta("late") + done, Delta("a") + kStop + usageOnly + done, "a",
       4, 5},
      {"usage on the finish chunk ends it too, its event closed first",
       Delta("a") + stopWithUsage.substr(0, stopWithUsage.size() - 1) + ": ping\n\n" + done,
       Delta("a") + stopWithUsage + done, "a", 0, 5},
      {"usage before the finish does not end it", usageOnly + Delta("a") + kStop + Delta("b") + done,
       usageOnly + Delta("a") + kStop + Delta("b") + "data: [DONE]\n", "ab", 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kSSE, c.body); });
    auto p = StreamingProvider(up.URL("/v1"));
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    // The output is compared in the failing cases too: what was relayed before the failure stays,
    // and no end marker is added to an incomplete stream.
    EXPECT_EQ(dst.All(), c.relayed);
    EXPECT_EQ(res.Answer.Text, c.content);
    EXPECT_EQ(res.Answer.Usage.PromptTokens, c.prompt);
    EXPECT_EQ(res.Answer.Usage.CompletionTokens, c.completion);
    // The status is that of the answer's head, so a stream that goes wrong later still reports
    // 200.
    EXPECT_EQ(res.HTTPStatus, 200);
    if (c.err.empty()) {
      EXPECT_FALSE(res.Err) << res.Err.Message();
      EXPECT_EQ(res.Answer.Usage.CachedPromptTokens, c.cached);
    } else {
      EXPECT_EQ(res.Err.Message(), c.err);
      EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
      // Only a stream that ended too early counts as incomplete. An error event or an invalid
      // payload makes the provider unavailable without that mark.
      EXPECT_EQ(res.Err.Is(ErrStreamIncomplete), c.err == incomplete);
    }
  }
}

TEST(SendChatStreamTest, EachLineIsOneWriteHandedOverBeforeTheNextIsRead) {
  constexpr int kEvents = 5;
  // One gate for each event. The upstream sends event i + 1 only after gate i has opened, so a
  // relay that kept an event back to join it with the next would leave the upstream waiting and
  // the answer short of "01234".
  std::array<Gate, kEvents> relayed;
  FakeServer up([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(ChunkedHead(200, {std::string(kHead)}))) return;
    for (int i = 0; i < kEvents; ++i) {
      if (!c.Write(Chunk(Delta(std::to_string(i))))) return;
      // The next event goes out only once this one reached the destination.
      if (!c.Wait(relayed[i])) return;
    }
    c.Write(Chunk(kStop + "data: [DONE]\n\n") + LastChunk());
  });

  class GateWriter : public Writer {
   public:
    explicit GateWriter(std::array<Gate, kEvents>& gates) : gates_(gates) {}
    base::Error Write(std::string_view data) override {
      writes.emplace_back(data);
      // Counts data lines with a JSON payload, so neither blank lines nor the end marker open a
      // gate. The finish chunk is a sixth such line, and the bound keeps it from reaching past the
      // five gates.
      if (data.starts_with("data: {") && seen_ < kEvents) gates_[seen_++].Open();
      return base::Error();
    }
    std::vector<std::string> writes;

   private:
    std::array<Gate, kEvents>& gates_;
    int seen_ = 0;
  } dst(relayed);

  // The base URL ends in a slash and still gives the target /v1/chat/completions. The model "auto"
  // of the call below goes out as the provider's own "m", as the request body shows.
  auto p = StreamingProvider(up.URL("/v1/"));
  ProviderResult res = p->SendChatStream(base::Context(), "auto", UserRequest("x"), dst);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "01234");
  // 13 writes in all: a data line and a blank line for each of the five events and for the finish
  // chunk, then the end marker's line. The blank line the upstream sent after the marker is not
  // among them.
  std::vector<std::string> want;
  for (int i = 0; i < kEvents; ++i) {
    want.push_back(fmt::format(R"(data: {{"choices":[{{"delta":{{"content":"{}"}}}}]}})", i) + "\n");
    want.push_back("\n");
  }
  want.push_back(kStop.substr(0, kStop.size() - 1));
  want.push_back("\n");
  want.push_back("data: [DONE]\n");
  EXPECT_EQ(dst.writes, want);

  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer k-secret");
  // Compared as text, so the order of the members counts as well. The request asks for usage in
  // the stream, which the upstream would otherwise leave out.
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"role":"user","content":"x"}],"model":"m","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST(SendChatStreamTest, ToolCallFragmentsMergeByIndex) {
  // Index 1 arrives before index 0. The arguments of index 0 come in two pieces, {"x": and 1},
  // which join to {"x":1}, and the empty id in its second piece must not wipe out "call_a". Index
  // 2 has neither id nor name.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"type\":\"function\","
      "\"function\":{\"name\":\"b\",\"arguments\":\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":\"function\","
      "\"function\":{\"name\":\"a\",\"arguments\":\"{\\\"x\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"\",\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":{}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\n";
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kSSE, body); });
  auto p = StreamingProvider(up.URL("/v1"));
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  using nlohmann::ordered_json;
  std::vector<ordered_json> given;
  for (const AnswerCall& c : res.Answer.Calls) given.push_back(c.Given);
  // The calls stand in the order in which they first appeared, not by index, so "call_b" with
  // index 1 leads. The call that came with an empty function still gets an empty name and empty
  // arguments, but no id or type is made up in what was given.
  EXPECT_EQ(given,
            (std::vector<ordered_json>{
                ordered_json::parse(R"({"id":"call_b","type":"function","function":{"name":"b","arguments":"{}"}})"),
                ordered_json::parse(
                    R"({"id":"call_a","type":"function","function":{"name":"a","arguments":"{\"x\":1}"}})"),
                ordered_json::parse(R"({"function":{"name":"","arguments":""}})"),
            }));
  ASSERT_EQ(res.Answer.Calls.size(), 3u);
  // Only the call without an id is shown under a minted one.
  EXPECT_TRUE(res.Answer.Calls[0].Minted.empty());
  EXPECT_TRUE(res.Answer.Calls[1].Minted.empty());
  EXPECT_FALSE(res.Answer.Calls[2].Minted.empty());
  // The relayed bytes are the upstream's own, whatever was merged or minted for the answer; just
  // the blank line after the end marker is dropped.
  EXPECT_EQ(dst.All(), body.substr(0, body.size() - 1));
}

// The stream's last finish reason is the attempt's, so that a cut answer
// can be told from a whole one after the relay.
TEST(SendChatStreamTest, TheLastFinishReasonOfTheStreamIsKept) {
  // One finish chunk with the given reason. It goes through JSON, so an empty reason becomes ""
  // and not a bare gap.
  auto finish = [](std::string_view reason) {
    return fmt::format(R"(data: {{"choices":[{{"delta":{{}},"finish_reason":{}}}]}})", json(reason).dump()) + "\n\n";
  };
  const std::string usageOnly = "data: {\"choices\":[],\"usage\":{\"completion_tokens\":5}}\n\n";
  struct Case {
    std::string name, body, reason;
  };
  // A usage chunk has no choices and so leaves the reason alone, and a blank reason does not
  // replace an earlier one: "content_filter" followed by "" stays "content_filter".
  const std::vector<Case> cases = {
      {"cut", Delta("a") + finish("length") + "data: [DONE]\n\n", "length"},
      {"trimmed, and kept past a usage chunk", Delta("a") + finish(" length ") + usageOnly + "data: [DONE]\n\n",
       "length"},
      {"a later blank one keeps it", Delta("a") + finish("content_filter") + finish("") + "data: [DONE]\n\n",
       "content_filter"},
      {"none", Delta("a") + "data: [DONE]\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kSSE, c.body); });
    auto p = StreamingProvider(up.URL("/v1"));
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    // The case without a reason succeeds as well, because the end marker alone completes a stream.
    // Its reason stays empty and no "stop" is put in its place.
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Answer.FinishReason, c.reason);
  }
}

// A chunk is taken whole or not at all. The relay holds back an event that fails, so a chunk
// applied by half would leave the answer saying more than the client was sent.
TEST(StreamAnswerReaderTest, AFailingChunkChangesNothing) {
  StreamAnswerReader reader;
  // The state that the failing chunks must leave as it is: text "a", one call "x", 2 prompt
  // tokens, 5 cached and 1 for cache creation.
  ASSERT_TRUE(reader.Read(std::string_view(
      R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":0,"id":"x"}]}}],)"
      R"("usage":{"prompt_tokens":2,"prompt_cache_hit_tokens":5,"cache_creation_input_tokens":1}})")));
  // Except for the array, each of these holds a readable content beside its fault, so a reader
  // that stored the content before checking the rest would end up with more than "a". The last one
  // is cut short and is no JSON at all.
  const std::vector<std::string> bad = {
      // The served choice is index 0 wherever it stands; its bad calls fail the chunk.
      R"({"choices":[{"index":1,"delta":{"content":"z"}},{"index":0,"delta":{"content":"b","tool_calls":"nope"}}]})",
      R"({"choices":[{"delta":{"content":"b","tool_calls":[{"index":0,"id":"y","function":"f"}]}}]})",
      R"({"choices":[{"delta":{"content":"b"},"finish_reason":3}]})",
      R"({"error":"x","choices":[{"delta":{"content":"b"}}]})",
      R"([{"choices":[]}])",
      R"({"choices":[{"delta":{"content":"b"}}])",
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(reader.Read(std::string_view(b)));
  }
  // One look after all failures is enough, since a trace left by an earlier one would still be
  // there.
  Answer got = reader.Sofar();
  EXPECT_EQ(got.Text, "a");
  EXPECT_EQ(got.Usage.PromptTokens, 2);
  EXPECT_EQ(got.Usage.CachedPromptTokens, std::optional<int64_t>(5));
  EXPECT_EQ(got.Usage.CacheCreationTokens, std::optional<int64_t>(1));
  ASSERT_EQ(got.Calls.size(), 1u);
  EXPECT_EQ(got.Calls[0].Given, nlohmann::ordered_json::parse(R"({"id":"x","function":{"name":"","arguments":""}})"));
  // Just the first chunk carried usage, so the number of usage chunks is still 1.
  EXPECT_EQ(reader.UsageChunks(), 1);

  // Null is a chunk that carries nothing; names match ignoring case.
  auto r = reader.Read(std::string_view("null"));
  ASSERT_TRUE(r);
  // No chunk has given a reason so far, hence the empty string and not an error.
  EXPECT_EQ(r->FinishReason, "");
  r = reader.Read(std::string_view(R"({"Choices":[{"Delta":{"Content":"c"},"Finish_Reason":" stop "}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FinishReason, "stop");
  EXPECT_EQ(reader.Text(), "ac");

  // A count of the wrong type never fails the chunk: it is passed over and
  // the count before it stands.
  r = reader.Read(std::string_view(
      R"({"choices":[{"delta":{"content":"d"}}],"usage":{"prompt_tokens":"7","completion_tokens":3}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(reader.Text(), "acd");
  EXPECT_EQ(reader.Usage().PromptTokens, 2);
  EXPECT_EQ(reader.Usage().CompletionTokens, 3);
  // The chunk with the wrongly typed prompt count still counts as a usage chunk, since its
  // completion count was taken: 1 becomes 2.
  EXPECT_EQ(reader.UsageChunks(), 2);
}

// The relay hands each data line on with what the reader read in it, and
// every other line without a step.
TEST(SendChatStreamTest, EveryChunkLineCarriesItsStep) {
  // The writes are checked by position: 0 is the comment, 1 the event field, 2 the text chunk, 3
  // the blank line, 4 and 5 the two pieces of the call, 6 the finish with usage and 7 the end
  // marker. A line added here shifts the indexes below.
  const std::string body =
      ": keep-alive\n"
      "event: message\n"
      "data: {\"model\":\"m-1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n"
      "\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"f\","
      "\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":1}\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":3}}\n"
      "data: [DONE]\n";
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kSSE, body); });
  auto p = StreamingProvider(up.URL("/v1"));
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  // Both sizes are asserted first, because the checks below index the two vectors by fixed
  // positions.
  ASSERT_EQ(dst.writes.size(), 8u);
  ASSERT_EQ(dst.steps.size(), 8u);
  for (size_t i : {0, 1, 3, 7}) EXPECT_EQ(dst.steps[i], nullptr) << dst.writes[i];
  for (size_t i : {2, 4, 5, 6}) ASSERT_NE(dst.steps[i], nullptr) << dst.writes[i];
  EXPECT_EQ(dst.steps[2]->Model, "m-1");
  EXPECT_EQ(dst.steps[2]->Text, "Hel");
  ASSERT_EQ(dst.steps[4]->Calls.size(), 1u);
  // Only the first piece of a call begins it and brings its id and name. Later pieces point to the
  // call by its position and carry nothing but their own part of the arguments.
  EXPECT_TRUE(dst.steps[4]->Calls[0].Began);
  EXPECT_EQ(dst.steps[4]->Calls[0].ID, "c1");
  EXPECT_EQ(dst.steps[4]->Calls[0].Name, "f");
  EXPECT_EQ(dst.steps[4]->Calls[0].Arguments, "{\"a\"");
  ASSERT_EQ(dst.steps[5]->Calls.size(), 1u);
  EXPECT_FALSE(dst.steps[5]->Calls[0].Began);
  EXPECT_EQ(dst.steps[5]->Calls[0].Call, 0u);
  EXPECT_EQ(dst.steps[5]->Calls[0].Arguments, ":1}");
  EXPECT_EQ(dst.steps[6]->FinishReason, "tool_calls");
  ASSERT_TRUE(dst.steps[6]->Usage);
  EXPECT_EQ(dst.steps[6]->Usage->PromptTokens, 3);
  ASSERT_EQ(res.Answer.Calls.size(), 1u);
  // A step holds what its line added, the answer holds the sum: {"a" and :1} join to {"a":1}.
  EXPECT_EQ(res.Answer.Calls[0].Arguments, "{\"a\":1}");
  EXPECT_EQ(res.Answer.Text, "Hel");
}

// ---------------------------------------------------------------------------
// Stalls

TEST(SendChatStreamTest, AnUpstreamThatGoesSilentTimesOut) {
  // Sends the head and one event and then stays silent with the connection open. The 30 s are ten
  // times the idle limit, so it is the limit that ends the call and not the end of the connection.
  FakeServer up([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(ChunkedHead(200, {std::string(kHead)}) + Chunk(Delta("par")));
    c.Sleep(30s);
  });
  auto p = StreamingProvider(up.URL("/v1"));
  p->SetStreamIdleTimeout(kStallLimit);
  RecordingWriter dst;
  const auto start = std::chrono::steady_clock::now();
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  // The limit runs anew from the last bytes, so the call cannot return sooner than one whole limit
  // after its start. There is no upper bound, which a loaded machine might break.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kStallLimit);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err.Is(ErrStreamIdleTimeout));
  EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
  EXPECT_EQ(res.Err.Message(), "ai provider unavailable: ai stream idle timeout: acme");
  // The head had arrived before the silence, so the status is known, unlike in the test where no
  // headers come.
  EXPECT_EQ(res.HTTPStatus, 200);
  EXPECT_EQ(res.Answer.Text, "par");
  // What came before the stall stays with the client, and no end marker follows it, so the cut
  // answer does not look complete.
  EXPECT_EQ(dst.All(), Delta("par"));
  EXPECT_EQ(FailureReason(res), kClassTimeout);
}

// The idle limit also covers the wait for the answer's head, not just the gaps between events.
TEST(SendChatStreamTest, NoAnswerHeadersWithinTheIdleLimit) {
  FakeServer up([](FakeConn& c) {
    if (c.ReadRequest()) c.Sleep(30s);
  });
  auto p = StreamingProvider(up.URL("/v1"));
  // Can be far shorter than the limit of the other stall tests, since no bytes have to arrive
  // within it.
  p->SetStreamIdleTimeout(300ms);
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  // No head was read, so there is no status to report.
  EXPECT_EQ(res.HTTPStatus, 0);
  EXPECT_EQ(res.Err.Message(), "ai stream idle timeout: acme");
  EXPECT_TRUE(res.Err.Is(ErrStreamIdleTimeout));
  // A silence before the head gives the bare idle error. After the head the same silence is
  // wrapped as an unavailable provider and its text has that prefix, so code that looks for one of
  // the two marks must expect both forms.
  EXPECT_FALSE(res.Err.Is(ErrProviderUnavailable));
  EXPECT_TRUE(dst.writes.empty());
}

// The same silence that fails an unfinished answer is no fault once a finish reason has come: the
// limit then just closes the stream, and the relay adds the end marker that the upstream never
// sent.
TEST(SendChatStreamTest, SilenceAfterAFinishReasonEndsTheStream) {
  FakeServer up([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(ChunkedHead(200, {std::string(kHead)}) + Chunk(Delta("done") + kStop));
    c.Sleep(30s);
  });
  auto p = StreamingProvider(up.URL("/v1"));
  p->SetStreamIdleTimeout(kStallLimit);
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Answer.Text, "done");
  EXPECT_EQ(dst.All(), Delta("done") + kStop + "data: [DONE]\n\n");
  // The added marker is one write together with its blank line, whereas relayed lines and their
  // blank lines are writes of their own.
  EXPECT_EQ(dst.writes.back(), "data: [DONE]\n\n");
}

// Keep-alive comments after the answer finished are no sign of life: the
// stream ends at the idle limit after the finish, and at once when the usage
// chunk has come. The upstream pings until the test is over, so a relay
// that waited for its end would never return; the pings stop after ten
// times the idle limit at the least, which fails the test instead.
TEST(SendChatStreamTest, AFinishedAnswerEndsWhileTheUpstreamKeepsPinging) {
  const std::string usage = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n";
  // 300 waits of 100 ms make 30 s, ten times kStallLimit. Raising that limit calls for more pings,
  // or the flag could be set while the relay is still within its time.
  constexpr int kMostPings = 300;  // each after a wait of 100 ms
  for (const bool withUsage : {true, false}) {
    SCOPED_TRACE(withUsage ? "with the usage chunk" : "without it");
    Gate over;
    std::atomic<bool> outlasted = false;
    FakeServer up([&](FakeConn& c) {
      if (!c.ReadRequest()) return;
      if (!c.Write(ChunkedHead(200, {std::string(kHead)}) + Chunk(Delta("done") + kStop + (withUsage ? usage : ""))))
        return;
      // The wait doubles as the pause between pings: it gives false after 100 ms with the gate
      // still closed, which sends another ping, and true once the test has opened the gate, which
      // ends the handler.
      for (int pings = 0; !c.Wait(over, 100ms); ++pings) {
        if (pings == kMostPings) {
          outlasted = true;
          return;
        }
        if (!c.Write(Chunk(": ping\n\n"))) return;
      }
    });
    auto p = StreamingProvider(up.URL("/v1"));
    p->SetStreamIdleTimeout(kStallLimit);
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    // Opened before any assertion, since a failing ASSERT returns at once and would leave the
    // handler pinging while the server is being taken down.
    over.Open();
    // The flag tells a relay that really ended by itself from one that returned because the
    // upstream gave up.
    ASSERT_FALSE(outlasted) << "the relay waited for the end of an upstream that kept pinging";
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Answer.Text, "done");
    EXPECT_EQ(res.Answer.FinishReason, "stop");
    EXPECT_TRUE(dst.writes.back().ends_with("data: [DONE]\n\n")) << dst.writes.back();
    // The usage chunk ends the stream at once, so the output is fixed. Without it, how many pings
    // come before the limit depends on timing, and just the end of the output is checked.
    if (withUsage) {
      EXPECT_EQ(dst.All(), Delta("done") + kStop + usage + "data: [DONE]\n\n");
      EXPECT_EQ(res.Answer.Usage.CompletionTokens, 1);
    }
  }
}

TEST(SendChatStreamTest, SteadyEventsOutlastTheIdleLimit) {
  // 25 events with 150 ms after each take 3.75 s, longer than the 3 s limit, while each gap is a
  // twentieth of it. A limit on the whole stream instead of on the silence would fail here.
  constexpr int kEvents = 25;
  FakeServer up([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(ChunkedHead(200, {std::string(kHead)}))) return;
    for (int i = 0; i < kEvents; ++i) {
      if (!c.Write(Chunk(Delta("x"))) || !c.Sleep(150ms)) return;
    }
    c.Write(Chunk(kStop + "data: [DONE]\n\n") + LastChunk());
  });
  auto p = StreamingProvider(up.URL("/v1"));
  // Shorter than the stream, and so much longer than a gap that no delay
  // of a loaded machine makes one reach it.
  p->SetStreamIdleTimeout(3s);
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  // One "x" for each event shows that none was lost on the way.
  EXPECT_EQ(res.Answer.Text, std::string(kEvents, 'x'));
}

TEST(SendChatStreamTest, TheCallersCancellationIsNoTimeOut) {
  FakeServer up([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    // One event and then silence, so that the cancellation, coming long before the 10 s idle
    // limit, is what ends the call.
    c.Write(ChunkedHead(200, {std::string(kHead)}) + Chunk(Delta("a")));
    c.Sleep(30s);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels the caller's context from within the write and then reports success. The failure of
  // the attempt can therefore only come from the context, not from the destination.
  class CancelOnWrite : public Writer {
   public:
    explicit CancelOnWrite(base::CancelFunc c) : cancel_(std::move(c)) {}
    base::Error Write(std::string_view) override {
      cancel_();
      return base::Error();
    }

   private:
    base::CancelFunc cancel_;
  } dst(cancel);
  auto p = StreamingProvider(up.URL("/v1"));
  ProviderResult res = p->SendChatStream(ctx, "m", UserRequest("x"), dst);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
  EXPECT_TRUE(res.Err.Is(base::ErrContextCanceled));
  // The idle guard's context ends with its parent too, so the two causes have to be told apart: a
  // caller who left must not be booked as a slow upstream.
  EXPECT_FALSE(res.Err.Is(ErrStreamIdleTimeout));
  // The chunk was read before its line was written, so its text is in the answer although the
  // write cancelled the call.
  EXPECT_EQ(res.Answer.Text, "a");
}

// ---------------------------------------------------------------------------
// The destination

TEST(SendChatStreamTest, AFailedWriteEndsTheAttemptWithItsOwnError) {
  const base::Error gone = base::Error::New("client went away");
  class FailSecond : public Writer {
   public:
    explicit FailSecond(base::Error e) : err_(std::move(e)) {}
    // Counts each attempt to write, failing ones included. The second write is the blank line
    // after the first event, so the failure comes before the event with "b" is read.
    base::Error Write(std::string_view) override { return ++n_ == 2 ? err_ : base::Error(); }
    int n_ = 0;

   private:
    base::Error err_;
  } dst(gone);
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, kSSE, Delta("a") + Delta("b") + kStop);
  });
  auto p = StreamingProvider(up.URL("/v1"));
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  // The very error of the destination, not wrapped as an unavailable provider. A caller can so
  // tell a client that left from an upstream that failed.
  EXPECT_TRUE(res.Err.SameAs(gone));
  // No third write: after a failure neither the remaining lines nor an end marker are tried.
  EXPECT_EQ(dst.n_, 2);
  EXPECT_EQ(res.Answer.Text, "a");
  EXPECT_EQ(res.HTTPStatus, 200);
}

// ---------------------------------------------------------------------------
// A plain completion answered to a stream request

// Its reasoning, text and tool calls go as chunks would carry them, each
// under the completion's id, time and model: each call whole at its index,
// with its members in the upstream's order, shown as a buffered chat reply
// shows it (arguments "{}" where it gave none) and read as it came.
TEST(SendChatStreamTest, APlainCompletionBecomesAStream) {
  const std::string givenHead = R"("id":"up-9","created":1700000000,"model":"m-0301",)";
  // What the chunks carry in front of their choices: the given id, time and model, plus the object
  // type, which the completion did not name.
  const std::string head =
      "\"id\":\"up-9\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"m-0301\",";
  const std::string call = R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})";
  // A call taken from a completion has no index, so the chunk gives it one, its position in the
  // list. The finish reason is null here, because it belongs to the last chunk alone.
  const std::string callChunk = "data: {" + head + "\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\","
                                "\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]},"
                                "\"finish_reason\":null,\"index\":0}]}\n\n";
  // Has "type" before "id". The written chunk keeps that order, while the answer read back from it
  // puts "id" first, hence two expected texts for one call.
  const std::string custom = R"({"type":"custom","id":"c2","custom":{"name":"run","input":"ls"}})";
  // The same call as the stream's reader holds it: "id" and "type" first.
  const std::string customRead = R"({"id":"c2","type":"custom","custom":{"name":"run","input":"ls"}})";
  // Gives no total. The finish chunk below carries 7, the sum of 3 prompt and 4 completion tokens.
  const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":4,)"
                            R"("prompt_tokens_details":{"cached_tokens":1},"cache_creation_input_tokens":2,)"
                            R"("completion_tokens_details":{"reasoning_tokens":2,"audio_tokens":0}})";
  // The usage details go on as given, in the upstream's order.
  const std::string finish = "data: {" + head + "\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\",\"index\":0}],"
                             "\"usage\":{\"completion_tokens\":4,"
                             "\"completion_tokens_details\":{\"reasoning_tokens\":2,\"audio_tokens\":0},"
                             "\"prompt_tokens\":3,\"prompt_tokens_details\":{\"cached_tokens\":1},"
                             "\"total_tokens\":7}}\n\n";
  struct Case {
    std::string name, contentType, body;
    // Whole events for easier reading; the loop below splits them into the writes that are
    // expected.
    std::vector<std::string> writes;
    std::string content;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"with content",
       "application/json",
       R"({)" + givenHead + R"("choices":[{"message":{"content":"Hi <b>","tool_calls":[)" + call + "]}}]," + usage + "}",
       {"data: {" + head + "\"choices\":[{\"delta\":{\"content\":\"Hi \\u003cb\\u003e\"},\"finish_reason\":null,\"index\":0}]}\n\n",
        callChunk, finish, "data: [DONE]\n\n"},
       "Hi <b>",
       {call}},
      {"blank content under another content type, as written",
       "text/plain",
       R"({)" + givenHead + R"("choices":[{"message":{"content":" ","tool_calls":[)" + call + "]}}]," + usage + "}",
       {"data: {" + head + "\"choices\":[{\"delta\":{\"content\":\" \"},\"finish_reason\":null,\"index\":0}]}\n\n", callChunk,
        finish, "data: [DONE]\n\n"},
       " ",
       {call}},
      {"no content under another content type",
       "text/plain",
       R"({)" + givenHead + R"("choices":[{"message":{"content":null,"tool_calls":[)" + call + "]}}]," + usage + "}",
       {callChunk, finish, "data: [DONE]\n\n"},
       "",
       {call}},
      {"reasoning and two calls, one of another type",
       "application/json",
       R"({)" + givenHead + R"("choices":[{"message":{"content":null,"reasoning_content":"Look.","tool_calls":[)" + call + "," + custom +
           R"(]},"finish_reason":"tool_calls"}],)" + usage + "}",
       {"data: {" + head + "\"choices\":[{\"delta\":{\"reasoning_content\":\"Look.\"},\"finish_reason\":null,\"index\":0}]}\n\n",
        callChunk,
        "data: {" + head + "\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"type\":\"custom\",\"id\":\"c2\","
        "\"custom\":{\"name\":\"run\",\"input\":\"ls\"}}]},\"finish_reason\":null,\"index\":0}]}\n\n",
        finish, "data: [DONE]\n\n"},
       "",
       {call, customRead}},
      {"calls whose arguments are null and none",
       "application/json",
       R"({)" + givenHead + R"("choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"c3","type":"function","function":{"name":"g","arguments":null}},)"
       R"({"id":"c4","type":"function","function":{"name":"h"}}]},"finish_reason":"tool_calls"}],)" + usage + "}",
       {"data: {" + head + "\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c3\",\"type\":\"function\","
        "\"function\":{\"name\":\"g\",\"arguments\":\"{}\"}}]},\"finish_reason\":null,\"index\":0}]}\n\n",
        "data: {" + head + "\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c4\",\"type\":\"function\","
        "\"function\":{\"name\":\"h\",\"arguments\":\"{}\"}}]},\"finish_reason\":null,\"index\":0}]}\n\n",
        finish, "data: [DONE]\n\n"},
       "",
       {R"({"id":"c3","type":"function","function":{"name":"g","arguments":""}})",
        R"({"id":"c4","type":"function","function":{"name":"h","arguments":""}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, c.contentType, c.body); });
    auto p = StreamingProvider(up.URL("/v1"));
    // Prices are per million tokens, so 1e6 on both sides makes each token cost 1, and 3 prompt
    // plus 4 completion tokens come to the 7.0 checked below.
    p->SetCosts(1e6, 1e6);
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    // Each chunk's data line is a write with its step, the blank line that
    // ends its event one without.
    std::vector<std::string> lines;
    for (const std::string& event : c.writes) {
      // The added end marker is not split, as it goes out in one write with its blank line.
      if (event == "data: [DONE]\n\n") {
        lines.push_back(event);
        continue;
      }
      lines.push_back(event.substr(0, event.size() - 1));
      lines.push_back("\n");
    }
    EXPECT_EQ(dst.writes, lines);
    // The comparison above does not stop the test when it fails, so the loop stays within both
    // vectors. The end marker does not begin with a brace after "data: " and therefore must have
    // no step.
    for (size_t i = 0; i < dst.writes.size() && i < dst.steps.size(); ++i)
      EXPECT_EQ(dst.steps[i] != nullptr, dst.writes[i].starts_with("data: {")) << dst.writes[i];
    EXPECT_EQ(res.Answer.Text, c.content);
    // The calls as the written chunks read: their members in the reader's
    // order, under the upstream's ids.
    std::vector<nlohmann::ordered_json> calls;
    for (const std::string& text : c.calls) calls.push_back(nlohmann::ordered_json::parse(text));
    std::vector<nlohmann::ordered_json> given;
    for (const AnswerCall& call : res.Answer.Calls) given.push_back(call.Given);
    // Compared as ordered JSON, so a change in the order of the members fails here too.
    EXPECT_EQ(given, calls);
    EXPECT_EQ(res.Answer.Usage.PromptTokens, 3);
    EXPECT_EQ(res.Answer.Usage.CompletionTokens, 4);
    EXPECT_EQ(res.Answer.Usage.CachedPromptTokens, std::optional<int64_t>(1));
    // None of the written chunks carries this count, so it has to come from the completion itself
    // and not from reading the stream back.
    EXPECT_EQ(res.Answer.Usage.CacheCreationTokens, std::optional<int64_t>(2));
    EXPECT_DOUBLE_EQ(res.CostUSD, 7.0);
    EXPECT_EQ(res.HTTPStatus, 200);
  }
}

// The counts of a plain completion answered to a stream request are those
// the buffered reading gives, whichever names the upstream counts under.
TEST(SendChatStreamTest, APlainCompletionsCountsAreTheBufferedOnes) {
  // The cached tokens appear under three names, with a different figure for each: 4 in the
  // details, 5 as cache hits and 6 as cache reads. A mix-up of the names would so give a wrong
  // number and not pass by chance.
  const std::vector<std::string> usages = {
      R"({"prompt_tokens":9,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}})",
      R"({"prompt_tokens":9,"completion_tokens":2,"prompt_cache_hit_tokens":5})",
      R"({"prompt_tokens":9,"completion_tokens":2,"cache_read_input_tokens":6,"cache_creation_input_tokens":3})",
      R"({"prompt_tokens":9,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":1}})",
  };
  for (const std::string& usage : usages) {
    SCOPED_TRACE(usage);
    const std::string body = R"({"choices":[{"message":{"content":"c"}}],"usage":)" + usage + "}";
    // The buffered reading of the same bytes is the yardstick, so this test needs no figures of
    // its own; it holds the two paths together when one of them is changed.
    auto buffered = ReadCompletion(body);
    ASSERT_TRUE(buffered) << buffered.error().Message();
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", body); });
    auto p = StreamingProvider(up.URL("/v1"));
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Answer.Usage.PromptTokens, buffered->Usage.PromptTokens);
    EXPECT_EQ(res.Answer.Usage.CompletionTokens, buffered->Usage.CompletionTokens);
    EXPECT_EQ(res.Answer.Usage.CachedPromptTokens, buffered->Usage.CachedPromptTokens);
    EXPECT_EQ(res.Answer.Usage.CacheCreationTokens, buffered->Usage.CacheCreationTokens);
    EXPECT_EQ(res.Answer.Usage.ReasoningTokens, buffered->Usage.ReasoningTokens);
  }
}

// A plain completion's stream ends with the completion's own reason, so a
// cut answer reads as cut; a stream that carries no tool call never says it
// stopped for one, and one that carries calls without a reason stopped for
// them.
TEST(SendChatStreamTest, APlainCompletionsStreamEndsWithItsFinishReason) {
  const std::string call = R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})";
  struct Case {
    // Here "choice" is the one choice of the completion as JSON, and "streamed" the reason
    // expected both in the finish chunk and in the answer.
    std::string name, choice, streamed;
  };
  // A given reason such as "length" stands even beside a call. "tool_calls" without a call turns
  // into "stop", since a client would otherwise wait to run a call that never came. Without a
  // reason the presence of calls decides between "tool_calls" and "stop".
  const std::vector<Case> cases = {
      {"cut", R"({"message":{"content":"cut"},"finish_reason":"length"})", "length"},
      {"filtered", R"({"message":{"content":"cut"},"finish_reason":"content_filter"})", "content_filter"},
      {"cut with a call", R"({"message":{"content":"c","tool_calls":[)" + call + R"(]},"finish_reason":"length"})",
       "length"},
      {"tool calls", R"({"message":{"content":"c","tool_calls":[)" + call + R"(]},"finish_reason":"tool_calls"})",
       "tool_calls"},
      {"tool calls without a reason", R"({"message":{"content":"c","tool_calls":[)" + call + R"(]}})", "tool_calls"},
      {"tool calls said, none given", R"({"message":{"content":"c"},"finish_reason":"tool_calls"})", "stop"},
      {"none", R"({"message":{"content":"c"}})", "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, 200, "application/json", R"({"choices":[)" + c.choice + "]}");
    });
    auto p = StreamingProvider(up.URL("/v1"));
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    // The attempt's answer is what its chunks read as, so its reason is the
    // streamed one, no longer the completion's own.
    EXPECT_EQ(res.Answer.FinishReason, c.streamed);
    // The index below counts back three writes from the end, and on an unsigned size that would
    // wrap round if there were fewer. Cutting six characters there removes "data: " and leaves the
    // JSON.
    ASSERT_GE(dst.writes.size(), 3u);
    // The finish chunk's line, before the blank line and the end marker.
    EXPECT_EQ(json::parse(dst.writes[dst.writes.size() - 3].substr(6))["choices"][0]["finish_reason"], c.streamed);
  }
}

// Every chunk of a plain completion's stream carries the members an
// upstream's own chunks do, before its choices: the completion's id, time
// and model, or a fresh id, now and the model asked for where it gave none
// or gave another kind of value.
TEST(SendChatStreamTest, APlainCompletionsChunksCarryItsIdTimeAndModel) {
  struct Case {
    std::string name, head;
    std::string id;  // empty: a fresh one
    int64_t created;  // 0: now
    std::string model;
  };
  // A value counts as given only if it has the right kind and, for the texts, is not empty. The
  // number 7 as id, a time in quotes and a null model are each replaced, the model by the "m" of
  // the call.
  const std::vector<Case> cases = {
      {"all given", R"("id":"up-9","created":1700000000,"model":"m-0301",)", "up-9", 1700000000, "m-0301"},
      {"none given", "", "", 0, "m"},
      {"other kinds", R"("id":7,"created":"1700000000","model":null,)", "", 0, "m"},
      {"empty texts", R"("id":"","model":"",)", "", 0, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "{" + c.head +
                             R"("choices":[{"message":{"content":"Hi","tool_calls":[{"id":"c1","type":"function",)"
                             R"("function":{"name":"f"}}]}}]})";
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", body); });
    auto p = StreamingProvider(up.URL("/v1"));
    RecordingWriter dst;
    // Taken before the call and cut to whole seconds, as the chunk's time is, so a fresh time can
    // equal it but not lie before it.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    // Ordered JSON keeps the members as they were written; the plain type would sort them and make
    // the check of their order below meaningless. The end marker's payload is no object, so it is
    // passed over.
    std::vector<nlohmann::ordered_json> chunks;
    for (const std::string& write : dst.writes)
      if (write.starts_with("data: {")) chunks.push_back(nlohmann::ordered_json::parse(write.substr(6)));
    ASSERT_EQ(chunks.size(), 3u);  // the text, the call, the finish
    const nlohmann::ordered_json& first = chunks.front();
    if (c.id.empty()) {
      const std::string id = first.value("id", "");
      // "chatcmpl-" has 9 characters, so a length of 21 leaves 12 for the fresh part.
      EXPECT_TRUE(id.starts_with("chatcmpl-") && id.size() == 21) << id;
    } else {
      EXPECT_EQ(first["id"], c.id);
    }
    ASSERT_TRUE(first["created"].is_number_integer()) << first.dump();
    if (c.created == 0) {
      EXPECT_GE(first["created"].get<int64_t>(), before);
    } else {
      EXPECT_EQ(first["created"], c.created);
    }
    for (const nlohmann::ordered_json& chunk : chunks) {
      std::vector<std::string> members;
      for (const auto& [key, value] : chunk.items()) members.push_back(key);
      // Keeps the range of five below within the vector. Members after the choices, such as usage,
      // are allowed.
      ASSERT_GE(members.size(), 5u) << chunk.dump();
      EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 5),
                (std::vector<std::string>{"id", "object", "created", "model", "choices"}));
      // Compared with the first chunk and not with the case, so a fresh id or time also has to be
      // made once for the whole stream and not anew for each chunk.
      EXPECT_EQ(chunk["id"], first["id"]);
      EXPECT_EQ(chunk["object"], "chat.completion.chunk");
      EXPECT_EQ(chunk["created"], first["created"]);
      EXPECT_EQ(chunk["model"], c.model);
    }
  }
}

// A body under a JSON type that cannot be parsed fails the attempt as an unavailable provider,
// even though the status was 200.
TEST(SendChatStreamTest, AnUnparseablePlainCompletion) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", "<html>busy</html>");
  });
  auto p = StreamingProvider(up.URL("/v1"));
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
  // Just the beginning of the text is fixed; what follows is left open.
  EXPECT_TRUE(res.Err.Message().starts_with("ai provider unavailable: acme answered unparseable json: "))
      << res.Err.Message();
  EXPECT_EQ(res.HTTPStatus, 200);
  // The completion is parsed before the first chunk is written, so the destination is still
  // untouched when this fails.
  EXPECT_TRUE(dst.writes.empty());
}

// ---------------------------------------------------------------------------
// Refused streams

TEST(SendChatStreamTest, RefusedStreamsWriteNothing) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string err;
    int64_t retryAfter;
  };
  // The same Retry-After of 5 is kept for status 429 and reported as 0 for 503. The two
  // unavailable cases name just the status, while a rejection also quotes the body, trimmed from "
  // no entry \n" to "no entry".
  const std::vector<Case> cases = {
      {429, {{"Retry-After", "5"}}, "ai provider unavailable: acme status 429", 5},
      {503, {{"Retry-After", "5"}}, "ai provider unavailable: acme status 503", 0},
      {401, {}, "provider acme rejected stream with status 401: no entry", 0},
      {302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, "provider acme rejected stream with status 302: no entry",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, c.status, "text/plain", " no entry \n", c.headers);
    });
    auto p = StreamingProvider(up.URL("/v1"));
    RecordingWriter dst;
    ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
    EXPECT_EQ(res.HTTPStatus, c.status);
    EXPECT_EQ(res.Err.Message(), c.err);
    // Status 429 and the 5xx range mark the provider as unavailable. Other refusals, the redirect
    // among them, are plain rejections.
    EXPECT_EQ(res.Err.Is(ErrProviderUnavailable), c.status == 429 || c.status >= 500);
    EXPECT_EQ(res.RetryAfterSec, c.retryAfter);
    EXPECT_TRUE(dst.writes.empty());
    // One request for each case: neither a busy status nor a redirect makes the provider ask again
    // by itself.
    EXPECT_EQ(up.Requests().size(), 1u);
  }
}

TEST(SendChatStreamTest, ARefusedFieldIsResentWithoutTraceInTheDestination) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest& r) {
    // Refuses the request as long as it has the field, and names the field in the error. The
    // provider then drops it and asks once more within the same call.
    if (r.body.find("logprobs") != std::string::npos)
      return WriteReply(w, 400, "application/json", R"({"error":"Unknown field: logprobs"})");
    WriteReply(w, 200, kSSE, Delta("fine") + "data: [DONE]\n\n");
  });
  auto p = StreamingProvider(up.URL("/v1"));
  Request req = UserRequest("x");
  // The false given here must not reach the upstream, or it would answer with a buffered reply;
  // the second body is checked for "stream":true.
  req.Extra = {{"logprobs", true}, {"stream", false}};  // "stream" is the client's own
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", req, dst);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  // Just the second answer shows. The refusal's body was read by the provider and not relayed.
  EXPECT_EQ(dst.All(), Delta("fine") + "data: [DONE]\n");
  auto seen = up.Requests();
  // Exactly two requests, the refused one and the one without the field, so the retry does not go
  // round again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body.find("logprobs"), std::string::npos);
  EXPECT_NE(seen[1].body.find(R"("stream":true)"), std::string::npos);
}

TEST(SendChatStreamTest, ARefusedStreamBodyIsReadBoundedAndQuotedShort) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 400, "text/plain", std::string(100'000, 'y'));
  });
  auto p = StreamingProvider(up.URL("/v1"));
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  const std::string prefix = "provider acme rejected stream with status 400: ";
  ASSERT_TRUE(res.Err.Message().starts_with(prefix));
  // Of the 100,000 bytes just the first maxQuotedBodyBytes are quoted, and the three dots mark the
  // cut, so a large error page cannot fill the message.
  EXPECT_EQ(res.Err.Message(), prefix + std::string(maxQuotedBodyBytes, 'y') + "...");
}

// ---------------------------------------------------------------------------
// Safety

TEST(SendChatStreamTest, AnOverlongLineFailsAndClosesTheConnection) {
  // 64 MiB, eight times the line limit of 8388608 bytes. It stops the server if the relay never
  // does, and it is far enough above the limit to leave room for bytes waiting in socket buffers.
  constexpr size_t kMost = size_t{64} << 20;
  std::atomic<size_t> written{0};
  RecordingWriter dst;
  // Declared outside the block so that it outlives the server, which is gone before the checks
  // below read what it wrote.
  ProviderResult res;
  {
    FakeServer up([&](FakeConn& c) {
      if (!c.ReadRequest()) return;
      if (!c.Write(ChunkedHead(200, {std::string(kHead)}) + Chunk(Delta("a")))) return;
      const std::string piece = Chunk(std::string(size_t{1} << 20, 'z'));  // no line feed, ever
      // Goes on until the client no longer takes a whole piece, which is how the closed connection
      // shows on this side, or until the cap is reached.
      while (written.load() < kMost) {
        const size_t n = c.WriteUntilBlocked(piece, 10s);
        written += n;
        if (n < piece.size()) return;
      }
    });
    auto p = StreamingProvider(up.URL("/v1"));
    res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  }
  ASSERT_TRUE(res.Err);
  EXPECT_TRUE(res.Err.Is(ErrProviderUnavailable));
  EXPECT_TRUE(res.Err.Is(net::ErrLineTooLong));
  EXPECT_EQ(res.Err.Message(), "ai provider unavailable: event-stream line longer than 8388608 bytes: line too long");
  EXPECT_EQ(res.Answer.Text, "a");
  // Nothing of the endless line was passed on, because a line is relayed only once it has been
  // read to its end.
  EXPECT_EQ(dst.All(), Delta("a"));
  // Reaching the cap would mean that the relay went on reading, or dropping, the line after it had
  // failed.
  EXPECT_LT(written.load(), kMost);
}

// A 307 asks for the same POST again at the new place, which would carry the whole conversation to
// a host nobody configured.
TEST(SendChatStreamTest, RedirectsAreNeverFollowed) {
  // Would answer with a proper stream, so a redirect that was followed would show as a successful
  // call with the text "stolen" and not as some other failure.
  FakeUpstream elsewhere([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, kSSE, Delta("stolen") + "data: [DONE]\n\n");
  });
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 307, "text/plain", "", {{"Location", elsewhere.URL("/v1/chat/completions")}});
  });
  auto p = StreamingProvider(up.URL("/v1"));
  RecordingWriter dst;
  ProviderResult res = p->SendChatStream(base::Context(), "m", UserRequest("x"), dst);
  EXPECT_EQ(res.HTTPStatus, 307);
  // The redirect had an empty body, so nothing follows the colon.
  EXPECT_EQ(res.Err.Message(), "provider acme rejected stream with status 307: ");
  EXPECT_TRUE(dst.writes.empty());
  // The second server saw no request at all, which the error text alone would not prove.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace vastolin::ai
