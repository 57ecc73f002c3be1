#include "net/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "net/descriptors_used_up.h"
#include "net/event_stream.h"
#include "net/fake_server.h"

namespace vastolin::net {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Result;
using testing::ChunkedHead;
using testing::Chunk;
using testing::FakeConn;
using testing::FakeServer;
using testing::Gate;
using testing::LastChunk;
using testing::Response;
using Clock = std::chrono::steady_clock;

// The two transports behind HTTPClient: the client's own for plain http,
// and curl, which takes https and proxied requests and is held here to the
// same contract over plain http.
enum class Transport { kOwn, kCurl };

class HTTPClientTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Never lets a proxy from the environment get between us and the fake
  // server.
  HTTPClient NewClient(ClientOptions o = {}) const {
    o.proxy = "";
    if (GetParam() == Transport::kCurl) return internal::CurlOnlyClient(std::move(o));
    return HTTPClient(std::move(o));
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, HTTPClientTest, ::testing::Values(Transport::kOwn, Transport::kCurl),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kOwn ? "Own" : "Curl";
                         });

ClientRequest GetRequest(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Cancels ctx from another thread after d, as a caller going away would.
class CancelLater {
 public:
  CancelLater(base::CancelFunc cancel, base::Duration d) : t_([cancel, d] {
      std::this_thread::sleep_for(d);
      cancel();
    }) {}
  ~CancelLater() { t_.join(); }

 private:
  std::thread t_;
};

TEST_P(HTTPClientTest, StreamIsPulledEventByEvent) {
  Gate first_read;
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(ChunkedHead(200, {"Content-Type: text/event-stream"}) + Chunk("data: one\n\n"));
    // The second event goes out only once the client has seen the first.
    if (!c.Wait(first_read)) return;
    c.Write(Chunk("data: two\r\n\r\n") + LastChunk());
  });
  auto resp = NewClient().Do(Context(), GetRequest(server.URL("/events")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("content-type"), "text/event-stream");

  // An idle limit well under the server's own wait: a client that held the
  // first event back until more arrived would fail here.
  LineReader lines([&](size_t max) { return resp->body->Read(max, 10s); });
  LineReader::Line l1 = lines.Next();
  ASSERT_FALSE(l1.err) << l1.err.Message();
  EXPECT_EQ(l1.bytes, "data: one\n");
  LineReader::Line l2 = lines.Next();
  ASSERT_FALSE(l2.err) << l2.err.Message();
  EXPECT_EQ(l2.bytes, "\n");
  first_read.Open();

  std::vector<std::string> rest;
  for (;;) {
    LineReader::Line l = lines.Next();
    ASSERT_FALSE(l.err) << l.err.Message();
    if (l.bytes.empty()) break;
    rest.emplace_back(l.bytes);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"data: two\r\n", "\r\n"}));
}

TEST_P(HTTPClientTest, IdleTimeoutOnReadLeavesTheBodyUsable) {
  Gate resume;
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(ChunkedHead() + Chunk("first"));
    if (!c.Wait(resume)) return;
    c.Write(Chunk("second") + LastChunk());
  });
  auto resp = NewClient().Do(Context(), GetRequest(server.URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  auto first = resp->body->Read(100, 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");

  auto start = Clock::now();
  auto idle = resp->body->Read(100, 200ms);
  ASSERT_FALSE(idle);
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_TRUE(base::IsTimeout(idle.error()));
  EXPECT_TRUE(idle.error().Is(ErrReadIdleTimeout));
  EXPECT_EQ(idle.error().Message(), "read idle timeout");

  resume.Open();
  auto rest = resp->body->ReadAll(1000);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, "second");
}

TEST_P(HTTPClientTest, CancelMidBodyEndsABlockedRead) {
  Gate done;
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(ChunkedHead() + Chunk("head"));
    c.Wait(done);
  });
  auto [ctx, cancel] = base::WithCancel(Context());
  auto resp = NewClient().Do(ctx, GetRequest(server.URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(*resp->body->Read(100), "head");

  auto start = Clock::now();
  Result<std::string> r;
  {
    CancelLater later(cancel, 100ms);
    r = resp->body->Read(100);  // no idle limit: only the cancel can end it
  }
  done.Open();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrContextCanceled));
  EXPECT_EQ(r.error().Message().find("timeout"), std::string::npos);
  // The body stays ended.
  EXPECT_FALSE(resp->body->Read(100));
}

