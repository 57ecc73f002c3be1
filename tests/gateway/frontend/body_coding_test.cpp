// A request body in a content coding, end to end: the gateway's route table
// served on 127.0.0.1 in front of a fake upstream on 127.0.0.1. The gateway
// reads bodies as sent, so every routed endpoint answers a coded body 415
// in its dialect's error shape, naming the coding, before anything is read
// as JSON, and nothing goes upstream; a body sent as it is, identity named
// or not, is served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "gateway/frontend/dialect_gateway.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::reply;
using gateway::testing::upstreamText;
using nlohmann::json;

constexpr char kCodingKey[] = "body-coding-test-client-key";

class BodyCodingTest : public gateway::testing::dialectGatewayTest {
 protected:
  BodyCodingTest() : dialectGatewayTest(kCodingKey) {}
};

// A routed endpoint and a request it serves; anthropic tells its error
// shape and headers.
struct endpoint {
  const char* name;
  std::string path;
  json body;
  bool anthropic;
};

TEST_F(BodyCodingTest, ABodyInAContentCodingIsRefusedNamingTheCoding) {
  FakeUpstream up([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("served"));
  });
  start(solo(up.URL("/v1"), false));
  const json messages = {{{"role", "user"}, {"content", "hi"}}};
  std::vector<endpoint> endpoints;
  for (const bool stream : {false, true}) {
    endpoints.push_back({"chat completions", "/v1/chat/completions",
                         {{"model", "vastolin/model-s"}, {"stream", stream}, {"messages", messages}}, false});
    const json anthropic = {
        {"model", "vastolin/model-s"}, {"max_tokens", 64}, {"stream", stream}, {"messages", messages}};
    endpoints.push_back({"Anthropic messages", "/v1/messages", anthropic, true});
    endpoints.push_back({"Responses", "/v1/responses",
                         {{"model", "vastolin/model-s"}, {"stream", stream}, {"input", "hi"}}, false});
  }
  endpoints.push_back({"Anthropic token count", "/v1/messages/count_tokens",
                       {{"model", "vastolin/model-s"}, {"messages", messages}}, true});

  // The first bytes of a gzip stream: no JSON reader could take them.
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x00\x00", 14);
  struct coding {
    const char* header;  // Content-Encoding; none when empty
    bool coded;          // whether the body is gzipped
    std::string named;   // the coding the refusal names; none: served
  };
  const std::vector<coding> codings = {
      {"gzip", true, "gzip"},
      // A body that is JSON all the same is refused for its coding.
      {"br", false, "br"},
      {"identity, gzip", true, "gzip"},
      {"Identity", false, ""},
      {"", false, ""},
  };
  for (const endpoint& e : endpoints) {
    for (const coding& c : codings) {
      SCOPED_TRACE(fmt::format("{}{}, Content-Encoding \"{}\"", e.name,
                               e.body.value("stream", false) ? ", streamed" : "", c.header));
      net::Headers h;
      if (e.anthropic) h.Set("anthropic-version", "2023-06-01");
      if (*c.header != '\0') h.Set("Content-Encoding", c.header);
      const size_t before = up.Requests().size();
      const reply got = postAsClient(e.path, c.coded ? gzipped : e.body.dump(), std::move(h));
      if (c.named.empty()) {
        EXPECT_EQ(got.status, 200) << got.body;
        continue;
      }
      EXPECT_EQ(got.status, 415) << got.body;
      EXPECT_EQ(up.Requests().size(), before);
      const json body = json::parse(got.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << got.body;
      const std::string message =
          fmt::format("unsupported Content-Encoding \"{}\": send the request body uncompressed", c.named);
      if (e.anthropic) {
        const json error = {{"type", "invalid_request_error"}, {"message", message}};
        EXPECT_EQ(body, json({{"type", "error"}, {"error", error}}));
      } else {
        EXPECT_EQ(body, json({{"error", {{"message", message}, {"type", "invalid_request_error"}}}}));
      }
    }
  }
}

}  // namespace
}  // namespace vastolin::gateway
