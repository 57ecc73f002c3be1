// The chat stream says what the buffered chat reply of the same answer
// says, end to end: the gateway's route table served on 127.0.0.1 in front
// of one fake upstream that answers a buffered request with a completion
// and a stream request with chunks of the same answer (or with the
// completion itself), and a chat client's reading of both: the text, the
// refusal, the calls (name, parsed arguments, the id each is shown under),
// the finish and the usage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "base/clock.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/serving/turn_pieces.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dataPayloads;
using gateway::testing::reply;
using gateway::testing::upstreamBody;
using nlohmann::json;
using ::testing::MatchesRegex;

constexpr char kChatViewsKey[] = "chat-stream-answers-test-client-key";
constexpr char kMintedID[] = "(minted)";

// What a chat client reads of an answer. A call's arguments are their JSON
// value when they parse, else their text; an id the gateway made is
// kMintedID.
struct streamView {
  std::string text, refusal, finish;
  std::vector<json> calls;  // {"name", "arguments", "id"}
  json usage;               // null when none came
  friend bool operator==(const streamView&, const streamView&) = default;
};

json streamViewJSON(const streamView& v) {
  return {{"text", v.text}, {"refusal", v.refusal}, {"finish", v.finish}, {"calls", v.calls}, {"usage", v.usage}};
}
void PrintTo(const streamView& v, std::ostream* os) { *os << streamViewJSON(v).dump(); }

json viewCall(const std::string& name, const std::string& arguments, const std::string& id) {
  const json parsed = json::parse(arguments, nullptr, false);
  const bool minted = ::testing::Matches(MatchesRegex("call_[A-Za-z0-9_-]{12}"))(id);
  return {{"name", name},
          {"arguments", parsed.is_discarded() ? json(arguments) : parsed},
          {"id", minted ? kMintedID : id}};
}

// A member a chat client reads as a text: its text, "" when absent or
// null, else a failure.
std::string viewText(const json& obj, const char* name) {
  if (!obj.contains(name) || obj[name].is_null()) return "";
  if (obj[name].is_string()) return obj[name].get<std::string>();
  ADD_FAILURE() << name << " is not a text: " << obj.dump();
  return obj[name].dump();
}

streamView bufferedView(const std::string& body) {
  streamView v;
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || doc.value("choices", json::array()).empty()) {
    ADD_FAILURE() << "no reply: " << body;
    return v;
  }
  const json& choice = doc["choices"][0];
  const json& message = choice["message"];
  v.text = viewText(message, "content");
  v.refusal = viewText(message, "refusal");
  for (const json& c : message.value("tool_calls", json::array()))
    v.calls.push_back(
        viewCall(viewText(c["function"], "name"), viewText(c["function"], "arguments"), viewText(c, "id")));
  v.finish = viewText(choice, "finish_reason");
  v.usage = doc.value("usage", json());
  return v;
}

// The stream as a chat client gathers it: texts joined, a call's name and
// arguments joined by its index under the id its first fragment gave; a
// fragment that names another id for it adds that id ("a|b"), as a client
// that keys calls by id would see two; arguments given as null read as
// "<null>", which no reply says.
streamView streamedView(const std::string& body) {
  streamView v;
  std::map<int, std::string> names, arguments, ids;
  for (const json& chunk : dataPayloads(body)) {
    if (!chunk.is_object()) continue;  // a failure already
    if (chunk.contains("usage") && !chunk["usage"].is_null()) v.usage = chunk["usage"];
    for (const json& choice : chunk.value("choices", json::array())) {
      if (choice.value("index", 0) != 0) continue;
      const json delta = choice.value("delta", json::object());
      v.text += viewText(delta, "content");
      v.refusal += viewText(delta, "refusal");
      for (const json& f : delta.value("tool_calls", json::array())) {
        const int index = f.value("index", 0);
        const std::string id = viewText(f, "id");
        if (!ids.contains(index)) {
          EXPECT_FALSE(id.empty()) << "the first fragment of a call without an id: " << chunk.dump();
          ids[index] = id;
        } else if (!id.empty() && id != ids[index]) {
          ids[index] += "|" + id;
        }
        const json fn = f.value("function", json::object());
        const std::string name = viewText(fn, "name");
        if (name != names[index]) names[index] += name;
        if (fn.contains("arguments"))
          arguments[index] += fn["arguments"].is_null() ? "<null>" : viewText(fn, "arguments");
      }
      if (choice.contains("finish_reason") && !choice["finish_reason"].is_null())
        v.finish = viewText(choice, "finish_reason");
    }
  }
  for (const auto& [index, id] : ids) v.calls.push_back(viewCall(names[index], arguments[index], id));
  return v;
}

