// The client's own transport for plain http: which requests it takes, that
// it writes what curl writes, and its pool of idle connections (kept per
// origin, bounded, never reused after an unclean or closing response, and
// a request retried once when a reused connection turns out dead).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::net {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::ChunkedHead;
using testing::Chunk;
using testing::FakeConn;
using testing::FakeServer;
using testing::Gate;
using testing::LastChunk;
using testing::Response;

ClientOptions directOptions() {
  ClientOptions o;
  o.proxy = "";
  return o;
}

ClientRequest plainGet(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

// The proxy variables curl reads, set as a case asks and restored after.
class proxyEnvironment {
 public:
  explicit proxyEnvironment(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
  }
  ~proxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  proxyEnvironment(const proxyEnvironment&) = delete;
  proxyEnvironment& operator=(const proxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(OwnTransport, TakesPlainHTTPStraightToTheOriginOnly) {
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> proxy;
    std::vector<std::pair<const char*, const char*>> env;
    bool own;
  };
  const std::string kProxy = "http://proxy.test:3128";
  const Case cases[] = {
      {"plain http, no proxy", "http://127.0.0.1:8080/v1/models", "", {}, true},
      {"scheme in capitals", "HTTP://127.0.0.1:8080/v1", "", {}, true},
      {"a name and an IPv6 address", "http://[::1]:8080/v1", "", {}, true},
      {"https", "https://127.0.0.1:8443/v1", "", {}, false},
      {"a proxy of the options", "http://127.0.0.1:8080/v1", kProxy, {}, false},
      {"the options say no proxy, whatever the environment", "http://127.0.0.1/v1", "",
       {{"http_proxy", "http://proxy.test:1"}}, true},
      {"nothing in the environment", "http://127.0.0.1/v1", std::nullopt, {}, true},
      {"http_proxy", "http://127.0.0.1/v1", std::nullopt, {{"http_proxy", "http://proxy.test:1"}}, false},
      // curl reads only the lower-case name for http.
      {"HTTP_PROXY alone", "http://127.0.0.1/v1", std::nullopt, {{"HTTP_PROXY", "http://proxy.test:1"}}, true},
      {"all_proxy", "http://127.0.0.1/v1", std::nullopt, {{"all_proxy", "socks5://proxy.test:1"}}, false},
      {"ALL_PROXY", "http://127.0.0.1/v1", std::nullopt, {{"ALL_PROXY", "http://proxy.test:1"}}, false},
      // An empty variable counts as unset, so all_proxy applies.
      {"empty http_proxy", "http://127.0.0.1/v1", std::nullopt,
       {{"http_proxy", ""}, {"all_proxy", "http://proxy.test:1"}}, false},
      {"no_proxy *", "http://127.0.0.1/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"no_proxy", "*"}}, true},
      {"no_proxy names the address", "http://127.0.0.1:9/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"no_proxy", "example.test, 127.0.0.1"}}, true},
      {"no_proxy names a parent domain", "http://api.example.test/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"no_proxy", ".example.test"}}, true},
      {"no_proxy names another domain that ends alike", "http://notexample.test/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"no_proxy", "example.test"}}, false},
      {"NO_PROXY when no_proxy is unset", "http://localhost:8080/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"NO_PROXY", "localhost"}}, true},
      // Address ranges are curl's to read.
      {"no_proxy range", "http://127.0.0.1/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"no_proxy", "127.0.0.0/8"}}, false},
      {"a name is no address", "http://127.0.0.1/v1", std::nullopt,
       {{"http_proxy", "http://proxy.test:1"}, {"no_proxy", "0.0.1"}}, false},
      {"user information", "http://user:pw@127.0.0.1/v1", "", {}, false},
      {"dot segments", "http://127.0.0.1/v1/../models", "", {}, false},
      {"characters a URL does not hold", "http://127.0.0.1/v1/{x}", "", {}, false},
      {"port out of range", "http://127.0.0.1:70000/v1", "", {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    proxyEnvironment env(tc.env);
    ClientOptions o;
    o.proxy = tc.proxy;
    EXPECT_EQ(internal::OwnTransport(tc.url, o), tc.own) << tc.url;
  }
}

// What the fake server read, in a form two transports can be compared in:
// the fields sorted, names lower-cased.
struct wireRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  friend bool operator==(const wireRequest&, const wireRequest&) = default;
};

std::ostream& operator<<(std::ostream& os, const wireRequest& r) {
  os << r.method << " " << r.target << " [";
  for (const auto& [k, v] : r.fields) os << k << ": " << v << "; ";
  return os << "] " << r.body.size() << " body bytes";
}

wireRequest wireOf(const testing::FakeRequest& r) {
  wireRequest w{r.method, r.target, {}, r.body};
  for (const auto& f : r.headers) w.fields.emplace_back(base::ASCIIToLower(f.key), f.value);
  std::sort(w.fields.begin(), w.fields.end());
  return w;
}

// Whatever the caller asks, the own transport puts on the wire what curl
// does: request line, Host, defaults, the caller's fields and the framing.
TEST(OwnTransport, WritesTheRequestsCurlWrites) {
  FakeServer server(FakeServer::Reply(Response(200, "")));
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    std::string body;
    Headers headers;
  };
  const std::string base = server.URL();
  const Case cases[] = {
      {"get with a query and a fragment", server.URL("/v1/models?x=1&y=%20#frag"), "GET", "", {}},
      {"no path", "http://127.0.0.1:" + port, "GET", "", {}},
      {"a name", "http://localhost:" + port + "/p", "GET", "", {}},
      {"a name in capitals", "http://LocalHost:" + port + "/p", "GET", "", {}},
      {"get with a body", server.URL("/q"), "GET", "q", {}},
      {"post without a body", server.URL("/p"), "POST", "", {}},
      {"post with fields", server.URL("/v1/chat/completions"), "POST", "{\"a\":1}",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"Accept", "text/event-stream"}}},
      {"put", server.URL("/r"), "PUT", "x", {}},
      {"patch without a body", server.URL("/r"), "PATCH", "", {}},
      {"delete", server.URL("/r"), "DELETE", "", {}},
      {"delete with a body", server.URL("/r"), "DELETE", "gone", {}},
      {"options", server.URL("/"), "OPTIONS", "", {}},
      {"head", server.URL("/h"), "HEAD", "", {}},
      {"fields of the caller", server.URL("/f"), "POST", "b",
       {{"X-Empty", ""},
        {"User-Agent", "caller/1"},
        {"Host", "example.test"},
        {"Content-Length", "99"},
        {"Transfer-Encoding", "chunked"}}},
  };
  ClientOptions o = directOptions();
  o.user_agent = "vastolin-test";
  HTTPClient own(o);
  HTTPClient curl = internal::CurlOnlyClient(o);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(internal::OwnTransport(tc.url, o));
    std::vector<wireRequest> seen;
    for (const HTTPClient* client : {&own, &curl}) {
      ClientRequest req;
      req.method = tc.method;
      req.url = tc.url;
      req.body = tc.body;
      req.headers = tc.headers;
      size_t before = server.Requests().size();
      auto resp = client->Do(Context(), req);
      ASSERT_TRUE(resp) << resp.error().Message();
      ASSERT_TRUE(resp->body->ReadAll(100));
      auto reqs = server.Requests();
      ASSERT_EQ(reqs.size(), before + 1);
      seen.push_back(wireOf(reqs.back()));
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

TEST(OwnTransport, HTTPSGoesThroughCurl) {
  // A peer that answers in plain text at once: the own transport would
  // read it as an answer; curl, speaking TLS, cannot.
  FakeServer server([](FakeConn& c) {
    c.Write(Response(200, "plain"));
    c.WaitPeerClosed(5s);
  });
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/v1";
  ClientRequest req = plainGet(url);
  req.timeout = 20s;
  auto resp = HTTPClient(directOptions()).Do(Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("get " + url + ": curl: ")) << resp.error().Message();
}

// Each origin has idle connections of its own, and no more of them than
// the client keeps.
TEST(OwnTransport, IdleConnectionsAreKeptPerOriginAndBounded) {
  Gate finish;
  auto held = [&](FakeConn& c) {
    while (auto req = c.ReadRequest()) {
      if (req->target == "/held") {
        // The body ends only once the test lets it.
        if (!c.Write(ChunkedHead() + Chunk("part")) || !c.Wait(finish)) return;
        if (!c.Write(LastChunk())) return;
        continue;
      }
      if (!c.Write(Response(200, "at " + req->target))) return;
    }
  };
  FakeServer a(held);
  FakeServer b(held);
  ClientOptions o = directOptions();
  o.max_idle_handles = 2;
  HTTPClient client(o);

  for (const FakeServer* s : {&a, &b, &a, &b, &a}) {
    auto resp = client.Do(Context(), plainGet(s->URL("/x")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*resp->body->ReadAll(100), "at /x");
  }
  EXPECT_EQ(a.Connections(), 1);
  EXPECT_EQ(b.Connections(), 1);
  EXPECT_EQ(internal::IdleConnections(client, a.URL()), 1u);
  EXPECT_EQ(internal::IdleConnections(client, b.URL()), 1u);

  // Three bodies in flight at once need three connections; two stay.
  std::vector<ClientResponse> open;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context(), plainGet(a.URL("/held")));
    ASSERT_TRUE(resp) << resp.error().Message();
    open.push_back(std::move(*resp));
  }
  EXPECT_EQ(a.Connections(), 3);
  EXPECT_EQ(internal::IdleConnections(client, a.URL()), 0u);
  finish.Open();
  for (auto& resp : open) EXPECT_EQ(*resp.body->ReadAll(100), "part");
  EXPECT_EQ(internal::IdleConnections(client, a.URL()), 2u);
  EXPECT_EQ(internal::IdleConnections(client, b.URL()), 1u);

  auto again = client.Do(Context(), plainGet(a.URL("/y")));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again->body->ReadAll(100), "at /y");
  EXPECT_EQ(a.Connections(), 3);
}

// A connection is reused after a response that ends where its framing
// says and leaves the connection open, and only then.
TEST(OwnTransport, ReusesAConnectionOnlyAfterACleanOpenEnd) {
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
    bool close_after;  // the server ends the connection after answering
    std::string body;  // what the client reads of each answer
    bool reused;
  };
  const Case cases[] = {
      {"length", "GET", Response(200, "ok"), false, "ok", true},
      {"chunked", "GET", ChunkedHead() + Chunk("o") + Chunk("k") + LastChunk(), false, "ok", true},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, "", true},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 123\r\n\r\n", false, "", true},
      {"an interim answer first", "GET", "HTTP/1.1 100 Continue\r\n\r\n" + Response(200, "ok"), false, "ok", true},
      {"HTTP/1.0 kept alive", "GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       false, "ok", true},
      {"connection close", "GET", Response(200, "ok", {"Connection: close"}), false, "ok", false},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok", false},
      {"ended by closing", "GET", "HTTP/1.1 200 OK\r\n\r\nok", true, "ok", false},
      {"bytes after the answer", "GET", Response(200, "ok") + "HTTP/1.1 200 OK\r\n", false, "ok", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer server([&](FakeConn& c) {
      while (c.ReadRequest()) {
        if (!c.Write(tc.answer)) return;
        if (tc.close_after) return;
      }
    });
    HTTPClient client(directOptions());
    for (int i = 0; i < 2; ++i) {
      ClientRequest req = plainGet(server.URL("/r"));
      req.method = tc.method;
      auto resp = client.Do(Context(), req);
      ASSERT_TRUE(resp) << resp.error().Message();
      auto body = resp->body->ReadAll(100);
      ASSERT_TRUE(body) << body.error().Message();
      EXPECT_EQ(*body, tc.body);
    }
    EXPECT_EQ(server.Connections(), tc.reused ? 1 : 2);
    EXPECT_EQ(server.Requests().size(), 2u);
  }
}

// An idle connection whose peer has ended it is dropped when it is taken,
// before a request goes out on it. The peer here still reads, so a request
// sent on it anyway would show up twice (there, and again on the retry).
TEST(OwnTransport, AnIdleConnectionThePeerEndedIsNotUsed) {
  Gate ended;
  std::atomic<int> conns{0};
  FakeServer server([&](FakeConn& c) {
    const int n = conns.fetch_add(1);
    if (!c.ReadRequest() || !c.Write(Response(200, n == 0 ? "first" : "second"))) return;
    if (n == 0) {
      c.CloseWrite();
      ended.Open();
      c.ReadRequest();
      return;
    }
    while (c.ReadRequest() && c.Write(Response(200, "more"))) {
    }
  });
  HTTPClient client(directOptions());
  auto first = client.Do(Context(), plainGet(server.URL()));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first->body->ReadAll(100), "first");
  ASSERT_TRUE(ended.Wait());
  // Time for the end to travel to the client's side of the connection.
  std::this_thread::sleep_for(200ms);
  auto second = client.Do(Context(), plainGet(server.URL()));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second->body->ReadAll(100), "second");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A request on a reused connection that ends before any byte of an answer
// (the peer had closed it as the request went out) goes once more on a
// fresh connection, body and all; a connection that began an answer, or a
// fresh one, is not tried again.
TEST(OwnTransport, ARequestOnADeadReusedConnectionIsRetriedOnce) {
  struct Case {
    const char* name;
    // What the first connection does with the second request, and every
    // later connection with its first.
    std::function<void(FakeConn&)> first, later;
    bool ok;
    int connections;
  };
  auto answer = [](FakeConn& c) { c.Write(Response(200, "answered")); };
  auto close = [](FakeConn& c) { c.Close(); };
  auto reset = [](FakeConn& c) { c.Reset(); };
  auto half_head = [](FakeConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-");
    c.Close();
  };
  const Case cases[] = {
      {"closed unanswered", close, answer, true, 2},
      {"reset unanswered", reset, answer, true, 2},
      {"closed unanswered on the fresh one too", close, close, false, 2},
      {"closed inside the head", half_head, answer, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> conns{0};
    FakeServer server([&](FakeConn& c) {
      if (conns.fetch_add(1) > 0) {
        if (c.ReadRequest()) tc.later(c);
        return;
      }
      if (!c.ReadRequest() || !c.Write(Response(200, "first"))) return;
      if (c.ReadRequest()) tc.first(c);
    });
    HTTPClient client(directOptions());
    auto first = client.Do(Context(), plainGet(server.URL("/one")));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first->body->ReadAll(100), "first");

    ClientRequest post = plainGet(server.URL("/two"));
    post.method = "POST";
    post.body = "the body";
    post.timeout = 20s;
    auto second = client.Do(Context(), post);
    if (tc.ok) {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_EQ(*second->body->ReadAll(100), "answered");
    } else {
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().Is(ErrUnexpectedEOF)) << second.error().Message();
    }
    EXPECT_EQ(server.Connections(), tc.connections);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(tc.connections + 1));
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].target, "/two");
      EXPECT_EQ(reqs[i].body, "the body");
    }
  }
}

}  // namespace
}  // namespace vastolin::net
