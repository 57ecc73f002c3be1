/*
 * Checks the prepare hook, a local HTTP service that may hand back a smaller version of a client's
 * request body. The first tests cover construction: which URLs are accepted, which addresses are
 * dialled and how the time limit is derived. The call tests then run a hook against fake servers
 * on this machine and look at both sides, the result returned and the requests the server
 * recorded. The last test covers the counters, which belong to the hook and read as zero when a
 * configuration has none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "base/eventually.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "net/fake_server.h"
#include "support/fake_upstream.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;

// An empty URL is a success that holds a null pointer, not an error, so a caller has to check both
// the result and the pointer before using the hook.
TEST(NewPrepareHook, EmptyURLGivesNoHook) {
  auto got = newPrepareHook("", 500);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
}

TEST(NewPrepareHook, URLRules) {
  struct Case {
    std::string url;
    const base::Error* want;  // null: accepted
  };
  const base::Error* kURL = &ErrPrepareHookURL;
  const base::Error* kLoop = &ErrPrepareHookNotLoopback;
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/prepare", nullptr},
      {"http://127.8.9.10/", nullptr},
      {"HTTP://127.0.0.1", nullptr},
      {"http://[::1]:9000/p?q=1", nullptr},
      {"http://[::ffff:127.0.0.1]:9000/", nullptr},
      {"http://localhost:9000/prepare", nullptr},
      {"http://LocalHost/", nullptr},
      {"http://user:pw@127.0.0.1:1/", nullptr},
      {"https://127.0.0.1/", kURL},
      {"ftp://127.0.0.1/", kURL},
      {"127.0.0.1:9000", kURL},
      {"/prepare", kURL},
      {"http:///prepare", kURL},
      {"http:prepare", kURL},
      {"http://", kURL},
      {" http://127.0.0.1/", kURL},
      {"http://127.0.0.1:99999/", kURL},
      {"http://127.0.0.1:0/", kURL},
      {"http://127.0.0.1:port/", kURL},
      {"http://[::1/", kURL},
      {"http://10.0.0.8:9000/", kLoop},
      {"http://0.0.0.0/", kLoop},
      {"http://[::]/", kLoop},
      {"http://[::ffff:10.0.0.1]/", kLoop},
      {"http://127.1/", kLoop},
      {"http://2130706433/", kLoop},
      {"http://localhost./", kLoop},
      {"http://sub.localhost/", kLoop},
      {"http://localhost.example.com/", kLoop},
      {"http://example.com/", kLoop},
      {"http://[v1.x]/", kLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = newPrepareHook(c.url, 0);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_NE(*got, nullptr);
      // URL() gives back the configured text as it was written, letter case and user part
      // included, and not a normalised form.
      EXPECT_EQ((*got)->URL(), c.url);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    }
  }
  // The message texts are compared in full, so rewording either error means changing this test
  // too.
  EXPECT_EQ(ErrPrepareHookURL.Message(), "prepare_hook.url must be an http loopback URL");
  EXPECT_EQ(ErrPrepareHookNotLoopback.Message(),
            "prepare_hook.url must point at a loopback address (127.0.0.1, ::1 or localhost)");
}

TEST(NewPrepareHook, LocalhostIsDialledAsLoopbackLiterals) {
  // The name is never resolved: a resolver could point it anywhere.
  auto hook = newPrepareHook("http://LocalHost:9000/prepare?x=1", 0).value();
  // A localhost URL yields two targets, IPv4 before IPv6, with port, path and query carried over.
  // The second member keeps the host and port as configured for the Host header, since the dialled
  // URL no longer holds the name.
  EXPECT_EQ(hook->Targets(), (std::vector<PrepareTarget>{
                                 {"http://127.0.0.1:9000/prepare?x=1", "LocalHost:9000"},
                                 {"http://[::1]:9000/prepare?x=1", "LocalHost:9000"},
                             }));
  auto noPort = newPrepareHook("http://localhost/p", 0).value();
  EXPECT_EQ(noPort->Targets(), (std::vector<PrepareTarget>{{"http://127.0.0.1/p", "localhost"},
                                                          {"http://[::1]/p", "localhost"}}));

  auto literal = newPrepareHook("http://[::1]:9000/p", 0).value();
  // An address literal needs no replacement, so there is one target and its host override is
  // empty.
  EXPECT_EQ(literal->Targets(), (std::vector<PrepareTarget>{{"http://[::1]:9000/p", ""}}));
}

TEST(NewPrepareHook, TimeLimit) {
  // Zero and negative limits both mean the default of 300 ms, not an immediate timeout.
  EXPECT_EQ(newPrepareHook("http://127.0.0.1/", 0).value()->Timeout(), 300ms);
  EXPECT_EQ(newPrepareHook("http://127.0.0.1/", -5).value()->Timeout(), 300ms);
  EXPECT_EQ(newPrepareHook("http://127.0.0.1/", 1500).value()->Timeout(), 1500ms);
  // Far beyond any sensible limit, the limit saturates instead of wrapping.
  EXPECT_GT(newPrepareHook("http://127.0.0.1/", INT64_MAX).value()->Timeout(), 24h * 365 * 100);
}

// The body a client sent, as the hook calls below carry it.
const std::string kHookBody =
    R"({"model":"m","messages":[{"role":"user","content":"please summarise the attached notes for me"}]})";

// A JSON object of exactly n bytes.
std::string objectOfSize(size_t n) { return "{\"x\":\"" + std::string(n - 8, 'a') + "\"}"; }

// The check here does not stop the test, and a refused URL comes back as a null pointer, so
// callers assert on the result before they use it. The default of 5 seconds replaces the hook's
// own 300 ms to leave room for a slow machine.
std::shared_ptr<PrepareHook> hookAt(const std::string& url, int64_t timeoutMs = 5000) {
  auto hook = newPrepareHook(url, timeoutMs);
  EXPECT_TRUE(hook.has_value()) << hook.error().Message();
  return hook.value_or(nullptr);
}

// A call has three outcomes: an error, an empty optional that means the original body stays, or a
// string that replaces it.
TEST(PrepareHookCall, WhatTheReplyMakesOfTheBody) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::optional<std::string> want;  // the new body; none: unchanged
    std::string wantErr;              // empty: no error
  };
  const std::string smaller = R"({"model":"m" , "messages":[ ]})";
  // A replacement must be a JSON object and strictly shorter than the body sent; equal length is
  // already an error. The accepted object has odd spacing on purpose: it has to come back with the
  // same bytes, which parsing and writing it again would not give. In the last case the filler
  // alone fills the limit, so the text around it pushes the reply over.
  const std::vector<Case> cases = {
      {"a smaller object, kept byte for byte", 200, R"({"unchanged":false,"request":)" + smaller + " }", smaller, ""},
      {"member names in another case", 200, R"({"Unchanged":false,"REQUEST":)" + smaller + "}", smaller, ""},
      {"unchanged wins over a request", 200, R"({"unchanged":true,"request":)" + smaller + "}", std::nullopt, ""},
      {"no request member", 200, R"({"unchanged":false})", std::nullopt, ""},
      {"a null reply", 200, "null", std::nullopt, ""},
      {"a server error", 500, R"({"request":{}})", std::nullopt, "hook status 500"},
      {"a request of the same size", 200, R"({"request":)" + objectOfSize(kHookBody.size()) + "}", std::nullopt,
       "prepared request is not smaller"},
      {"a larger request", 200, R"({"request":)" + objectOfSize(kHookBody.size() + 40) + "}", std::nullopt,
       "prepared request is not smaller"},
      {"an array", 200, R"({"request":[1,2]})", std::nullopt, "hook request is not a json object"},
      {"a null request", 200, R"({"request":null})", std::nullopt, "hook request is not a json object"},
      {"a text request", 200, R"({"request":"{}"})", std::nullopt, "hook request is not a json object"},
      {"not json", 200, "<html>busy</html>", std::nullopt, "hook reply is not json"},
      {"an array reply", 200, "[]", std::nullopt, "hook reply is not json"},
      {"unchanged of the wrong type", 200, R"({"unchanged":"yes","request":{}})", std::nullopt,
       "hook reply is not json"},
      {"a reply beyond 32 MiB", 200, R"({"request":")" + std::string(kPrepareReplyLimit, 'a') + "\"}",
       std::nullopt, "hook reply unreadable or too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai::testing::FakeUpstream hookServer(
        [&](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, c.status, "application/json", c.reply); });
    // Reading a reply of 32 MiB takes long on a loaded machine: the hook's
    // limit bounds only a hang here.
    auto hook = hookAt(hookServer.URL("/prepare"), 120'000);
    ASSERT_TRUE(hook);
    auto got = hook->call(base::Context(), "chat", kHookBody, net::Headers{});
    // One request per call, failures included: a bad status or an unreadable reply is not tried
    // again.
    ASSERT_EQ(hookServer.Requests().size(), 1u);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PrepareHookCall, ATimeLimitBeyondAnyUseNeverRunsOut) {
  // A hook that takes its time: a limit that wrapped around into the past
  // would cut the call before the answer.
  ai::testing::FakeUpstream hookServer([](net::ResponseWriter& w, const SeenRequest&) {
    std::this_thread::sleep_for(100ms);
    WriteReply(w, 200, "application/json", R"({"unchanged":true})");
  });
  // Both values are far larger than a real limit. The first is the largest setting in seconds
  // turned into milliseconds, the second the largest the type can hold, where adding the limit to
  // the current time would overflow without saturation.
  for (const int64_t timeoutMs : {kMaxSettingSeconds * 1000, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(timeoutMs);
    auto hook = hookAt(hookServer.URL("/prepare"), timeoutMs);
    ASSERT_TRUE(hook);
    auto got = hook->call(base::Context(), "chat", kHookBody, net::Headers{});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, std::nullopt);
  }
}

TEST(PrepareHookCall, SendsTheKindTheBodyAndTheSessionHeaders) {
  ai::testing::FakeUpstream hookServer([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", R"({"unchanged":true})");
  });
  auto hook = hookAt(hookServer.URL("/prepare?v=1"));
  ASSERT_TRUE(hook);
  net::Headers in;
  in.Add("X-Brov-Session", "s-1");
  in.Add("X-Brov-Session", "s-2");
  in.Set("X-Brov-Agent", "agent/7");
  in.Set("Authorization", "Bearer client-key");
  in.Set("X-Vastolin-Client", "coder");
  // The blank in front and the line break at the end must not reach the hook: the body expected
  // below embeds kHookBody without them.
  const std::string body = " " + kHookBody + "\n";
  auto got = hook->call(base::Context(), "anthropic", body, in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, std::nullopt);

  const std::vector<SeenRequest> seen = hookServer.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/prepare");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  // The body is compared as text, so the member order, kind before request, and the lack of spaces
  // between members are part of what is checked.
  EXPECT_EQ(seen[0].body, R"({"kind":"anthropic","request":)" + kHookBody + "}");
  // The client sent this header twice, and only the first value is passed on.
  EXPECT_EQ(seen[0].headers.Values("X-Brov-Session"), std::vector<std::string>{"s-1"});
  EXPECT_EQ(seen[0].headers.Get("X-Brov-Agent"), "agent/7");
  // Nothing else of the client's request goes to the hook, its key least.
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_FALSE(seen[0].headers.Has("X-Vastolin-Client"));
}

TEST(PrepareHookCall, ABodyThatIsNotJSONIsNotSent) {
  ai::testing::FakeUpstream hookServer(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", "{}"); });
  auto hook = hookAt(hookServer.URL("/prepare"));
  ASSERT_TRUE(hook);
  // An empty body, a cut-off object, and two objects in a row. The last one starts with valid
  // JSON, so a check that stopped after the first value would let it through.
  for (std::string body : {"", "{\"model\":", "{} {}"}) {
    SCOPED_TRACE(body);
    auto got = hook->call(base::Context(), "chat", body, net::Headers{});
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().Message().empty());
  }
  // The body is checked before anything is dialled, so the server has seen no request from the
  // three calls.
  EXPECT_TRUE(hookServer.Requests().empty());
}

TEST(PrepareHookCall, ARedirectIsTheReplyAndIsNotFollowed) {
  ai::testing::FakeUpstream elsewhere(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", R"({"request":{}})"); });
  // The target server is declared first because this handler holds a reference to it; locals are
  // destroyed in reverse order, so it outlives the handler.
  ai::testing::FakeUpstream hookServer([&](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 301, "", "", {{"Location", elsewhere.URL("/prepare")}});
  });
  auto hook = hookAt(hookServer.URL("/prepare"));
  ASSERT_TRUE(hook);
  auto got = hook->call(base::Context(), "chat", kHookBody, net::Headers{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "hook status 301");
  // If the redirect were followed, the reply there would be an object smaller than the body and
  // the call would succeed, so the empty list matters as much as the error above.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(PrepareHookCall, AHookThatIsDownSlowOrLeftIsUnreachable) {
  // Takes the request and answers nothing until the caller hangs up.
  net::testing::FakeServer stall([](net::testing::FakeConn& c) {
    if (c.ReadRequest()) c.WaitPeerClosed();
  });

  auto down = hookAt(support::FakeUpstream::refusedURL());
  ASSERT_TRUE(down);
  auto refused = down->call(base::Context(), "chat", kHookBody, net::Headers{});
  ASSERT_FALSE(refused.has_value());
  // A refused connection, an expired limit and a cancelled caller share one message, so the text
  // does not tell them apart.
  EXPECT_EQ(refused.error().Message(), "hook unreachable or timed out");

  // A limit that the request reaches the hook within, even on a loaded
  // machine, and that runs out while the hook says nothing.
  auto slow = hookAt(stall.URL("/prepare"), 1000);
  ASSERT_TRUE(slow);
  auto timedOut = slow->call(base::Context(), "chat", kHookBody, net::Headers{});
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().Message(), "hook unreachable or timed out");
  // This also sets the base for the next step: the refused call went elsewhere, so the stalled
  // server stands at one request and the next call makes it two.
  EXPECT_TRUE(vastolin::testing::Eventually([&] { return stall.Requests().size() == 1; }));

  // The client goes away, once the hook has the request, long before the
  // hook's own limit.
  auto patient = hookAt(stall.URL("/prepare"), 600'000);
  ASSERT_TRUE(patient);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The call below blocks this thread, so the cancel has to come from another one. It waits for
  // the second request to arrive, which makes sure that a call in progress is cancelled and not
  // one that has yet to start.
  std::thread leaver([&stall, cancel = cancel] {
    (void)vastolin::testing::Eventually([&] { return stall.Requests().size() == 2; });
    // This runs even when the wait gave up, as its result is ignored; otherwise the call would sit
    // until its 600-second limit.
    cancel();
  });
  auto left = patient->call(ctx, "chat", kHookBody, net::Headers{});
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process.
  leaver.join();
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().Message(), "hook unreachable or timed out");
  EXPECT_EQ(stall.Requests().size(), 2u);
}

TEST(PrepareHookCall, LocalhostIsDialledWithItsOwnHostHeader) {
  ai::testing::FakeUpstream hookServer([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", R"({"request":{"model":"m"}})");
  });
  const std::string port = hookServer.URL().substr(hookServer.URL().rfind(':') + 1);
  auto hook = hookAt("http://localhost:" + port + "/prepare");
  ASSERT_TRUE(hook);
  auto got = hook->call(base::Context(), "responses", kHookBody, net::Headers{});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, std::optional<std::string>(R"({"model":"m"})"));
  ASSERT_EQ(hookServer.Requests().size(), 1u);
  // The request went to an address literal, but the Host header carries the name and port from the
  // configuration.
  EXPECT_EQ(hookServer.Requests()[0].headers.Get("Host"), "localhost:" + port);
}

TEST(PrepareStats, CountersInTheirOrderAndZeroWithoutAHook) {
  const PrepareStats stats{.Applied = 1, .Skipped = 2, .BytesBefore = 300, .BytesAfter = 200};
  // Comparing the dumped text fixes the member order as well as the values.
  EXPECT_EQ(stats.ToJSON().dump(), R"({"applied":1,"skipped":2,"bytes_before":300,"bytes_after":200})");

  auto cfg = ParseCatalog("ai.yaml", "");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // An empty catalog sets up no hook, and the stats function takes that null pointer and returns
  // zeroes.
  EXPECT_EQ(prepareHookStats((*cfg)->prepare.get()), PrepareStats{});
  (*cfg)->prepare = hookAt("http://127.0.0.1:9/");
  ASSERT_TRUE((*cfg)->prepare);
  (*cfg)->prepare->Counters().noteApplied(400, 100);
  (*cfg)->prepare->Counters().noteApplied(100, 20);
  (*cfg)->prepare->Counters().noteSkipped();
  // Sizes add up over the applied calls: 400 + 100 before and 100 + 20 after. The skipped call
  // raises its own counter and adds no bytes.
  EXPECT_EQ(prepareHookStats((*cfg)->prepare.get()),
            (PrepareStats{.Applied = 2, .Skipped = 1, .BytesBefore = 500, .BytesAfter = 120}));
}

}  // namespace
}  // namespace vastolin::gateway
