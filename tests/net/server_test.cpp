#include "net/server.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "base/gate.h"
#include "base/time_format.h"
#include "net/descriptors_used_up.h"
#include "net/mux.h"
#include "net/raw_client.h"

namespace vastolin::net {
namespace {

using servertest::RawClient;
using servertest::RawResponse;
using vastolin::testing::Gate;
using namespace std::chrono_literals;


std::string Get(std::string_view path, std::string_view extra = "", std::string_view method = "GET") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}\r\n", method, path, extra);
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, ServerSettings s = {}, std::string addr = "127.0.0.1:0") {
    if (!s.error_log)
      s.error_log = [this](std::string_view line) {
        std::lock_guard lock(log_mu_);
        log_.emplace_back(line);
      };
    server_ = std::make_unique<Server>(std::move(h), std::move(s));
    ASSERT_FALSE(server_->Listen(addr));
    serve_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }

  void TearDown() override {
    if (server_) (void)Stop();
  }

  base::Error Stop(base::Duration grace = 10s) {
    auto err = server_->Shutdown(grace);
    serve_.join();
    EXPECT_TRUE(serve_err_.Is(ErrServerClosed)) << serve_err_.Message();
    server_.reset();
    return err;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::string Addr() const { return server_->Addr(); }

  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Error serve_err_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  std::atomic<int> calls{0};
  std::atomic<bool> ctx_ended_early{false};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    if (r.Context().Done()) ctx_ended_early = true;
    (void)w.Write("hello " + r.Path());
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Connected());

  ASSERT_TRUE(c.Send(Get("/one")));
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello /one");
  EXPECT_FALSE(r1->chunked);
  EXPECT_EQ(r1->headers.Get("Content-Length"), "10");
  EXPECT_EQ(r1->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r1->headers.Get("Date").ends_with(" GMT"));

  // Two requests in one segment: both answered, in order, on the same socket.
  ASSERT_TRUE(c.Send(Get("/two") + Get("/three")));
  auto r2 = c.ReadResponse();
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "hello /two");
  EXPECT_EQ(r3->body, "hello /three");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(ctx_ended_early.load());
}

TEST_F(ServerTest, ConnectionPersistenceFollowsTheRequest) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  struct Case {
    const char* name;
    std::string request;
    bool closes;
  } cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(Addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    if (tc.closes) {
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    } else {
      ASSERT_TRUE(c.Send(tc.request));
      auto again = c.ReadResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "x");
    }
  }
}

TEST_F(ServerTest, ReadsFixedAndChunkedRequestBodies) {
  Start([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1 << 20);
    ASSERT_TRUE(body) << body.error().Message();
    (void)w.Write(fmt::format("{} {}:{}", r.Method(), r.ContentLength(), *body));
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "POST 5:hello");

  // Chunked, with an extension and a trailer, followed at once by another
  // request: the body's end must be found exactly.
  ASSERT_TRUE(c.Send(
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n" +
      Get("/after", "Content-Length: 2\r\n", "PUT") + "ok"));
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "POST -1:abcdefg");
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "PUT 2:ok");
}

TEST_F(ServerTest, ReplyFramingFollowsWhatTheHandlerDid) {
  Start([](ResponseWriter& w, Request& r) {
    auto mode = r.Query("mode");
    if (mode == "big") {
      (void)w.Write(std::string(200 * 1024, 'b'));  // over the buffer: streamed
    } else if (mode == "flushed") {
      (void)w.Write("part1");
      (void)w.Flush();
      (void)w.Write("part2");
    } else if (mode == "declared") {
      w.Header().Set("Content-Length", "6");
      (void)w.Write("abc");
      (void)w.Flush();
      (void)w.Write("def");
      EXPECT_TRUE(w.Write("g").Is(ErrContentLength));
    } else if (mode == "empty") {
      w.WriteHeader(204);
      EXPECT_TRUE(w.Write("no").Is(ErrBodyNotAllowed));
    }
  });
  RawClient c(Addr());
  struct Case {
    std::string mode;
    int status;
    bool chunked;
    std::string body;
  } cases[] = {
      {"big", 200, true, std::string(200 * 1024, 'b')},
      {"flushed", 200, true, "part1part2"},
      {"declared", 200, false, "abcdef"},
      {"empty", 204, false, ""},
      {"nothing", 200, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    ASSERT_TRUE(c.Send(Get("/?mode=" + tc.mode)));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body, tc.body);
    if (tc.mode == "nothing") {
      EXPECT_EQ(r->headers.Get("Content-Length"), "0");
    }
  }
}

