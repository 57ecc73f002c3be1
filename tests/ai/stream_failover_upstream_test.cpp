// The streamed walk over the real upstream client, against fake upstreams
// on 127.0.0.1: failures before the first byte stay invisible, a break
// after it ends the call, and the head hold lets bytes through by size and
// by time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/stream.h"
#include "net/fake_server.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using namespace std::chrono_literals;
using net::testing::Chunk;
using net::testing::ChunkedHead;
using net::testing::ClosedPortURL;
using net::testing::FakeConn;
using net::testing::FakeServer;
using net::testing::Gate;
using net::testing::LastChunk;
using testing::ContentEvent;
using testing::FakeUpstream;
using testing::kDoneEvent;
using testing::kRoleEvent;
using testing::kStopEvent;
using testing::SeenRequest;
using testing::StampedWriter;
using testing::ToolCallEvent;
using testing::WriteReply;

constexpr std::string_view kEventStreamType = "text/event-stream";

std::string SSEHead() { return ChunkedHead(200, {"Content-Type: text/event-stream"}); }

const std::string kAnswer = kRoleEvent + ContentEvent("hel") + ContentEvent("lo") + kStopEvent + kDoneEvent;

// What the relay passes on of a body: everything up to the end marker's
// own line, without the blank line after it.
std::string Relayed(std::string body) {
  body.pop_back();
  return body;
}

// The lines of a text, each with its line feed: what the relay writes one
// by one once the head is out.
std::vector<std::string> RelayedLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t n = end == std::string_view::npos ? text.size() : end + 1;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

Request UserRequest() {
  Request r;
  r.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};
  return r;
}

std::shared_ptr<OpenAICompatProvider> Upstream(const std::string& name, const std::string& url) {
  auto p = NewOpenAICompatProvider(name, url, name + "-default", {"key-" + name}, "premium");
  p->SetStreamIdleTimeout(10s);
  return p;
}

TEST(StreamOverUpstream, AFirstRouteThatFailsBeforeAnyByteIsInvisible) {
  FakeUpstream good([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kEventStreamType, kAnswer); });
  FakeUpstream broken([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 500, "application/json", R"({"error":{"message":"upstream exploded"}})");
  });
  FakeServer stalls([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(SSEHead() + Chunk(kRoleEvent))) return;
    c.Sleep(30s);
  });
  FakeServer resets([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(SSEHead() + Chunk(kRoleEvent) + Chunk(ContentEvent("half an answer")))) return;
    c.Sleep(50ms);
    c.Reset();
  });
  struct Case {
    const char* name;
    std::string url;
    std::string reason;  // of the failover event
    // Short only where the silence is the fault, and even there far
    // beyond the time the first chunk takes on a loaded machine.
    base::Duration idle;
  };
  const std::vector<Case> cases = {
      {"status 500", broken.URL("/v1"), "inconclusive", 30s},
      {"connection refused", ClosedPortURL("/v1"), "unusable", 30s},
      {"idle after the first chunk", stalls.URL("/v1"), "timeout", 3s},
      {"reset after half an answer", resets.URL("/v1"), "inconclusive", 30s},
  };
  for (const auto& c : cases) {
    auto alpha = Upstream("Alpha", c.url);
    alpha->SetStreamIdleTimeout(c.idle);
    auto beta = Upstream("Beta", good.URL("/v1"));
    auto router = NewLLMRouter({alpha, beta}, {});
    std::vector<FailoverEvent> events;
    base::Context ctx = WithFailoverObserver({}, [&](const FailoverEvent& ev) { events.push_back(ev); });
    StampedWriter dst;

    auto res = router->SendStreamWithChain(ctx, UserRequest(), &dst, {{"Alpha", "a"}, {"Beta", "b"}});
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Provider, "Beta") << c.name;
    EXPECT_EQ(res->Answer.Text, "hello") << c.name;
    // Only Beta's stream, each line a write of its own with its step.
    EXPECT_EQ(dst.All(), Relayed(kAnswer)) << c.name;
    EXPECT_EQ(dst.Writes(), RelayedLines(Relayed(kAnswer))) << c.name;
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0], (FailoverEvent{"Alpha", "a", "Beta", "b", c.reason})) << c.name;
    EXPECT_FALSE(router->RouteUsable("Alpha", "a")) << c.name;
  }
}