TEST_P(HTTPClientTest, ContextEndingWhileWaitingForTheHeadAbortsDo) {
  struct Case {
    const char* name;
    bool deadline;  // end by the context's deadline rather than a cancel
    base::Error want;
  };
  for (const Case& tc : {Case{"cancel", false, base::ErrContextCanceled},
                         Case{"deadline", true, base::ErrDeadlineExceeded}}) {
    SCOPED_TRACE(tc.name);
    Gate done;
    FakeServer server([&](FakeConn& c) {
      if (!c.ReadRequest()) return;
      c.Wait(done);  // never answers
    });
    auto [ctx, cancel] = tc.deadline ? base::WithTimeout(Context(), 150ms) : base::WithCancel(Context());
    auto start = Clock::now();
    Result<ClientResponse> resp;
    {
      CancelLater later(tc.deadline ? base::CancelFunc() : cancel, 150ms);
      resp = NewClient().Do(ctx, GetRequest(server.URL()));
    }
    done.Open();
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(tc.want)) << resp.error().Message();
    EXPECT_FALSE(base::IsTimeout(resp.error()));
    EXPECT_EQ(resp.error().Message().find("timeout"), std::string::npos);
  }
}

TEST_P(HTTPClientTest, AlreadyEndedContextSendsNothing) {
  FakeServer server(FakeServer::Reply(Response(200, "x")));
  auto [ctx, cancel] = base::WithCancel(Context());
  cancel();
  auto resp = NewClient().Do(ctx, GetRequest(server.URL()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::ErrContextCanceled));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_P(HTTPClientTest, RedirectsAreReturnedNotFollowed) {
  FakeServer server(FakeServer::Reply(Response(302, "", {"Location: /elsewhere"})));
  auto resp = NewClient().Do(Context(), GetRequest(server.URL("/start")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/elsewhere");
  ASSERT_TRUE(resp->body->ReadAll(100));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/start");
}

TEST_P(HTTPClientTest, OnlyTheFinalResponseHeadCounts) {
  // An interim 100 response, repeated fields and a folded line.
  FakeServer server(FakeServer::Reply(
      "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
      "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Folded: one\r\n two\r\n"
      "Content-Length: 2\r\n\r\nok"));
  auto resp = NewClient().Do(Context(), GetRequest(server.URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_FALSE(resp->headers.Has("X-Interim"));
  EXPECT_EQ(resp->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->headers.Get("X-Folded"), "one two");
  EXPECT_EQ(*resp->body->ReadAll(10), "ok");
}

TEST_P(HTTPClientTest, TransportFailuresHaveStableTexts) {
  struct Case {
    const char* name;
    FakeServer::Script script;
    bool in_body;  // the failure shows up in the body rather than in Do
    base::Error want;
    const char* text;
  };
  auto after_request = [](std::function<void(FakeConn&)> then) -> FakeServer::Script {
    return [then](FakeConn& c) {
      if (c.ReadRequest()) then(c);
    };
  };
  std::vector<Case> cases = {
      {"reset before the head", after_request([](FakeConn& c) { c.Reset(); }), false, ErrConnectionReset,
       "connection reset"},
      {"closed before any byte", after_request([](FakeConn& c) { c.Close(); }), false, ErrUnexpectedEOF, "EOF"},
      {"closed inside the head", after_request([](FakeConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Le");
         c.Close();
       }),
       false, ErrUnexpectedEOF, "EOF"},
      {"closed before the declared length", after_request([](FakeConn& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         c.Close();
       }),
       true, ErrUnexpectedEOF, "EOF"},
      {"closed before the last chunk", after_request([](FakeConn& c) {
         c.Write(ChunkedHead() + Chunk("abc"));
         c.Close();
       }),
       true, ErrUnexpectedEOF, "EOF"},
      {"reset mid-body", after_request([](FakeConn& c) {
         c.Write(ChunkedHead() + Chunk("abc"));
         c.Sleep(100ms);
         c.Reset();
       }),
       true, ErrConnectionReset, "connection reset"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server(tc.script);
    std::string url = server.URL("/v1/chat/completions");
    ClientRequest req = GetRequest(url);
    req.method = "POST";
    req.body = "{}";
    auto resp = NewClient().Do(Context(), req);
    base::Error err;
    if (tc.in_body) {
      ASSERT_TRUE(resp) << resp.error().Message();
      auto body = resp->body->ReadAll(1000);
      ASSERT_FALSE(body);
      err = body.error();
      // Once failed, always failed.
      EXPECT_FALSE(resp->body->Read(10));
    } else {
      ASSERT_FALSE(resp);
      err = resp.error();
    }
    EXPECT_TRUE(err.Is(tc.want)) << err.Message();
    EXPECT_EQ(err.Message(), "post " + url + ": " + tc.text);
    // A fresh connection that failed is not tried again.
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST_P(HTTPClientTest, RefusedConnection) {
  std::string url = testing::ClosedPortURL("/x");
  auto resp = NewClient().Do(Context(), GetRequest(url));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrConnectionRefused)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "get " + url + ": connection refused");
}

// A listening socket that takes no more connections: its accept queue is
// full and nobody accepts, so a connect to it waits for an answer to its
// SYN that never comes.
class FullBacklog {
 public:
  FullBacklog() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_fd_, 0) == 0 && ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    for (int i = 0; ok_ && i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  bool ok() const { return ok_; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

// A connect that hangs ends by the context, the request's own limit or
// the connect limit, whichever comes first.
TEST_P(HTTPClientTest, AHangingConnectIsCutShort) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.ok());
  struct Case {
    const char* name;
    bool cancel;
    std::optional<base::Duration> timeout;
    base::Duration connect_timeout;
    base::Error want;
  };
  const Case cases[] = {
      {"cancel", true, std::nullopt, 20s, base::ErrContextCanceled},
      {"request limit", false, 300ms, 20s, ErrTimeout},
      {"connect limit", false, std::nullopt, 300ms, ErrTimeout},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.connect_timeout = tc.connect_timeout;
    HTTPClient client = NewClient(o);
    ClientRequest req = GetRequest(backlog.URL());
    req.timeout = tc.timeout;
    auto [ctx, cancel] = base::WithCancel(Context());
    auto start = Clock::now();
    Result<ClientResponse> resp;
    {
      CancelLater later(tc.cancel ? cancel : base::CancelFunc(), 300ms);
      resp = client.Do(ctx, req);
    }
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(tc.want)) << resp.error().Message();
  }
}

TEST_P(HTTPClientTest, UnknownHost) {
  // A name under .invalid is never registered, so the lookup fails.
  const std::string url = "http://no-such-host.invalid/v1";
  ClientOptions o;
  o.connect_timeout = 20s;
  auto resp = NewClient(o).Do(Context(), GetRequest(url));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrNoSuchHost)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "get " + url + ": no such host");
}

// Out of descriptors a request fails at once with its own error, whichever
// was missing, and never reaches the server: it is not a refused
// connection. The own transport needs nothing but the socket; through curl
// a new handle's wake-up pair takes two more. Once there are descriptors
// again the client serves as before.
TEST_P(HTTPClientTest, NoDescriptorLeftIsItsOwnError) {
  // The server gives each connection's descriptor back before the next
  // span begins, so that none frees up inside it.
  std::atomic<int> ended{0};
  FakeServer server([&](FakeConn& c) {
    while (c.ReadRequest()) {
      if (!c.Write(Response(200, "ok"))) break;
    }
    c.Close();
    ended.fetch_add(1);
  });
  auto all_ended = [&](int n) {
    for (int i = 0; i < 4000 && ended.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return ended.load() >= n;
  };
  ClientOptions o;
  o.max_idle_handles = 0;  // every request needs a connection (and a handle) of its own
  HTTPClient client = NewClient(o);
  ClientRequest req = GetRequest(server.URL("/x"));
  req.timeout = 20s;  // bounds a request that got through anyway
  // Also does curl's global set-up, which opens files, before the span.
  auto first = client.Do(Context(), req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first->body->ReadAll(100), "ok");
  first->body->Close();
  int reached = 1;
  ASSERT_TRUE(all_ended(reached));

  struct Case {
    int left;
    const char* missing;  // null: the request goes through
  };
  // Two left are enough for the own transport: its socket, and the fake
  // server's end of the connection, which lives in this process too.
  const std::vector<Case> cases =
      GetParam() == Transport::kOwn
          ? std::vector<Case>{{0, "socket: too many open files"}, {2, nullptr}}
          : std::vector<Case>{{0, "curl: no wake-up socket pair"},
                              {1, "curl: no wake-up socket pair"},
                              {2, "socket: too many open files"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.left);
    Result<ClientResponse> resp;
    Result<std::string> body;
    {
      testing::descriptorsUsedUp used(tc.left);
      ASSERT_TRUE(used.ok());
      resp = client.Do(Context(), req);
      if (resp) body = resp->body->ReadAll(100);
    }
    if (!tc.missing) {
      ASSERT_TRUE(resp) << resp.error().Message();
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ(*body, "ok");
      resp->body->Close();
      ASSERT_TRUE(all_ended(++reached));
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrNoDescriptors)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(), "get " + req.url + ": out of file descriptors: " + tc.missing);
  }

  auto again = client.Do(Context(), req);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again->body->ReadAll(100), "ok");
  EXPECT_EQ(server.Connections(), reached + 1) << "a request without descriptors reached the server";
}

TEST_P(HTTPClientTest, TotalTimeLimit) {
  struct Case {
    const char* name;
    bool send_head;
    base::Duration limit;
  };
  // The head that is sent must come in well within the limit, even on a
  // loaded machine.
  for (const Case& tc : {Case{"waiting for the head", false, 1s}, Case{"mid-body", true, 5s}}) {
    SCOPED_TRACE(tc.name);
    Gate done;
    FakeServer server([&](FakeConn& c) {
      if (!c.ReadRequest()) return;
      if (tc.send_head) c.Write(ChunkedHead() + Chunk("x"));
      c.Wait(done);
    });
    ClientRequest req = GetRequest(server.URL());
    req.timeout = tc.limit;
    auto start = Clock::now();
    auto resp = NewClient().Do(Context(), req);
    base::Error err;
    if (tc.send_head) {
      ASSERT_TRUE(resp) << resp.error().Message();
      auto body = resp->body->ReadAll(100);
      ASSERT_FALSE(body);
      err = body.error();
    } else {
      ASSERT_FALSE(resp);
      err = resp.error();
    }
    done.Open();
    EXPECT_GE(Clock::now() - start, tc.limit - 10ms);
    EXPECT_EQ(err.Message(), "timeout");
    EXPECT_TRUE(base::IsTimeout(err));
    EXPECT_TRUE(err.Is(ErrTimeout));
  }
}

TEST_P(HTTPClientTest, LimitsBeyondTheEndOfTimeNeverRunOut) {
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(Response(200, "ok"));
  });
  ClientOptions o;
  o.connect_timeout = base::Duration::max();
  HTTPClient client = NewClient(o);
  // A name is looked up within the connect limit as well.
  for (const std::string& url : {server.URL(), "http://localhost:" + std::to_string(server.Port()) + "/"}) {
    SCOPED_TRACE(url);
    ClientRequest req = GetRequest(url);
    req.timeout = base::Duration::max();
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*resp->body->ReadAll(100), "ok");
  }
}