TEST_F(ServerTest, StreamedChunkArrivesBeforeHandlerReturns) {
  Gate release;
  std::atomic<bool> released_in_time{false};
  Start([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    (void)w.Flush();
    released_in_time = release.Wait();
    (void)w.Write("data: second\n\n");
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/stream")));
  // The header and the first chunk must be readable while the handler waits.
  std::string head = c.ReadRaw(1);
  ASSERT_FALSE(head.empty());
  std::string seen = head;
  while (seen.find("data: first\n\n") == std::string::npos) {
    std::string more = c.ReadRaw(1, 20s);
    ASSERT_FALSE(more.empty()) << "first chunk never arrived; got: " << seen;
    seen += more;
  }
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(seen.find("second"), std::string::npos);
  release.Open();
  while (seen.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.ReadRaw(1, 20s);
    ASSERT_FALSE(more.empty()) << "reply never ended; got: " << seen;
    seen += more;
  }
  EXPECT_NE(seen.find("data: second\n\n"), std::string::npos);
  EXPECT_TRUE(released_in_time.load());
}

TEST_F(ServerTest, HalfHeaderIsCutOffAfterHeaderTimeout) {
  ServerSettings s;
  s.read_header_timeout = 300ms;
  std::atomic<int> calls{0};
  Start([&](ResponseWriter&, Request&) { ++calls; }, s);
  RawClient c(Addr());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Partial: "));
  EXPECT_TRUE(c.WaitClosed(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(calls.load(), 0);

  // A connection that never sends anything is cut off the same way.
  RawClient silent(Addr());
  EXPECT_TRUE(silent.WaitClosed(20s));
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerSettings s;
  s.idle_timeout = 300ms;
  Start([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, s);
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadResponse());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ServerTest, BodyOverLimitIsRefusedAndConnectionClosed) {
  std::atomic<bool> sentinel{false};
  Start([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(10);
    if (!body) {
      sentinel = body.error().Is(ErrBodyTooLarge);
      WriteError(w, 413, body.error().Message());
      return;
    }
    (void)w.Write(*body);
  });
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n"
                  "8\r\n12345678\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sentinel = false;
    RawClient c(Addr());
    ASSERT_TRUE(c.Send(tc.request + Get("/next")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "http: request body too large\n");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(sentinel.load());
    EXPECT_TRUE(c.WaitClosed());
  }
  // Within the limit the same handler answers normally.
  RawClient ok(Addr());
  ASSERT_TRUE(ok.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"));
  auto r = ok.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "0123456789");
}

TEST_F(ServerTest, UnreadBodyIsSkippedOrConnectionClosed) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ignored the body"); });
  // A small unread body is discarded and the connection reused.
  RawClient small(Addr());
  ASSERT_TRUE(small.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody" + Get("/2")));
  ASSERT_TRUE(small.ReadResponse());
  auto second = small.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  // A body announced with 100-continue that the handler never asked for is
  // not waited for: the reply comes at once and the connection closes.
  RawClient expect(Addr());
  ASSERT_TRUE(expect.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  auto r = expect.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

TEST_F(ServerTest, ReplyReachesAClientStillSendingABodyNobodyReads) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("early answer"); });
  RawClient c(Addr());
  const std::size_t size = 2 << 20;
  ASSERT_TRUE(c.Send(fmt::format("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", size)));
  // Keep sending the body while the reply is read; the server gives up on
  // it after a bounded discard and closes without losing its reply.
  std::thread sender([&] {
    std::string block(64 * 1024, 'u');
    for (std::size_t sent = 0; sent < size && c.Send(block); sent += block.size()) {
    }
  });
  auto r = c.ReadResponse();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "early answer");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

TEST_F(ServerTest, ReadTimeoutBoundsASlowBody) {
  ServerSettings s;
  s.read_timeout = 300ms;
  std::promise<base::Error> seen;
  Start([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(100);
    seen.set_value(body ? base::Error() : body.error());
    (void)w.Write("x");
  }, s);
  RawClient c(Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto err = fut.get();
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

const base::ContextKey<std::string> kTestKey{"test"};

TEST_F(ServerTest, RequestContextKeepsBaseValuesButNotItsCancellation) {
  auto [stop_ctx, stop] = base::WithCancel(base::Context::Background());
  stop();
  ServerSettings s;
  s.base_context = base::WithValue(stop_ctx, kTestKey, std::string("carried"));
  std::promise<std::string> seen;
  Start([&](ResponseWriter& w, Request& r) {
    const std::string* v = r.Context().Value(kTestKey);
    seen.set_value(fmt::format("{} {}", v ? *v : "none", r.Context().Done()));
    (void)w.Write("x");
  }, s);
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_EQ(seen.get_future().get(), "carried false");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Start([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(100);
    (void)w.Write(body ? *body : body.error().Message());
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");
}

TEST_F(ServerTest, MuxAnswersNotFoundMethodNotAllowedAndHead) {
  Mux mux;
  ASSERT_FALSE(mux.Handle("GET /items", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Items", "1");
    (void)w.Write("item list");
  }));
  ASSERT_FALSE(mux.Handle("POST /items", [](ResponseWriter& w, Request&) { (void)w.Write("posted"); }));
  Start(mux.AsHandler());
  RawClient c(Addr());

  ASSERT_TRUE(c.Send(Get("/nope")));
  auto r404 = c.ReadResponse();
  ASSERT_TRUE(r404);
  EXPECT_EQ(r404->status, 404);
  EXPECT_EQ(r404->body, "404 page not found\n");

  ASSERT_TRUE(c.Send(Get("/items", "", "DELETE")));
  auto r405 = c.ReadResponse();
  ASSERT_TRUE(r405);
  EXPECT_EQ(r405->status, 405);
  EXPECT_EQ(r405->body, "Method Not Allowed\n");
  EXPECT_EQ(r405->headers.Get("Allow"), "GET, HEAD, POST");

  // HEAD gets the GET route's header and length but no body bytes: the next
  // reply on the connection must start cleanly.
  ASSERT_TRUE(c.Send(Get("/items", "", "HEAD")));
  auto head = c.ReadResponse(20s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("X-Items"), "1");
  EXPECT_EQ(head->headers.Get("Content-Length"), "9");
  ASSERT_TRUE(c.Send(Get("/items", "Content-Length: 0\r\n", "POST")));
  auto post = c.ReadResponse();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "posted");
}

TEST_F(ServerTest, HeaderIsFixedAtFirstWriteAndUnsafeValuesDropped) {
  Start([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "yes");
    w.Header().Set("X-Evil", "a\r\nSet-Cookie: stolen=1");
    w.Header().Set("X-Nul", std::string("a\0b", 3));
    w.Header().Set("X-Bell", "ring\x07");
    w.Header().Set("X-Del", "gone\x7f");
    w.Header().Set("X-Tab", "a\tb");
    w.Header().Set("Bad Name", "v");
    (void)w.Write("body");
    EXPECT_TRUE(w.WroteHeader());
    EXPECT_EQ(w.Status(), 200);
    w.Header().Set("X-After", "no");
    w.WriteHeader(500);  // ignored
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Written(), 4);
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("X-Before"), "yes");
  EXPECT_FALSE(r->headers.Has("X-After"));
  EXPECT_FALSE(r->headers.Has("X-Evil"));
  EXPECT_FALSE(r->headers.Has("Set-Cookie"));
  EXPECT_FALSE(r->headers.Has("X-Nul"));
  EXPECT_FALSE(r->headers.Has("X-Bell"));
  EXPECT_FALSE(r->headers.Has("X-Del"));
  EXPECT_EQ(r->headers.Get("X-Tab"), "a\tb");
  EXPECT_FALSE(r->headers.Has("Bad Name"));
  EXPECT_EQ(r->body, "body");
}

TEST_F(ServerTest, WriteDeadlineEndsWritesToAClientThatStopsReading) {
  std::promise<base::Error> result;
  Start([&](ResponseWriter& w, Request&) {
    w.SetWriteDeadline(base::Now() + 300ms);
    const std::string block(1 << 20, 'z');
    base::Error err;
    // Bounded so a broken deadline fails the test instead of hanging it.
    for (int i = 0; i < 4096 && !err; ++i) err = w.Write(block);
    result.set_value(err);
  });
  RawClient c(Addr(), /*rcvbuf=*/4096);
  ASSERT_TRUE(c.Send(Get("/")));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  base::Error err = fut.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsTimeout(err)) << err.Message();
}

TEST_F(ServerTest, PeerDisconnectCancelsRequestContextAndMarksTheClientGone) {
  Gate entered;
  std::promise<base::Error> seen;
  std::atomic<bool> goneBefore{true}, goneInChild{false};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/quick") {
      (void)w.Write(ClientGone(r.Context()) ? "gone" : "here");
      return;
    }
    goneBefore = ClientGone(r.Context());
    // Work below the request, under a context of its own, sees the mark too.
    auto child = base::WithCancel(r.Context());
    entered.Open();
    r.Context().WaitFor(30s);
    goneInChild = ClientGone(child.ctx);
    seen.set_value(r.Context().Err());
  });
  RawClient stays(Addr());
  ASSERT_TRUE(stays.Send(Get("/quick")));
  auto quick = stays.ReadResponse();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "here");

  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(entered.Wait());
  c.Close();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fut.get().Is(base::ErrContextCanceled));
  EXPECT_FALSE(goneBefore.load());
  EXPECT_TRUE(goneInChild.load());
  EXPECT_FALSE(ClientGone(base::Context()));
}

