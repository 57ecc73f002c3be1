// The wire of a request: its messages and tools encoded once for every
// attempt and every route of the walk, in the form each upstream gets, and
// the client's own bytes lent where they say the same.
#include "ai/chat_wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/router.h"
#include "base/json.h"

namespace vastolin::ai {
namespace {

using nlohmann::json;
using testing::FakeUpstream;
using testing::RecordingWriter;
using testing::SeenRequest;
using testing::WriteReply;

constexpr std::string_view kWireJSON = "application/json";
constexpr std::string_view kWireOK = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})";
constexpr std::string_view kWireStreamOK =
    "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

json wireParsed(const std::string& body) {
  base::Result<json> doc = base::ParseJSON(body);
  EXPECT_TRUE(doc.has_value()) << body;
  return doc ? *doc : json();
}

// A request as the gateway routes one: a developer message, tools, a
// pass-through member, and a wire that encodes everything itself.
Request wireDeveloperRequest() {
  Request req;
  req.Messages = {ChatMessage{.Role = "developer", .Content = "be brief"},
                  ChatMessage{.Role = "user", .Content = "caf\xC3\xA9 <b>"},
                  ChatMessage{.Role = "assistant",
                              .ToolCalls = {ToolCall{.ID = "c1", .Type = "function",
                                                     .Function = {.Name = "f", .Arguments = "{}"}}}}};
  req.Tools = {json{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"type", "object"}}}}}}};
  req.Extra = {{"foo_bar", 1}};
  req.Wire = std::make_shared<ChatWire>();
  return req;
}

// An upstream that refuses the pass-through member foo_bar once per
// provider, so that every provider resends.
FakeUpstream wireRefusingUpstream() {
  return FakeUpstream([](net::ResponseWriter& w, const SeenRequest& r) {
    if (r.body.find("foo_bar") != std::string::npos) {
      WriteReply(w, 400, kWireJSON, R"({"error":{"message":"Unknown parameter: 'foo_bar'."}})");
    } else if (r.body.find(R"("stream":true)") != std::string::npos) {
      WriteReply(w, 200, "text/event-stream", kWireStreamOK);
    } else {
      WriteReply(w, 200, kWireJSON, kWireOK);
    }
  });
}

TEST(ChatWireTest, EveryAttemptOfARequestSendsItsMessagesEncodedOnce) {
  FakeUpstream up = wireRefusingUpstream();
  // Two upstreams that rewrite the developer role and the official one.
  auto first = NewOpenAICompatProvider("first", up.URL("/a/v1"), "m", {"k1", "k2"}, "cheap");
  auto second = NewOpenAICompatProvider("second", up.URL("/b/v1"), "m", {}, "cheap");
  auto official = NewOpenAICompatProvider("official", up.URL("/api.openai.com/v1"), "m", {}, "cheap");

  const Request req = wireDeveloperRequest();
  ASSERT_FALSE(first->SendChat(base::Context(), "m", req).Err);     // refused, resent
  ASSERT_TRUE(first->RotateKey());
  ASSERT_FALSE(first->SendChat(base::Context(), "m", req).Err);     // another key
  RecordingWriter sink;
  ASSERT_FALSE(first->SendChatStream(base::Context(), "m", req, sink).Err);
  ASSERT_FALSE(second->SendChat(base::Context(), "other-model", req).Err);  // refused, resent
  ASSERT_FALSE(official->SendChat(base::Context(), "m", req).Err);  // refused, resent

  // One text per form of the messages (developer as system, as itself),
  // one of the tools.
  EXPECT_EQ(req.Wire->Encodings(), 3);

  // Each body is the one the request without its wire gives.
  Request unwired = req;
  unwired.Wire = nullptr;
  const std::vector<SeenRequest> seen = up.Requests();
  ASSERT_EQ(seen.size(), 8u);
  FakeUpstream plain = wireRefusingUpstream();
  auto firstPlain = NewOpenAICompatProvider("first", plain.URL("/a/v1"), "m", {}, "cheap");
  auto officialPlain = NewOpenAICompatProvider("official", plain.URL("/api.openai.com/v1"), "m", {}, "cheap");
  ASSERT_FALSE(firstPlain->SendChat(base::Context(), "m", unwired).Err);
  ASSERT_FALSE(firstPlain->SendChatStream(base::Context(), "m", unwired, sink).Err);
  ASSERT_FALSE(officialPlain->SendChat(base::Context(), "m", unwired).Err);
  const std::vector<SeenRequest> want = plain.Requests();
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(wireParsed(seen[0].body), wireParsed(want[0].body));  // with foo_bar
  EXPECT_EQ(wireParsed(seen[1].body), wireParsed(want[1].body));
  EXPECT_EQ(wireParsed(seen[2].body), wireParsed(want[1].body));
  EXPECT_EQ(wireParsed(seen[3].body), wireParsed(want[2].body));  // streamed
  EXPECT_EQ(wireParsed(seen[7].body), wireParsed(want[4].body));  // official
  EXPECT_EQ(wireParsed(seen[5].body)["messages"], wireParsed(want[1].body)["messages"]);
  EXPECT_EQ(wireParsed(seen[5].body)["model"], "other-model");
  EXPECT_EQ(wireParsed(seen[1].body)["messages"][0]["role"], "system");
  EXPECT_EQ(wireParsed(seen[7].body)["messages"][0]["role"], "developer");
}

