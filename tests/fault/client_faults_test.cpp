// Client faults through the real executable: half-sent request heads, a
// client that leaves in the middle of a stream, bodies that are too large,
// not JSON or not UTF-8, and hundreds of connections at once. The gateway
// must answer what can be answered, drop what cannot, give up upstream work
// nobody waits for, and keep serving everyone else.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fault/fault_gateway.h"
#include "support/fake_upstream.h"

namespace vastolin::fault {
namespace {

using net::servertest::RawClient;
using support::FakeUpstream;
using support::UpstreamBehaviour;
using ::testing::HasSubstr;
using namespace std::string_literals;

// The models of the home: "quick" is served at once. "slow" streams for
// about half a minute from its one route, so its output reaches the client
// as it comes. "held" streams as slowly, but with a second route behind it,
// so the first route's answer is held back until it is whole (another route
// could still take over); that second route must never be asked for a
// client that has gone. "stuck" never answers, and its time limit is a
// minute: only the client's leaving can end its upstream request sooner.
constexpr std::string_view kQuickModel = "quick";
constexpr std::string_view kStuckModel = "stuck";
constexpr std::string_view kSlowModel = "slow";
constexpr std::string_view kHeldModel = "held";

UpstreamBehaviour slowStream() {
  UpstreamBehaviour b;
  b.events = 120;
  b.eventBytes = 64;
  b.eventGap = 250ms;
  return b;
}

class ClientFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raiseOpenFileLimit();
    auto up = FakeUpstream::Start();
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    upstream_ = std::move(*up);
    upstream_->setRoute("quick", UpstreamBehaviour{});
    upstream_->setRoute("slow", slowStream());
    upstream_->setRoute("held", slowStream());
    upstream_->setRoute("held-next", UpstreamBehaviour{});
    UpstreamBehaviour stuck;
    stuck.fault = support::UpstreamFault::StallBeforeHeaders;
    upstream_->setRoute("stuck", stuck);
    const std::string refused = FakeUpstream::refusedURL();
    ASSERT_TRUE(gateway_.start({
        {.name = "quick", .baseURL = upstream_->baseURL("quick"), .model = std::string(kQuickModel),
         .priority = 1, .modelsURL = refused},
        {.name = "slow", .baseURL = upstream_->baseURL("slow"), .model = std::string(kSlowModel), .priority = 1,
         .modelsURL = refused},
        {.name = "held", .baseURL = upstream_->baseURL("held"), .model = std::string(kHeldModel), .priority = 1,
         .modelsURL = refused},
        {.name = "held-next", .baseURL = upstream_->baseURL("held-next"), .model = std::string(kHeldModel),
         .priority = 2, .modelsURL = refused},
        {.name = "stuck", .baseURL = upstream_->baseURL("stuck"), .model = std::string(kStuckModel), .priority = 1,
         .requestTimeoutSec = 60, .streamIdleSec = 60, .modelsURL = refused},
    })) << gateway_.logText();
  }

  void TearDown() override { gateway_.expectCleanStop(); }

  // A buffered chat request on the quick route is answered 200.
  void expectServed() {
    auto r = gateway_.chat(chatBody(kQuickModel, false));
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.reply.status, 200) << r.reply.body;
    EXPECT_EQ(r.reply.headers.Get("X-Vastolin-Provider"), "quick");
  }

  std::unique_ptr<FakeUpstream> upstream_;
  faultGateway gateway_;
};

TEST_F(ClientFaultTest, HalfSentHeadsAreDroppedWhileOtherClientsAreServed) {
  // Stops inside a header line, inside the request line, and after a whole
  // header line: every one of them waits for more that never comes.
  const std::vector<std::string> partial = {
      fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Le",
                  gateway_.addr(), gateway_.key()),
      "GET /healthz HT",
      fmt::format("GET /v1/models HTTP/1.1\r\nHost: {}\r\n", gateway_.addr()),
  };
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 30; ++i) {
    auto c = std::make_unique<RawClient>(gateway_.addr());
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(partial[i % partial.size()]));
    stuck.push_back(std::move(c));
  }
  const auto sent = SteadyClock::now();

  // Everyone else is served meanwhile.
  EXPECT_TRUE(gateway_.healthy());
  expectServed();
  auto streamed = gateway_.chat(chatBody(kQuickModel, true));
  ASSERT_TRUE(streamed.answered);
  EXPECT_EQ(streamed.reply.status, 200);
  EXPECT_EQ(lastEvent(streamed.reply.body), "[DONE]");

  // Then every half-sent head is dropped: the connection closes (with or
  // without a 408 first), well within a minute.
  for (size_t i = 0; i < stuck.size(); ++i) {
    SCOPED_TRACE(fmt::format("client {}", i));
    EXPECT_TRUE(stuck[i]->WaitClosed(60s)) << "a half-sent head kept its connection open";
  }
  const auto dropped = SteadyClock::now() - sent;
  EXPECT_GE(dropped, 1s) << "dropped before the client had any time to finish its head";
  RecordProperty("dropped_after_ms", static_cast<int>(std::chrono::duration_cast<Millis>(dropped).count()));
  EXPECT_TRUE(gateway_.healthy());
}

