// The order of JSON members on every road: what a client sends reaches the
// upstream with each object's members in the order they were sent, through
// each dialect and its translations (Anthropic structured output included), and the arguments of an upstream's
// tool call reach an Anthropic client in the upstream's order. Structured
// output is generated in the order of its schema's members, so a schema
// that asks for the reasoning before the answer must arrive so.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "gateway/frontend/dialect_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::ContentEvent;
using ai::testing::FakeUpstream;
using ai::testing::kDoneEvent;
using ai::testing::kRoleEvent;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::providerEntry;
using gateway::testing::reply;
using gateway::testing::upstreamAnswer;
using gateway::testing::upstreamFinish;
using gateway::testing::upstreamText;
using gateway::testing::upstreamToolDelta;
using gateway::testing::upstreamUsage;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kOrderClientKey[] = "member-order-client-key";

// No object of it is in the order of its names; a fraction makes the chat
// road encode its tools rather than pass the client's bytes on.
const std::string kSchema =
    R"({"type":"object","properties":{"zeta":{"type":"string"},"alpha":{"type":"number","minimum":0.5}},)"
    R"("required":["zeta","alpha"]})";

// The upstream's tool call, its arguments not in the order of their names.
const std::string kArguments = R"({"zeta":1,"alpha":{"y":2,"b":3}})";

// The upstream body as it was sent, each object's members in their order.
ordered_json sentBody(const SeenRequest& seen) {
  ordered_json v = ordered_json::parse(seen.body, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << seen.body;
  return v;
}

bool askedToStream(const SeenRequest& seen) { return sentBody(seen).value("stream", false); }

class MemberOrderTest : public gateway::testing::dialectGatewayTest {
 protected:
  MemberOrderTest() : dialectGatewayTest(kOrderClientKey) {}

  // One provider of model-s that takes tools and cache-control marks.
  void startSolo(const std::string& url) {
    start("providers:\n" +
          providerEntry("solo", url, "model-s", 1, "    supports_tools: true\n    anthropic_cache_control: true\n"));
  }
  reply anthropic(const std::string& body) {
    net::Headers h;
    h.Set("x-api-key", kOrderClientKey);
    h.Set("anthropic-version", "2023-06-01");
    return postAsClient("/v1/messages", body, std::move(h));
  }
};

TEST_F(MemberOrderTest, EveryObjectReachesTheUpstreamInTheOrderSent) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (askedToStream(seen)) {
      WriteReply(w, 200, "text/event-stream",
                 kRoleEvent + ContentEvent("here") + upstreamFinish("stop", 6, 4) + kDoneEvent);
    } else {
      WriteReply(w, 200, "application/json", upstreamText("here"));
    }
  });
  startSolo(up.URL("/v1"));

  struct orderCase {
    const char* name;
    const char* path;
    std::string body;  // without "stream", which each mode adds
    // Where in the upstream body, and what stands there, as JSON text.
    std::vector<std::pair<std::string, std::string>> sent;
  };
  const std::vector<orderCase> cases = {
      {"chat completions",
       "/v1/chat/completions",
       R"({"model":"vastolin/model-s","messages":[{"role":"user","content":"where?"},
           {"role":"assistant","content":"thinking","reasoning":[{"type":"summary","zeta":1.5,"alpha":2}]},
           {"role":"user","content":"so?"}],
         "response_format":{"type":"json_schema","json_schema":{"name":"place","strict":true,"schema":)" +
           kSchema + R"(}},
         "tools":[{"type":"function","function":{"name":"get","parameters":)" + kSchema + R"(}}],
         "tool_choice":{"type":"function","function":{"name":"get"}},
         "metadata":{"zeta":"z","alpha":"a"}})",
       {{"/response_format", R"({"type":"json_schema","json_schema":{"name":"place","strict":true,"schema":)" +
                                 kSchema + "}}"},
        {"/tools", R"([{"type":"function","function":{"name":"get","parameters":)" + kSchema + "}}]"},
        {"/tool_choice", R"({"type":"function","function":{"name":"get"}})"},
        {"/metadata", R"({"zeta":"z","alpha":"a"})"},
        {"/messages/1/reasoning", R"([{"type":"summary","zeta":1.5,"alpha":2}])"}}},
      {"responses",
       "/v1/responses",
       R"({"model":"vastolin/model-s","input":"where?",
         "text":{"format":{"type":"json_schema","name":"place","strict":true,"schema":)" +
           kSchema + R"(}},
         "tools":[{"type":"function","name":"get","description":"finds","parameters":)" + kSchema +
           R"(,"strict":false}],
         "tool_choice":{"type":"function","name":"get"},
         "logit_bias":{"9":1,"10":2}})",
       {{"/response_format", R"({"type":"json_schema","json_schema":{"name":"place","strict":true,"schema":)" +
                                 kSchema + "}}"},
        {"/tools", R"([{"type":"function","function":{"name":"get","description":"finds","parameters":)" + kSchema +
                       R"(,"strict":false}}])"},
        {"/tool_choice", R"({"type":"function","function":{"name":"get"}})"},
        {"/logit_bias", R"({"9":1,"10":2})"}}},
      {"anthropic messages",
       "/v1/messages",
       R"({"model":"vastolin/model-s","max_tokens":64,
         "system":[{"type":"text","text":"You code.","cache_control":{"type":"ephemeral","ttl":"1h"}}],
         "messages":[{"role":"user","content":"where?"},
           {"role":"assistant","content":[
             {"type":"tool_use","id":"toolu_1","name":"get","input":{"zeta":"z","alpha":{"y":1,"b":2}}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"here"}]}],
         "tools":[{"name":"get","description":"finds","input_schema":)" + kSchema + R"(}],
         "tool_choice":{"type":"tool","name":"get"}})",
       {{"/tools", R"([{"type":"function","function":{"name":"get","description":"finds","parameters":)" + kSchema +
                       "}}]"},
        {"/tool_choice", R"({"type":"function","function":{"name":"get"}})"},
        {"/messages/0/content",
         R"([{"type":"text","text":"You code.","cache_control":{"type":"ephemeral","ttl":"1h"}}])"},
        {"/messages/2/tool_calls/0/function/arguments", R"("{\"zeta\":\"z\",\"alpha\":{\"y\":1,\"b\":2}}")"}}},
      // Structured output in both of its places; the members the gateway
      // adds come after those sent.
      {"anthropic output_config.format",
       "/v1/messages",
       R"({"model":"vastolin/model-s","max_tokens":64,"messages":[{"role":"user","content":"where?"}],
         "output_config":{"format":{"type":"json_schema","schema":)" +
           kSchema + R"(}}})",
       {{"/response_format", R"({"type":"json_schema","json_schema":{"schema":)" + kSchema +
                                 R"(,"name":"structured_output","strict":true}})"}}},
      {"anthropic output_format",
       "/v1/messages",
       R"({"model":"vastolin/model-s","max_tokens":64,"messages":[{"role":"user","content":"where?"}],
         "output_format":{"type":"json_schema","strict":false,"schema":)" +
           kSchema + R"(,"name":"place"}})",
       {{"/response_format", R"({"type":"json_schema","json_schema":{"strict":true,"schema":)" + kSchema +
                                 R"(,"name":"place"}})"}}},
  };
  for (const bool stream : {false, true}) {
    for (const orderCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (stream ? ", streamed" : ", buffered"));
      const std::string body = c.body.substr(0, c.body.size() - 1) + (stream ? R"(,"stream":true})" : "}");
      const size_t before = up.Requests().size();
      reply got = std::string_view(c.path) == "/v1/messages" ? anthropic(body) : postAsClient(c.path, body);
      ASSERT_EQ(got.status, 200) << got.body;
      ASSERT_EQ(up.Requests().size(), before + 1);
      const ordered_json sent = sentBody(up.Requests().back());
      for (const auto& [where, want] : c.sent) {
        SCOPED_TRACE(where);
        const ordered_json::json_pointer at(where);
        ASSERT_TRUE(sent.contains(at)) << sent.dump();
        EXPECT_EQ(sent.at(at).dump(), ordered_json::parse(want).dump());
      }
    }
  }
}