// A kept-alive connection stays watched from one request to the next, and
// only for its client's departure: a next request that arrives while one
// runs (pipelined) or while the server reads it, in pieces, is no departure,
// and the departure of the client after several requests still cancels the
// request it left. A sentinel client that leaves shows each time that the
// server's monitor has looked at the connection's new bytes.
TEST_F(ServerTest, AKeptAliveConnectionIsWatchedForDeparturesOnly) {
  Gate holdEntered, waitEntered, release;
  std::mutex mu;
  std::condition_variable cv;
  int sentinelsGone = 0;  // guarded by mu
  std::promise<std::pair<base::Error, bool>> waited;
  Start([&](ResponseWriter& w, Request& r) {
    const auto state = [&r] {
      return std::string(ClientGone(r.Context()) ? "gone" : "here") + (r.Context().Done() ? " done" : "");
    };
    if (r.Path() == "/sentinel") {
      r.Context().WaitFor(30s);
      {
        std::lock_guard lock(mu);
        ++sentinelsGone;
      }
      cv.notify_all();
      return;
    }
    if (r.Path() == "/hold") {
      holdEntered.Open();
      release.Wait();
    }
    if (r.Path() == "/wait") {
      waitEntered.Open();
      r.Context().WaitFor(30s);
      waited.set_value({r.Context().Err(), ClientGone(r.Context())});
      return;
    }
    (void)w.Write(state());
  });
  // Returns once the server saw a client leave after everything sent so far.
  int sentinels = 0;
  auto sentinel = [&] {
    RawClient s(Addr());
    ASSERT_TRUE(s.Send(Get("/sentinel")));
    // The request is being served (and so watched) once its client can see
    // nothing yet; leaving then ends it.
    s.Close();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return sentinelsGone > sentinels; }));
    ++sentinels;
  };

  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/quick")));
  auto first = c.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "here");

  // Pipelined: the next request comes while /hold runs.
  ASSERT_TRUE(c.Send(Get("/hold")));
  ASSERT_TRUE(holdEntered.Wait());
  ASSERT_TRUE(c.Send(Get("/quick")));
  sentinel();
  release.Open();
  auto held = c.ReadResponse();
  auto pipelined = c.ReadResponse();
  ASSERT_TRUE(held && pipelined);
  EXPECT_EQ(held->body, "here");
  EXPECT_EQ(pipelined->body, "here");

  // Between requests: the server is reading a request that comes in pieces.
  const std::string next = Get("/quick");
  ASSERT_TRUE(c.Send(next.substr(0, 10)));
  sentinel();
  ASSERT_TRUE(c.Send(next.substr(10)));
  auto pieces = c.ReadResponse();
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->body, "here");

  // The client leaves during its fifth request on the connection.
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(waitEntered.Wait());
  c.Close();
  auto fut = waited.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  const auto [err, gone] = fut.get();
  EXPECT_TRUE(err.Is(base::ErrContextCanceled)) << err.Message();
  EXPECT_TRUE(gone);
}