TEST_F(ClientFaultTest, ClientLeavingMidStreamCancelsTheUpstreamRequest) {
  struct leaving {
    std::string_view model;
    bool stream;
    bool afterOutput;  // the client leaves once output has reached it, else before any
  };
  for (const leaving& c : {leaving{kSlowModel, true, true}, leaving{kHeldModel, true, false},
                           leaving{kStuckModel, false, false}}) {
    const std::string route(c.model);
    SCOPED_TRACE(route);
    const std::string body = chatBody(c.model, c.stream);
    RawClient client(gateway_.addr());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(gateway_.postHead("/v1/chat/completions", body.size()) + body));
    ASSERT_TRUE(eventually([&] { return upstream_->requests(route) == 1; }, 30s)) << "the stream never went upstream";
    if (c.afterOutput) {
      // The head and a first content event: the stream is under way.
      std::string seen;
      const auto limit = SteadyClock::now() + 30s;
      while (seen.find("\"content\":\"lorem") == std::string::npos && SteadyClock::now() < limit)
        seen += client.ReadRaw(1, 1s);
      ASSERT_THAT(seen, HasSubstr("HTTP/1.1 200"));
      ASSERT_THAT(seen, HasSubstr("\"content\":\"lorem"));
    } else {
      // The upstream is busy and the client has nothing yet: the held
      // stream has sent a dozen events (three seconds, beyond any head
      // hold) into an attempt another route could still replace; the stuck
      // route never answers at all.
      if (c.stream) {
        ASSERT_TRUE(eventually([&] { return upstream_->streamedItems(route) >= 12; }, 30s))
            << "the held stream never got under way";
      }
      EXPECT_EQ(client.ReadRaw(1, 100ms), "") << "output reached the client early";
    }
    ASSERT_EQ(upstream_->cancelled(route), 0) << "the upstream stream ended before the client left";

    client.Close();
    const auto left = SteadyClock::now();
    // Within a second as a rule; the bound only catches a request left
    // running (and is well below the stuck route's time limit).
    EXPECT_TRUE(eventually([&] { return upstream_->cancelled(route) == 1; }, 30s))
        << "the upstream stream ran on for a client that had gone";
    const auto took = std::chrono::duration_cast<Millis>(SteadyClock::now() - left);
    RecordProperty(route + "_cancelled_after_ms", static_cast<int>(took.count()));

    // The route did nothing wrong: once the request has closed, its attempt
    // row and its trace entry blame the client's leaving, not the provider.
    nlohmann::json attempt, closing;
    ASSERT_TRUE(eventually([&] {
      std::string requestID;
      for (const auto& row : gateway_.ledgerRows()) {
        if (row.value("provider", "") != route) continue;
        attempt = row;
        requestID = row.value("request_id", "");
      }
      if (requestID.empty()) return false;
      for (const auto& row : gateway_.rowsOf(requestID))
        if (row.value("provider", "").empty()) closing = row;
      return !closing.is_null();
    }, 30s)) << "no closing row for the request the client left";
    EXPECT_EQ(attempt.value("outcome", ""), "client_gone") << attempt.dump();
    EXPECT_EQ(attempt.value("final_outcome", ""), "") << attempt.dump();
    EXPECT_EQ(closing.value("final_outcome", ""), "failed") << closing.dump();

    const std::string requestID = attempt.value("request_id", "");
    auto decision = gateway_.exchange(fmt::format(
        "GET /v1/route-decisions/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
        requestID, gateway_.addr(), gateway_.key()));
    ASSERT_TRUE(decision.answered);
    ASSERT_EQ(decision.reply.status, 200) << decision.reply.body;
    const auto trace = nlohmann::json::parse(decision.reply.body, nullptr, false);
    ASSERT_TRUE(trace.is_object()) << decision.reply.body;
    EXPECT_TRUE(trace.contains("completed_at")) << decision.reply.body;
    ASSERT_EQ(trace["attempts"].size(), 1u) << decision.reply.body;
    EXPECT_EQ(trace["attempts"][0].value("provider", ""), route) << decision.reply.body;
    EXPECT_EQ(trace["attempts"][0].value("status", ""), "client_gone") << decision.reply.body;
    EXPECT_FALSE(trace["attempts"][0].contains("reason")) << decision.reply.body;
  }

  // Nobody waits for an answer any more: each request has closed its
  // accounting (above), so its walk is over, and no other route was asked.
  EXPECT_EQ(upstream_->requests("held-next"), 0) << "a route was tried for a client that had gone";
  EXPECT_EQ(upstream_->requests("held"), 1);
  EXPECT_EQ(upstream_->requests("slow"), 1);
  EXPECT_EQ(upstream_->requests("stuck"), 1);
  expectServed();

  // A departed client says nothing about the route that was answering it:
  // the route is not cooled, so the next request for it is served there
  // and not by the route behind it.
  upstream_->setRoute("held", UpstreamBehaviour{});
  auto next = gateway_.chat(chatBody(kHeldModel, false));
  ASSERT_TRUE(next.answered);
  EXPECT_EQ(next.reply.status, 200) << next.reply.body;
  EXPECT_EQ(next.reply.headers.Get("X-Vastolin-Provider"), "held") << gateway_.logText();
}

