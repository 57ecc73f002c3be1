// The streamed walk over scripted streaming providers: what reaches the
// destination, when the walk may still fail over, and what each ending does
// to the route health table.
#include "ai/stream.h"
#include "ai/chain_results.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai/fake_provider.h"
#include "ai/fake_stream.h"
#include "base/clock.h"
#include "base/context.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::Breaks;
using testing::ContentEvent;
using testing::FakeProvider;
using testing::kDoneEvent;
using testing::kRoleEvent;
using testing::kStopEvent;
using testing::StampedWriter;
using testing::StreamAttempt;
using testing::StreamFakeProvider;
using testing::Streams;
using testing::ToolCallEvent;
using testing::Chain;
using Strings = std::vector<std::string>;

using testing::E;
using testing::Failed;
using testing::OK;
using testing::Tool;

Request ToolRequest() {
  Request r;
  r.Prompt = "call it";
  r.Tools = {Tool()};
  return r;
}

// Text where tools were wanted.
StreamAttempt TextOnly(std::string text) {
  StreamAttempt a = Streams({text});
  a.result.UnsupportedCapability = "tools";
  return a;
}

// An answer that streams but says nothing.
StreamAttempt EmptyStream() {
  StreamAttempt a;
  a.writes = {kRoleEvent, kStopEvent, kDoneEvent};
  a.result = ProviderResult{.HTTPStatus = 200};
  return a;
}

std::string Join(const Strings& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

class CapacityStreamProvider : public StreamFakeProvider, public CapacityAware {
 public:
  CapacityStreamProvider(std::string name, std::string tier, bool capacity)
      : StreamFakeProvider(std::move(name), std::move(tier)), capacity_(capacity) {}
  bool WaitForCapacity(const base::Context&, int64_t maxWaitMs) override {
    waits.push_back(maxWaitMs);
    return capacity_;
  }
  std::vector<int64_t> waits;

 private:
  bool capacity_;
};

// A router over the providers a test adds, on a fake clock whose pauses
// move the clock, with observers that write what they hear as text. The
// hold time is set far out, so only size, content and the end release a
// held head; the timing tests live with the writers and the real client.
class StreamWalk : public ::testing::Test {
 public:
  void SetUp() override { unsetenv(std::string(kCapacityWaitEnv).c_str()); }

  template <class P = StreamFakeProvider, class... Args>
  std::shared_ptr<P> Add(Args&&... args) {
    auto p = std::make_shared<P>(std::forward<Args>(args)...);
    providers.push_back(p);
    return p;
  }

  LLMRouter& R() {
    if (!router) {
      router = NewLLMRouter(providers, chains, StreamLimits{.holdTime = minutes(10)});
      router->SetClock(clock.Func(), [this](const base::Context& ctx, base::Duration d) {
        if (ctx.Done()) return ctx.Err();
        clock.Advance(d);
        return base::Error();
      });
    }
    return *router;
  }

  void Fresh() {
    router.reset();
    providers.clear();
    chains.clear();
    events.clear();
    skips.clear();
    dst = std::make_unique<StampedWriter>();
  }

  base::Context Observed(base::Context ctx = {}) {
    ctx = WithFailoverObserver(ctx, [this](const FailoverEvent& ev) {
      events.push_back(ev.FromProvider + "/" + ev.FromModel + " -> " + ev.ToProvider + "/" + ev.ToModel + " " +
                       ev.Reason);
    });
    return WithCoolingSkipObserver(ctx, [this](const std::string& p, const std::string& m, const std::string& r) {
      skips.push_back(p + "/" + m + " " + r);
    });
  }

  // The attempt a, noting in shown how many writes had reached the
  // destination after each of its lines.
  StreamAttempt Watched(StreamAttempt a, std::vector<size_t>& shown) {
    StreamAttempt out = a;
    out.run = [this, a, &shown](const base::Context&, Writer& w) {
      StreamAnswerReader reader;
      ProviderResult r = a.result;
      shown.clear();
      for (const auto& e : a.writes) {
        if (base::Error err = testing::WriteEvent(w, reader, e)) {
          r.Err = err;
          break;
        }
        shown.push_back(dst->Writes().size());
      }
      return r;
    };
    return out;
  }

  base::Result<Response> Stream(const Chain& chain, const Request& req = {}, const base::Context& ctx = {}) {
    return R().SendStreamWithChain(ctx, req, dst.get(), chain);
  }

  base::FakeClock clock;
  std::vector<std::shared_ptr<Provider>> providers;
  ChainTable chains;
  std::shared_ptr<LLMRouter> router;
  std::unique_ptr<StampedWriter> dst = std::make_unique<StampedWriter>();
  Strings events;
  Strings skips;
};

// ---------------------------------------------------------------------------
// Failover before the first byte

TEST_F(StreamWalk, AFirstRouteThatFailsBeforeOutputIsInvisible) {
  struct Case {
    const char* name;
    StreamAttempt first;
    std::string reason;  // of the failover event
  };
  const std::vector<Case> cases = {
      {"server error after half an answer", Breaks({kRoleEvent, ContentEvent("half an ans")}, 500, "status 500"),
       "inconclusive"},
      {"rate-limited on its only key", Breaks({}, 429, "status 429"), "rate-limited"},
      {"transport failure", Breaks({kRoleEvent}, 0, "ai provider unavailable: a unavailable: connection refused"),
       "unusable"},
      {"idle stall", Breaks({kRoleEvent, ContentEvent("x")}, 200, "ai provider unavailable: ai stream idle timeout: a"),
       "timeout"},
  };
  for (const auto& c : cases) {
    Fresh();
    auto a = Add("A", "premium");
    auto b = Add("B", "premium");
    a->ScriptStream({c.first});
    std::vector<size_t> shown;
    b->ScriptStream({Watched(Streams({"hel", "lo"}), shown)});

    auto res = Stream({E("A", "a"), E("B", "b")}, {}, Observed());
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Provider, "B") << c.name;
    EXPECT_EQ(res->Answer.Text, "hello") << c.name;
    // B is the last route: its head is held until the first content, and
    // every line, the held ones too, is its own write with its step.
    // Nothing of A's attempt shows.
    EXPECT_EQ(dst->Writes(), (Strings{kRoleEvent, ContentEvent("hel"), ContentEvent("lo"), kStopEvent, kDoneEvent}))
        << c.name;
    EXPECT_EQ(shown, (std::vector<size_t>{0, 2, 3, 4, 5})) << c.name;
    EXPECT_EQ(events, (Strings{"A/a -> B/b " + c.reason})) << c.name;
    EXPECT_FALSE(R().RouteUsable("A", "a")) << c.name;
    EXPECT_TRUE(R().RouteUsable("B", "b")) << c.name;
  }
}

