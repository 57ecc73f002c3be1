// Request preparation on its own: which clients get their bodies
// compressed, where the 85% line falls, and what each outcome of the
// prepare hook (a real HTTP service on 127.0.0.1) does to the body, its
// sizes, the hook's counters and the log.
#include "gateway/serving/prepare_request_internal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/fake_upstream.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "net/fake_server.h"
#include "net/request.h"
#include "support/fake_upstream.h"

namespace vastolin::gateway {
namespace prepare_request_test {

using namespace internal;
using namespace std::chrono_literals;
using ai::testing::SeenRequest;
using ai::testing::WriteReply;

// A repetitive test log of n lines, which the compressors fold.
std::string testRunLog(int lines) {
  std::string log;
  for (int i = 0; i < lines; ++i) log += fmt::format("tests/test_api.py::test_case_{} PASSED\n", i);
  return log;
}

// A chat body whose last message is the output of run_tests; filler pads
// the system message, which compression never touches.
std::string toolTurn(int logLines, size_t filler = 0) {
  // The body is joined by hand so that its size is predictable: "f" needs no JSON escaping, so
  // each unit of filler adds exactly one byte. The tool message carries only the call id c1; the
  // name run_tests appears only in the assistant's call, so a policy that protects tools by name
  // has to link the two.
  return R"({"model":"m","messages":[{"role":"system","content":")" + std::string(filler, 'f') +
         R"("},{"role":"user","content":"run the tests"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"run_tests","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":)" +
         base::WriteJSONString(testRunLog(logLines)) + "}]}";
}

// Returns null when the YAML does not parse. The EXPECT records the failure but does not stop the
// test, so callers assert the pointer before using it.
std::shared_ptr<Config> configOf(const std::string& yaml) {
  auto cfg = ParseCatalog("ai.yaml", yaml);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  return cfg.value_or(nullptr);
}

// An empty client or an absent mark sends no header at all, which differs from a mark of blanks:
// that one is sent as a header with a blank value.
net::Request clientRequest(std::string client, std::optional<std::string> preparedMark = std::nullopt) {
  net::RequestInit init;
  init.method = "POST";
  init.target = "/v1/chat/completions";
  if (!client.empty()) init.headers.Set("X-Vastolin-Client", client);
  if (preparedMark) init.headers.Set("X-Brov-Prepared", *preparedMark);
  return net::Request::Make(std::move(init)).value();
}

// Spelling varies on purpose. " On " and "ON" must both count as on, "Run_Tests" must protect the
// tool called run_tests, and Exact and exact differ only in case but hold opposite settings, so a
// lookup that ignored case from the start could pick the wrong one.
const std::string kPolicies = R"(clients:
  coder:
    compression: " On "
  Mixed-Case:
    compression: "on"
  quiet:
    compression: "off"
  keeper:
    compression: "on"
    protect_tools: ["Run_Tests"]
  Exact:
    compression: "off"
  exact:
    compression: "ON"
)";

TEST(PrepareRequest, TheClientPolicyDecidesWhoIsCompressed) {
  struct Case {
    const char* name;
    std::string client;
    std::optional<std::string> mark;  // X-Brov-Prepared
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"compression on, any case and blanks", "coder", std::nullopt, true},
      {"a policy whose name differs in case", "mixed-CASE", std::nullopt, true},
      {"the exact name before one in another case", "Exact", std::nullopt, false},
      {"the exact name, on", "exact", std::nullopt, true},
      {"compression off", "quiet", std::nullopt, false},
      {"a client without an entry", "stranger", std::nullopt, false},
      {"no client name", "", std::nullopt, false},
      {"the tool output is protected", "keeper", std::nullopt, false},
      {"a body marked as prepared", "coder", "1", false},
      {"a blank mark counts as none", "coder", "  ", true},
  };
  std::shared_ptr<Config> cfg = configOf(kPolicies);
  ASSERT_TRUE(cfg);
  const std::string body = toolTurn(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // prepareRequest may remove the mark header from the request it is given, so each case builds
    // a fresh one.
    net::Request r = clientRequest(c.client, c.mark);
    preparedBody got = prepareRequest(*cfg, r, "chat", body);
    if (c.compressed) {
      // Multiplying both sides keeps the 85% comparison in whole numbers, with no rounding at the
      // line.
      EXPECT_LT(got.body.size() * 100, body.size() * 85);
      EXPECT_EQ(got.result, (PrepareResult{static_cast<int64_t>(body.size()), static_cast<int64_t>(got.body.size())}));
      EXPECT_NE(got.body.find(R"("role":"tool","tool_call_id":"c1","content":)"), std::string::npos);
      // A line from the middle of the log is gone while the tool message around it is still there:
      // the output was folded, not the message dropped.
      EXPECT_EQ(got.body.find("test_case_37 PASSED"), std::string::npos);
    } else {
      EXPECT_EQ(got.body, body);
      // An untouched body reports a default result, not its own size twice.
      EXPECT_EQ(got.result, PrepareResult{});
    }
    // A non-blank mark goes no further; a blank one stays as sent.
    EXPECT_EQ(r.Header().Has("X-Brov-Prepared"), c.mark && c.mark->find_first_not_of(' ') == std::string::npos);
  }
}

