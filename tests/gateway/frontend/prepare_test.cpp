// Request preparation on the three roads end to end: a client whose policy
// turns compression on, and the prepare hook, change what the fake upstream
// is sent, and the usage rows carry the body sizes before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "base/json.h"
#include "compress/wire.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/frontend/dialect_gateway.h"
#include "gateway/usage/usage_row.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using ai::testing::FakeUpstream;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;
using gateway::testing::reply;
using gateway::testing::upstreamText;
using ::testing::HasSubstr;

// Sends one long tool output through a live gateway and judges preparation by three traces: the
// body the fake upstream received, the byte counts in the usage row, and the prepare hook's
// counters. The request builders in kRoads serve both sides, giving the client's body and the
// shorter body a fake hook answers with, so expected sizes come from the same text. Rows and
// counters are read as totals for a single request, so a test that loops over roads must reset and
// restart the gateway before each send.
constexpr char kPrepareKey[] = "prepare-road-client-key";

// A long, repetitive test log: the tool output that compression folds.
std::string roadTestLog() {
  std::string log;
  // Eighty lines, numbered 0 to 79, come to 3110 bytes: ten of 38 and seventy of 39, newline
  // included.
  for (int i = 0; i < 80; ++i) log += fmt::format("tests/test_api.py::test_case_{} PASSED\n", i);
  return log;
}
constexpr std::string_view kUniqueLine = "test_case_37 PASSED";

struct road {
  // The same string is passed to PrepareWire and compared with the "kind" the hook receives, so it
  // must match the gateway's own spelling.
  std::string kind;  // the preparation kind
  std::string path;
  // A request whose last item is the output of a tool call, given as a
  // JSON text.
  std::string (*body)(std::string_view output);
};

// The order counts: later tests take kRoads[0] as the chat road. The lambdas capture nothing,
// which lets them convert to the plain function pointer in road. Each pastes its argument in
// unescaped, so the caller must pass a complete JSON value, quotes included.
const std::vector<road> kRoads = {
    {"chat", "/v1/chat/completions",
     [](std::string_view output) {
       return R"({"model":"vastolin/model-a","messages":[{"role":"user","content":"run the tests"},)"
              R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
              R"("function":{"name":"run_tests","arguments":"{}"}}]},)"
              R"({"role":"tool","tool_call_id":"call_1","content":)" +
              std::string(output) + "}]}";
     }},
    {"anthropic", "/v1/messages",
     [](std::string_view output) {
       return R"({"model":"vastolin/model-a","max_tokens":64,"messages":[{"role":"user","content":"run it"},)"
              R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"bash","input":{"cmd":"make"}}]},)"
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":)" +
              std::string(output) + "}]}]}";
     }},
    {"responses", "/v1/responses",
     [](std::string_view output) {
       return R"({"model":"vastolin/model-a","store":false,"input":[)"
              R"({"role":"user","content":[{"type":"input_text","text":"run it"}]},)"
              R"({"type":"function_call","call_id":"call_9","name":"bash","arguments":"{\"cmd\":\"make\"}"},)"
              R"({"type":"function_call_output","call_id":"call_9","output":)" +
              std::string(output) + "}]}";
     }},
};

class PrepareRoadTest : public gateway::testing::dialectGatewayTest {
 protected:
  PrepareRoadTest() : dialectGatewayTest(kPrepareKey) {}

  // The catalog: alpha alone, the coder's compression on, more after it.
  static std::string catalogFor(const std::string& upstreamURL, const std::string& more = "") {
    // The added text follows the clients block, so it must start with a top-level key. The quotes
    // around "on" keep a YAML reader from taking it as a boolean.
    return pair(upstreamURL, upstreamURL + "/beta") + "clients:\n  coder:\n    compression: \"on\"\n" + more;
  }

  reply send(const road& r, const std::string& body, const std::string& client) {
    net::Headers h;
    // This name selects the policy: "coder" has an entry in the catalog's clients and "plain" has
    // none there.
    h.Set("X-Vastolin-Client", client);
    h.Set("Content-Type", "application/json");
    if (r.kind == "anthropic") {
      h.Set("x-api-key", kPrepareKey);
      h.Set("anthropic-version", "2023-06-01");
    } else {
      h.Set("Authorization", std::string("Bearer ") + kPrepareKey);
    }
    return gateway->call("POST", r.path, h, body);
  }