// A buffered chat request of exactly size bytes, padded with a member the
// gateway passes on as it is.
std::string paddedChat(size_t size) {
  std::string body = chatBody(kQuickModel, false);
  const std::string open = ",\"pad\":\"";
  body.insert(body.size() - 1, open + std::string(size - body.size() - open.size() - 1, 'a') + "\"");
  return body;
}

TEST_F(ClientFaultTest, OversizedBodiesAreRefusedWith413) {
  constexpr size_t kLimit = size_t{32} << 20;  // what a routed request may have
  const std::string over = paddedChat(kLimit + 1);
  ASSERT_EQ(over.size(), kLimit + 1);
  std::string chunked;
  for (size_t sent = 0; sent <= kLimit; sent += 1 << 20)
    chunked += fmt::format("{:x}\r\n", 1 << 20) + std::string(1 << 20, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string chunkedHead =
      fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                  gateway_.addr(), gateway_.key());

  struct oversized {
    const char* name;
    std::string head, body;
  };
  for (const oversized& c : {
           oversized{"one byte over the limit", gateway_.postHead("/v1/chat/completions", over.size()), over},
           // Refused on its length: the gateway must not wait for 100 GiB.
           oversized{"a length far over the limit", gateway_.postHead("/v1/chat/completions", size_t{100} << 30), ""},
           oversized{"chunked past the limit", chunkedHead, chunked},
       }) {
    SCOPED_TRACE(c.name);
    RawClient client(gateway_.addr());
    ASSERT_TRUE(client.Connected());
    // The gateway may answer and close before the whole body is in; a send
    // that fails then is no failure of the test.
    std::jthread sender([&] { (void)client.Send(c.head + c.body); });
    auto r = client.ReadResponse(60s);
    sender.join();
    ASSERT_TRUE(r.has_value()) << "no answer to an oversized body";
    EXPECT_EQ(r->status, 413) << r->body;
    EXPECT_EQ(upstream_->requests("quick"), 0) << "an oversized body was sent upstream";
  }

  // A body of exactly the limit is still read: it is refused for what it
  // says (it is not JSON from its first byte, so no parse of 32 MiB is
  // needed), not for its size.
  const std::string atLimit = "x" + std::string(kLimit - 1, ' ');
  auto r = gateway_.chat(atLimit, 90s);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.reply.status, 400) << r.reply.body;
  EXPECT_EQ(upstream_->requests("quick"), 0);
  expectServed();
}