// A client that leaves between requests takes its connection's watch with
// it: the next connection, which may get the same descriptor number, is
// not taken for gone.
TEST_F(ServerTest, AClientLeavingBetweenRequestsEndsOnlyItsOwnConnection) {
  std::mutex mu;
  std::condition_variable cv;
  int idle = 0;  // guarded by mu
  ServerSettings s;
  s.on_idle = [&] {
    {
      std::lock_guard lock(mu);
      ++idle;
    }
    cv.notify_all();
  };
  Start([](ResponseWriter& w, Request& r) {
    (void)w.Write(std::string(ClientGone(r.Context()) ? "gone" : "here") + (r.Context().Done() ? " done" : ""));
  }, s);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    RawClient c(Addr());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.Send(Get("/")));
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "here");
    }
    c.Close();
    // The server has closed the connection once it is idle again.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return idle == round; }));
  }
}

// The idle hook runs once the last open connection has closed, not while
// any is still open.
TEST_F(ServerTest, IdleHookRunsWhenTheLastConnectionCloses) {
  std::atomic<int> idle{0};
  std::atomic<bool> secondClosed{false}, ranWhileOpen{false};
  Gate ran;
  ServerSettings s;
  s.on_idle = [&] {
    if (!secondClosed.load()) ranWhileOpen = true;
    idle++;
    ran.Open();
  };
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, s);
  auto first = std::make_unique<RawClient>(Addr());
  RawClient second(Addr());
  ASSERT_TRUE(first->Send(Get("/")));
  ASSERT_TRUE(first->ReadResponse());
  ASSERT_TRUE(second.Send(Get("/")));
  ASSERT_TRUE(second.ReadResponse());
  first.reset();
  secondClosed = true;
  second.Close();
  ASSERT_TRUE(ran.Wait());
  // Destroying the server joins every connection thread, so each close has
  // decided by now whether it was the last: exactly one was.
  (void)Stop();
  EXPECT_EQ(idle.load(), 1);
  EXPECT_FALSE(ranWhileOpen.load()) << "ran while a connection was still open";
}

TEST_F(ServerTest, ShutdownLetsInFlightHandlerFinish) {
  Gate entered, release;
  std::atomic<bool> ctx_done_in_handler{true};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/quick") {
      (void)w.Write("quick");
      return;
    }
    entered.Open();
    release.Wait();
    ctx_done_in_handler = r.Context().Done();
    (void)w.Write("finished");
  });
  RawClient idle(Addr());
  ASSERT_TRUE(idle.Send(Get("/quick")));
  ASSERT_TRUE(idle.ReadResponse());

  RawClient busy(Addr());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(entered.Wait());

  std::string addr = Addr();
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(30s); });
  // The idle connection goes at once; the busy one is still being served.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  release.Open();

  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_FALSE(shutdown.get());
  EXPECT_FALSE(ctx_done_in_handler.load());
  serve_.join();
  EXPECT_TRUE(serve_err_.Is(ErrServerClosed));
  EXPECT_FALSE(RawClient(addr).Connected());
  EXPECT_TRUE(server_->Serve().Is(ErrServerClosed));
  server_.reset();
}