TEST_F(StreamWalk, ABufferedSuccessIsWrittenWholeAndReportsTheRoute) {
  auto a = Add("A", "cheap", 2);
  Add("B", "premium");
  StreamAttempt answer = Streams({" spaced ", "answer "});
  answer.result.Answer.Usage.CachedPromptTokens = 1;
  answer.result.DurationMs = 40;
  answer.result.CostUSD = 0.5;
  std::vector<size_t> shown;
  a->ScriptStream({Watched(answer, shown)});

  auto res = Stream({E("A", "a"), E("B", "b")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(shown, std::vector<size_t>(answer.writes.size(), 0)) << "written before the attempt ended";
  EXPECT_EQ(dst->Writes(), answer.writes);
  EXPECT_EQ(res->Provider, "A");
  EXPECT_EQ(res->Model, "a");
  EXPECT_EQ(res->Tier, "cheap");
  EXPECT_EQ(res->Answer.Text, " spaced answer ");  // as gathered, not trimmed
  EXPECT_EQ(res->Answer.Usage.PromptTokens, 3);
  EXPECT_EQ(res->Answer.Usage.CompletionTokens, 2);
  EXPECT_EQ(res->Answer.Usage.CachedPromptTokens, 1);
  EXPECT_EQ(res->DurationMs, 40);
  EXPECT_DOUBLE_EQ(res->CostUSD, 0.5);
  EXPECT_EQ(a->accepted(), 1);
  EXPECT_EQ(partsOf(R()).health.UsageOf("A").requests, 1);
}

TEST_F(StreamWalk, AHeadIsReleasedByTheStepsOfItsLinesElseAtTheEnd) {
  // Blanks around the colons: the reader's step still shows the content.
  const Strings writes = {"data: {\"choices\":[{\"delta\":{\"content\": \"hi\"}}]}\n\n", kStopEvent, kDoneEvent};
  StreamAttempt stepped;
  stepped.writes = writes;
  stepped.result = OK("hi");
  // The same bytes written without their steps: nothing shows content, and
  // the answer is shorter than the hold, so the head goes out at the end.
  StreamAttempt bare;
  bare.run = [writes](const base::Context&, Writer& w) {
    for (const auto& event : writes)
      if (base::Error err = w.Write(event)) return ProviderResult{.HTTPStatus = 200, .Err = err};
    return OK("hi");
  };
  struct Case {
    const char* name;
    StreamAttempt attempt;
    Strings want;
  };
  const Case cases[] = {
      {"lines with steps", stepped, writes},
      {"bytes without steps", bare, {Join(writes)}},
  };
  for (const auto& c : cases) {
    Fresh();
    Add("A", "premium")->ScriptStream({c.attempt});
    auto res = Stream({E("A", "a")});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(dst->Writes(), c.want) << c.name;
  }
}

TEST_F(StreamWalk, KeyRotationStartsEveryAttemptOnACleanDestination) {
  auto a = Add("A", "premium", 3);
  a->ScriptStream({Breaks({kRoleEvent}, 401, "status 401"), Breaks({kRoleEvent}, 429, "rate limit"),
                   Streams({"third key"})});
  auto res = Stream({E("A", "a")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(a->streams(), 3);
  EXPECT_EQ(a->rotations(), 2);
  EXPECT_EQ(dst->All(), Join(Streams({"third key"}).writes));
}

// ---------------------------------------------------------------------------
// After the first byte

TEST_F(StreamWalk, ABreakAfterOutputCoolsTheRouteAndEndsTheCall) {
  auto a = Add("A", "premium");
  const std::string cause = "ai provider unavailable: read: connection reset by peer";
  a->ScriptStream({Breaks({kRoleEvent, ContentEvent("half"), ContentEvent(" more")}, 200, cause)});

  auto res = Stream({E("A", "a")}, {}, Observed());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "stream dropped mid-answer: A/a dropped the stream mid-answer: " + cause);
  EXPECT_TRUE(res.error().Is(ErrStreamDropped));
  EXPECT_EQ(res.error().Causes().size(), 2u);
  EXPECT_EQ(dst->Writes(), (Strings{kRoleEvent, ContentEvent("half"), ContentEvent(" more")}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(R().RouteCooldownReason("A", "a"), "inconclusive");
  clock.Advance(seconds(59));
  EXPECT_FALSE(R().RouteUsable("A", "a"));
  clock.Advance(seconds(2));
  EXPECT_TRUE(R().RouteUsable("A", "a"));
  // A break is not a failure of the provider's breaker.
  EXPECT_EQ(R().CircuitStateOf("A"), CircuitState::Closed);
}

TEST_F(StreamWalk, ACancelledRequestThatBreaksCoolsNothing) {
  auto a = Add("A", "premium");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  StreamAttempt att;
  att.run = [cancel = cancel](const base::Context& c, Writer& w) {
    StreamAnswerReader reader;
    (void)testing::WriteEvent(w, reader, kRoleEvent);
    (void)testing::WriteEvent(w, reader, ContentEvent("begun"));
    cancel();
    return ProviderResult{.HTTPStatus = 200, .Err = base::Errorf("read: {}", c.Err())};
  };
  a->ScriptStream({att});
  auto res = Stream({E("A", "a")}, {}, ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(base::ErrContextCanceled)) << res.error().Message();
  EXPECT_EQ(dst->All(), kRoleEvent + ContentEvent("begun"));
  EXPECT_TRUE(R().RouteUsable("A", "a"));
}

TEST_F(StreamWalk, ASingleRouteFailingWithinTheHoldWritesNothing) {
  auto a = Add("A", "premium");
  a->ScriptStream({Breaks({kRoleEvent}, 500, "status 500")});
  auto res = Stream({E("A", "a")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "ai provider unavailable: no provider returned a usable answer: A refused with HTTP 500");
  EXPECT_TRUE(dst->Writes().empty());
  // Handled as the buffered walk handles it: the route cools.
  EXPECT_FALSE(R().RouteUsable("A", "a"));
  EXPECT_EQ(R().RouteCooldownReason("A", "a"), "inconclusive");
}

TEST_F(StreamWalk, AToolRequestIsBufferedUntilCommit) {
  const std::string big = ContentEvent(std::string(3000, 'x'));
  struct Case {
    const char* name;
    StreamAttempt attempt;
    Strings wantWrites;
    bool wantDropped;  // else success, or the chain error when it failed
  };
  StreamAttempt toolCall;
  toolCall.writes = {kRoleEvent, ToolCallEvent(), kStopEvent, kDoneEvent};
  toolCall.result = ProviderResult{.Answer = {.Calls = {testing::Call("f")}}, .HTTPStatus = 200};
  std::vector<size_t> shown;
  const std::vector<Case> cases = {
      {"a tool call", Watched(toolCall, shown), toolCall.writes, false},
      {"a failure after 3000 bytes", Breaks({kRoleEvent, big}, 200, "ai provider unavailable: eof"), {kRoleEvent, big},
       true},
      {"a failure after a role chunk", Breaks({kRoleEvent}, 200, "ai provider unavailable: eof"), {}, false},
  };
  for (const auto& c : cases) {
    Fresh();
    auto a = Add("A", "premium");
    a->ScriptStream({c.attempt});
    shown.clear();
    auto res = Stream({E("A", "a")}, ToolRequest());
    EXPECT_EQ(dst->Writes(), c.wantWrites) << c.name;
    for (size_t n : shown) EXPECT_EQ(n, 0u) << c.name << ": written before the attempt ended";
    if (c.wantDropped) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(res.error().Is(ErrStreamDropped)) << c.name << ": " << res.error().Message();
    } else if (!c.attempt.result.Err) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->Answer.Calls.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_FALSE(res.error().Is(ErrStreamDropped)) << c.name;
      EXPECT_TRUE(res.error().Message().starts_with("ai provider unavailable: no provider returned a usable answer"))
          << c.name << ": " << res.error().Message();
    }
  }
}

TEST_F(StreamWalk, AnAnswerPastTheBufferLimitStreamsOnAndItsBreakEndsTheWalk) {
  auto a = Add("A", "premium");
  auto b = Add("B", "premium");
  const std::string piece = ContentEvent(std::string(64 << 10, 'y'));
  Strings writes = {kRoleEvent};
  for (size_t total = kRoleEvent.size(); total < (size_t{5} << 20); total += piece.size()) writes.push_back(piece);
  // How many writes had reached the destination after each line.
  std::vector<size_t> shown;
  StreamAttempt att;
  att.run = [&](const base::Context&, Writer& w) {
    StreamAnswerReader reader;
    for (const auto& e : writes) {
      if (base::Error err = testing::WriteEvent(w, reader, e)) return ProviderResult{.HTTPStatus = 200, .Err = err};
      shown.push_back(dst->Writes().size());
    }
    return ProviderResult{.HTTPStatus = 200, .Err = base::Error::New("ai provider unavailable: eof")};
  };
  a->ScriptStream({att});

  auto res = Stream({E("A", "a"), E("B", "b")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrStreamDropped)) << res.error().Message();
  EXPECT_EQ(b->streams(), 0);
  // Held until the next line would pass the limit; then the held lines go
  // on as they came, each with its step, and each later line as it comes.
  EXPECT_EQ(dst->Writes(), writes);
  ASSERT_EQ(shown.size(), writes.size());
  size_t first = 0, held = 0;
  while (first < shown.size() && shown[first] == 0) held += writes[first++].size();
  ASSERT_LT(first, shown.size());
  EXPECT_LE(held, size_t{4} << 20);
  EXPECT_GT(held + writes[first].size(), size_t{4} << 20);
  for (size_t i = first; i < shown.size(); ++i) EXPECT_EQ(shown[i], i + 1) << i;
}

// ---------------------------------------------------------------------------
// Degraded and empty answers

TEST_F(StreamWalk, ADegradedAnswerIsWrittenOnlyWhenNothingBetterCame) {
  struct Case {
    const char* name;
    bool secondCooling;
    StreamAttempt second;
    std::string want;  // "degraded", "second" or the start of the error
  };
  const std::vector<Case> cases = {
      {"the second route is cooling", true, Streams({"unused"}), "degraded"},
      {"the second route fails", false, Breaks({}, 500, "status 500"),
       "ai provider unavailable: no provider returned a usable answer"},
      {"the second route answers", false, Streams({"from b"}), "second"},
  };
  for (const auto& c : cases) {
    Fresh();
    auto a = Add("A", "premium");
    auto b = Add("B", "premium");
    a->ScriptStream({TextOnly("text only")});
    b->ScriptStream({c.second});
    R().SetCooldownWait(base::Duration(-1));
    if (c.secondCooling) R().CoolRoute("B", "b", minutes(5), "timeout");

    auto res = Stream({E("A", "a"), E("B", "b")}, ToolRequest(), Observed());
    if (c.want == "degraded") {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->Provider, "A") << c.name;
      EXPECT_EQ(res->Answer.Text, "text only") << c.name;
      EXPECT_TRUE(res->Answer.Calls.empty()) << c.name;
      EXPECT_EQ(dst->Writes(), TextOnly("text only").writes) << c.name;
      EXPECT_EQ(skips, (Strings{"B/b timeout"})) << c.name;
    } else if (c.want == "second") {
      ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->Provider, "B") << c.name;
      EXPECT_EQ(dst->All(), Join(Streams({"from b"}).writes)) << c.name;
      EXPECT_EQ(events, (Strings{"A/a -> B/b unsupported-capability"})) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(res.error().Message().starts_with(c.want)) << c.name << ": " << res.error().Message();
      EXPECT_TRUE(dst->Writes().empty()) << c.name;
    }
    // A capability miss changes no health.
    EXPECT_TRUE(R().RouteUsable("A", "a")) << c.name;
  }
}

// A text answer to a tool request too long to hold back has reached the
// client whole: it is the answer, not a failure after it.
TEST_F(StreamWalk, ATextAnswerPastTheBufferLimitIsTheAnswer) {
  auto a = Add("A", "premium");
  auto b = Add("B", "premium");
  const std::string text(5 << 20, 'y');
  a->ScriptStream({TextOnly(text)});

  auto res = Stream({E("A", "a"), E("B", "b")}, ToolRequest(), Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "A");
  EXPECT_EQ(res->Answer.Text, text);
  EXPECT_TRUE(res->Answer.Calls.empty());
  EXPECT_EQ(b->streams(), 0);
  EXPECT_EQ(dst->All(), Join(TextOnly(text).writes));
}

TEST_F(StreamWalk, AnEmptyStreamFailsOverWithoutReachingTheDestination) {
  auto a = Add("A", "premium");
  auto b = Add("B", "premium");
  a->ScriptStream({EmptyStream()});
  b->ScriptStream({Streams({"real"})});
  auto res = Stream({E("A", "a"), E("B", "b")}, {}, Observed());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "B");
  EXPECT_EQ(dst->All(), Join(Streams({"real"}).writes));
  EXPECT_EQ(events, (Strings{"A/a -> B/b inconclusive"}));
  EXPECT_FALSE(R().RouteUsable("A", "a"));  // cooled as an empty answer
  clock.Advance(seconds(121));
  EXPECT_TRUE(R().RouteUsable("A", "a"));

  // The last route's empty stream is held too: the caller gets the chain
  // error with nothing written, as from the buffered walk.
  Fresh();
  Add("A", "premium")->ScriptStream({EmptyStream()});
  res = Stream({E("A", "a")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "ai provider unavailable: no provider returned a usable answer: A returned an empty response");
  EXPECT_TRUE(dst->Writes().empty());
}

// A blank answer whose head went out (reasoning past the hold's 2048 bytes,
// on the only route of a request without tools) is no finished turn: its
// finish and end marker never reach the destination, the walk ends with the
// chain error for the caller to tell the client, and the route cools as for
// any blank answer, but for one that only the request's view cannot show.
// The same head followed by text is the answer, written whole.
TEST_F(StreamWalk, ABlankAnswerWhoseHeadWentOutEndsTheWalkWithoutItsFinish) {
  const std::string thought =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"" + std::string(1200, 'x') + "\"}}]}\n\n";
  const Strings head = {kRoleEvent, thought, thought};
  const std::string numbersCall =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"7"}}]}}]})" "\n\n";
  auto attempt = [&](Strings more, Answer answer) {
    StreamAttempt a;
    a.writes = head;
    for (std::string& m : more) a.writes.push_back(std::move(m));
    a.result = ProviderResult{.Answer = std::move(answer), .HTTPStatus = 200};
    return a;
  };
  struct Case {
    const char* name;
    StreamAttempt attempt;
    CallView view;
    bool served;
    bool cools;
  };
  const std::vector<Case> cases = {
      {"reasoning, then nothing", attempt({kStopEvent, kDoneEvent}, {.FinishReason = "stop"}), CallView::Chat, false,
       true},
      {"the same for an Anthropic client", attempt({kStopEvent, kDoneEvent}, {.FinishReason = "stop"}),
       CallView::Anthropic, false, true},
      {"reasoning, then a call an Anthropic client cannot take",
       attempt({numbersCall, kStopEvent, kDoneEvent}, {.Calls = {testing::Call("f", "7")}, .FinishReason = "stop"}),
       CallView::Anthropic, false, false},
      {"reasoning, then text", attempt({ContentEvent("ok"), kStopEvent, kDoneEvent}, {.Text = "ok", .FinishReason = "stop"}),
       CallView::Chat, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Add("A", "premium")->ScriptStream({c.attempt});
    const auto res = Stream({E("A", "a")}, Request{.Prompt = "hi", .Calls = c.view});
    if (c.served) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(dst->All(), Join(c.attempt.writes));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(),
                "ai provider unavailable: no provider returned a usable answer: A returned an empty response");
      Strings shown(c.attempt.writes.begin(), c.attempt.writes.end() - 2);
      EXPECT_EQ(dst->All(), Join(shown));
    }
    EXPECT_EQ(R().RouteUsable("A", "a"), !c.cools);
  }
}

