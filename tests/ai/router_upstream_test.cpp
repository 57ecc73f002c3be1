// The buffered walk over the real upstream client, against fake upstreams
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/router.h"

namespace vastolin::ai {
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::WriteReply;

TEST(RouterOverUpstreamClient, FailsOverAndRotatesKeysOnRealAnswers) {
  FakeUpstream broken([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 500, "application/json", R"({"error":{"message":"upstream exploded"}})");
  });
  // The first key is rate-limited; the second answers.
  FakeUpstream limited([](net::ResponseWriter& w, const SeenRequest& r) {
    if (r.headers.Get("Authorization") == "Bearer k-one") {
      WriteReply(w, 429, "application/json", R"({"error":{"message":"rate limit"}})", {{"Retry-After", "30"}});
      return;
    }
    WriteReply(w, 200, "application/json",
               R"({"choices":[{"message":{"content":" routed answer "},"finish_reason":"stop"}],)"
               R"("usage":{"prompt_tokens":12,"completion_tokens":4}})");
  });
  auto a = NewOpenAICompatProvider("Alpha", broken.URL("/v1"), "alpha-default", {"a-key"}, "premium");
  auto b = NewOpenAICompatProvider("Beta", limited.URL("/v1"), "beta-default", {"k-one", "k-two"}, "premium");
  b->SetCosts(1e6, 0);  // one dollar per prompt token
  auto router = NewLLMRouter({a, b}, {});

  std::vector<FailoverEvent> events;
  base::Context ctx = WithFailoverObserver({}, [&](const FailoverEvent& ev) { events.push_back(ev); });
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};
  auto res = router->SendWithChain(ctx, req, {{"Alpha", "alpha-m"}, {"Beta", "beta-m"}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "Beta");
  EXPECT_EQ(res->Model, "beta-m");
  EXPECT_EQ(res->Tier, "premium");
  EXPECT_EQ(res->Content, "routed answer");
  EXPECT_EQ(res->PromptTokens, 12);
  EXPECT_EQ(res->CompletionTokens, 4);
  EXPECT_DOUBLE_EQ(res->CostUSD, 12);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (FailoverEvent{"Alpha", "alpha-m", "Beta", "beta-m", "inconclusive"}));
  // The failed route cools; the rate-limited key was rotated away within
  // the visit, so Beta's route stays usable.
  EXPECT_FALSE(router->RouteUsable("Alpha", "alpha-m"));
  EXPECT_TRUE(router->RouteUsable("Beta", "beta-m"));

  auto seen = limited.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer k-one");
  EXPECT_EQ(seen[1].headers.Get("Authorization"), "Bearer k-two");
  EXPECT_NE(seen[1].body.find(R"("model":"beta-m")"), std::string::npos) << seen[1].body;
  ASSERT_EQ(broken.Requests().size(), 1u);

  // With only the broken upstream left, the walk ends in a chain error that
  // carries the client's own error.
  auto failed = router->SendWithChain({}, req, {{"Alpha", "alpha-other"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "ai provider unavailable: no provider returned a usable answer: Alpha refused with HTTP 500"))
      << failed.error().Message();
  EXPECT_TRUE(failed.error().Is(ErrProviderUnavailable));
  EXPECT_FALSE(failed.error().Is(ErrAllRoutesQuota));
}

}  // namespace
}  // namespace vastolin::ai