TEST_F(ServerTest, ShutdownForcesHandlersPastTheGrace) {
  Gate entered;
  std::promise<bool> ctx_ended;
  Start([&](ResponseWriter&, Request& r) {
    entered.Open();
    ctx_ended.set_value(r.Context().WaitFor(30s));
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(entered.Wait());
  auto err = server_->Shutdown(200ms);
  EXPECT_TRUE(err.Is(ErrGraceExpired));
  EXPECT_EQ(err.Message(), "shutdown: grace period expired");
  auto fut = ctx_ended.get_future();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(c.WaitClosed());
  serve_.join();
  EXPECT_TRUE(serve_err_.Is(ErrServerClosed));
  server_.reset();
}

// A server on 127.0.0.1 serving on a thread of its own until destroyed.
class servedOnLoopback {
 public:
  explicit servedOnLoopback(Handler h) : server_(std::move(h)) {
    listened_ = server_.Listen("127.0.0.1:0");
    if (!listened_) serve_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~servedOnLoopback() {
    (void)server_.Shutdown(10s);
    if (serve_.joinable()) serve_.join();
  }
  bool Listening() const { return !listened_; }
  Server& server() { return server_; }
  std::string Addr() const { return server_.Addr(); }

 private:
  Server server_;
  base::Error listened_;
  std::thread serve_;
};

// Reads from c into seen until marker shows; false when the connection
// ends or stalls first.
bool readPastMarker(RawClient& c, std::string& seen, std::string_view marker) {
  while (seen.find(marker) == std::string::npos) {
    std::string more = c.ReadRaw(1, 20s);
    if (more.empty()) return false;
    seen += more;
  }
  return true;
}

// A forced shutdown shuts down every connection still in the server's
// table. A connection that closed its socket before leaving the table would
// leave its number to the next socket of the process, and the shutdown
// would cut that one: here the streams of another server, opened while the
// closing server's connections end just as the grace runs out. Those
// connections have been answered and linger until their clients close
// them; handlers that wait for the forced close come first in the table, so
// the shutdown spends a while on them before it reaches the lingering ones.
TEST(ServerForcedShutdown, NeverCutsASocketThatTookTheNumberOfAClosedConnection) {
  constexpr int kRounds = 8;
  constexpr int kWaiting = 300;
  constexpr int kLingering = 200;
  constexpr int kOpeners = 8;
  constexpr int kStreamsPerOpener = 40;
  constexpr auto kGrace = 50ms;
  // Both ends of every connection live in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 8192) GTEST_SKIP() << "needs more open files than the limit of " << files.rlim_cur;

  Gate streamsMayEnd;
  servedOnLoopback other([&](ResponseWriter& w, Request&) {
    (void)w.Write("data: open\n\n");
    (void)w.Flush();
    streamsMayEnd.Wait(60s);
    (void)w.Write("data: end\n\n");
  });
  ASSERT_TRUE(other.Listening());

  std::mutex streamsMu;
  std::vector<std::unique_ptr<RawClient>> streams;  // guarded by streamsMu
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::mutex waitingMu;
    std::condition_variable waitingCv;
    int waiting = 0;
    auto closing = std::make_unique<servedOnLoopback>([&](ResponseWriter& w, Request& r) {
      if (r.Path() == "/wait") {
        {
          std::lock_guard lock(waitingMu);
          ++waiting;
        }
        waitingCv.notify_all();
        r.Context().WaitFor(60s);
        return;
      }
      // The body it was promised never comes, so the connection lingers.
      (void)w.Write("done");
    });
    ASSERT_TRUE(closing->Listening());
    // Accepted, and so in the table, in this order.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < kWaiting; ++i) {
      held.push_back(std::make_unique<RawClient>(closing->Addr()));
      ASSERT_TRUE(held.back()->Send(Get("/wait")));
    }
    {
      std::unique_lock lock(waitingMu);
      ASSERT_TRUE(waitingCv.wait_for(lock, 60s, [&] { return waiting == kWaiting; }));
    }
    std::vector<std::unique_ptr<RawClient>> lingering;
    for (int i = 0; i < kLingering; ++i) {
      lingering.push_back(std::make_unique<RawClient>(closing->Addr()));
      ASSERT_TRUE(lingering.back()->Send(Get("/linger", "Content-Length: 5\r\nExpect: 100-continue\r\n", "POST")));
      auto r = lingering.back()->ReadResponse();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body, "done");
    }

    // At the end of the grace the lingering clients close, and streams to
    // the other server open meanwhile; each new socket takes the lowest
    // free number.
    const auto graceEnd = std::chrono::steady_clock::now() + kGrace;
    std::atomic<bool> stopOpening{false};
    std::atomic<int> failedToOpen{0};
    std::vector<std::thread> helpers;
    helpers.emplace_back([&] {
      std::this_thread::sleep_until(graceEnd);
      for (auto& c : lingering) c->Close();
    });
    for (int t = 0; t < kOpeners; ++t) {
      helpers.emplace_back([&] {
        std::this_thread::sleep_until(graceEnd);
        for (int n = 0; n < kStreamsPerOpener && !stopOpening.load(); ++n) {
          auto c = std::make_unique<RawClient>(other.Addr());
          std::string seen;
          if (!c->Send(Get("/stream")) || !readPastMarker(*c, seen, "data: open\n\n")) {
            ++failedToOpen;
            continue;
          }
          std::lock_guard lock(streamsMu);
          streams.push_back(std::move(c));
        }
      });
    }
    EXPECT_TRUE(closing->server().Shutdown(kGrace).Is(ErrGraceExpired));
    stopOpening = true;
    for (auto& t : helpers) t.join();
    EXPECT_EQ(failedToOpen.load(), 0) << "streams cut while opening";
    closing.reset();
  }

  // Every stream of the other server is still whole: its last event and the
  // end of its reply arrive.
  streamsMayEnd.Open();
  std::lock_guard lock(streamsMu);
  int cut = 0;
  for (auto& c : streams) {
    std::string seen;
    if (!readPastMarker(*c, seen, "data: end\n\n") || !readPastMarker(*c, seen, "0\r\n\r\n")) ++cut;
  }
  EXPECT_EQ(cut, 0) << "of " << streams.size() << " streams";
}

