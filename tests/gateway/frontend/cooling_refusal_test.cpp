// A refusal for cooling routes tells the client how long to wait: the
// gateway's route table served on 127.0.0.1 in front of upstreams that
// answer 429 with Retry-After, its route health on a fake clock. Every
// dialect, buffered and before its stream begins, gets the refusal's status
// and body as before, with "Retry-After" holding the whole seconds, rounded
// up, until the first of the model's routes leaves its cooldown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "base/clock.h"
#include "gateway/frontend/client_dialects.h"
#include "gateway/frontend/dialect_gateway.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::dialect;
using gateway::testing::dialectName;
using gateway::testing::kDialects;
using gateway::testing::providerEntry;
using gateway::testing::reply;
using nlohmann::json;

constexpr char kCoolingClientKey[] = "cooling-refusal-test-key";

// Lists model-a and answers every chat request 429 with the given
// Retry-After.
FakeUpstream::Reply rateLimited(std::string seconds) {
  return [seconds](net::ResponseWriter& w, const SeenRequest& seen) {
    if (seen.path.ends_with("/models")) {
      WriteReply(w, 200, "application/json", R"({"data":[{"id":"model-a"}]})");
      return;
    }
    WriteReply(w, 429, "application/json", R"({"error":{"message":"rate limit reached","type":"rate_limit"}})",
               {{"Retry-After", seconds}});
  };
}

size_t chatRequests(const FakeUpstream& upstream) {
  size_t n = 0;
  for (const SeenRequest& seen : upstream.Requests()) n += seen.path.ends_with("/chat/completions") ? 1 : 0;
  return n;
}

class CoolingRefusalTest : public gateway::testing::dialectGatewayTest {
 protected:
  CoolingRefusalTest() : dialectGatewayTest(kCoolingClientKey) { routerNow = clock.Func(); }

  reply send(dialect d, bool stream, const std::string& model) {
    const json turn = {{"role", "user"}, {"content", "hello"}};
    net::Headers h;
    switch (d) {
      case dialect::chat:
        return postAsClient("/v1/chat/completions",
                            json{{"model", model}, {"stream", stream}, {"messages", {turn}}}.dump());
      case dialect::anthropic:
        h.Set("anthropic-version", "2023-06-01");
        return postAsClient("/v1/messages",
                            json{{"model", model}, {"max_tokens", 64}, {"stream", stream}, {"messages", {turn}}}.dump(),
                            std::move(h));
      case dialect::responses:
        return postAsClient("/v1/responses", json{{"model", model}, {"stream", stream}, {"input", {turn}}}.dump());
    }
    return {};
  }

  // The refusal's inner error object in the dialect's shape.
  static json refusalOf(dialect d, const reply& got) {
    const json body = json::parse(got.body, nullptr, false);
    if (!body.is_object()) return nullptr;
    if (d == dialect::anthropic && body.value("type", "") != "error") return nullptr;
    return body.value("error", json(nullptr));
  }

  base::FakeClock clock;
};

TEST_F(CoolingRefusalTest, ACoolingRefusalCarriesTheSecondsUntilTheFirstRouteIsFree) {
  // Both hold model-a; alpha asks for the longer wait, and the refusal is
  // timed by beta, whose cooldown ends first.
  FakeUpstream alpha(rateLimited("30"));
  FakeUpstream beta(rateLimited("7"));
  start("providers:\n" + providerEntry("alpha", alpha.URL("/v1"), "model-a", 1) +
        providerEntry("beta", beta.URL("/v1"), "model-a", 2) + parked());

  // The fake clock stands still while the first request cools both routes
  // and the later ones are refused by planning; then it moves.
  struct step {
    base::Duration advance;
    std::string retryAfter;
  };
  base::Duration cooled{};
  for (const step& s : {step{0s, "7"}, step{2500ms, "5"}, step{3700ms, "1"}}) {
    clock.Advance(s.advance);
    cooled += s.advance;
    for (const dialect d : kDialects) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {} ms after the 429s", dialectName(d), stream ? "streamed" : "buffered",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(cooled).count()));
        const reply got = send(d, stream, "vastolin/model-a");
        EXPECT_EQ(got.status, 503) << got.body;
        const json error = refusalOf(d, got);
        ASSERT_TRUE(error.is_object()) << got.body;
        // The chat dialect gives the refusal code as "code", the others as "type".
        EXPECT_EQ(error.value(d == dialect::chat ? "code" : "type", ""), "model_unavailable") << got.body;
        EXPECT_EQ(error.value("reason", ""), "cooling") << got.body;
        EXPECT_EQ(got.headers.Get("Retry-After"), s.retryAfter);
      }
    }
  }
  EXPECT_EQ(chatRequests(alpha), 1u) << "only the first request reached the routes";
  EXPECT_EQ(chatRequests(beta), 1u);

  // Beta free again: the next request is sent there, cools it anew, and is
  // told to wait the whole of its new cooldown.
  clock.Advance(1s);
  const reply again = send(dialect::chat, false, "vastolin/model-a");
  EXPECT_EQ(chatRequests(beta), 2u);
  EXPECT_EQ(again.status, 503) << again.body;
  EXPECT_EQ(again.headers.Get("Retry-After"), "7");

  // A refusal for any other reason has no wait to tell.
  for (const dialect d : kDialects) {
    SCOPED_TRACE(dialectName(d));
    const reply disabled = send(d, false, "vastolin/model-p");
    EXPECT_EQ(disabled.status, 503) << disabled.body;
    EXPECT_EQ(refusalOf(d, disabled).value("reason", ""), "disabled") << disabled.body;
    EXPECT_EQ(disabled.headers.Get("Retry-After"), "");
  }
}

}  // namespace
}  // namespace vastolin::gateway