// Whether an answer leaves the client nothing is asked in the request's
// view, by the attempt buffer of a tool request and by the head hold alone
// (the last route of a walk the caller goes on from): a whole call whose
// arguments are a number is no tool_use block an Anthropic client could
// run, so the walk goes on with nothing written and no route cooled, where a
// chat or Responses client is shown the call. An answer the budget cut is
// never blank.
TEST_F(StreamWalk, WhetherAnAnswerIsBlankIsAskedInTheRequestsView) {
  StreamAttempt numbers;
  numbers.writes = {kRoleEvent,
                    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
                    R"("function":{"name":"f","arguments":"7"}}]}}]})" "\n\n",
                    R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" "\n\n",
                    kDoneEvent};
  numbers.result =
      ProviderResult{.Answer = {.Calls = {testing::Call("f", "7")}, .FinishReason = "tool_calls"}, .HTTPStatus = 200};
  StreamAttempt cut;
  cut.writes = {kRoleEvent, R"(data: {"choices":[{"delta":{"reasoning_content":"Let me think"}}]})" "\n\n",
                R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})" "\n\n", kDoneEvent};
  cut.result = ProviderResult{.Answer = {.FinishReason = "length"}, .HTTPStatus = 200};
  struct Case {
    const char* name;
    const StreamAttempt& first;
    CallView view;
    bool tools;   // a tool request over A and B, else A alone with later routes
    bool served;  // A's answer is the one
  };
  const std::vector<Case> cases = {
      {"numbers for an Anthropic client, buffered attempt", numbers, CallView::Anthropic, true, false},
      {"numbers for an Anthropic client, held head", numbers, CallView::Anthropic, false, false},
      {"numbers for a chat client, buffered attempt", numbers, CallView::Chat, true, true},
      {"numbers for a chat client, held head", numbers, CallView::Chat, false, true},
      {"numbers for a Responses client, held head", numbers, CallView::Responses, false, true},
      {"cut reasoning for an Anthropic client, held head", cut, CallView::Anthropic, false, true},
      {"cut reasoning for a chat client, buffered attempt", cut, CallView::Chat, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Add("A", "premium")->ScriptStream({c.first});
    auto b = Add("B", "premium");
    b->ScriptStream({Streams({"real"})});
    Request req = c.tools ? ToolRequest() : Request{.Prompt = "hi"};
    req.Calls = c.view;
    const auto res = c.tools ? Stream({E("A", "a"), E("B", "b")}, req, Observed())
                             : Stream({E("A", "a")}, req, WithLaterRoutes(Observed()));
    if (c.served) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Provider, "A");
      EXPECT_EQ(dst->All(), Join(c.first.writes));
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(R().RouteUsable("A", "a"));
      continue;
    }
    // Blank only in this client's view: the walk goes on, and nothing cools
    // the route, which serves a chat client the same answer.
    EXPECT_TRUE(R().RouteUsable("A", "a"));
    if (c.tools) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Provider, "B");
      EXPECT_EQ(dst->All(), Join(Streams({"real"}).writes));
      EXPECT_EQ(events, (Strings{"A/a -> B/b inconclusive"}));
    } else {
      EXPECT_FALSE(res);
      EXPECT_TRUE(dst->Writes().empty());
    }
  }
}