TEST_F(ServerTest, BadRequestsGetAnErrorAndAClosedConnection) {
  ServerSettings s;
  s.max_header_bytes = 4096;
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)r.ReadBody(1 << 20);
    (void)w.Write("ok");
  }, s);
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: closed without a reply
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12x\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad target", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"gzip body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"odd expect", "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
      {"header too big", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"line too big", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
      {"early eof", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(Addr());
    ASSERT_TRUE(c.Send(tc.request));
    if (tc.status == 0) {
      c.ShutdownWrite();
    } else {
      auto r = c.ReadResponse();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, tc.status);
      EXPECT_EQ(r->headers.Get("Connection"), "close");
    }
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(calls.load(), 0);

  // A bad chunk inside a body reaches the handler as a read error.
  RawClient c(Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

// A request of exactly `bytes` bytes of head (request line, fields and the
// blank line) whose request target is `target` bytes long: fillers make up
// the rest, each field within the parser's own limit.
std::string HeadOf(std::size_t bytes, std::size_t target = 1) {
  const std::string line = "GET /" + std::string(target - 1, 't') + " HTTP/1.1\r\nHost: a\r\n";
  std::size_t left = bytes - line.size() - 2;
  const std::size_t fields = (left + 59'999) / 60'000;
  std::string head = line;
  for (std::size_t i = 0; i < fields; ++i) {
    const std::string name = fmt::format("X-Fill-{}", i);
    const std::size_t share = left / (fields - i);
    head += name + ": " + std::string(share - name.size() - 4, 'f') + "\r\n";
    left -= share;
  }
  head += "\r\n";
  EXPECT_EQ(head.size(), bytes);
  return head;
}

// Whatever header limit a request meets, the whole head's or one field's,
// it is answered 431 with the server's own text and its connection closed;
// a request just within every limit is served. One field's name or value has
// a limit of its own (kMaxHeaderFieldBytes), far below the head's.
TEST_F(ServerTest, EveryHeaderLimitIsAnswered431ThenClosed) {
  const ServerSettings s;
  const std::size_t limit = s.max_header_bytes;
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write(fmt::format("ok {}", r.Header().Get("X-Big").size()));
  }, s);
  const std::string field(kMaxHeaderFieldBytes, 'v');
  const std::string served = "ok 0";
  const std::string refused;
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the body served; empty: refused
  } cases[] = {
      {"a head at the limit", HeadOf(limit), served},
      {"a head one byte over", HeadOf(limit + 1), refused},
      {"a long line and fields at the limit", HeadOf(limit, limit / 2), served},
      {"a long line and fields one byte over", HeadOf(limit + 1, limit / 2), refused},
      {"a value at the field limit", Get("/", "X-Big: " + field + "\r\n"), fmt::format("ok {}", field.size())},
      {"a value one byte over", Get("/", "X-Big: " + field + "v\r\n"), refused},
      {"a name at the field limit", Get("/", field + ": v\r\n"), served},
      {"a name one byte over", Get("/", field + "v: v\r\n"), refused},
      {"a 100 kB Authorization value", Get("/", "Authorization: Bearer " + std::string(100'000, 'k') + "\r\n"),
       refused},
      {"a 200 kB field", Get("/", "X-Big: " + std::string(200'000, 'v') + "\r\n"), refused},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = calls.load();
    RawClient c(Addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    if (tc.want.empty()) {
      EXPECT_EQ(r->status, 431);
      EXPECT_EQ(r->body, "431 Request Header Fields Too Large\n");
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_EQ(calls.load(), before);
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, tc.want);
      EXPECT_EQ(calls.load(), before + 1);
    }
  }
}

TEST(DateHeader, IsTheHTTPDateOfItsSecond) {
  const base::Time t = base::ParseRFC3339("2026-02-28T23:59:59Z").value();
  EXPECT_EQ(internal::DateHeader(t), "Sat, 28 Feb 2026 23:59:59 GMT");
  EXPECT_EQ(internal::DateHeader(t + 999ms), "Sat, 28 Feb 2026 23:59:59 GMT");
  // A new second gives a new text, forward and back (a clock set back).
  EXPECT_EQ(internal::DateHeader(t + 1s), "Sun, 01 Mar 2026 00:00:00 GMT");
  EXPECT_EQ(internal::DateHeader(t + 1s + 500ms), "Sun, 01 Mar 2026 00:00:00 GMT");
  EXPECT_EQ(internal::DateHeader(t - 1ns), "Sat, 28 Feb 2026 23:59:58 GMT");
  EXPECT_EQ(internal::DateHeader(t + 36h), "Mon, 02 Mar 2026 11:59:59 GMT");
  // Less than a second apart but in two seconds.
  EXPECT_EQ(internal::DateHeader(t + 600ms), "Sat, 28 Feb 2026 23:59:59 GMT");
  EXPECT_EQ(internal::DateHeader(t + 1s + 400ms), "Sun, 01 Mar 2026 00:00:00 GMT");
  for (base::Time at : {t, t + 1s, t - 1ns, t + 36h, t + 999ms})
    EXPECT_EQ(internal::DateHeader(at), base::FormatHTTPDate(at)) << base::FormatRFC3339Nano(at);

  // Another thread's second does not leak into this thread's text.
  EXPECT_EQ(internal::DateHeader(t), base::FormatHTTPDate(t));
  std::thread([&] { EXPECT_EQ(internal::DateHeader(t + 1s), base::FormatHTTPDate(t + 1s)); }).join();
  EXPECT_EQ(internal::DateHeader(t + 500ms), base::FormatHTTPDate(t));
}

// Replies written by a handler and the server's own refusals carry the
// HTTP date of a second between sending the request and reading the reply.
TEST_F(ServerTest, DateHeaderIsTheTimeOfTheReply) {
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  for (const std::string& request : {Get("/"), std::string("NOT HTTP AT ALL\r\n\r\n")}) {
    SCOPED_TRACE(request);
    RawClient c(Addr());
    const base::Time before = std::chrono::floor<std::chrono::seconds>(base::Now());
    ASSERT_TRUE(c.Send(request));
    auto r = c.ReadResponse();
    const base::Time after = base::Now();
    ASSERT_TRUE(r);
    const std::string date = r->headers.Get("Date");
    auto at = base::ParseHTTPDate(date);
    ASSERT_TRUE(at) << date;
    EXPECT_EQ(base::FormatHTTPDate(*at), date);
    EXPECT_GE(*at, before) << date;
    EXPECT_LE(*at, after) << date;
  }
}

TEST_F(ServerTest, ThrowingHandlerGetsInternalServerError) {
  Start([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Partial", "1");
    (void)w.Write("half a reply");
    throw std::runtime_error("boom");
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->headers.Has("X-Partial"));
  EXPECT_EQ(r->body, "500 Internal Server Error\n");
  EXPECT_TRUE(c.WaitClosed());
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("boom"), std::string::npos);
}

TEST_F(ServerTest, RequestSeesPeerAndTarget) {
  std::promise<std::string> seen;
  Start([&](ResponseWriter& w, Request& r) {
    seen.set_value(fmt::format("{}|{}|{}|{}|{}|{}", r.IsLoopback(), r.RemoteAddr().starts_with("127.0.0.1:"),
                               r.Path(), r.Query("q"), r.Host(), r.Cookie("sid").value_or("-")));
    (void)w.Write("x");
  });
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/a%20b/c?q=x+y%21", "Cookie: theme=dark; sid=\"abc\"\r\n")));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_EQ(seen.get_future().get(), "true|true|/a b/c|x y!|test|abc");
}

TEST_F(ServerTest, ServesOnIPv6Loopback) {
  Server probe([](ResponseWriter&, Request&) {});
  if (probe.Listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  std::promise<bool> loopback;
  Start([&](ResponseWriter& w, Request& r) {
    loopback.set_value(r.IsLoopback());
    (void)w.Write("v6");
  }, {}, "[::1]:0");
  EXPECT_TRUE(Addr().starts_with("[::1]:"));
  RawClient c(Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "v6");
  EXPECT_TRUE(loopback.get_future().get());
}

// Out of descriptors the server cannot accept: it retries, backing off, and
// says so once per episode, again only after it has accepted a connection.
TEST_F(ServerTest, AcceptStarvedOfDescriptorsIsLoggedOncePerEpisode) {
  std::atomic<int> idle{0};
  ServerSettings settings;
  settings.on_idle = [&] { idle.fetch_add(1); };
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, std::move(settings));
  const std::string addr = Addr();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr), 1);
  // Made before the descriptors run out: connecting takes none.
  std::vector<int> socks;
  for (int i = 0; i < 4; ++i) {
    socks.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(socks.back(), 0);
  }
  auto connect = [&](int fd) { return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0; };
  auto within20s = [](auto cond) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return cond();
  };
  auto starved = [&] {
    int n = 0;
    for (const std::string& line : Log()) n += line.starts_with("http: accept error: ") ? 1 : 0;
    return n;
  };
  // Serves one request on fd and closes it once the server has closed its
  // side; true when the reply was a 200.
  auto served = [&](int fd) {
    const std::string req = Get("/", "Connection: close\r\n");
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return ok && reply.starts_with("HTTP/1.1 200");
  };
  // Until the server holds no connection (and so no descriptor) any more.
  auto settled = [&](int before) { return within20s([&] { return idle.load() > before; }); };

  // Serving already, with the threads and the values of a connection met
  // once before the descriptors run out.
  ASSERT_TRUE(connect(socks[3]));
  ASSERT_TRUE(served(socks[3]));
  ASSERT_TRUE(settled(0));
  {
    testing::descriptorsUsedUp used(0);
    ASSERT_TRUE(used.ok());
    ASSERT_TRUE(connect(socks[0]));
    ASSERT_TRUE(within20s([&] { return starved() == 1; }));
    // Time for several retries (5, 10, 20, 40, 80 ms apart), one more
    // client among them.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(connect(socks[1]));
  }
  EXPECT_TRUE(served(socks[0]));
  const int before = idle.load();
  EXPECT_TRUE(served(socks[1]));
  ASSERT_TRUE(settled(before));
  EXPECT_EQ(starved(), 1) << "logged at a retry";

  // A new episode, once a connection was accepted.
  {
    testing::descriptorsUsedUp used(0);
    ASSERT_TRUE(used.ok());
    ASSERT_TRUE(connect(socks[2]));
    EXPECT_TRUE(within20s([&] { return starved() == 2; }));
  }
  EXPECT_TRUE(served(socks[2]));
  EXPECT_EQ(starved(), 2);
  EXPECT_EQ(Log().front(), "http: accept error: Too many open files; retrying until a connection is accepted");
}