  // The only row of the request just served.
  UsageRow onlyRow() {
    std::vector<UsageRow> got = rowsOnceFinal();
    EXPECT_EQ(got.size(), 1u);
    // An empty result has already failed the check above; the default row only keeps the test from
    // reading past the end.
    return got.empty() ? UsageRow{} : got[0];
  }
};

TEST_F(PrepareRoadTest, ACompressingClientSendsAShorterBodyUpstreamOnEachRoad) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok"));
  });
  const std::string output = base::WriteJSONString(roadTestLog());
  for (const road& r : kRoads) {
    SCOPED_TRACE(r.kind);
    const std::string body = r.body(output);
    compress::Options options;
    // These must equal what the policy's "on" stands for, since the byte counts below are compared
    // exactly with this direct call.
    options.LiveZone = options.Crush = options.AfterLastCacheBreakpoint = true;
    auto want = compress::PrepareWire(r.kind, body, options);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    ASSERT_FALSE(want->Body.empty());

    // The same request from a client without a policy, then from the coder.
    std::vector<std::string> sent;
    std::vector<UsageRow> rowOf;
    // The order fixes the indexes used below: 0 is the plain client, 1 the coder.
    for (const char* client : {"plain", "coder"}) {
      gateway.reset();
      start(catalogFor(alpha.URL("/v1")));
      // The upstream outlives the gateways and its list keeps growing, so only the difference
      // shows that this request was sent exactly once.
      const size_t before = alpha.Requests().size();
      reply got = send(r, body, client);
      ASSERT_EQ(got.status, 200) << got.body;
      ASSERT_EQ(alpha.Requests().size(), before + 1);
      sent.push_back(alpha.Requests().back().body);
      rowOf.push_back(onlyRow());
      if (std::string_view(client) == "coder") {
        EXPECT_THAT(got.headers.Get("X-Vastolin-Usage"),
                    HasSubstr(fmt::format("compression_bytes_saved={}", body.size() - want->Body.size())));
      }
    }
    EXPECT_THAT(sent[0], HasSubstr(kUniqueLine));
    EXPECT_THAT(sent[1], ::testing::Not(HasSubstr(kUniqueLine)));
    // The two upstream bodies are compared with each other, not with the client's body, because a
    // road may translate the request on its way.
    EXPECT_LT(sent[1].size(), sent[0].size());

    EXPECT_EQ(rowOf[0].PrepareBytesBefore, 0);
    EXPECT_EQ(rowOf[0].PrepareBytesAfter, 0);
    // Both counts are of the request in the client's dialect, before and after preparation, not of
    // the upstream body.
    EXPECT_EQ(rowOf[1].PrepareBytesBefore, static_cast<int64_t>(body.size()));
    EXPECT_EQ(rowOf[1].PrepareBytesAfter, static_cast<int64_t>(want->Body.size()));
    // At least 15 percent must be saved, in whole numbers: from 3400 bytes, at most 2890 may
    // remain, as 2890 * 100 equals 3400 * 85.
    EXPECT_LE(rowOf[1].PrepareBytesAfter * 100, rowOf[1].PrepareBytesBefore * 85);
  }
}

TEST_F(PrepareRoadTest, TheHooksRewriteIsWhatEachRoadRoutes) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok"));
  });
  // The hook answers each kind with its body, the tool output cut short.
  FakeUpstream hook([](net::ResponseWriter& w, const SeenRequest& seen) {
    const nlohmann::json in = nlohmann::json::parse(seen.body);
    // The rewritten request goes into the reply as a JSON object, not as a quoted string. A kind
    // that matches no road gets no reply written here.
    for (const road& r : kRoads)
      if (r.kind == in["kind"])
        WriteReply(w, 200, "application/json",
                   R"({"unchanged":false,"request":)" + r.body(R"("80 tests passed")") + "}");
  });
  const std::string output = base::WriteJSONString(roadTestLog());
  for (const road& r : kRoads) {
    SCOPED_TRACE(r.kind);
    gateway.reset();
    start(catalogFor(alpha.URL("/v1"), fmt::format("prepare_hook:\n  url: {}\n", hook.URL("/prepare"))));
    const std::string body = r.body(output);
    // The plain client has no compression policy, so the shorter body can only come from the hook.
    reply got = send(r, body, "plain");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_THAT(alpha.Requests().back().body, HasSubstr("80 tests passed"));
    EXPECT_THAT(alpha.Requests().back().body, ::testing::Not(HasSubstr(kUniqueLine)));
    const UsageRow row = onlyRow();
    // Only the "request" value counts, without the wrapper the hook puts around it.
    const int64_t after = static_cast<int64_t>(r.body(R"("80 tests passed")").size());
    EXPECT_EQ(row.PrepareBytesBefore, static_cast<int64_t>(body.size()));
    EXPECT_EQ(row.PrepareBytesAfter, after);
    // Members not named are zero, so this also checks that nothing was skipped. Applied stays 1 on
    // each turn because the restart begins a new count.
    EXPECT_EQ(prepareHookStats(cfg->prepare.get()), (PrepareStats{.Applied = 1, .BytesBefore = row.PrepareBytesBefore,
                                                 .BytesAfter = after}));
  }
}