// The content filter's verdict is the answer even when it left nothing: it
// reaches the destination, no other route is asked and none cools, also
// where tools were wanted and on the last route.
TEST_F(StreamWalk, AFilteredEmptyStreamIsTheAnswer) {
  StreamAttempt filtered;
  filtered.writes = {kRoleEvent,
                     R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]})" "\n\n",
                     kDoneEvent};
  filtered.result = ProviderResult{.Answer = {.FinishReason = "content_filter"}, .HTTPStatus = 200};
  for (const bool tools : {false, true}) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(std::string(tools ? "tools" : "no tools") + (last ? ", last route" : ""));
      Fresh();
      Add("A", "premium")->ScriptStream({filtered});
      auto b = Add("B", "premium");
      b->ScriptStream({Streams({"real"})});
      const Chain chain = last ? Chain{E("A", "a")} : Chain{E("A", "a"), E("B", "b")};
      auto res = Stream(chain, tools ? ToolRequest() : Request{}, Observed());
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Provider, "A");
      EXPECT_EQ(res->Answer.FinishReason, "content_filter");
      EXPECT_EQ(dst->All(), Join(filtered.writes));
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(b->streams(), 0);
      EXPECT_TRUE(R().RouteUsable("A", "a"));
    }
  }
}

// ---------------------------------------------------------------------------
// Skips and the ends of a walk