// Beyond its bound the server answers a new connection 503 and closes it,
// and goes on serving the connections it holds, idle or mid-request. Once
// one of them has closed, a new connection is held again. Each episode is
// logged once, not per refused connection.
TEST_F(ServerTest, ConnectionsBeyondTheBoundAreRefusedWhileHeldOnesAreServed) {
  constexpr int kBound = 8;
  Gate release;
  std::atomic<int> slowStarted{0};
  std::atomic<int> calls{0};
  ServerSettings settings;
  settings.max_connections = kBound;
  Start(
      [&](ResponseWriter& w, Request& r) {
        calls.fetch_add(1);
        if (r.Path() == "/slow") {
          slowStarted.fetch_add(1);
          release.Wait();
        }
        (void)w.Write("ok " + r.Path());
      },
      std::move(settings));
  auto logged = [&](std::string_view prefix) {
    int n = 0;
    for (const std::string& line : Log()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  };
  constexpr std::string_view kReached = "http: connection limit reached: 8 connections held";
  constexpr std::string_view kCleared = "http: below the connection limit again";
  auto answeredOK = [](RawClient& c, std::string_view path) {
    if (!c.Send(Get(path))) return false;
    auto r = c.ReadResponse();
    return r && r->status == 200 && r->body == fmt::format("ok {}", path);
  };
  // A new client beyond the bound: 503, "Connection: close", then the end
  // of the connection, and no handler runs.
  auto refused = [&] {
    RawClient c(Addr());
    const int before = calls.load();
    (void)c.Send(Get("/"));
    auto r = c.ReadResponse();
    const bool ok = r && r->status == 503 && EqualFold(r->headers.Get("Connection"), "close") &&
                    r->body == "503 Service Unavailable: too many connections\n" && c.WaitClosed();
    return ok && calls.load() == before;
  };

  // One request in flight and the others kept alive after a reply.
  std::vector<std::unique_ptr<RawClient>> held;
  held.push_back(std::make_unique<RawClient>(Addr()));
  ASSERT_TRUE(held[0]->Send(Get("/slow")));
  ASSERT_TRUE(vastolin::testing::Eventually([&] { return slowStarted.load() == 1; }));
  for (int i = 1; i < kBound; ++i) {
    held.push_back(std::make_unique<RawClient>(Addr()));
    ASSERT_TRUE(answeredOK(*held.back(), fmt::format("/{}", i))) << "client " << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused()) << "client beyond the bound " << i;
  EXPECT_EQ(logged(kReached), 1);

  for (int i = 1; i < kBound; ++i) EXPECT_TRUE(answeredOK(*held[i], fmt::format("/again{}", i))) << "client " << i;
  release.Open();
  auto slow = held[0]->ReadResponse();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "ok /slow");

  // One leaves: the next client is held once the server has let it go.
  held.pop_back();
  ASSERT_TRUE(vastolin::testing::Eventually(
      [&] {
        auto c = std::make_unique<RawClient>(Addr());
        if (!answeredOK(*c, "/new")) return false;
        held.push_back(std::move(c));
        return true;
      },
      20s, 5ms));
  EXPECT_EQ(logged(kCleared), 1);
  EXPECT_TRUE(answeredOK(*held.back(), "/kept"));
  // At the bound again: a new episode.
  EXPECT_TRUE(refused());
  EXPECT_EQ(logged(kReached), 2);
  EXPECT_EQ(logged(kCleared), 1);
}

TEST(ServerListen, ReportsBadAddressesBeforeServing) {
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  EXPECT_TRUE(first.Addr().starts_with("127.0.0.1:"));
  EXPECT_NE(first.Addr(), "127.0.0.1:0");
  for (const std::string& addr : std::vector<std::string>{"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:abc", first.Addr()}) {
    SCOPED_TRACE(addr);
    Server s([](ResponseWriter&, Request&) {});
    auto err = s.Listen(addr);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("listen tcp " + addr)) << err.Message();
  }
  Server never([](ResponseWriter&, Request&) {});
  EXPECT_TRUE(never.Serve());  // not listening
  EXPECT_FALSE(never.Shutdown(1s));
  EXPECT_TRUE(never.Serve().Is(ErrServerClosed));
}

}  // namespace
}  // namespace vastolin::net