// A tool_use block says the upstream's arguments in their order: the
// buffered input object, and the streamed input deltas put together.
TEST_F(MemberOrderTest, AnAnthropicToolUseInputKeepsTheUpstreamsOrder) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest& seen) {
    if (askedToStream(seen)) {
      auto piece = [](const std::string& args, bool first) {
        json call = {{"function", {{"arguments", args}}}};
        if (first) {
          call["id"] = "call_1";
          call["type"] = "function";
          call["function"]["name"] = "get";
        }
        return upstreamToolDelta(0, std::move(call));
      };
      WriteReply(w, 200, "text/event-stream",
                 kRoleEvent + piece(kArguments.substr(0, 9), true) + piece(kArguments.substr(9), false) +
                     upstreamFinish("tool_calls", 6, 4) + kDoneEvent);
      return;
    }
    const json message = {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "get"}, {"arguments", kArguments}}}}}}};
    WriteReply(w, 200, "application/json", upstreamAnswer(message, upstreamUsage(6, 4)));
  });
  startSolo(up.URL("/v1"));
  const std::string request =
      R"({"model":"vastolin/model-s","max_tokens":64,"messages":[{"role":"user","content":"where?"}],
          "tools":[{"name":"get","input_schema":{"type":"object"}}])";

  reply buffered = anthropic(request + "}");
  ASSERT_EQ(buffered.status, 200) << buffered.body;
  const ordered_json message = ordered_json::parse(buffered.body);
  ASSERT_EQ(message["content"].size(), 1u) << buffered.body;
  EXPECT_EQ(message["content"][0]["type"], "tool_use");
  EXPECT_EQ(message["content"][0]["input"].dump(), kArguments);

  reply streamed = anthropic(request + R"(,"stream":true})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  std::string input;
  for (const json& data : gateway::testing::dataPayloads(streamed.body))
    if (data.value("type", "") == "content_block_delta" && data["delta"]["type"] == "input_json_delta")
      input += data["delta"]["partial_json"].get<std::string>();
  EXPECT_EQ(input, kArguments);
}

// A buffered chat answer carries each tool call as the upstream wrote it,
// its members in the upstream's order.
TEST_F(MemberOrderTest, AChatAnswersToolCallsKeepTheUpstreamsOrder) {
  const std::string call =
      R"({"type":"function","id":"call_1","function":{"arguments":"{}","name":"get"},"zeta":1,"alpha":2})";
  FakeUpstream up([&](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json",
               R"({"id":"up-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
               R"("content":null,"tool_calls":[)" + call + R"(]},"finish_reason":"tool_calls"}],)"
               R"("usage":{"prompt_tokens":6,"completion_tokens":4}})");
  });
  startSolo(up.URL("/v1"));
  reply got = postAsClient("/v1/chat/completions",
                           R"({"model":"vastolin/model-s","messages":[{"role":"user","content":"where?"}],)"
                           R"("tools":[{"type":"function","function":{"name":"get"}}]})");
  ASSERT_EQ(got.status, 200) << got.body;
  const ordered_json answer = ordered_json::parse(got.body);
  EXPECT_EQ(answer["choices"][0]["message"]["tool_calls"][0].dump(), call);
}

}  // namespace
}  // namespace vastolin::gateway
