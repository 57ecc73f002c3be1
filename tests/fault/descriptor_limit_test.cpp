// Many connections at once through the real executable, started with the
// usual soft limit of 1024 open files: thousands of idle keep-alive clients
// and hundreds of streams in flight beside them need several times that,
// so the gateway must raise its own limit. Every client is answered, and
// the gateway stays quiet about descriptors. Up to its bound of held
// connections it holds every client, a flood beyond it is refused without
// harm to the held ones, and once the flood is over new clients are served.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "fault/fault_gateway.h"
#include "net/server.h"
#include "support/fake_upstream.h"

namespace vastolin::fault {
namespace {

using net::servertest::RawClient;
using support::FakeUpstream;
using support::UpstreamBehaviour;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kIdleClients = 2000;
constexpr int kStreams = 300;
// Clients beyond the bound of held connections.
constexpr int kBeyond = 50;
// Each thread serves every kWorkers-th client.
constexpr int kWorkers = 16;
// Bounds a phase that hangs; a phase takes seconds.
constexpr auto kPhaseLimit = 45s;

// Runs fn(i) for every i below n on kWorkers threads.
template <class F>
void forEach(int n, F fn) {
  std::vector<std::jthread> workers;
  for (int t = 0; t < kWorkers; ++t)
    workers.emplace_back([&, t] {
      for (int i = t; i < n; i += kWorkers) fn(i);
    });
}

Millis leftUntil(SteadyClock::time_point deadline) {
  return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()));
}

