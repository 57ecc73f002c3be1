/*
 * Tests the routed provider, the wrapper that stands between the router and an upstream. It shapes
 * the outgoing request, resends a refused forced tool choice as auto, stops answers that carry raw
 * tool markup, and turns results into tool verdicts. A fake upstream plays scripted replies and
 * records the requests it gets; the tests compare those requests with the result, the verdict
 * store and the callback records. The wrappers of one fixture share a single store, so a verdict
 * lasts through the whole test, and a reply has to be scripted before the send it is meant for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ai/chat_wire.h"
#include "ai/router.h"
#include "gateway/accounting/served.h"
#include "gateway/assembly/routed_provider.h"
#include "gateway/capabilities/markup.h"
#include "gateway/capabilities/scripted_upstream.h"
#include "gateway/capabilities/store_fixture.h"
#include "gateway/planning/walk_refusals.h"

namespace vastolin::gateway {
namespace {

using testing::answer;
using testing::content;
using testing::failure;
using testing::scriptedUpstream;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Appends each write to one string, so a test compares the exact bytes the client would get,
// however they were split into writes.
class bytesSink : public ai::Writer {
 public:
  base::Error Write(std::string_view data) override {
    text.append(data);
    // A default-built Error means success: an Error tests true only when something failed.
    return base::Error();
  }
  std::string text;
};

// Builds the smallest request that offers a tool. Leaving the argument out gives no tool_choice at
// all, while a JSON null gives one that is present but null; the retry rule has to treat both as
// "nothing was forced".
ai::Request withTools(std::optional<nlohmann::json> choice = std::nullopt) {
  ai::Request req;
  req.Messages = {ai::ChatMessage{.Role = "user", .Content = "weather?"}};
  req.Tools = {nlohmann::json{{"type", "function"}, {"function", {{"name", "get_weather"}}}}};
  req.ToolChoice = std::move(choice);
  return req;
}

// Carries both things the retry rule looks for in an error text: the word tool_choice and a phrase
// saying that only auto is accepted.
const std::string kRefusedChoice =
    R"(providers: up returned HTTP 400: {"error":"tool_choice must be 'auto'; only auto is supported"})";

class RoutedProviderTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    caps = std::shared_ptr<toolCapabilities>(Store());
  }

  // Wraps an upstream with callbacks that log "provider|model", for example "up|m2". Both flags
  // default to false, so unless a test asks otherwise the cache key and the content blocks are
  // taken out of what goes upstream. The callbacks capture the fixture, so a wrapper must not
  // outlive it.
  std::shared_ptr<routedProvider> wrap(std::shared_ptr<ai::Provider> inner, bool promptCacheKey = false,
                                       bool cacheControl = false) {
    return std::make_shared<routedProvider>(
        std::move(inner), caps, true,
        [this](const std::string& p, const std::string& m) { markups.push_back(p + "|" + m); },
        [this](const std::string& p, const std::string& m) { fails.push_back(p + "|" + m); }, ledgerSource{},
        promptCacheKey, cacheControl);
  }

  std::shared_ptr<toolCapabilities> caps;
  std::vector<std::string> markups;
  std::vector<std::string> fails;
};

// Each refused row breaks one condition and keeps the others, so a failure points at the check
// that went missing. A retry needs status 400 or 422, tools in the request, a choice other than
// auto, and an error text that has both tool_choice and a telling phrase.
TEST(ShouldRetryWithAutoToolChoice, OnlyARefusedForcedChoice) {
  const nlohmann::json fn = {{"type", "function"}, {"function", {{"name", "f"}}}};
  struct Case {
    std::string name;
    ai::Request req;
    ai::ProviderResult res;
    bool want;
  };
  // Keeps the forced choice and drops only the tools, so this row can be refused for no other
  // reason than the empty tool list.
  ai::Request noTools = withTools("required");
  noTools.Tools.clear();
  // The " AUTO " row shows that the choice is trimmed and compared without regard to case;
  // otherwise it would count as forced and be sent again for nothing.
  const std::vector<Case> cases = {
      {"required, only auto", withTools("required"), failure(400, kRefusedChoice), true},
      {"object, unsupported_tool_choice", withTools(fn), failure(422, "code unsupported_tool_choice: Tool Choice"),
       true},
      {"already auto", withTools(" AUTO "), failure(400, kRefusedChoice), false},
      {"no tools", noTools, failure(400, kRefusedChoice), false},
      {"no tool_choice", withTools(), failure(400, kRefusedChoice), false},
      {"null tool_choice", withTools(nlohmann::json()), failure(400, kRefusedChoice), false},
      {"status 500", withTools("required"), failure(500, kRefusedChoice), false},
      {"no tool_choice in text", withTools("required"), failure(400, "only auto is supported"), false},
      {"neither phrase", withTools("required"), failure(400, "invalid tool_choice"), false},
      {"no error", withTools("required"), content("fine"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldRetryWithAutoToolChoice(c.res, c.req), c.want);
  }
}

// All of status, tool word and phrase must match. The 500 has the right words under the wrong
// status, "temperature not supported" has the phrase but no tool word, and "tool arguments are
// malformed" has the tool word but no phrase. Matching on fewer would mark working models as
// unable to call tools.
TEST(ToolUnsupportedResponse, StatusToolWordAndPhrase) {
  EXPECT_TRUE(toolUnsupportedResponse(failure(400, "This model does not support Tools")));
  EXPECT_TRUE(toolUnsupportedResponse(failure(422, "function calling: function call not implemented")));
  EXPECT_FALSE(toolUnsupportedResponse(failure(500, "tools not supported")));
  EXPECT_FALSE(toolUnsupportedResponse(failure(400, "temperature not supported")));
  EXPECT_FALSE(toolUnsupportedResponse(failure(400, "tool arguments are malformed")));
}

TEST_F(RoutedProviderTest, RefusedForcedToolChoiceIsResentOnceWithAuto) {
  auto up = std::make_shared<scriptedUpstream>("up");
  up->script({{failure(400, kRefusedChoice)}, {content("")}});
  auto rp = wrap(up);
  // Planted so that the later check proves the exchange lifted a standing verdict; on an empty
  // store that check would pass without the provider doing anything.
  caps->verdicts().markUnsupported("up", "m");

  ai::Request req = withTools("required");
  req.Temperature = 0.5;
  ai::ProviderResult res = rp->SendChat(base::Context(), "m", req);
  EXPECT_FALSE(res.Err) << res.Err.Message();
  ASSERT_THAT(up->requests, SizeIs(2));
  // The first request must go out as the caller wrote it. The choice is replaced only after the
  // refusal, and the other fields, such as temperature and tools, are carried over to the resend.
  EXPECT_EQ(up->requests[0].ToolChoice, nlohmann::json("required"));
  EXPECT_EQ(up->requests[1].ToolChoice, nlohmann::json("auto"));
  EXPECT_EQ(up->requests[1].Temperature, 0.5);
  EXPECT_EQ(up->requests[1].Tools, req.Tools);
  EXPECT_EQ(req.ToolChoice, nlohmann::json("required"));  // the caller's request is untouched
  EXPECT_FALSE(caps->verdicts().isUnsupported("up", "m"));
  EXPECT_THAT(LinesWith("provider up model=m rejected forced tool_choice; retrying with auto"), SizeIs(1));

  // A refusal of the resend is not resent again.
  up->requests.clear();
  up->script({{failure(400, kRefusedChoice)}});
  // Two requests for one call and still an error: the resend has been used up, so its refusal goes
  // back to the caller. Without that limit an upstream that refuses auto as well would be asked
  // forever.
  res = rp->SendChat(base::Context(), "m", withTools("required"));
  EXPECT_TRUE(res.Err);
  EXPECT_THAT(up->requests, SizeIs(2));

  // A choice that is already "auto" is never resent.
  up->requests.clear();
  res = rp->SendChat(base::Context(), "m", withTools("auto"));
  EXPECT_TRUE(res.Err);
  EXPECT_THAT(up->requests, SizeIs(1));
}

TEST_F(RoutedProviderTest, StreamIsResentOnlyWhenNothingWasWritten) {
  auto up = std::make_shared<scriptedUpstream>("up");
  auto rp = wrap(up);
  const std::string done = "data: [DONE]\n\n";

  // A scripted stream step pairs the final result with the chunks written before it. The refusal
  // has no chunks, so nothing has gone out and a second attempt can still start a clean stream.
  up->script({{failure(400, kRefusedChoice)}, {content("ok"), {done}}});
  bytesSink out;
  ai::ProviderResult res = rp->SendChatStream(base::Context(), "m", withTools("required"), out);
  EXPECT_FALSE(res.Err);
  ASSERT_THAT(up->requests, SizeIs(2));
  EXPECT_EQ(up->requests[1].ToolChoice, nlohmann::json("auto"));
  EXPECT_EQ(out.text, "data: [DONE]\n\n");
  EXPECT_THAT(LinesWith("retrying stream with auto"), SizeIs(1));

  // Bytes already reached the guard: the refusal stands.
  up->requests.clear();
  // The single chunk is an SSE comment line with no data in it, yet it counts as output. Once a
  // byte has been passed on, a second attempt would append another stream to the one the client is
  // already reading.
  up->script({{failure(400, kRefusedChoice), {": hello\n"}}});
  bytesSink out2;
  res = rp->SendChatStream(base::Context(), "m", withTools("required"), out2);
  EXPECT_TRUE(res.Err);
  EXPECT_THAT(up->requests, SizeIs(1));
}

// Follows a markup answer through the real router: the writer's text is turned into an error, the
// chain moves on to the caller, and both models end up with opposite verdicts in the shared store.
TEST_F(RoutedProviderTest, RawMarkupFailsOverAndIsRemembered) {
  auto writer = std::make_shared<scriptedUpstream>("writer");
  auto caller = std::make_shared<scriptedUpstream>("caller");
  ai::ProviderResult called = content("");
  called.Answer.Calls = {ai::AnswerCall{.ID = "c1", .Name = "get_weather", .Arguments = "{}"}};
  writer->script({{content("I will call <TOOL_CALL>{\"name\":\"get_weather\"}</tool_call>")}});
  caller->script({{called}});

  std::shared_ptr<ai::LLMRouter> router;
  // The providers are built before the router that holds them, so router is still null when this
  // lambda is made. Capturing by reference lets it see the pointer assigned below; a copy would
  // stay null. It also keeps the providers from owning the router that owns them.
  auto coolOnMarkup = [&](const std::string& p, const std::string& m) {
    router->CoolRoute(p, m, markupCooldown, ai::kClassInconclusive);
  };
  auto routed = [&](std::shared_ptr<ai::Provider> inner) {
    return std::make_shared<routedProvider>(std::move(inner), caps, true, coolOnMarkup, routeCallback{},
                                            ledgerSource{}, false, false);
  };
  const std::vector<ai::ChainEntry> chain = {{"writer", "glm-x", 0}, {"caller", "qwen-y", 0}};
  router = ai::NewLLMRouter({routed(writer), routed(caller)}, {{"vastolin", chain}});

  auto got = router->SendWithChain(base::Context(), withTools(), chain);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Provider, "caller");
  EXPECT_THAT(got->Answer.Calls, SizeIs(1));
  EXPECT_TRUE(caps->verdicts().isUnsupported("writer", "glm-x"));
  EXPECT_FALSE(router->RouteUsable("writer", "glm-x"));
  // The reason is the text of the class that coolOnMarkup passes to CoolRoute, which ties the
  // cooldown to the markup callback.
  EXPECT_EQ(router->RouteCooldownReason("writer", "glm-x"), "inconclusive");
  EXPECT_TRUE(caps->verdicts().isKnownSupported("caller", "qwen-y"));  // the structured calls were a proof
  EXPECT_THAT(LinesWith("raw tool markup rejected provider=writer model=glm-x; failing over"), SizeIs(1));

  // Without tools in the request the same text is an ordinary answer.
  auto plain = routed(writer);
  ai::Request noTools;
  noTools.Messages = withTools().Messages;
  ai::ProviderResult res = plain->SendChat(base::Context(), "glm-x", noTools);
  EXPECT_FALSE(res.Err);
  EXPECT_THAT(res.Answer.Text, ::testing::HasSubstr("<TOOL_CALL>"));
}

// The guard has to act on a stream that has already begun: what was sent before the marker stays
// sent, the rest is held back, and the result becomes an error even though the upstream reported
// success.
TEST_F(RoutedProviderTest, StreamGuardTripsMidStream) {
  auto up = std::make_shared<scriptedUpstream>("up", "cheap");
  ai::ProviderResult streamed = content("");
  // Data lines and the blank lines that end events arrive as separate chunks, so the guard must
  // work on lines and not on whole events per write. The marker comes in the second event, after
  // ordinary text.
  up->script({{streamed,
               {R"(data: {"model":"up-model","choices":[{"delta":{"content":"Checking "}}]})"
                "\n",
                "\n", R"(data: {"choices":[{"delta":{"content":"<|python_tag|>get_it"}}]})"
                      "\n",
                "\n", "data: [DONE]\n\n"}}});
  auto rp = wrap(up);
  auto served = std::make_shared<servedRoute>();
  bytesSink out;
  // The served-route record travels in the context. It is handed in here only so that the last
  // check can show it was left unset.
  ai::ProviderResult res =
      rp->SendChatStream(withServedRoute(base::Context(), served), "Up_Model:free", withTools(), out);
  EXPECT_TRUE(res.Err.Is(errRawToolMarkup));
  // The upstream did the work, so its usage and duration stay on the result and can be accounted
  // for even though the answer is rejected.
  EXPECT_EQ(res.Answer.Usage.PromptTokens, 11);
  EXPECT_EQ(res.DurationMs, 40);
  EXPECT_THAT(res.Answer.Text, IsEmpty());
  // The first event went out renamed; nothing from the tripping line on.
  EXPECT_EQ(out.text,
            R"(data: {"choices":[{"delta":{"content":"Checking "}}],"model":"vastolin/up-model-free"})"
            "\n\n\n");
  EXPECT_THAT(markups, ElementsAre("up|Up_Model:free"));
  EXPECT_THAT(fails, ElementsAre("up|Up_Model:free"));
  EXPECT_TRUE(caps->verdicts().isUnsupported("up", "Up_Model:free"));
  // A stream cut off by the guard must not be recorded as served, or accounting would credit a
  // route whose answer was refused.
  EXPECT_FALSE(served->snapshot().set);
}

// Uses a new model name for each lesson, m1 to m4, because verdicts are kept per provider and
// model and one left by an earlier step would blur the next.
TEST_F(RoutedProviderTest, ObserveLearnsProofsAndRejections) {
  auto up = std::make_shared<scriptedUpstream>("up");
  auto rp = wrap(up);

  up->script({{failure(400, "this model does not support tools")}});
  ai::ProviderResult res = rp->SendChat(base::Context(), "m1", withTools());
  EXPECT_EQ(res.UnsupportedCapability, "tools");
  EXPECT_TRUE(caps->verdicts().isUnsupported("up", "m1"));
  EXPECT_THAT(fails, IsEmpty());  // a capability miss is no failure of the route

  // The same refusal of a request without tools teaches nothing: no
  // capability is learned, and no probe of the route is asked.
  ai::Request noTools;
  noTools.Prompt = "hi";
  res = rp->SendChat(base::Context(), "m2", noTools);
  EXPECT_THAT(res.UnsupportedCapability, IsEmpty());
  EXPECT_FALSE(caps->verdicts().isUnsupported("up", "m2"));
  EXPECT_THAT(fails, IsEmpty());
  // A refusal that blames the route is an ordinary failure.
  up->script({{failure(422, R"({"error":{"message":"model 'm2' is not loaded"}})")}});
  res = rp->SendChat(base::Context(), "m2", noTools);
  // The list was empty up to here, so the single entry must come from this refusal. The model is
  // the same as in the step before, so only the error text makes the difference.
  EXPECT_THAT(fails, ElementsAre("up|m2"));

  // Structured calls, whatever the text beside them unless it carries a
  // marker, are a proof.
  ai::ProviderResult called = content(R"({"name":"f","arguments":{}})");
  called.Answer.Calls = {ai::AnswerCall{.Name = "f"}};
  up->script({{called}});
  res = rp->SendChat(base::Context(), "m3", withTools());
  EXPECT_FALSE(res.Err);
  EXPECT_TRUE(caps->verdicts().isKnownSupported("up", "m3"));

  // The same structured calls with a marker in the text: the marker wins, the calls are dropped
  // and the model is marked unsupported. Passing the calls on would mean acting on an answer whose
  // format is broken.
  called.Answer.Text = "<tool_call>";
  up->script({{called}});
  res = rp->SendChat(base::Context(), "m4", withTools());
  EXPECT_TRUE(res.Err.Is(errRawToolMarkup));
  EXPECT_THAT(res.Answer.Calls, IsEmpty());
  EXPECT_TRUE(caps->verdicts().isUnsupported("up", "m4"));
}

// The same request goes through a wrapper with both flags off and then one with both on, so the
// two recorded requests differ only by the shaping. The final checks show that the first send did
// not strip the caller's own object.
TEST_F(RoutedProviderTest, ShapesWhatGoesUpstreamNotTheCallersRequest) {
  auto up = std::make_shared<scriptedUpstream>("up");
  ai::Request req;
  req.Messages = {ai::ChatMessage{.Role = "user",
                                  .Content = "hello",
                                  .ContentBlocks = {nlohmann::json{{"type", "text"}, {"text", "hello"}}}}};
  req.Extra = {{"prompt_cache_key", "k1"}, {"user", "u"}};

  wrap(up)->SendChat(base::Context(), "m", req);
  wrap(up, true, true)->SendChat(base::Context(), "m", req);
  ASSERT_THAT(up->requests, SizeIs(2));
  EXPECT_FALSE(up->requests[0].Extra.contains("prompt_cache_key"));
  // Only the cache key is removed from Extra; unrelated pass-through members such as user must
  // survive.
  EXPECT_TRUE(up->requests[0].Extra.contains("user"));
  EXPECT_THAT(up->requests[0].Messages[0].ContentBlocks, IsEmpty());
  // Dropping the blocks loses no text here, because Content holds the same words in plain form.
  EXPECT_EQ(up->requests[0].Messages[0].Content, "hello");
  EXPECT_EQ(up->requests[1].Extra.at("prompt_cache_key"), "k1");
  EXPECT_THAT(up->requests[1].Messages[0].ContentBlocks, SizeIs(1));
  EXPECT_TRUE(req.Extra.contains("prompt_cache_key"));
  EXPECT_THAT(req.Messages[0].ContentBlocks, SizeIs(1));
}

// An upstream with only the provider contract.
class bareUpstream : public ai::Provider {
 public:
  std::string Name() const override { return "bare"; }
  ai::ProviderTier Tier() const override { return "local"; }
  bool RotateKey() override { return false; }
  ai::ProviderResult Send(const base::Context&, const std::string&, const std::string& prompt) override {
    prompts.push_back(prompt);
    return content("plain");
  }
  std::vector<std::string> prompts;
};

// An upstream with a capacity gate, a key ring and prices.
class gatedUpstream : public scriptedUpstream,
                      public ai::CapacityAware,
                      public ai::KeyRingAware,
                      public ai::CostAware {
 public:
  gatedUpstream() : scriptedUpstream("gated") {}
  // Refuses on purpose: the wrapper's fallback is true, so a false can only come from a call that
  // was really passed on, and waits keeps the limit it was given.
  bool WaitForCapacity(const base::Context&, int64_t maxWaitMs) override {
    waits.push_back(maxWaitMs);
    return false;
  }
  int64_t KeyCount() const override { return 3; }
  void NoteKeyAccepted() override { ++accepted; }
  double CostOf(int64_t p, int64_t c) const override { return 0.001 * static_cast<double>(p + c); }
  std::vector<int64_t> waits;
  int accepted = 0;
};

// The wrapper always has the full set of methods, so each one must find out whether the inner
// provider has the ability, pass the call on if so, and answer with a harmless default if not.
TEST_F(RoutedProviderTest, AbilitiesComeFromTheInnerProvider) {
  auto bare = std::make_shared<bareUpstream>();
  auto rb = wrap(bare);
  // Defaults for an upstream without the abilities: no keys, no cost, and capacity granted, so a
  // missing gate never blocks a route.
  EXPECT_EQ(rb->KeyCount(), 0);
  EXPECT_EQ(rb->CostOf(100, 100), 0);
  EXPECT_TRUE(rb->WaitForCapacity(base::Context(), 10));
  EXPECT_TRUE(rb->SupportsTools());
  bytesSink out;
  EXPECT_TRUE(rb->SendChatStream(base::Context(), "m", withTools(), out).Err.SameAs(ai::ErrStreamUnsupported));
  ai::Request req;
  req.Prompt = "say hi";
  // With no chat method to call, SendChat falls back to the plain Send and hands it the request's
  // prompt.
  EXPECT_EQ(rb->SendChat(base::Context(), "m", req).Answer.Text, "plain");
  EXPECT_THAT(bare->prompts, ElementsAre("say hi"));

  auto gated = std::make_shared<gatedUpstream>();
  auto rg = wrap(gated);
  EXPECT_EQ(rg->KeyCount(), 3);
  rg->NoteKeyAccepted();
  EXPECT_EQ(gated->accepted, 1);
  // 0.001 * (1000 + 0) = 1.0, which the zero-cost fallback could not give.
  EXPECT_DOUBLE_EQ(rg->CostOf(1000, 0), 1.0);
  EXPECT_FALSE(rg->WaitForCapacity(base::Context(), 250));
  EXPECT_THAT(gated->waits, ElementsAre(250));

  // A provider that refused during this walk is refused at once.
  auto refusals = std::make_shared<walkRefusals>();
  // The refusal is noted under the provider's name and reaches the wrapper through the context.
  // The bare wrapper granted capacity above on a plain context, so its false on this one comes
  // from the note alone.
  refusals->note("bare", ai::FailureClass::RateLimited, 429);
  const base::Context walk = withWalkRefusals(base::Context(), refusals);
  EXPECT_FALSE(rb->WaitForCapacity(walk, 10));
  EXPECT_FALSE(rg->WaitForCapacity(walk, 10));
  EXPECT_THAT(gated->waits, SizeIs(2));  // gated itself did not refuse
}

}  // namespace
}  // namespace vastolin::gateway

namespace vastolin::gateway {
namespace {

// Shaping copies a request only when it takes something out of it, and the
// request it hands on is the one shapeRequest would have made.
TEST(ShapedRequestTest, CopiesOnlyWhenShapingChangesTheRequest) {
  ai::Request plain;
  plain.Messages.push_back(ai::ChatMessage{.Role = "user", .Content = "hi"});
  ai::Request keyed = plain;
  keyed.Extra["prompt_cache_key"] = "k";
  ai::Request blocked = plain;
  blocked.Messages[0].ContentBlocks.push_back({{"type", "text"}, {"text", "hi"}});
  struct shapeCase {
    const ai::Request* req;
    bool promptCacheKey, cacheControl, copies;
  };
  // A copy is due only when a flag is off and the matching part is present. The keyed request with
  // the key allowed is passed through, but with the key not allowed it is copied, whatever the
  // other flag says; the blocked request behaves the same way for content blocks.
  for (const shapeCase& c : {shapeCase{&plain, false, false, false}, shapeCase{&keyed, true, false, false},
                             shapeCase{&keyed, false, true, true}, shapeCase{&blocked, false, true, false},
                             shapeCase{&blocked, true, false, true}}) {
    // Holds the copy when one is made, so it must live at least as long as the reference returned
    // below.
    std::optional<ai::Request> storage;
    const ai::Request& got = shapedRequest(*c.req, c.promptCacheKey, c.cacheControl, storage);
    // Compares addresses, not contents: the same address means the caller's own request was handed
    // on without a copy.
    EXPECT_EQ(&got != c.req, c.copies);
    const ai::Request want = shapeRequest(*c.req, c.promptCacheKey, c.cacheControl);
    EXPECT_EQ(got.Extra, want.Extra);
    ASSERT_EQ(got.Messages.size(), want.Messages.size());
    EXPECT_EQ(got.Messages[0].ContentBlocks, want.Messages[0].ContentBlocks);
  }
}

// A copy whose messages lose their content blocks takes the wire that every
// copy shaped so shares; a copy that only loses a pass-through member keeps
// the request's own.
TEST(ShapedRequestTest, ShapedMessagesGetAWireOfTheirOwn) {
  ai::Request req;
  req.Messages.push_back(ai::ChatMessage{.Role = "user", .Content = "hi"});
  req.Messages[0].ContentBlocks.push_back({{"type", "text"}, {"text", "hi"}});
  req.Extra["prompt_cache_key"] = "k";
  req.Wire = std::make_shared<ai::ChatWire>();

  // Only the cache key is removed here. The messages are unchanged, so the wire attached to them
  // still fits.
  EXPECT_EQ(shapeRequest(req, false, true).Wire, req.Wire);
  const ai::Request shaped = shapeRequest(req, true, false);
  ASSERT_NE(shaped.Wire, nullptr);
  EXPECT_NE(shaped.Wire, req.Wire);
  // This copy loses the cache key as well as the blocks, yet its messages equal those of shaped.
  // Because shaped still holds its wire, equal pointers can only mean one shared object, not a new
  // one at a reused address.
  EXPECT_EQ(shapeRequest(req, false, false).Wire, shaped.Wire);

  ai::Request unwired = req;
  unwired.Wire = nullptr;
  // A request without a wire stays without one; shaping must not invent it.
  EXPECT_EQ(shapeRequest(unwired, true, false).Wire, nullptr);
}

}  // namespace
}  // namespace vastolin::gateway