// The members every chunk of a completion answered to a stream request
// carries: the completion's id and created, or a fresh id and a time not
// before the request when it gave none.
struct chunkHead {
  std::string id;       // empty: a fresh "chatcmpl-" id
  int64_t created = 0;  // 0: none given
};

// An upstream's answer: the completion it answers a buffered request with,
// and the events of its stream (none: it answers a stream request with the
// completion too), for a client that asks for the stream's usage or not.
struct chatRow {
  std::string name;
  std::string completion;
  std::string events;
  bool includeUsage = false;
  streamView want;  // its usage only when includeUsage
  std::optional<chunkHead> head{};
};

std::string event(const std::string& payload) { return "data: " + payload + "\n\n"; }

const json kUsage53 = {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}};

// A completion of one choice: message's members, then its finish, then
// usage, each as JSON text.
std::string completionOf(const std::string& message, const std::string& finish,
                         const std::string& usage = R"({"prompt_tokens":5,"completion_tokens":3})") {
  return R"({"id":"up-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)" + message +
         R"(},"finish_reason":")" + finish + R"("}],"usage":)" + usage + "}";
}
std::string deltaOf(const std::string& delta) { return event(R"({"choices":[{"index":0,"delta":)" + delta + "}]}"); }
std::string finishOf(const std::string& finish,
                     const std::string& usage = R"({"prompt_tokens":5,"completion_tokens":3})") {
  return event(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + finish + R"("}],"usage":)" + usage + "}");
}
std::string fragmentOf(const std::string& fragment) { return deltaOf(R"({"tool_calls":[)" + fragment + "]}"); }

const std::string kViewsLookupCall =
    R"({"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}})";

