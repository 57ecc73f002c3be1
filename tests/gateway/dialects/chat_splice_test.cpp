// Chat bodies whose messages and tools reach the upstream as the client
// wrote them: for a table of client bodies, the upstream body built from the
// client's bytes reads as the same JSON, member for member, as the one that
// encodes every message again, and the client's bytes stand exactly where
// nothing would change them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat_wire.h"
#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "gateway/dialects/chat_decode.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using nlohmann::json;

// Where the client's text of a message must stand in the upstream body.
enum spliced { encoded, asSent, asSentToOfficial };

// One row of the table. A row holds a client body and, for each part of it, whether the upstream
// must get the client's bytes or a fresh encoding.
struct spliceCase {
  std::string name;
  // Each message carries a space after the colon of its role, and each tools array one after the
  // colon of a type. That space marks the client's text: a new row without it could match the
  // encoder's output, and the search for the text would prove nothing.
  std::string body;
  // Kept in body order, since the test pairs entry i with the i-th element that the scan finds. A
  // count that differs from the scan's ends the test.
  std::vector<spliced> messages;  // one per message of the body
  // Covers the tools array as a whole and holds for both providers. False means the tools are
  // encoded again; for a body without tools the flag is not looked at.
  bool rawTools = false;
};

// The client's text of the body's "messages" elements and of its "tools",
// found by the checked scan.
struct clientTexts {
  std::vector<std::string> messages;
  // Stays empty when the body has no tools, and the test then skips its checks on them.
  std::string tools;
};

// Cuts the texts out by position rather than by parsing, so that spacing, escapes and member order
// stay as the client wrote them. The pieces are copied into strings of their own, so the result
// does not depend on the body living on.
clientTexts textsOf(const std::string& body) {
  clientTexts out;
  auto members = base::ScanObjectMembers(body);
  EXPECT_TRUE(members.has_value()) << body;
  // The expectation above records the failure but does not leave the function. The empty result
  // then fails the caller's count of messages, as every row has at least one.
  if (!members) return out;
  // The member the request reader takes: of that name, else the first of
  // it in another letter case.
  auto member = [&](std::string_view name) -> const base::JSONMember* {
    const base::JSONMember* found = nullptr;
    for (const base::JSONMember& m : *members) {
      // An exact name wins wherever it stands, even after another spelling. With both "tools" and
      // "Tools" in a body, the text compared is that of "tools".
      if (m.key == name) return &m;
      // Only the first match in another letter case is kept, and the loop runs on, as the exact
      // name may still follow.
      if (found == nullptr && base::ASCIIEqualFold(m.key, name)) found = &m;
    }
    return found;
  };
  if (const base::JSONMember* tools = member("tools")) out.tools = std::string(tools->value_span.Of(body));
  const base::JSONMember* list = member("messages");
  if (list == nullptr) return out;
  // The scan starts at the array's offset within the whole body, so the spans it gives are cut
  // from the body too, not from the array's text.
  auto elements = base::ScanArrayElements(body, list->value_span.begin);
  EXPECT_TRUE(elements.has_value());
  for (const base::JSONSpan& e : elements.value_or(std::vector<base::JSONSpan>{}))
    out.messages.emplace_back(e.Of(body));
  return out;
}

// The routed request of a body, decoded as the chat endpoint decodes it.
ai::Request spliceRouted(const std::string& body) {
  base::JSONReadNotes notes;
  base::Result<nlohmann::ordered_json> doc = base::ParseOrderedJSON(body, notes);
  EXPECT_TRUE(doc.has_value()) << body;
  base::Result<chatRequest> req = decodeChatRequest(*doc);
  EXPECT_TRUE(req.has_value()) << body;
  // The messages are decoded while the request still owns them; the return below moves both into
  // the routed request. The document, the reading notes and the raw body go along, so that the
  // routing has the client's bytes beside what was read from them.
  base::Result<std::vector<ai::ChatMessage>> messages = decodeChatMessages(*req->Messages);
  EXPECT_TRUE(messages.has_value()) << body;
  return routedChatRequest(std::move(*req), std::move(*messages), *doc, notes, body);
}