TEST_F(StreamWalk, SkipsAreThoseOfTheBufferedWalkPlusStreamSupport) {
  Add<FakeProvider>("Plain", "premium");
  Add("NoTools", "premium", 1, false);
  auto busy = Add<CapacityStreamProvider>("Busy", "premium", false);
  Add("Last", "premium")->ScriptStream({Breaks({}, 500, "status 500")});
  auto res = Stream({E("Ghost", "g"), E("Plain", "p"), E("NoTools", "n"), E("Busy", "b"), E("Last", "l")},
                    ToolRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "ai provider unavailable: no provider returned a usable answer: Plain skipped: no true-stream support; "
            "NoTools skipped: no tool support; Busy skipped: no capacity; Last refused with HTTP 500; Ghost not "
            "configured");
  EXPECT_EQ(busy->waits, (std::vector<int64_t>{defaultCapacityWaitMs}));
}

TEST_F(StreamWalk, CapacityWaitIsNeverMultipliedUnderTheCloudBan) {
  auto local = Add<CapacityStreamProvider>("Local", "local", true);
  Request req;
  req.Prompt = "hi";
  req.NoCloudAllowed = true;
  ASSERT_TRUE(Stream({E("Local", "l")}, req));
  ASSERT_TRUE(Stream({E("Local", "l")}, req, WithCapacityWait({}, 0)));
  EXPECT_EQ(local->waits, (std::vector<int64_t>{defaultCapacityWaitMs, 0}));

  Fresh();
  Add("Cloud", "free");
  auto res = Stream({E("Cloud", "c")}, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "ai provider unavailable: no_local_provider_available");
}