std::vector<chatRow> chatRows() {
  const std::string bad = "\xFF";  // no byte of UTF-8
  const std::string replaced = "\xEF\xBF\xBD";
  const json lookupA = {{"name", "lookup"}, {"arguments", {{"q", "a"}}}, {"id", "call_1"}};
  const json mintedA = {{"name", "lookup"}, {"arguments", {{"q", "a"}}}, {"id", kMintedID}};
  return {
      // A byte-level tokenizer's piece: the chunk reads, and is shown as
      // any other.
      {"chunks holding a byte that is not UTF-8",
       completionOf(R"("content":"a)" + bad + R"(","tool_calls":[{"type":"function","function":{"name":"lookup",)"
                    R"("arguments":"{\"q\":\")" + bad + R"(\"}"}}])",
                    "tool_calls"),
       kRoleEvent + deltaOf(R"({"content":[{"type":"text","text":"a)" + bad + R"("}]})") +
           fragmentOf(R"({"index":0,"type":"function","function":{"name":"lookup","arguments":"{\"q\":\")" + bad +
                      R"(\"}"}})") +
           event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],)"
                 R"("usage":{"prompt_tokens":5,"completion_tokens":3},"system_fingerprint":"fp)" + bad + R"("})") +
           kDoneEvent,
       false,
       {"a" + replaced, "", "tool_calls", {{{"name", "lookup"}, {"arguments", {{"q", replaced}}}, {"id", kMintedID}}}, nullptr}},
      {"a late upstream id on a fragment of a call shown under a minted one",
       completionOf(R"("content":null,"tool_calls":[{"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}}])",
                    "tool_calls"),
       kRoleEvent + fragmentOf(R"({"index":0,"type":"function","function":{"name":"lookup","arguments":"{\"q\""}})") +
           fragmentOf(R"({"index":0,"id":"call_late","function":{"arguments":":\"a\"}"}})") + finishOf("tool_calls") +
           kDoneEvent,
       false,
       {"", "", "tool_calls", {mintedA}, nullptr}},
      {"another id on a fragment that goes on a call",
       completionOf(R"("content":null,"tool_calls":[)" + kViewsLookupCall + "]", "tool_calls"),
       kRoleEvent +
           fragmentOf(R"({"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\""}})") +
           fragmentOf(R"({"index":0,"id":"call_2","function":{"arguments":":\"a\"}"}})") + finishOf("tool_calls") +
           kDoneEvent,
       false,
       {"", "", "tool_calls", {lookupA}, nullptr}},
      // The upstream's finish words, where the buffered reply says its own.
      {"stop after a call",
       completionOf(R"("content":null,"tool_calls":[)" + kViewsLookupCall + "]", "stop"),
       kRoleEvent + fragmentOf(R"({"index":0,)" + kViewsLookupCall.substr(1)) + finishOf("stop") + kDoneEvent,
       false,
       {"", "", "tool_calls", {lookupA}, nullptr}},
      {"function_call after a call",
       completionOf(R"("content":null,"tool_calls":[)" + kViewsLookupCall + "]", "function_call"),
       kRoleEvent + fragmentOf(R"({"index":0,)" + kViewsLookupCall.substr(1)) + finishOf("function_call") + kDoneEvent,
       false,
       {"", "", "tool_calls", {lookupA}, nullptr}},
      {"eos after text",
       completionOf(R"("content":"Done.")", "eos"),
       kRoleEvent + deltaOf(R"({"content":"Done."})") + finishOf("eos") + kDoneEvent,
       false,
       {"Done.", "", "stop", {}, nullptr}},
      // Counts of the wrong type, passed over alike.
      {"a prompt count of null",
       completionOf(R"("content":"Hi.")", "stop", R"({"prompt_tokens":null,"completion_tokens":3})"),
       kRoleEvent + deltaOf(R"({"content":"Hi."})") + finishOf("stop", R"({"prompt_tokens":null,"completion_tokens":3})") +
           kDoneEvent,
       true,
       {"Hi.", "", "stop", {}, {{"prompt_tokens", 0}, {"completion_tokens", 3}, {"total_tokens", 3}}}},
      {"a prompt count as a text",
       completionOf(R"("content":"Hi.")", "stop", R"({"prompt_tokens":"11","completion_tokens":3})"),
       kRoleEvent + deltaOf(R"({"content":"Hi."})") + finishOf("stop", R"({"prompt_tokens":"11","completion_tokens":3})") +
           kDoneEvent,
       true,
       {"Hi.", "", "stop", {}, {{"prompt_tokens", 0}, {"completion_tokens", 3}, {"total_tokens", 3}}}},
      {"counts as the buffered reply writes them",
       completionOf(R"("content":"Hi.")", "stop"),
       kRoleEvent + deltaOf(R"({"content":"Hi."})") + finishOf("stop") + kDoneEvent,
       true,
       {"Hi.", "", "stop", {}, kUsage53}},
      // A completion answered to a stream request.
      {"a completion whose calls have arguments null and none",
       R"({"id":"up-7","object":"chat.completion","created":1700000000,"model":"model-s-0301","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"lookup","arguments":null}},)"
       R"({"id":"call_2","type":"function","function":{"name":"fetch"}}]},"finish_reason":"tool_calls"}],)"
       R"("usage":{"prompt_tokens":5,"completion_tokens":3}})",
       "",
       true,
       {"",
        "",
        "tool_calls",
        {{{"name", "lookup"}, {"arguments", json::object()}, {"id", "call_1"}},
         {{"name", "fetch"}, {"arguments", json::object()}, {"id", "call_2"}}},
        kUsage53},
       chunkHead{"up-7", 1700000000}},
      {"a completion without an id or a time",
       R"({"choices":[{"message":{"content":"Hi.","tool_calls":[{"type":"function","function":{"name":"lookup"}}]}}]})",
       "",
       false,
       {"Hi.", "", "tool_calls", {{{"name", "lookup"}, {"arguments", json::object()}, {"id", kMintedID}}}, nullptr},
       chunkHead{}},
  };
}