TEST(DescriptorLimitTest, UsualSoftLimitHoldsClientsUpToTheBoundRefusesAFloodBeyondAndServesStreamsAfter) {
  raiseOpenFileLimit();
  // The gateway's own bound: it serves with the default settings.
  const size_t bound = net::ServerSettings{}.max_connections;
  ASSERT_GT(bound, size_t{kIdleClients + kStreams});
  // The gateway holds a descriptor per client and three more per stream
  // (the upstream socket and the wake-up pair of its transfer); this side a
  // client socket each, and the fake upstream one per stream.
  const size_t gatewayNeeds = std::max(kIdleClients + 4 * kStreams, static_cast<int>(bound)) + 200;
  const size_t testNeeds = std::max(kIdleClients + 2 * kStreams, static_cast<int>(bound) + kBeyond) + 200;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < gatewayNeeds || openFileLimit() < testNeeds)
    GTEST_SKIP() << "the hard limit of open files (" << lim.rlim_max << ") is below " << gatewayNeeds;
  ASSERT_GT(gatewayNeeds, kGatewayFileLimit) << "the case would not need a raised limit";

  auto up = FakeUpstream::Start();
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  std::unique_ptr<FakeUpstream> upstream = std::move(*up);
  // Every stream is still under way when the last one reaches the
  // upstream, however slowly a loaded machine sends them: each waits
  // before its end until all have arrived.
  auto [streamsMayEnd, releaseStreams] = base::WithCancel(base::Context());
  UpstreamBehaviour steady;
  steady.events = 40;
  steady.eventBytes = 32;
  steady.eventGap = 25ms;
  steady.holdEnd = streamsMayEnd;
  upstream->setRoute("steady", steady);
  faultGateway gateway;
  ASSERT_TRUE(gateway.start({{.name = "steady", .baseURL = upstream->baseURL("steady"), .model = "steady",
                              .priority = 1, .modelsURL = FakeUpstream::refusedURL()}}))
      << gateway.logText();

  // Idle keep-alive clients, each answered once and then left open.
  const std::string health = fmt::format("GET /healthz HTTP/1.1\r\nHost: {}\r\n\r\n", gateway.addr());
  std::vector<std::unique_ptr<RawClient>> idle(kIdleClients);
  // Asks each client (connected first when it is new) for its health; the
  // number of answers with the status.
  auto askHealth = [&](std::vector<std::unique_ptr<RawClient>>& clients, int status = 200) {
    std::atomic<int> answered{0};
    const auto deadline = SteadyClock::now() + kPhaseLimit;
    forEach(static_cast<int>(clients.size()), [&](int i) {
      if (!clients[i]) clients[i] = std::make_unique<RawClient>(gateway.addr());
      if (!clients[i]->Connected() || !clients[i]->Send(health)) return;
      auto r = clients[i]->ReadResponse(leftUntil(deadline));
      if (r && r->status == status) answered.fetch_add(1);
    });
    return answered.load();
  };
  ASSERT_EQ(askHealth(idle), kIdleClients) << gateway.logText();

  // More of them up to the bound, and a flood beyond it: each of those gets
  // 503 and a closed connection, while every held client is answered.
  idle.resize(bound);
  ASSERT_EQ(askHealth(idle), static_cast<int>(bound)) << gateway.logText();
  std::vector<std::unique_ptr<RawClient>> beyond(kBeyond);
  EXPECT_EQ(askHealth(beyond, 503), kBeyond);
  int closed = 0;
  for (const auto& c : beyond) closed += c->WaitClosed(kPhaseLimit) ? 1 : 0;
  EXPECT_EQ(closed, kBeyond) << "refused connections left open";
  EXPECT_EQ(askHealth(idle), static_cast<int>(bound)) << "held clients not answered beyond the bound";
  // The flood ends: once the gateway has let it go, new clients are held.
  beyond.clear();
  idle.resize(kIdleClients);
  ASSERT_TRUE(eventually([&] { return gateway.healthy(); }, kPhaseLimit)) << gateway.logText();

  // Streams beside them, every request sent before any reply is read.
  const std::string body = chatBody("steady", true);
  const std::string request = gateway.postHead("/v1/chat/completions", body.size()) + body;
  std::vector<std::unique_ptr<RawClient>> streams(kStreams);
  forEach(kStreams, [&](int i) {
    streams[i] = std::make_unique<RawClient>(gateway.addr());
    if (streams[i]->Connected()) (void)streams[i]->Send(request);
  });
  ASSERT_TRUE(eventually([&] { return upstream->requests("steady") == kStreams; }, kPhaseLimit))
      << upstream->requests("steady") << " streams reached the upstream\n"
      << gateway.logText();
  // All of them in flight at once: none has its end yet.
  int ended = 0;
  for (const auto& s : streams) {
    std::string seen(64 << 10, '\0');
    const ssize_t n = ::recv(s->fd(), seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && seen.substr(0, static_cast<size_t>(n)).find("[DONE]") != std::string::npos) ++ended;
  }
  releaseStreams();
  ASSERT_EQ(ended, 0) << "streams ended before the last one began: not all were in flight at once";

  std::vector<int> status(kStreams, 0);
  std::vector<std::string> bodies(kStreams);
  const auto streamDeadline = SteadyClock::now() + kPhaseLimit;
  forEach(kStreams, [&](int i) {
    if (auto r = streams[i]->ReadResponse(leftUntil(streamDeadline))) {
      status[i] = r->status;
      bodies[i] = std::move(r->body);
    }
  });
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(fmt::format("stream {}", i));
    ASSERT_EQ(status[i], 200) << (status[i] == 0 ? "no answer" : bodies[i]);
    EXPECT_EQ(lastEvent(bodies[i]), "[DONE]");
    EXPECT_EQ(replyContent(bodies[i], true).size(), size_t{40 * 32});
  }

  // The idle clients were kept all along and are served again.
  EXPECT_EQ(askHealth(idle), kIdleClients);
  EXPECT_TRUE(eventually([&] {
    int served = 0;
    for (const auto& row : gateway.ledgerRows()) served += row.value("final_outcome", "") == "served" ? 1 : 0;
    return served == kStreams;
  }, 30s));

  const std::string log = gateway.logText();
  EXPECT_THAT(log, HasSubstr(fmt::format("open file limit={} (raised from {})\n", lim.rlim_max, kGatewayFileLimit)));
  auto lines = [&](std::string_view text) {
    int n = 0;
    for (const std::string& line : base::Split(log, "\n")) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(lines(fmt::format("http: connection limit reached: {} connections held", bound)), 1);
  EXPECT_EQ(lines("http: below the connection limit again"), 1);
  EXPECT_THAT(log, Not(HasSubstr("accept error")));
  EXPECT_THAT(base::ASCIIToLower(log), Not(HasSubstr("too many open files")));
  idle.clear();
  streams.clear();
  gateway.expectCleanStop();
  EXPECT_THAT(gateway.logText(), HasSubstr("cooldown state saved path="));
}

}  // namespace
}  // namespace vastolin::fault