TEST(ChatWireTest, TheClientsBytesStandInForTheMessagesTheySayAlike) {
  // The client's text of two messages, formatted as no encoder would; the
  // second is its developer message, the third is to be encoded.
  auto body = std::make_shared<const std::string>(
      R"([ { "content" : "hi", "role" : "user" } , { "role":"developer" , "content":"x" }, {"role":"user","content":null} ])"
      R"( [ { "type" : "function" } ])");
  const std::string_view text = *body;
  const std::string_view array = text.substr(0, text.find(" ] ") + 2);
  const std::string_view user = text.substr(2, text.find('}') - 1);
  const size_t developerAt = text.find("{ \"role\":\"dev");
  const std::string_view developer = text.substr(developerAt, text.find('}', developerAt) + 1 - developerAt);
  const std::string_view tools = text.substr(text.rfind('['));
  ChatWire wire(body, array, {user, developer, {}}, tools, 1);

  std::vector<ChatMessage> messages = {ChatMessage{.Role = "user", .Content = "hi"},
                                       ChatMessage{.Role = "developer", .Content = "x"},
                                       ChatMessage{.Role = "user", .Content = ""}};
  std::string scratch;
  auto official = wire.Messages(messages, false, scratch);
  ASSERT_TRUE(official.has_value());
  EXPECT_EQ(*official,
            std::string("[") + std::string(user) + "," + std::string(developer) + R"(,{"role":"user","content":""}])");
  auto rewritten = wire.Messages(messages, true, scratch);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(*rewritten, std::string("[") + std::string(user) +
                            R"(,{"role":"system","content":"x"},{"role":"user","content":""}])");
  EXPECT_EQ(wire.Encodings(), 2);
  EXPECT_TRUE(scratch.empty());

  // Every message as it came: the client's array itself, not a copy.
  ChatWire whole(body, array, {user, developer, developer}, {}, 0);
  auto same = whole.Messages(messages, false, scratch);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->data(), array.data());
  EXPECT_EQ(whole.Encodings(), 0);

  std::vector<nlohmann::ordered_json> toolList = {json{{"type", "function"}}};
  auto t = wire.Tools(toolList, scratch);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->data(), tools.data());
  // A wire without the client's tools encodes them once.
  auto made = whole.Tools(toolList, scratch);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, R"([{"type":"function"}])");
  EXPECT_EQ(whole.Encodings(), 1);
}

TEST(ChatWireTest, AListOfAnotherLengthIsEncodedAfreshAndNotKept) {
  auto body = std::make_shared<const std::string>(R"([{"content":"a","role":"user"}])");
  const std::string_view text = *body;
  ChatWire wire(body, text, {text.substr(1, text.size() - 2)}, {}, 0);
  std::vector<ChatMessage> two = {ChatMessage{.Role = "user", .Content = "a"},
                                  ChatMessage{.Role = "user", .Content = "b"}};
  std::string scratch;
  auto got = wire.Messages(two, false, scratch);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])");
  EXPECT_EQ(got->data(), scratch.data());
  EXPECT_EQ(wire.Encodings(), 0);
  // The list it was made for still gets the client's bytes.
  std::string other;
  auto one = wire.Messages({ChatMessage{.Role = "user", .Content = "a"}}, false, other);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->data(), text.data());

  // A wire that encodes everything takes the length of its first list.
  ChatWire made;
  ASSERT_TRUE(made.Messages({two[0]}, false, scratch).has_value());
  auto longer = made.Messages(two, false, scratch);
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(*longer, R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])");
  std::vector<nlohmann::ordered_json> tools = {json{{"a", 1}}};
  ASSERT_TRUE(made.Tools(tools, scratch).has_value());
  tools.push_back(json{{"b", 2}});
  auto moreTools = made.Tools(tools, scratch);
  ASSERT_TRUE(moreTools.has_value());
  EXPECT_EQ(*moreTools, R"([{"a":1},{"b":2}])");
  EXPECT_EQ(made.Encodings(), 2);
}

TEST(ChatWireTest, ConcurrentAttemptsShareOneText) {
  ChatWire wire;
  const std::vector<ChatMessage> messages(50, ChatMessage{.Role = "user", .Content = std::string(1000, 'x')});
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string scratch;
      auto text = wire.Messages(messages, true, scratch);
      if (text) seen[i] = text->data();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(wire.Encodings(), 1);
}

TEST(ChatWireTest, DerivedWiresAreOnePerChange) {
  ChatWire wire;
  std::shared_ptr<ChatWire> a = wire.Derived("without content blocks");
  EXPECT_EQ(wire.Derived("without content blocks"), a);
  EXPECT_NE(wire.Derived("another change"), a);
  std::string scratch;
  ASSERT_TRUE(a->Messages({ChatMessage{.Role = "user", .Content = "a"}}, false, scratch).has_value());
  EXPECT_EQ(a->Encodings(), 1);
  EXPECT_EQ(wire.Encodings(), 0);
}

// The prompt of a request without messages becomes its one message: the
// wire, made for no messages, stays behind.
TEST(ChatWireTest, ChatDefaultsLeaveTheWireBehind) {
  Request prompt{.Prompt = "hi"};
  prompt.Wire = std::make_shared<ChatWire>();
  EXPECT_EQ(internal::chatDefaults(prompt).Wire, nullptr);
  Request chat = wireDeveloperRequest();
  std::optional<Request> storage;
  EXPECT_EQ(&internal::asChat(chat, storage), &chat);
}

}  // namespace
}  // namespace vastolin::ai