TEST_F(PrepareRoadTest, AHookWithATimeLimitBeyondAnyUseIsStillCalled) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok"));
  });
  // A hook that takes its time: a limit that wrapped around into the past
  // would cut the call before the answer.
  FakeUpstream hook([](net::ResponseWriter& w, const SeenRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteReply(w, 200, "application/json", R"({"unchanged":false,"request":)" + kRoads[0].body(R"("80 tests passed")") + "}");
  });
  // The limit is the largest signed 64-bit number. Turning it into a finer unit, or adding it to
  // the current time, would overflow.
  start(catalogFor(alpha.URL("/v1"), fmt::format("prepare_hook:\n  url: {}\n  timeout_ms: 9223372036854775807\n",
                                                 hook.URL("/prepare"))));
  reply got = send(kRoads[0], kRoads[0].body(base::WriteJSONString(roadTestLog())), "plain");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(alpha.Requests().back().body, HasSubstr("80 tests passed"));
  EXPECT_EQ(prepareHookStats(cfg->prepare.get()).Applied, 1);
  // A call cut short would still be answered with 200, the request going on unchanged, so the
  // counters are checked as well as the status.
  EXPECT_EQ(prepareHookStats(cfg->prepare.get()).Skipped, 0);
}

TEST_F(PrepareRoadTest, ARequestWhoseHookTimesOutIsRoutedAsItCame) {
  FakeUpstream alpha([](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, 200, "application/json", upstreamText("ok"));
  });
  net::testing::FakeServer stall([](net::testing::FakeConn& c) {
    // The server reads the request and never answers, then waits for the gateway to hang up, so
    // the call can end only through the 100 ms limit.
    if (c.ReadRequest()) c.WaitPeerClosed();
  });
  start(catalogFor(alpha.URL("/v1"), fmt::format("prepare_hook:\n  url: {}\n  timeout_ms: 100\n", stall.URL("/p"))));
  const road& chat = kRoads[0];
  const std::string body = chat.body(base::WriteJSONString(roadTestLog()));
  reply got = send(chat, body, "plain");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(alpha.Requests().back().body, HasSubstr(kUniqueLine));
  const UsageRow row = onlyRow();
  // A skipped hook leaves both counts at zero, as if no preparation were set, rather than
  // recording the unchanged size twice.
  EXPECT_EQ(row.PrepareBytesBefore, 0);
  EXPECT_EQ(row.PrepareBytesAfter, 0);
  EXPECT_EQ(prepareHookStats(cfg->prepare.get()), (PrepareStats{.Skipped = 1}));
  EXPECT_THAT(log.Find("prepare hook skipped"),
              HasSubstr("prepare hook skipped kind=chat reason=hook unreachable or timed out"));
  // The route health report counts the skipped call.
  reply health = gateway->call("GET", "/v1/health", {{"Authorization", std::string("Bearer ") + kPrepareKey}});
  ASSERT_EQ(health.status, 200) << health.body;
  // The whole object is compared, so a member added to the report fails here too.
  EXPECT_EQ(nlohmann::json::parse(health.body)["prepare"],
            nlohmann::json::parse(R"({"applied":0,"skipped":1,"bytes_before":0,"bytes_after":0})"));
}

}  // namespace
}  // namespace vastolin::gateway
