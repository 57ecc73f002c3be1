// The buffered walk over the real upstream client, against fake upstreams
// on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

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
  EXPECT_EQ(res->Answer.Text, " routed answer ");
  EXPECT_EQ(res->Answer.Usage.PromptTokens, 12);
  EXPECT_EQ(res->Answer.Usage.CompletionTokens, 4);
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

// A walk that a route's refusal of the request ended carries what that
// upstream said, buffered or streamed; so does a walk that went on past a
// route's own limit and found no route to serve; a walk that failed over a
// refusal blaming the upstream and then ended otherwise carries none,
// though its chain error holds that refusal among its causes.
TEST(RouterOverUpstreamClient, AWalkEndedByARefusedRequestCarriesWhatTheUpstreamSaid) {
  FakeUpstream badRequest([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 400, "application/json",
               R"({"error":{"message":"messages must alternate","type":"invalid_request_error",)"
               R"("param":"messages","code":"invalid_messages"}})");
  });
  FakeUpstream tooLong([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 400, "application/json",
               R"({"error":{"message":"maximum context length is 8192 tokens","type":"invalid_request_error",)"
               R"("code":"context_length_exceeded"}})");
  });
  FakeUpstream blamesItself([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 400, "application/json", R"({"error":{"message":"tool call validation failed: lookup"}})");
  });
  FakeUpstream broken([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 500, "application/json", R"({"error":{"message":"upstream exploded"}})");
  });
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    auto send = [&](LLMRouter& router, const std::vector<ChainEntry>& chain) {
      StampedWriter dst;
      return stream ? router.SendStreamWithChain({}, req, &dst, chain) : router.SendWithChain({}, req, chain);
    };

    auto refusing = NewOpenAICompatProvider("Alpha", badRequest.URL("/v1"), "m", {"a-key"}, "premium");
    auto after = NewOpenAICompatProvider("Beta", broken.URL("/v1"), "m", {"b-key"}, "premium");
    auto router = NewLLMRouter({refusing, after}, {});
    size_t brokenBefore = broken.Requests().size();
    auto res = send(*router, {{"Alpha", "a"}, {"Beta", "b"}});
    ASSERT_FALSE(res);
    const RequestRefused* refused = res.error().As<RequestRefused>();
    ASSERT_NE(refused, nullptr) << res.error().Message();
    EXPECT_EQ(refused->Status, 400);
    EXPECT_EQ(refused->Refusal,
              (UpstreamRefusal{"messages must alternate", "invalid_request_error", "invalid_messages"}));
    // The route's own error, as before.
    EXPECT_TRUE(res.error().Message().starts_with("provider Alpha rejected ")) << res.error().Message();
    EXPECT_EQ(broken.Requests().size(), brokenBefore);

    // Beyond the first route's context: the next is asked, and its failure
    // leaves the refusal as what the walk shows.
    auto limited = NewOpenAICompatProvider("Alpha", tooLong.URL("/v1"), "m", {"a-key"}, "premium");
    auto failing = NewOpenAICompatProvider("Beta", broken.URL("/v1"), "m", {"b-key"}, "premium");
    router = NewLLMRouter({limited, failing}, {});
    brokenBefore = broken.Requests().size();
    res = send(*router, {{"Alpha", "a"}, {"Beta", "b"}});
    ASSERT_FALSE(res);
    refused = res.error().As<RequestRefused>();
    ASSERT_NE(refused, nullptr) << res.error().Message();
    EXPECT_EQ(refused->Status, 400);
    EXPECT_EQ(refused->Refusal, (UpstreamRefusal{"maximum context length is 8192 tokens", "invalid_request_error",
                                                 "context_length_exceeded"}));
    EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << res.error().Message();
    EXPECT_EQ(broken.Requests().size(), brokenBefore + 1);
    EXPECT_TRUE(router->RouteUsable("Alpha", "a"));

    auto faulty = NewOpenAICompatProvider("Alpha", blamesItself.URL("/v1"), "m", {"a-key"}, "premium");
    auto last = NewOpenAICompatProvider("Beta", broken.URL("/v1"), "m", {"b-key"}, "premium");
    router = NewLLMRouter({faulty, last}, {});
    res = send(*router, {{"Alpha", "a"}, {"Beta", "b"}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << res.error().Message();
    EXPECT_EQ(res.error().As<RequestRefused>(), nullptr) << res.error().Message();
  }
}

// A send that gets no file descriptor for its upstream never reached it:
// the walk ends at once with that error and notes nothing against the
// route, buffered or streamed; with descriptors back the same route serves.
//
// The case runs in a fresh process of its own (a death test re-executes the
// binary for it): a thread left behind by an earlier test of this binary
// that closed a descriptor while they are used up would hand it to the send,
// whose connection the upstream, out of descriptors itself, could then not
// accept. Within the case nothing gives a descriptor back meanwhile: the
// upstream serves once before (and so holds what serving needs), keeps idle
// connections open for hours, and every router, with its providers and
// their kept connections, lives to the end.
void sendWithoutDescriptors() {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::_Exit(1);
  };
  const std::string answer = R"({"choices":[{"message":{"content":"answer"},"finish_reason":"stop"}],)"
                             R"("usage":{"prompt_tokens":1,"completion_tokens":1}})";
  net::ServerSettings quiet;
  quiet.idle_timeout = std::chrono::hours(4);
  FakeUpstream good([&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", answer); },
                    quiet);
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};

  struct Case {
    const char* name;
    bool stream;
  };
  std::vector<std::shared_ptr<LLMRouter>> routers;
  auto warm = NewOpenAICompatProvider("Warm", good.URL("/v1"), "m", {"w-key"}, "premium");
  if (!routers.emplace_back(NewLLMRouter({warm}, {}))->SendWithChain({}, req, {{"Warm", "w"}}))
    fail("the warming send failed");
  for (const Case& c : {Case{"buffered", false}, Case{"streamed", true}}) {
    auto failIn = [&](const std::string& what) { fail(fmt::format("{}: {}", c.name, what)); };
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
      if (!used.ok()) failIn("the descriptors could not be used up");
      res = send(*router, ctx, {{"Alpha", "a"}, {"Beta", "b"}});
    }
    if (res) failIn("the send without descriptors succeeded");
    if (!res.error().Is(net::ErrNoDescriptors) || !res.error().Is(ErrProviderUnavailable))
      failIn("the send ended in " + res.error().Message());
    if (good.Requests().size() != seen) failIn("an upstream was reached");
    if (!events.empty()) failIn("the walk went on to another route");
    if (!router->RouteUsable("Alpha", "a")) failIn("the route is not usable");
    if (router->CircuitStateOf("Alpha") != CircuitState::Closed) failIn("the circuit is not closed");
    for (const ProviderStats& st : router->Stats())
      if (st.Cooldowns != 0) failIn(st.Provider + " cooled down");

    res = send(*router, ctx, {{"Alpha", "a"}, {"Beta", "b"}});
    if (!res) failIn("with descriptors back the send failed: " + res.error().Message());
    if (res->Provider != "Alpha") failIn("with descriptors back " + res->Provider + " served");
  }
  std::fprintf(stderr, "sent without descriptors\n");
  // Nothing of the case needs an orderly end, and the process ends here.
  std::_Exit(0);
}

TEST(RouterOverUpstreamClientDeathTest, NoDescriptorForTheUpstreamIsNotTheRoutesFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sendWithoutDescriptors(), ::testing::ExitedWithCode(0), "sent without descriptors");
}

}  // namespace
}  // namespace vastolin::ai