TEST(PrepareRequest, OnlyKindsWithABodyViewAreCompressed) {
  std::shared_ptr<Config> cfg = configOf(kPolicies);
  ASSERT_TRUE(cfg);
  // The policy is a reference into the configuration, so cfg has to stay alive while it is used.
  const ClientPolicy& policy = cfg->settings().Clients.at("coder");
  EXPECT_TRUE(compressTurn("chat", toolTurn(60), policy).has_value());
  // The policy is the one that just allowed compression, so these refusals come from the kind, the
  // empty body and the cut-off JSON alone.
  EXPECT_EQ(compressTurn("embeddings", toolTurn(60), policy), std::nullopt);
  EXPECT_EQ(compressTurn("chat", "", policy), std::nullopt);
  EXPECT_EQ(compressTurn("chat", "{\"messages\":", policy), std::nullopt);
}

TEST(PrepareRequest, ACompressedBodyIsUsedUpTo85PercentAndTheHookIsAskedBeyond) {
  std::shared_ptr<Config> cfg = configOf(kPolicies);
  ASSERT_TRUE(cfg);
  const ClientPolicy& policy = cfg->settings().Clients.at("coder");
  // The saving of the log does not depend on the filler; pick a log whose
  // saving S lets a body of 20·S/3 bytes end at exactly 85%.
  int lines = 40;
  size_t saved = 0;
  for (; lines < 90; ++lines) {
    const std::string body = toolTurn(lines);
    std::optional<std::string> out = compressTurn("chat", body, policy);
    // Without a result there is no saving to measure, and reading its size below would be invalid.
    ASSERT_TRUE(out);
    saved = body.size() - out->size();
    if (saved % 3 == 0) break;
  }
  ASSERT_EQ(saved % 3, 0u);
  // Ending at 85% means saving 15%, or 3/20, of the body, so the body must be 20/3 of the saving.
  // A saving of 1500 bytes, for instance, needs a body of 10000, which ends at 8500. Only a saving
  // divisible by 3 gives a whole number of bytes.
  const size_t exactSize = saved * 20 / 3;
  // This needs the unpadded body to be no larger than exactSize, which holds when it already
  // shrinks to 85% or less; otherwise the unsigned subtraction would wrap.
  const size_t filler = exactSize - toolTurn(lines).size();

  ai::testing::FakeUpstream hookServer(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", R"({"unchanged":true})"); });
  cfg->prepare = newPrepareHook(hookServer.URL("/prepare"), 0).value();

  const std::string atLine = toolTurn(lines, filler);
  ASSERT_EQ(atLine.size(), exactSize);
  net::Request r = clientRequest("coder");
  preparedBody got = prepareRequest(*cfg, r, "chat", atLine);
  EXPECT_EQ(got.result, (PrepareResult{static_cast<int64_t>(exactSize), static_cast<int64_t>(exactSize - saved)}));
  EXPECT_EQ(got.result.After * 100, got.result.Before * 85);
  // Exactly 85% still counts as enough, so the hook is never contacted.
  EXPECT_TRUE(hookServer.Requests().empty());

  // One byte more and the saving falls short: the body goes to the hook.
  const std::string beyond = toolTurn(lines, filler + 1);
  net::Request r2 = clientRequest("coder");
  got = prepareRequest(*cfg, r2, "chat", beyond);
  // The partly compressed body is discarded: the hook receives the original, and since it answers
  // "unchanged" the original is also what comes back.
  EXPECT_EQ(got.body, beyond);
  EXPECT_EQ(got.result, PrepareResult{});
  ASSERT_EQ(hookServer.Requests().size(), 1u);
  // The request is embedded byte for byte in the envelope, not parsed and written anew.
  EXPECT_EQ(hookServer.Requests()[0].body, R"({"kind":"chat","request":)" + beyond + "}");
}

TEST(PrepareRequest, AMarkedBodyStillGoesToTheHook) {
  std::shared_ptr<Config> cfg = configOf(kPolicies);
  ASSERT_TRUE(cfg);
  ai::testing::FakeUpstream hookServer(
      [](net::ResponseWriter& w, const SeenRequest&) { WriteReply(w, 200, "application/json", R"({"unchanged":true})"); });
  cfg->prepare = newPrepareHook(hookServer.URL("/prepare"), 0).value();
  // The client's policy has compression on, so the mark alone is what keeps this body from being
  // compressed. It does not switch off the hook.
  net::Request r = clientRequest("coder", "yes");
  const std::string body = toolTurn(60);
  preparedBody got = prepareRequest(*cfg, r, "chat", body);
  EXPECT_EQ(got.body, body);
  ASSERT_EQ(hookServer.Requests().size(), 1u);
  EXPECT_FALSE(hookServer.Requests()[0].headers.Has("X-Brov-Prepared"));
}

TEST(PrepareRequest, EachHookOutcomeWithItsSizesCountersAndLogLine) {
  // Takes the request and answers nothing until the caller hangs up.
  net::testing::FakeServer stall([](net::testing::FakeConn& c) {
    // Reading the request first and then holding the connection open makes the caller run into its
    // time limit, not into a closed connection.
    if (c.ReadRequest()) c.WaitPeerClosed();
  });
  const std::string body = toolTurn(10);
  const std::string smaller = R"({"model":"m","messages":[{"role":"user","content":"run the tests"}]})";
  // The padding alone is as long as the body, so with the JSON around it this reply is certain to
  // be larger.
  const std::string larger = R"({"model":"m","pad":")" + std::string(body.size(), 'p') + R"("})";

  struct Case {
    const char* name;
    int status;          // of the hook's reply; 0: a hook that stalls or is down
    std::string reply;
    bool down;
    std::string wantBody;
    PrepareStats wantStats;
    std::string wantLog;  // empty: nothing logged
  };
  const int64_t before = static_cast<int64_t>(body.size());
  const int64_t after = static_cast<int64_t>(smaller.size());
  const std::vector<Case> cases = {
      {"a hook that rewrites", 200, R"({"unchanged":false,"request":)" + smaller + "}", false, smaller,
       {.Applied = 1, .BytesBefore = before, .BytesAfter = after}, ""},
      {"a hook that leaves the body", 200, R"({"unchanged":true})", false, body, {}, ""},
      {"a hook that times out", 0, "", false, body, {.Skipped = 1},
       "prepare hook skipped kind=chat reason=hook unreachable or timed out"},
      {"a hook that redirects", 301, "", false, body, {.Skipped = 1},
       "prepare hook skipped kind=chat reason=hook status 301"},
      {"a hook that answers a larger body", 200, R"({"request":)" + larger + "}", false, body, {.Skipped = 1},
       "prepare hook skipped kind=chat reason=prepared request is not smaller"},
      {"a hook that is down", 0, "", true, body, {.Skipped = 1},
       "prepare hook skipped kind=chat reason=hook unreachable or timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every reply carries a Location header, but it only has meaning for the 301. The expected log
    // line names status 301 itself, so the redirect is reported as a failure and not followed.
    ai::testing::FakeUpstream hookServer([&](net::ResponseWriter& w, const SeenRequest&) {
      WriteReply(w, c.status, "application/json", c.reply, {{"Location", "/elsewhere"}});
    });
    std::shared_ptr<Config> cfg = configOf(kPolicies);
    ASSERT_TRUE(cfg);
    // The down case is tested first because its status is 0 as well; in the other order it would
    // go to the stalling server.
    const std::string url = c.down ? support::FakeUpstream::refusedURL()
                            : c.status == 0 ? stall.URL("/prepare")
                                            : hookServer.URL("/prepare");
    cfg->prepare = newPrepareHook(url, c.status == 0 ? 100 : 0).value();

    // Capture starts after the configuration and the hook are built, so only lines logged from
    // here on are counted.
    vastolin::testing::LogCapture log;
    // A client without a policy: only the hook may change the body.
    net::Request r = clientRequest("stranger");
    preparedBody got = prepareRequest(*cfg, r, "chat", body);
    EXPECT_EQ(got.body, c.wantBody);
    // Sizes are reported only when the hook's body was taken. A skipped hook leaves the default
    // result, though it still raises the Skipped counter.
    const PrepareResult wantSizes =
        c.wantStats.Applied == 1 ? PrepareResult{before, after} : PrepareResult{};
    EXPECT_EQ(got.result, wantSizes);
    // The counters belong to the hook, and each case creates its own, so they start from zero.
    EXPECT_EQ(prepareHookStats(cfg->prepare.get()), c.wantStats);
    std::vector<std::string> lines = log.Lines();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Only the end of the line is compared, which leaves whatever the logger puts in front of
      // the message unchecked.
      EXPECT_TRUE(lines[0].ends_with(c.wantLog)) << lines[0];
    }
  }
}

}  // namespace prepare_request_test
}  // namespace vastolin::gateway