std::string deepArray(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ClientFaultTest, BadBodiesAreAnsweredCleanlyAndTheGatewayServesOn) {
  struct badBody {
    const char* name;
    std::string body;
    int status;                     // the answer that is right
    const char* contains = "";      // a text the answer must hold
    const char* sentUpstream = "";  // served: a text the body sent upstream must hold
  };
  const std::vector<badBody> bodies = {
      {"malformed JSON", R"({"model":"vastolin/quick","messages":[{"role":"user","content":"hi"}],)", 400,
       "invalid JSON request"},
      {"not an object", R"(["vastolin/quick"])", 400},
      {"empty", "", 400},
      {"trailing garbage", chatBody(kQuickModel, false) + "}}", 400},
      {"messages of the wrong type", R"({"model":"vastolin/quick","messages":"hi"})", 400},
      {"no messages", R"({"model":"vastolin/quick","messages":[]})", 400, "messages is required"},
      // A parser or a destructor that recursed per level would run out of
      // stack here.
      {"deeply nested", R"({"model":"vastolin/quick","messages":)" + deepArray(200000) + "}", 400},
      {"deeply nested content",
       R"({"model":"vastolin/quick","messages":[{"role":"user","content":)" + deepArray(200000) + "}]}", 400},
      // Bytes that are not UTF-8 inside a string are replaced, one U+FFFD
      // each, and the request served; a lone surrogate escape likewise. A
      // model name so repaired is held by no provider.
      {"invalid UTF-8 in content",
       "{\"model\":\"vastolin/quick\",\"messages\":[{\"role\":\"user\",\"content\":\"a\xff\xfe\xc3(b\"}]}",
       200, "", "\"a\uFFFD\uFFFD\uFFFD(b\""},
      {"invalid UTF-8 in the model",
       "{\"model\":\"vastolin/qu\xc0\xafick\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}", 404, "model_not_found"},
      {"lone surrogate escape", R"({"model":"vastolin/quick","messages":[{"role":"user","content":"a\ud800b"}]})",
       200, "", "\"a\uFFFDb\""},
      {"NUL in content", "{\"model\":\"vastolin/quick\",\"messages\":[{\"role\":\"user\",\"content\":\"a\0b\"}]}"s,
       400},
  };
  for (const badBody& b : bodies) {
    SCOPED_TRACE(b.name);
    auto r = gateway_.chat(b.body);
    ASSERT_TRUE(r.answered) << "no answer";
    EXPECT_EQ(r.reply.status, b.status) << r.reply.body;
    if (r.reply.status == 400) {
      // The chat completions error shape.
      EXPECT_THAT(r.reply.headers.Get("Content-Type"), HasSubstr("application/json"));
      auto doc = nlohmann::json::parse(r.reply.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.reply.body;
      ASSERT_TRUE(doc["error"].is_object()) << r.reply.body;
      EXPECT_EQ(doc["error"].value("type", ""), "invalid_request_error") << r.reply.body;
      EXPECT_FALSE(doc["error"].value("message", "").empty()) << r.reply.body;
    }
    if (*b.contains != '\0') {
      EXPECT_THAT(r.reply.body, HasSubstr(b.contains));
    }
    if (r.reply.status == 200) {
      // What was served went upstream as valid JSON (which is UTF-8).
      const std::string sent = upstream_->lastBody("quick");
      EXPECT_FALSE(nlohmann::json::parse(sent, nullptr, false).is_discarded()) << "sent upstream: " << sent;
      EXPECT_THAT(sent, HasSubstr(b.sentUpstream));
    }
    ASSERT_TRUE(gateway_.running()) << gateway_.child()->err();
    expectServed();
  }
}

TEST_F(ClientFaultTest, FiveHundredConcurrentConnectionsAreAllAnswered) {
  constexpr int kConnections = 500;
  ASSERT_GE(openFileLimit(), size_t{2 * kConnections + 100}) << "too few file descriptors for the test";
  // Every connection is open before the first request goes out, so the
  // gateway holds all of them at once.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<RawClient>(gateway_.addr());
    ASSERT_TRUE(c->Connected()) << "connection " << i << " refused";
    clients.push_back(std::move(c));
  }
  // Buffered and streamed chat requests, and a few health checks.
  auto requestFor = [&](int i) {
    if (i % 10 == 9) return fmt::format("GET /healthz HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", gateway_.addr());
    const std::string body = chatBody(kQuickModel, i % 2 == 1);
    return gateway_.postHead("/v1/chat/completions", body.size()) + body;
  };
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i]->Send(requestFor(i))) << "send " << i;

  // Read in parallel, so no reply waits on a slow reader.
  constexpr int kReaders = 16;
  std::vector<int> status(kConnections, 0);
  std::vector<std::string> bodies(kConnections);
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        for (int i = t; i < kConnections; i += kReaders) {
          if (auto r = clients[i]->ReadResponse(90s)) {
            status[i] = r->status;
            bodies[i] = std::move(r->body);
          }
        }
      });
    }
  }
  int chats = 0;
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(fmt::format("connection {}", i));
    ASSERT_EQ(status[i], 200) << (status[i] == 0 ? "no answer" : bodies[i]);
    if (i % 10 == 9) continue;
    ++chats;
    if (i % 2 == 1) {
      EXPECT_EQ(lastEvent(bodies[i]), "[DONE]");
    }
  }
  EXPECT_EQ(upstream_->requests("quick"), chats) << "chat requests lost or sent twice upstream";
  // One served row per chat request.
  EXPECT_TRUE(eventually([&] {
    int served = 0;
    for (const auto& row : gateway_.ledgerRows()) served += row.value("final_outcome", "") == "served" ? 1 : 0;
    return served == chats;
  }, 20s));
  expectServed();
}

}  // namespace
}  // namespace vastolin::fault