TEST_P(HTTPClientTest, NoTimeLimitUnlessSet) {
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Sleep(1500ms);  // longer than curl's one-second housekeeping tick
    c.Write(Response(200, "late"));
  });
  auto resp = NewClient().Do(Context(), GetRequest(server.URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*resp->body->ReadAll(100), "late");
}

TEST(TransportError, MapsCurlCodes) {
  struct Case {
    CURLcode code;
    int os_errno;
    const char* detail;
    base::Error want;  // empty: a "curl: ..." text
    const char* text;
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nowhere.invalid", ErrNoSuchHost, "no such host"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, "", ErrNoSuchHost, "no such host"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "", ErrConnectionRefused, "connection refused"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, "", {}, "curl: couldn't connect to server"},
      {CURLE_OPERATION_TIMEDOUT, 0, "", ErrTimeout, "timeout"},
      {CURLE_RECV_ERROR, ECONNRESET, "", ErrConnectionReset, "connection reset"},
      {CURLE_RECV_ERROR, 0, "OpenSSL SSL_read: Connection reset by peer, errno 104", ErrConnectionReset,
       "connection reset"},
      {CURLE_SEND_ERROR, EPIPE, "", ErrConnectionReset, "connection reset"},
      {CURLE_RECV_ERROR, 0, "", {}, "curl: failure when receiving data from the peer"},
      {CURLE_GOT_NOTHING, 0, "", ErrUnexpectedEOF, "EOF"},
      {CURLE_PARTIAL_FILE, 0, "", ErrUnexpectedEOF, "EOF"},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, "", {}, "curl: unsupported protocol"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "", {}, "curl: ssl peer certificate or ssh remote key was not ok"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Error err = internal::TransportError(tc.code, tc.os_errno, tc.detail);
    EXPECT_EQ(err.Message(), tc.text);
    if (tc.want) {
      EXPECT_TRUE(err.Is(tc.want));
    }
  }
  EXPECT_TRUE(base::IsTimeout(internal::TransportError(CURLE_OPERATION_TIMEDOUT, 0, "")));
}