// Passes the first `accepted` writes on, then fails every write as a client
// that has gone away does.
class goneAfterWriter : public Writer {
 public:
  explicit goneAfterWriter(size_t accepted) : accepted_(accepted) {}
  base::Error Write(std::string_view data) override {
    if (writes_.size() >= accepted_) return base::Error::New("http: write reply: write: broken pipe");
    writes_.emplace_back(data);
    return base::Error();
  }
  size_t writes() const { return writes_.size(); }

 private:
  size_t accepted_;
  std::vector<std::string> writes_;
};

// A client that cannot be written to (gone, perhaps before its departure
// was marked, or not reading) says nothing about the route that answered:
// the walk ends with the write's error, asks no other route and neither
// cools nor fails the route.
TEST(StreamOverUpstream, AClientThatCannotBeWrittenToIsNotTheRoutesFault) {
  FakeUpstream good([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kEventStreamType, kAnswer); });
  FakeUpstream next([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kEventStreamType, kAnswer); });
  struct Case {
    const char* name;
    std::vector<ChainEntry> chain;
    size_t accepted;  // writes the client takes before it is gone
  };
  const std::vector<Case> cases = {
      {"the only route", {{"Alpha", "a"}}, 0},
      {"a route behind it", {{"Alpha", "a"}, {"Beta", "b"}}, 0},
      {"after output began", {{"Alpha", "a"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No hold: the first event goes out on its own, so a client that takes
    // one write has output before it fails.
    auto alpha = Upstream("Alpha", good.URL("/v1"));
    auto beta = Upstream("Beta", next.URL("/v1"));
    auto router = NewLLMRouter({alpha, beta}, {}, StreamLimits{.holdBytes = 0, .holdTime = base::Duration::zero()});
    std::vector<FailoverEvent> events;
    base::Context ctx = WithFailoverObserver({}, [&](const FailoverEvent& ev) { events.push_back(ev); });
    goneAfterWriter dst(c.accepted);

    auto res = router->SendStreamWithChain(ctx, UserRequest(), &dst, c.chain);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "http: write reply: write: broken pipe");
    EXPECT_EQ(dst.writes(), c.accepted);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(next.Requests().empty()) << "another route was asked for a client that had gone";
    EXPECT_TRUE(router->RouteUsable("Alpha", "a"));
    EXPECT_EQ(router->CircuitStateOf("Alpha"), CircuitState::Closed);
    for (const ProviderStats& st : router->Stats()) EXPECT_EQ(st.Cooldowns, 0) << st.Provider;
  }
}

TEST(StreamOverUpstream, ARouteThatAnswersAnEmptyStream) {
  FakeUpstream empty([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, kEventStreamType, kRoleEvent + kStopEvent + kDoneEvent);
  });
  FakeUpstream good([](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, kEventStreamType, kAnswer); });
  auto alpha = Upstream("Alpha", empty.URL("/v1"));
  auto beta = Upstream("Beta", good.URL("/v1"));
  auto router = NewLLMRouter({alpha, beta}, {});

  StampedWriter dst;
  auto res = router->SendStreamWithChain({}, UserRequest(), &dst, {{"Alpha", "a"}, {"Beta", "b"}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Provider, "Beta");
  EXPECT_EQ(dst.All(), Relayed(kAnswer));
  EXPECT_FALSE(router->RouteUsable("Alpha", "a"));

  // Alone in its chain, the empty stream is held back and the call fails.
  StampedWriter alone;
  res = router->SendStreamWithChain({}, UserRequest(), &alone, {{"Alpha", "other"}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "ai provider unavailable: no provider returned a usable answer: Alpha returned an empty response");
  EXPECT_TRUE(alone.Writes().empty());
}

TEST(StreamOverUpstream, ABreakAfterOutputEndsTheClientsStreamAndCoolsTheRoute) {
  FakeServer resets([](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(SSEHead() + Chunk(kRoleEvent) + Chunk(ContentEvent("Hel")))) return;
    c.Sleep(100ms);
    c.Reset();
  });
  auto alpha = Upstream("Alpha", resets.URL("/v1"));
  auto router = NewLLMRouter({alpha}, {});
  StampedWriter dst;
  auto res = router->SendStreamWithChain({}, UserRequest(), &dst, {{"Alpha", "a"}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrStreamDropped)) << res.error().Message();
  EXPECT_TRUE(res.error().Is(ErrProviderUnavailable)) << res.error().Message();
  EXPECT_TRUE(res.error().Message().starts_with("stream dropped mid-answer: Alpha/a dropped the stream mid-answer: "))
      << res.error().Message();
  EXPECT_EQ(dst.All(), kRoleEvent + ContentEvent("Hel"));
  EXPECT_FALSE(router->RouteUsable("Alpha", "a"));
  EXPECT_EQ(router->RouteCooldownReason("Alpha", "a"), "inconclusive");
}