// Text that does not parse fails the test here and yields null. Two unreadable bodies would
// compare as equal nulls, but the failure is already recorded by then.
json spliceParsed(const std::string& text) {
  base::Result<json> doc = base::ParseJSON(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(json());
}

// Equal values of equal kinds all the way down: a reader that keeps the
// integer 1 and the number 1.0 apart must not see a difference either.
bool spliceSame(const json& a, const json& b) {
  // The kind is compared first because the library's own equality takes 1 and 1.0 for equal. Equal
  // sizes let the object branch look in one direction only: if both have three members and each of
  // the first's is found in the second, neither has an extra one.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      // Looked up by name, so the order of members does not count as a difference; a spliced
      // message may well have another order than an encoded one.
      auto other = b.find(it.key());
      if (other == b.end() || !spliceSame(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    // Elements are compared by position, and the size check above keeps the index within both
    // arrays.
    for (size_t i = 0; i < a.size(); ++i)
      if (!spliceSame(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Rows differ in how far one odd value reaches. A score of 0.5 in the third message has only that
// message encoded, while its two neighbours go as sent. An unpaired surrogate in the first of two
// messages has both encoded, because it touches the reading of the whole body.
std::vector<spliceCase> spliceCases() {
  std::vector<spliceCase> cases = {
      {"plain", R"({"model":"m","messages":[{"content": "hi", "role": "user"}]})", {asSent}},
      {"tools and pass-through members",
       R"({"model":"m","max_tokens":5,"tool_choice":"auto","temperature":0.5,)"
       R"("tools":[{"type": "function","function":{"name":"f","parameters":{"type":"object",)"
       R"("properties":{"n":{"type":"integer","minimum":0,"maximum":18446744073709551615,"default":-3}}}}}],)"
       R"("messages":[{"role": "user","content":"x"}]})",
       {asSent},
       true},
      // Fractions are written in their shortest form; a long integer loses
      // digits, and the quick reader leaves the whole body to the exact one.
      {"tools holding fractions",
       R"({"tools":[{"type": "function","function":{"name":"f","parameters":{"minimum":1.0,"maximum":1e2}}}],)"
       R"("messages":[{"role": "user","content":"x"}]})",
       {asSent},
       false},
      {"tools holding a long integer",
       R"({"tools":[{"type": "function","function":{"name":"f","parameters":{"maximum":123456789012345678901}}}],)"
       R"("messages":[{"role": "user","content":"x"}]})",
       {encoded},
       false},
      {"developer role",
       R"({"messages":[{"role": "developer","content":"be brief"},{"role": "user","content":"hi"}]})",
       {asSentToOfficial, asSent}},
      {"a message member passed on as sent",
       R"({"messages":[{"role": "user","content":"a","cache":{"type":"ephemeral"}},{"role": "user","content":"b"},)"
       R"({"role": "user","content":"c","score":0.5}]})",
       {asSent, asSent, encoded}},
      {"unicode escapes",
       R"({"messages":[{"role": "user","content":"caf\u00e9 \ud83d\ude00 \u2028 <b>&amp; \"q\" \\ \/ \u0000"},)"
       "{\"role\": \"user\",\"content\":\"caf\xC3\xA9 \xE2\x80\xA8\"}]}",
       {asSent, asSent}},
      {"null content",
       R"({"messages":[{"role": "assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},{"role": "tool","tool_call_id":"c1","content":"42"}]})",
       {asSent, asSent}},
      {"tool calls",
       R"({"messages":[{"role": "assistant","content":"","tool_calls":[{"type":"function","id":"c1",)"
       R"("function":{"arguments":"{\"a\":1}","name":"f"}}]},{"role": "tool","content":"42","tool_call_id":"c1"}]})",
       {asSent, asSent}},
      {"a thinking turn whose call is of another type",
       R"({"messages":[{"role": "assistant","content":null,"reasoning_content":"think",)"
       R"j("tool_calls":[{"id":"c2","type":"custom","custom":{"name":"x","input":"print(1)"}}]},)j"
       R"({"role": "assistant","content":null,"reasoning_content":"think",)"
       R"("tool_calls":[{"id":"c3","type":"custom","custom":{"name":"x","input":"a","weight":0.5}}]}]})",
       {asSent, encoded}},
      {"tool calls that the encoding would complete or drop, and members passed on",
       R"({"messages":[)"
       R"({"role": "assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":"{}"},"index":0}]},)"
       R"({"role": "assistant","content":"","tool_calls":[{"id":"","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role": "assistant","content":"","tool_calls":[{"id":"c","function":{"name":"f"}}]},)"
       R"({"role": "assistant","content":"","tool_calls":[{"id":"c"}]},)"
       R"({"role": "assistant","content":"","tool_calls":[]},)"
       R"({"role": "assistant","content":"x","tool_calls":null},)"
       R"({"role": "assistant","content":"","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}]})",
       {asSent, encoded, encoded, asSent, encoded, encoded, asSent}},
      {"content, role and name the encoding would change",
       R"({"messages":[{"role": "user","content":[{"type":"text","text":"a"}]},{"role": "user"},)"
       R"({"role": "user","content":"a","name":""},{"role": "user","content":"a","name":"bob"},)"
       R"({"role": null,"content":"a"},{"role": "user","content":"a","tool_call_id":null}]})",
       {encoded, encoded, encoded, asSent, encoded, encoded}},
      {"reasoning",
       R"({"messages":[{"role": "assistant","content":"a","reasoning":[{"type":"reasoning","text":"r","n":[2]}]},)"
       R"({"role": "assistant","content":"a","reasoning":[1,{"x":1}]},)"
       R"({"role": "assistant","content":"a","reasoning":"text"},)"
       R"({"role": "assistant","content":"a","reasoning":[]},)"
       R"({"role": "assistant","content":"a","reasoning":[{"type":"reasoning","score":0.50}]}]})",
       {asSent, asSent, asSent, asSent, encoded}},
      {"member names in another letter case",
       R"({"Messages":[{"Role": "user","content":"a"},{"role": "user","content":"b"}],)"
       R"("TOOLS":[{"type": "function","function":{"name":"f"}}]})",
       {encoded, asSent},
       true},
      // The whole body is encoded when its bytes do not say exactly what was read.
      {"a repeated member", R"({"messages":[{"role": "user","content":"a","content":"b"}]})", {encoded}},
      {"a repeated member elsewhere",
       R"({"metadata":{"k":1,"k":2},"messages":[{"role": "user","content":"a"}]})",
       {encoded}},
      {"an unpaired surrogate", R"({"messages":[{"role": "user","content":"a\ud800"},{"role": "user","content":"b"}]})",
       {encoded, encoded}},
      {"bytes outside UTF-8", "{\"messages\":[{\"role\": \"user\",\"content\":\"a\xFF\"}]}", {encoded}},
      {"messages in two spellings",
       R"({"messages":[{"role": "user","content":"a"}],"MESSAGES":[{"role": "user","content":"b"}]})",
       {encoded}},
      {"tools in two spellings",
       R"({"tools":[{"type": "function"}],"Tools":[{"type": "other"}],"messages":[{"role": "user","content":"a"}]})",
       {asSent},
       false},
      {"a negative zero", R"({"temperature":-0,"messages":[{"role": "user","content":"a"}]})", {encoded}},
  };

  // A long conversation of an agent: a 256 KiB file, tool calls and their
  // results, twelve tools.
  std::string big = R"({"model":"m","stream":true,"messages":[{"role": "system","content":"You write code."},)";
  // 256 << 10 is 262144 letters, all in the second message.
  big += R"({"role": "user","content":")" + std::string(256 << 10, 'a') + R"("})";
  // The two entries stand for the system and user messages written so far. Each of the 60 rounds
  // below adds two messages and two entries, which makes 122 of both; text and entries must grow
  // together.
  std::vector<spliced> bigMessages = {asSent, asSent};
  for (int i = 0; i < 60; ++i) {
    // The leading comma is right from the first round on, as the array already has elements.
    // Doubled braces come out as single ones, and the number fills both the call's id and its
    // path: round 7 gives c7 and f7.cpp.
    big += fmt::format(R"(,{{"role": "assistant","content":"","tool_calls":[{{"id":"c{0}","type":"function",)"
                       R"("function":{{"name":"read","arguments":"{{\"path\":\"f{0}.cpp\"}}"}}}}]}})",
                       i);
    // In a raw string the \n and \t stay two characters each, so they reach the body as JSON
    // escapes. Real control characters are not allowed inside a JSON string.
    big += fmt::format(R"(,{{"role": "tool","tool_call_id":"c{0}","content":"line {0}\n\tint x = {0};\n"}})", i);
    bigMessages.push_back(asSent);
    bigMessages.push_back(asSent);
  }
  big += R"(],"tools":[)";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) big += ",";
    big += fmt::format(R"({{"type": "function","function":{{"name":"t{}","parameters":{{"type":"object"}}}}}})", i);
  }
  big += "]}";
  // This row must stay last, since the test of unencoded bodies takes it with back().
  cases.push_back({"a big conversation", std::move(big), std::move(bigMessages), true});
  return cases;
}