TEST_P(HTTPClientTest, ErrorTextsHideURLPasswords) {
  EXPECT_EQ(internal::RedactURL("http://user:secret@host:1/p?q=1"), "http://user:xxxxx@host:1/p?q=1");
  EXPECT_EQ(internal::RedactURL("http://user@host/p"), "http://user@host/p");
  EXPECT_EQ(internal::RedactURL("http://host/a:b@c"), "http://host/a:b@c");

  std::string url = testing::ClosedPortURL("/x");
  url.insert(url.find("127."), "me:hunter2@");
  auto resp = NewClient().Do(Context(), GetRequest(url));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message().find("hunter2"), std::string::npos) << resp.error().Message();
}

TEST_P(HTTPClientTest, ProtocolsOtherThanHTTPAreRefused) {
  auto resp = NewClient().Do(Context(), GetRequest("file:///etc/passwd"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(EndsWith(resp.error().Message(), "curl: unsupported protocol")) << resp.error().Message();
}

TEST_P(HTTPClientTest, ConnectionsAreReusedOnlyAfterCompleteBodies) {
  Gate never;
  FakeServer server([&](FakeConn& c) {
    while (auto req = c.ReadRequest()) {
      if (req->target == "/stall") {
        c.Write(ChunkedHead() + Chunk("partial"));
        c.Wait(never, 5s);
        return;
      }
      if (!c.Write(Response(200, "body of " + req->target))) return;
    }
  });
  HTTPClient client = NewClient();
  for (const char* path : {"/a", "/b"}) {
    auto resp = client.Do(Context(), GetRequest(server.URL(path)));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*resp->body->ReadAll(100), std::string("body of ") + path);
  }
  EXPECT_EQ(server.Connections(), 1);

  // A body closed before its end leaves its connection unusable.
  {
    auto resp = client.Do(Context(), GetRequest(server.URL("/stall")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*resp->body->Read(100), "partial");
    resp->body->Close();
  }
  auto resp = client.Do(Context(), GetRequest(server.URL("/c")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(*resp->body->ReadAll(100), "body of /c");
  EXPECT_EQ(server.Connections(), 2);
}

// An idle connection serves later requests to its own origin, whatever
// the order in which connections to several origins became idle.
TEST_P(HTTPClientTest, IdleConnectionsServeTheirOwnOrigin) {
  Gate finish_a, finish_b;
  auto script = [](Gate& finish) {
    return [&finish](FakeConn& c) {
      while (auto req = c.ReadRequest()) {
        if (req->target == "/held") {
          if (!c.Write(ChunkedHead() + Chunk("held")) || !c.Wait(finish)) return;
          if (!c.Write(LastChunk())) return;
          continue;
        }
        if (!c.Write(Response(200, "at " + req->target))) return;
      }
    };
  };
  FakeServer a(script(finish_a));
  FakeServer b(script(finish_b));
  HTTPClient client = NewClient();
  // Both in flight at once; b's connection goes idle first.
  auto held_a = client.Do(Context(), GetRequest(a.URL("/held")));
  ASSERT_TRUE(held_a) << held_a.error().Message();
  auto held_b = client.Do(Context(), GetRequest(b.URL("/held")));
  ASSERT_TRUE(held_b) << held_b.error().Message();
  finish_b.Open();
  EXPECT_EQ(*held_b->body->ReadAll(100), "held");
  finish_a.Open();
  EXPECT_EQ(*held_a->body->ReadAll(100), "held");

  for (const FakeServer* s : {&b, &a, &b}) {
    auto resp = client.Do(Context(), GetRequest(s->URL("/next")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*resp->body->ReadAll(100), "at /next");
  }
  EXPECT_EQ(a.Connections(), 1);
  EXPECT_EQ(b.Connections(), 1);
}

TEST_P(HTTPClientTest, ReadAllLimit) {
  struct Case {
    const char* name;
    bool chunked;
    size_t limit;
    bool ok;
  };
  const std::string body(1000, 'b');
  const Case cases[] = {
      {"length at the limit", false, 1000, true},
      {"length over the limit", false, 999, false},
      {"chunked at the limit", true, 1000, true},
      {"chunked over the limit", true, 999, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server(FakeServer::Reply(tc.chunked ? ChunkedHead() + Chunk(body.substr(0, 600)) +
                                                         Chunk(body.substr(600)) + LastChunk()
                                                   : Response(200, body)));
    auto resp = NewClient().Do(Context(), GetRequest(server.URL()));
    ASSERT_TRUE(resp) << resp.error().Message();
    auto all = resp->body->ReadAll(tc.limit);
    if (tc.ok) {
      ASSERT_TRUE(all) << all.error().Message();
      EXPECT_EQ(*all, body);
    } else {
      ASSERT_FALSE(all);
      EXPECT_TRUE(all.error().Is(ErrResponseTooLarge));
      EXPECT_EQ(all.error().Message(), "http: response body too large");
    }
  }
}

TEST_P(HTTPClientTest, RequestIsFramedAsTheCallerAsked) {
  FakeServer server(FakeServer::Reply(Response(200, "")));
  ClientOptions opts;
  opts.user_agent = "vastolin-test";
  HTTPClient client = NewClient(opts);

  ClientRequest post = GetRequest(server.URL("/v1/chat/completions?x=1"));
  post.method = "POST";
  post.body = std::string(3 << 20, 'p');  // large enough for curl to want "100 Continue"
  post.headers.Set("Content-Type", "application/json");
  post.headers.Set("Accept", "text/event-stream");
  post.headers.Set("Authorization", "Bearer k");
  post.headers.Set("Content-Length", "3");  // framing stays ours
  post.headers.Set("User-Agent", "caller/1");
  ASSERT_TRUE(client.Do(Context(), post));

  ClientRequest get = GetRequest(server.URL("/plain"));
  ASSERT_TRUE(client.Do(Context(), get));

  ClientRequest del = GetRequest(server.URL("/thing"));
  del.method = "DELETE";
  del.body = "gone";
  ASSERT_TRUE(client.Do(Context(), del));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& p = reqs[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(p.body, post.body);
  EXPECT_EQ(p.headers.Values("Content-Length"), (std::vector<std::string>{std::to_string(3 << 20)}));
  EXPECT_FALSE(p.headers.Has("Expect"));
  EXPECT_FALSE(p.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(p.headers.Values("Content-Type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(p.headers.Values("Accept"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_EQ(p.headers.Get("Authorization"), "Bearer k");
  EXPECT_EQ(p.headers.Values("User-Agent"), (std::vector<std::string>{"caller/1"}));

  const auto& g = reqs[1];
  EXPECT_EQ(g.method, "GET");
  EXPECT_FALSE(g.headers.Has("Content-Length"));
  EXPECT_FALSE(g.headers.Has("Content-Type"));
  EXPECT_EQ(g.headers.Get("User-Agent"), "vastolin-test");

  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "gone");
  EXPECT_FALSE(reqs[2].headers.Has("Content-Type"));
}

TEST_P(HTTPClientTest, UnsafeRequestPartsAreRefusedBeforeSending) {
  FakeServer server(FakeServer::Reply(Response(200, "")));
  struct Case {
    const char* name;
    ClientRequest req;
  };
  ClientRequest value = GetRequest(server.URL());
  value.headers.Set("X-Evil", "a\r\nInjected: yes");
  ClientRequest control = GetRequest(server.URL());
  control.headers.Set("X-Escape", "a\x1b[2Jb");
  ClientRequest name = GetRequest(server.URL());
  name.headers.Set("Bad Name", "v");
  ClientRequest method = GetRequest(server.URL());
  method.method = "GET /other HTTP/1.1\r\n";
  ClientRequest url = GetRequest(server.URL("/a\r\nInjected: yes"));
  ClientRequest nul = GetRequest(server.URL() + std::string("\0/hidden", 8));
  for (const Case& tc : {Case{"header value", value}, Case{"control in header value", control},
                         Case{"header name", name}, Case{"method", method},
                         Case{"url with CRLF", url}, Case{"url with NUL", nul}}) {
    SCOPED_TRACE(tc.name);
    auto resp = NewClient().Do(Context(), tc.req);
    ASSERT_FALSE(resp);
    // The offending text is not echoed into the error, where it could forge
    // log lines.
    EXPECT_EQ(resp.error().Message().find_first_of("\r\n"), std::string::npos) << resp.error().Message();
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_P(HTTPClientTest, ResponseHeadersAreCapped) {
  std::string big = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 200; ++i) big += fmt::format("X-Filler-{}: {}\r\n", i, std::string(40, 'f'));
  big += "Content-Length: 0\r\n\r\n";
  FakeServer server(FakeServer::Reply(big));

  ClientOptions small;
  small.max_header_bytes = 4096;
  auto capped = NewClient(small).Do(Context(), GetRequest(server.URL()));
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(ErrResponseHeadersTooLarge));
  EXPECT_TRUE(EndsWith(capped.error().Message(), ": http: response headers too large"));

  auto fits = NewClient().Do(Context(), GetRequest(server.URL()));
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->headers.Get("X-Filler-199"), std::string(40, 'f'));
}

TEST_P(HTTPClientTest, ASlowReaderHoldsTheUpstreamBack) {
  constexpr size_t kTotal = 64 << 20;
  constexpr size_t kPeriod = 23;  // a body pattern that shows lost or repeated bytes
  std::string pattern;
  for (size_t i = 0; i < (1 << 20) + kPeriod; ++i) pattern += static_cast<char>('a' + i % kPeriod);
  Gate stalled;
  std::atomic<size_t> sent_before_stall{0};
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal);
    if (!c.Write(head)) return;
    size_t sent = 0;
    while (sent < kTotal) {
      size_t want = std::min<size_t>(1 << 20, kTotal - sent);
      std::string_view piece = std::string_view(pattern).substr(sent % kPeriod, want);
      size_t n = c.WriteUntilBlocked(piece, stalled.IsOpen() ? 20s : 1s);
      sent += n;
      if (n < want) {
        if (stalled.IsOpen()) return;  // the client went away
        // The client stopped taking bytes: say how far we got, then go on.
        sent_before_stall = sent;
        stalled.Open();
      }
    }
  });
  auto resp = NewClient().Do(Context(), GetRequest(server.URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_TRUE(stalled.Wait(30s)) << "the server was never held back";
  EXPECT_LT(sent_before_stall.load(), kTotal / 2);

  // Small, odd-sized reads against a full pipe: the client has to hold data
  // back and resume many times, without losing or repeating a byte.
  size_t got = 0;
  for (;;) {
    auto chunk = resp->body->Read(7000, 30s);
    ASSERT_TRUE(chunk) << chunk.error().Message();
    if (chunk->empty()) break;
    ASSERT_EQ(*chunk, std::string_view(pattern).substr(got % kPeriod, chunk->size())) << "at offset " << got;
    got += chunk->size();
  }
  EXPECT_EQ(got, kTotal);
}

// A peer that refuses a body as soon as it sees the head, without reading
// the body: the refusal is the answer, not a stall or a reset.
TEST_P(HTTPClientTest, ARefusalBeforeTheBodyIsReadIsTheAnswer) {
  FakeServer server([](FakeConn& c) {
    if (!c.ReadHead()) return;
    c.Write(Response(413, "too large"));
    c.WaitPeerClosed(30s);
  });
  ClientRequest post = GetRequest(server.URL("/v1/chat/completions"));
  post.method = "POST";
  post.body = std::string(64 << 20, 'p');  // far more than the sockets hold
  post.timeout = 30s;
  auto resp = NewClient().Do(Context(), post);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(*resp->body->ReadAll(100), "too large");
}

TEST_P(HTTPClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  Gate done;
  FakeServer server([&](FakeConn& c) {
    if (!c.ReadRequest()) return;
    c.Write(ChunkedHead() + Chunk("x"));
    c.Wait(done);
  });
  auto resp = NewClient().Do(Context(), GetRequest(server.URL()));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(*resp->body->Read(10), "x");
  ResponseBody* body = resp->body.get();
  auto start = Clock::now();
  std::thread closer([body] {
    std::this_thread::sleep_for(100ms);
    body->Close();
  });
  auto r = body->Read(10);
  closer.join();
  done.Open();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyClosed));
  EXPECT_TRUE(resp->body->Read(10).error().Is(ErrBodyClosed));
}

TEST_P(HTTPClientTest, HeadRequestHasNoBody) {
  FakeServer server([](FakeConn& c) {
    while (c.ReadRequest()) {
      // A HEAD answer declares a length but carries no body.
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 123\r\n\r\n")) return;
    }
  });
  ClientRequest req = GetRequest(server.URL());
  req.method = "HEAD";
  auto resp = NewClient().Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("Content-Length"), "123");
  auto body = resp->body->ReadAll(10);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "");
}

}  // namespace
}  // namespace vastolin::net