class ChatStreamAnswersTest : public gateway::testing::dialectGatewayTest {
 protected:
  ChatStreamAnswersTest() : dialectGatewayTest(kChatViewsKey) {}

  reply ask(bool stream, bool includeUsage) {
    json body = {{"model", "vastolin/model-s"},
                 {"stream", stream},
                 {"messages", {{{"role", "user"}, {"content", "go"}}}}};
    body["tools"] = json::array();
    for (const char* name : {"lookup", "fetch"})
      body["tools"].push_back(
          {{"type", "function"}, {"function", {{"name", name}, {"parameters", {{"type", "object"}}}}}});
    if (stream && includeUsage) body["stream_options"] = {{"include_usage", true}};
    return postAsClient("/v1/chat/completions", body.dump());
  }
};

// Every chunk of a completion's stream is shaped as the gateway's other
// chunks, under one id and time.
void expectChunkHeads(const std::string& streamed, const json& buffered, const chunkHead& head, int64_t before) {
  const std::vector<json> chunks = dataPayloads(streamed);
  ASSERT_FALSE(chunks.empty());
  const json first = chunks.front();
  ASSERT_TRUE(first.is_object());
  if (head.id.empty()) {
    EXPECT_THAT(first.value("id", ""), MatchesRegex("chatcmpl-[A-Za-z0-9_-]{12}"));
  } else {
    EXPECT_EQ(first.value("id", ""), head.id);
  }
  ASSERT_TRUE(first.contains("created") && first["created"].is_number_integer()) << first.dump();
  if (head.created == 0) {
    EXPECT_GE(first["created"].get<int64_t>(), before);
  } else {
    EXPECT_EQ(first["created"].get<int64_t>(), head.created);
  }
  for (const json& chunk : chunks) {
    if (!chunk.is_object()) continue;  // a failure already
    EXPECT_EQ(chunk.value("id", json()), first["id"]) << chunk.dump();
    EXPECT_EQ(chunk.value("object", json()), "chat.completion.chunk") << chunk.dump();
    EXPECT_EQ(chunk.value("created", json()), first["created"]) << chunk.dump();
    EXPECT_EQ(chunk.value("model", json()), buffered["model"]) << chunk.dump();
  }
}

TEST_F(ChatStreamAnswersTest, TheStreamSaysWhatTheBufferedReplySays) {
  std::mutex mu;
  const chatRow* current = nullptr;  // guarded by mu
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest& seen) {
    std::lock_guard lock(mu);
    if (upstreamBody(seen).value("stream", false) && !current->events.empty())
      WriteReply(w, 200, "text/event-stream", current->events);
    else
      WriteReply(w, 200, "application/json", current->completion);
  });
  start(solo(up.URL("/v1"), true));
  const std::vector<chatRow> rows = chatRows();
  for (const chatRow& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      current = &row;
    }
    const reply buffered = ask(false, false);
    ASSERT_EQ(buffered.status, 200) << buffered.body;
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
    const reply streamed = ask(true, row.includeUsage);
    ASSERT_EQ(streamed.status, 200) << streamed.body;

    streamView fromBuffered = bufferedView(buffered.body);
    // A client that did not ask for the stream's usage is shown none.
    if (!row.includeUsage) fromBuffered.usage = nullptr;
    EXPECT_EQ(fromBuffered, row.want);
    EXPECT_EQ(streamedView(streamed.body), row.want) << streamed.body;
    if (row.head) expectChunkHeads(streamed.body, json::parse(buffered.body), *row.head, before);
  }
}

}  // namespace
}  // namespace vastolin::gateway