// Both walks pass a route through one gate, so a route held back for two
// reasons shows the one checked first: stream support (streamed walk only),
// admission, tool support, the cloud ban, capacity.
TEST_F(StreamWalk, BothWalksGateARouteInTheSameOrder) {
  enum Kind { kPlain, kNoTools, kBusy };
  struct Case {
    const char* name;
    Kind kind;
    std::string tier;
    bool cooling;
    std::string wantBuffered;
    std::string wantStreamed;
  };
  const std::string cooling = "skipped: in cooldown or circuit open (quota)";
  const std::vector<Case> cases = {
      {"cooling, no tools", kNoTools, "local", true, cooling, cooling},
      {"no tools, cloud", kNoTools, "premium", false, "skipped: no tool support", "skipped: no tool support"},
      {"cooling, cloud", kNoTools, "premium", true, cooling, cooling},
      {"cloud, busy", kBusy, "premium", false, "skipped: cloud not allowed", "skipped: cloud not allowed"},
      {"cooling, busy", kBusy, "local", true, cooling, cooling},
      {"no stream, cooling", kPlain, "local", true, cooling, "skipped: no true-stream support"},
      {"no stream, cloud", kPlain, "premium", false, "skipped: cloud not allowed", "skipped: no true-stream support"},
  };
  for (const Case& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", buffered"));
      Fresh();
      std::shared_ptr<CapacityStreamProvider> busy;
      if (c.kind == kPlain) Add<FakeProvider>("X", c.tier);
      if (c.kind == kNoTools) Add("X", c.tier, 1, false);
      if (c.kind == kBusy) busy = Add<CapacityStreamProvider>("X", c.tier, false);
      auto last = Add("Last", "local");
      last->Script({Failed(500, "status 500")});
      last->ScriptStream({Breaks({}, 500, "status 500")});
      if (c.cooling) R().CoolRoute("X", "x", minutes(5), "quota");
      Request req = ToolRequest();
      req.NoCloudAllowed = true;
      const Chain chain = {E("X", "x"), E("Last", "l")};
      auto res = streamed ? Stream(chain, req) : R().SendWithChain({}, req, chain);
      ASSERT_FALSE(res);
      const std::string want = "X " + (streamed ? c.wantStreamed : c.wantBuffered);
      EXPECT_NE(res.error().Message().find(want), std::string::npos) << res.error().Message();
      if (busy) {
        EXPECT_TRUE(busy->waits.empty());
      }
    }
  }
}

