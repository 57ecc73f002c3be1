// The buffered walk over the real upstream client, against fake upstreams
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/router.h"
#include "ai/stream.h"
#include "net/descriptors_used_up.h"
#include "net/fake_server.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::StampedWriter;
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
  EXPECT_EQ(res->Usage.PromptTokens, 12);
  EXPECT_EQ(res->Usage.CompletionTokens, 4);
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

// A send that gets no file descriptor for its upstream never reached it:
// the walk ends at once with that error and notes nothing against the
// route, buffered or streamed; with descriptors back the same route serves.
TEST(RouterOverUpstreamClient, NoDescriptorForTheUpstreamIsNotTheRoutesFault) {
  const std::string answer = R"({"choices":[{"message":{"content":"answer"},"finish_reason":"stop"}],)"
                             R"("usage":{"prompt_tokens":1,"completion_tokens":1}})";
  FakeUpstream good(
      [&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", answer); });
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};

  struct Case {
    const char* name;
    bool stream;
  };
  // Nothing may take or give back a descriptor while a case has used them
  // up, however late a loaded machine lets a thread of the upstream run:
  // the upstream serves (and so holds what serving needs) before, and every
  // router, with its providers and their kept connections, lives to the
  // end, so that no upstream end of a connection is closed meanwhile.
  std::vector<std::shared_ptr<LLMRouter>> routers;
  auto warm = NewOpenAICompatProvider("Warm", good.URL("/v1"), "m", {"w-key"}, "premium");
  ASSERT_TRUE(routers.emplace_back(NewLLMRouter({warm}, {}))->SendWithChain({}, req, {{"Warm", "w"}}));
  for (const Case& c : {Case{"buffered", false}, Case{"streamed", true}}) {
    SCOPED_TRACE(c.name);
    auto send = [&](LLMRouter& router, const base::Context& ctx, const std::vector<ChainEntry>& chain) {
      StampedWriter dst;
      return c.stream ? router.SendStreamWithChain(ctx, req, &dst, chain) : router.SendWithChain(ctx, req, chain);
    };
    auto alpha = NewOpenAICompatProvider("Alpha", good.URL("/v1"), "m", {"a-key"}, "premium");
    auto beta = NewOpenAICompatProvider("Beta", good.URL("/v1"), "m", {"b-key"}, "premium");
    auto router = routers.emplace_back(NewLLMRouter({alpha, beta}, {}));
    std::vector<FailoverEvent> events;
    base::Context ctx = WithFailoverObserver({}, [&](const FailoverEvent& ev) { events.push_back(ev); });
    const size_t seen = good.Requests().size();

    base::Result<Response> res;
    {
      net::testing::descriptorsUsedUp used(0);
      ASSERT_TRUE(used.ok());
      res = send(*router, ctx, {{"Alpha", "a"}, {"Beta", "b"}});
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(net::ErrNoDescriptors)) << res.error().Message();
    EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << res.error().Message();
    EXPECT_EQ(good.Requests().size(), seen) << "an upstream was reached";
    EXPECT_TRUE(events.empty()) << "the walk went on to another route";
    EXPECT_TRUE(router->RouteUsable("Alpha", "a"));
    EXPECT_EQ(router->CircuitStateOf("Alpha"), CircuitState::Closed);
    for (const ProviderStats& st : router->Stats()) EXPECT_EQ(st.Cooldowns, 0) << st.Provider;

    res = send(*router, ctx, {{"Alpha", "a"}, {"Beta", "b"}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Provider, "Alpha");
  }
}

}  // namespace
}  // namespace vastolin::ai