TEST(StreamOverUpstream, TheHoldIsReleasedByTimeAndALaterStallIsABreak) {
  Gate silent;  // opened once the router has passed the role chunk on
  FakeServer stalls([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(SSEHead() + Chunk(kRoleEvent))) return;
    c.Wait(silent);
    c.Sleep(30s);
  });
  auto alpha = Upstream("Alpha", stalls.URL("/v1"));
  // Far beyond the hold time, so that a loaded machine cannot let the
  // stall end the stream before time has released the hold.
  alpha->SetStreamIdleTimeout(5s);
  auto router = NewLLMRouter({alpha}, {});
  StampedWriter dst;
  base::Result<Response> res;
  const auto start = StampedWriter::Clock::now();
  std::jthread call([&] { res = router->SendStreamWithChain({}, UserRequest(), &dst, {{"Alpha", "a"}}); });
  ASSERT_TRUE(dst.WaitWrites(1));
  // Nothing but time could have released it: the upstream sent no content.
  EXPECT_GE(dst.TimeOf(0) - start, DefaultStreamHoldTime);
  EXPECT_EQ(dst.Writes()[0], RelayedLines(kRoleEvent)[0]);
  // Released by the relay that reads the upstream, on the request's task.
  EXPECT_EQ(dst.ThreadOf(0), call.get_id());
  silent.Open();
  call.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrStreamDropped)) << res.error().Message();
  EXPECT_TRUE(res.error().Is(ErrStreamIdleTimeout)) << res.error().Message();
  EXPECT_EQ(router->RouteCooldownReason("Alpha", "a"), "timeout");
}

TEST(StreamOverUpstream, TheHoldIsReleasedBySize) {
  const std::string pad = ": " + std::string(3000, 'p') + "\n";
  Gate more;
  FakeServer up([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(SSEHead() + Chunk(kRoleEvent) + Chunk(pad))) return;
    if (!c.Wait(more)) return;
    c.Write(Chunk(ContentEvent("done") + kStopEvent + kDoneEvent) + LastChunk());
  });
  auto alpha = Upstream("Alpha", up.URL("/v1"));
  // No timer: only size or content.
  auto router = NewLLMRouter({alpha}, {}, StreamLimits{.holdTime = base::Duration::zero()});
  StampedWriter dst;
  base::Result<Response> res;
  std::jthread call([&] { res = router->SendStreamWithChain({}, UserRequest(), &dst, {{"Alpha", "a"}}); });
  // The role line with its step, then the lines without one, joined.
  ASSERT_TRUE(dst.WaitWrites(2));
  EXPECT_EQ(dst.Writes(), (std::vector<std::string>{RelayedLines(kRoleEvent)[0], "\n" + pad}));
  more.Open();
  call.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Answer.Text, "done");
  EXPECT_EQ(dst.All(), Relayed(kRoleEvent + pad + ContentEvent("done") + kStopEvent + kDoneEvent));
}

TEST(StreamOverUpstream, AToolRequestIsBufferedUntilTheAttemptCommits) {
  Gate toolSent, finish;
  FakeServer up([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(SSEHead() + Chunk(kRoleEvent) + Chunk(ToolCallEvent()))) return;
    toolSent.Open();
    if (!c.Wait(finish)) return;
    c.Write(Chunk(kStopEvent + kDoneEvent) + LastChunk());
  });
  auto alpha = Upstream("Alpha", up.URL("/v1"));
  auto router = NewLLMRouter({alpha}, {});
  Request req = UserRequest();
  req.Tools = {nlohmann::json::parse(R"({"type":"function","function":{"name":"f"}})")};
  StampedWriter dst;
  base::Result<Response> res;
  std::jthread call([&] { res = router->SendStreamWithChain({}, req, &dst, {{"Alpha", "a"}}); });
  ASSERT_TRUE(toolSent.Wait());
  // Well past the hold time, a tool call in the stream: still nothing out.
  std::this_thread::sleep_for(DefaultStreamHoldTime + 250ms);
  EXPECT_TRUE(dst.Writes().empty());
  finish.Open();
  call.join();
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->Answer.Calls.size(), 1u);
  EXPECT_EQ(res->Answer.Calls[0].Name, "f");
  // All of it at the commit, each line with its step.
  EXPECT_EQ(dst.All(), Relayed(kRoleEvent + ToolCallEvent() + kStopEvent + kDoneEvent));
}

}  // namespace
}  // namespace vastolin::ai