TEST_F(StreamWalk, WithoutAProviderAbleToStream) {
  Add<FakeProvider>("Plain", "premium");
  Add<FakeProvider>("Other", "premium");
  auto res = Stream({E("Plain", "p"), E("Other", "o"), E("Ghost", "g")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(ErrStreamUnsupported)) << res.error().Message();

  // A provider able to stream that is cooling was still met: the walk ends
  // with the chain error.
  Fresh();
  Add<FakeProvider>("Plain", "premium");
  Add("Cooling", "premium");
  R().SetCooldownWait(base::Duration(-1));
  R().CoolRoute("Cooling", "c", minutes(5), "quota");
  res = Stream({E("Plain", "p"), E("Cooling", "c")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << res.error().Message();
  EXPECT_FALSE(res.error().Is(ErrStreamUnsupported));
  EXPECT_NE(res.error().Message().find("Plain skipped: no true-stream support"), std::string::npos)
      << res.error().Message();
}

TEST_F(StreamWalk, ABadRequestEndsTheWalkWithItsOwnError) {
  auto a = Add("A", "premium");
  auto b = Add("B", "premium");
  StreamAttempt refused = Breaks({}, 400, "provider a rejected stream with status 400: messages: invalid");
  a->ScriptStream({refused});
  auto res = Stream({E("A", "a"), E("B", "b")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "provider a rejected stream with status 400: messages: invalid");
  EXPECT_EQ(b->streams(), 0);
}

TEST_F(StreamWalk, CallsThatCannotStart) {
  struct Case {
    const char* name;
    bool withProvider;
    bool withDst;
    Chain chain;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no destination", true, false, {E("A", "a")}, "stream destination required"},
      {"no providers", false, true, {E("A", "a")}, "ai provider unavailable: no providers configured"},
      {"empty chain", true, true, {}, "ai provider unavailable: no providers in chain"},
  };
  for (const auto& c : cases) {
    Fresh();
    if (c.withProvider) Add("A", "premium");
    auto res = R().SendStreamWithChain({}, {}, c.withDst ? dst.get() : nullptr, c.chain);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
    auto viaUseCase = R().SendStream({}, {}, c.withDst ? dst.get() : nullptr);
    ASSERT_FALSE(viaUseCase) << c.name;
  }

  // A context that has ended stops the walk before any route.
  Fresh();
  auto a = Add("A", "premium");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto res = Stream({E("A", "a")}, {}, ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().SameAs(base::ErrContextCanceled));
  EXPECT_EQ(a->streams(), 0);
}

TEST_F(StreamWalk, SendStreamWalksTheUseCasesChain) {
  auto a = Add("A", "premium");
  chains["coding"] = {E("A", "from-table")};
  auto res = R().SendStream({}, Request{.UseCase = " Coding ", .Prompt = "hi"}, dst.get());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Model, "from-table");
  EXPECT_EQ(a->models(), (Strings{"from-table"}));
}

TEST_F(StreamWalk, ProbeTicketIsReleasedOnEveryWayOut) {
  struct Case {
    const char* name;
    Chain chain;
    StreamAttempt attempt;
    Request req;
    bool cancelOnSend;
  };
  const std::vector<Case> cases = {
      {"a request fault", {E("P", "m"), E("Q", "m")}, Breaks({}, 400, "messages: invalid"), {}, false},
      {"the context ends before the next route", {E("P", "m"), E("Q", "m")}, Breaks({}, 409, "conflict"), {},
       true},
      {"a break after output", {E("P", "m")}, Breaks({kRoleEvent, ContentEvent("x")}, 200, "eof"), {}, false},
      {"a degraded answer at the end", {E("P", "m")}, TextOnly("text"), ToolRequest(), false},
      {"a capability miss that failed", {E("P", "m")},
       [] {
         StreamAttempt a = Breaks({}, 400, "tools unsupported");
         a.result.UnsupportedCapability = "tools";
         return a;
       }(),
       ToolRequest(), false},
  };
  for (const auto& c : cases) {
    Fresh();
    auto p = Add("P", "premium");
    auto q = Add("Q", "premium");
    p->ScriptStream({c.attempt});
    for (int i = 0; i < cbFailureThreshold; ++i) partsOf(R()).health.BreakerFailure("P", seconds(60));
    clock.Advance(seconds(61));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    if (c.cancelOnSend) p->OnSend([cancel = cancel](const base::Context&) { cancel(); });

    (void)Stream(c.chain, c.req, ctx);
    EXPECT_EQ(p->streams(), 1) << c.name;
    EXPECT_EQ(q->streams(), 0) << c.name;
    EXPECT_EQ(R().CircuitStateOf("P"), CircuitState::HalfOpen) << c.name;
    EXPECT_TRUE(R().RouteUsable("P", "other")) << c.name;
    p->OnSend(nullptr);
    p->ScriptStream({Streams({"again"})});
    dst = std::make_unique<StampedWriter>();
    auto res = R().SendStreamWithChain({}, {}, dst.get(), {E("P", "other")});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Answer.Text, "again") << c.name;
  }
}

}  // namespace
}  // namespace vastolin::ai