// Sends each request twice to each provider, once with its wire and once without, and compares the
// two bodies the upstream saw. Equal JSON shows that splicing changes no meaning; the text
// searches show that it took place just where the row says.
TEST(ChatSpliceTest, TheClientsBytesSayWhatTheEncodingWouldSay) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    ai::testing::WriteReply(w, 200, "application/json",
                            R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
  });
  auto other = ai::NewOpenAICompatProvider("other", up.URL("/v1"), "m", {}, "cheap");
  // Both providers reach the same local server. This one's URL carries the official API's host
  // name in its path, and only here is the developer message expected as the client wrote it.
  auto official = ai::NewOpenAICompatProvider("official", up.URL("/api.openai.com/v1"), "m", {}, "cheap");
  // Returns the last request the upstream recorded, so sends must run one after another for a body
  // to belong to its own request.
  auto send = [&](ai::OpenAICompatProvider& p, const ai::Request& req) {
    ai::ProviderResult res = p.SendChat(base::Context(), "m", req);
    EXPECT_FALSE(res.Err) << res.Err.Message();
    return up.Requests().back().body;
  };

  for (const spliceCase& c : spliceCases()) {
    SCOPED_TRACE(c.name);
    const clientTexts texts = textsOf(c.body);
    // Stops the test before the loop below indexes both lists with one counter.
    ASSERT_EQ(texts.messages.size(), c.messages.size());
    const ai::Request wired = spliceRouted(c.body);
    ai::Request unwired = wired;
    // Cleared on a copy, so that the two requests differ in nothing but the wire. Without it the
    // provider has to encode the messages and tools itself, which gives the body to compare with.
    unwired.Wire = nullptr;

    for (ai::OpenAICompatProvider* p : {other.get(), official.get()}) {
      SCOPED_TRACE(p->Name());
      const std::string got = send(*p, wired);
      const std::string want = send(*p, unwired);
      // The printed bodies are cut at 2000 characters, since the big conversation is more than 256
      // KiB long.
      EXPECT_TRUE(spliceSame(spliceParsed(got), spliceParsed(want))) << got.substr(0, 2000) << "\n"
                                                                     << want.substr(0, 2000);
      for (size_t i = 0; i < c.messages.size(); ++i) {
        // Worked out per provider: in the developer row, message 0 is raw for the official one and
        // not for the other, while message 1 is raw for both.
        const bool raw = c.messages[i] == asSent || (c.messages[i] == asSentToOfficial && p == official.get());
        // Each text is one that no encoding writes, so finding it says
        // where it came from.
        EXPECT_EQ(want.find(texts.messages[i]), std::string::npos) << i;
        // Checks both ways: a text expected to be encoded must be absent, so splicing too much
        // fails as well as splicing too little.
        EXPECT_EQ(got.find(texts.messages[i]) != std::string::npos, raw) << i << ": " << texts.messages[i];
      }
      // An empty text is found at the start of any string, so a body without tools would fail the
      // first check below.
      if (!texts.tools.empty()) {
        EXPECT_EQ(want.find(texts.tools), std::string::npos);
        EXPECT_EQ(got.find(texts.tools) != std::string::npos, c.rawTools);
      }
    }
  }
}

TEST(ChatSpliceTest, ABodyAllAsSentIsNeverEncoded) {
  const std::vector<spliceCase> cases = spliceCases();
  const spliceCase& big = cases.back();
  const ai::Request routed = spliceRouted(big.body);
  // Asserted rather than expected, because the wire is dereferenced at the end.
  ASSERT_NE(routed.Wire, nullptr);
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    ai::testing::WriteReply(w, 200, "application/json",
                            R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
  });
  for (const std::string path : {"/v1", "/api.openai.com/v1"}) {
    auto p = ai::NewOpenAICompatProvider("p", up.URL(path), "m", {}, "cheap");
    ASSERT_FALSE(p->SendChat(base::Context(), "m", routed).Err);
  }
  // Read after both sends went through the same wire, so an encoding made for either provider
  // would show in the count.
  EXPECT_EQ(routed.Wire->Encodings(), 0);

  // A body none of whose messages may go as written keeps no wire, and so
  // not the body either.
  EXPECT_EQ(spliceRouted(R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})").Wire, nullptr);
}

}  // namespace
}  // namespace vastolin::gateway
