// probe, status and report as a person runs them: the built executable on a
// machine home whose providers are the fake upstream's routes, with and
// without the service serving that home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "base/time_format.h"
#include "cmd/child_process.h"
#include "cmd/instance.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "net/client.h"
#include "net/fake_server.h"
#include "support/fake_upstream.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using support::FakeUpstream;
using support::UpstreamBehaviour;
using support::UpstreamFault;
using testutil::Child;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// This limit is reached only by a serve that neither prints its ready line nor ends, so a long
// value does not slow a run that works.
constexpr auto kDiagnosticsStartLimit = 90s;

// Secrets planted where a careless report would pick them up.
constexpr std::string_view kAlphaKey = "sk-planted-alpha-4e1b9c";
constexpr std::string_view kBetaKey = "sk-planted-beta-77d0aa";
constexpr std::string_view kLeakyKey = "sk-planted-leaky-0c5f2e";
constexpr std::string_view kUpstreamSecret = "sk-planted-upstream-9a7e31";
constexpr std::string_view kLogSecret = "sk-planted-log-b2c4d8";

// Where the duration stands in a probe line whose fields all fit.
constexpr size_t kDurationColumn = 97;

// The probe line with its duration written "<d>"; the duration must be "-"
// or a positive duration text.
std::string withoutDuration(const std::string& line) {
  // A line of 97 characters or fewer has nothing in the duration column and comes back as it is;
  // the check also keeps the substr calls below within the line. The 97 is the sum of the padded
  // fields before it: 19 for the name, 12 for the enabled flag, 45 for the model and 21 for the
  // outcome.
  if (line.size() <= kDurationColumn) return line;
  const size_t end = line.find(' ', kDurationColumn);
  // When no space follows the duration, end is npos and the length is far too large, which substr
  // cuts at the end of the line. For a line that goes on "12ms keys_tried=1" from the column, d is
  // "12ms" and the result reads "<d> keys_tried=1".
  const std::string d = line.substr(kDurationColumn, end - kDurationColumn);
  if (d == "-") return line;
  // A text that does not parse, or a duration of zero, fails the test here but is still replaced,
  // so the comparison of the lines goes on and shows any other difference.
  auto parsed = base::ParseDuration(d);
  EXPECT_TRUE(parsed.has_value() && *parsed > base::Duration::zero()) << line;
  return line.substr(0, kDurationColumn) + "<d>" + (end == std::string::npos ? "" : line.substr(end));
}

// The lines of probe's output, the result lines without their durations.
std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : base::Split(out, "\n")) {
    // Empty lines are dropped, so a comparison through this helper does not notice a blank line in
    // the output; a test that needs the exact text compares out itself.
    if (l.empty()) continue;
    // A result line is known by lacking both other prefixes. Any unexpected line is therefore kept
    // as a result and makes an ElementsAre check fail instead of being lost.
    const bool result = !l.starts_with("summary: ") && !l.starts_with("not recorded: ");
    lines.push_back(result ? withoutDuration(l) : l);
  }
  return lines;
}

// A home whose providers answer, in priority order: a tool call; a quota
// refusal; nothing (no key); nothing (tools off, disabled); a 400; a 401
// whose text quotes a key.
class DiagnosticsProcessTest : public ::testing::Test {
 protected:
  // The routes come before ai.yaml because their base URLs are written into it. A failed ASSERT
  // here ends the setup, and googletest then skips the test body.
  void SetUp() override {
    auto up = FakeUpstream::Start();
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    upstream_ = std::move(*up);
    upstream_->setRoute("tools", {.fault = UpstreamFault::ToolCalls});
    upstream_->setRoute("quota", {.fault = UpstreamFault::Quota});
    upstream_->setRoute("rejects", {.fault = UpstreamFault::ServerError, .status = 400});
    upstream_->setRoute("leaky", {.fault = UpstreamFault::ServerError,
                                  .status = 401,
                                  .model = "leaky-model",
                                  .errorMessage = fmt::format("invalid api key {}", kUpstreamSecret)});
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    // The port is chosen before serve runs because the same address goes into ai.yaml, the ready
    // line that serve() waits for and the URL that chat() calls.
    addr_ = fmt::format("127.0.0.1:{}", testutil::freeLoopbackPort());
    // Doubled braces come out of fmt as single ones, which makes each provider a YAML flow
    // mapping. alpha, gamma and delta share the tools route, so what sets them apart is their
    // configuration and not the upstream's answer.
    const std::string yaml = fmt::format(
        R"(listen: {addr}
health_probe_interval_sec: -1
probe_spend_limit: 1
providers:
  - {{name: alpha, base_url: "{tools}", api_key_env: ALPHA_KEY, model: fake-model, priority: 1, enabled: true}}
  - {{name: beta, base_url: "{quota}", api_key_env: BETA_KEY, model: fake-model, priority: 2, enabled: true}}
  - {{name: gamma, base_url: "{tools}", api_key_env: GAMMA_KEY, model: fake-model, priority: 3, enabled: true}}
  - {{name: delta, base_url: "{tools}", model: fake-model, supports_tools: false, priority: 4, enabled: false}}
  - {{name: epsilon, base_url: "{rejects}", model: fake-model, tier: free, priority: 5, enabled: true}}
  - {{name: leaky, base_url: "{leaky}", api_key_env: LEAKY_KEY, model: leaky-model, priority: 6, enabled: true}}
)",
        fmt::arg("addr", addr_), fmt::arg("tools", upstream_->baseURL("tools")),
        fmt::arg("quota", upstream_->baseURL("quota")), fmt::arg("rejects", upstream_->baseURL("rejects")),
        fmt::arg("leaky", upstream_->baseURL("leaky")));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/ai.yaml", yaml, 0600));
    // GAMMA_KEY is left out on purpose: gamma names a variable with no value and ends as
    // missing_credentials. epsilon names no variable at all, and its request is still sent.
    ASSERT_FALSE(base::WriteFileAtomic(
        home_ + "/keys.env", fmt::format("ALPHA_KEY={}\nBETA_KEY={}\nLEAKY_KEY={}\n", kAlphaKey, kBetaKey, kLeakyKey),
        0600));
  }

  // Runs the executable on the home to its end.
  struct ran {
    // The value -2 means that no exit code was had. run() returns it when the child outlasts its
    // 120 seconds, so a caller's check for 0 or 1 fails as well.
    int code = -2;
    std::string out, err;
  };
  ran run(const std::vector<std::string>& args) {
    // The counter gives each child a name of its own (run0, run1 and so on) in the one folder they
    // share.
    Child child(VASTOLIN_EXE, args, env(), dir_.path(), fmt::format("run{}", runs_++));
    auto code = child.wait(120s);
    // This is an EXPECT because an ASSERT needs a function that returns void; the caller still
    // gets whatever output there is.
    EXPECT_TRUE(code.has_value()) << "vastolin " << base::JoinStrings(args, " ") << " did not end";
    return {code.value_or(-2), child.out(), child.err()};
  }

  // Starts serve on the home; true once it is ready.
  bool serve() {
    // serve gets no --home and finds the home through VASTOLIN_HOME from env(). The child is held
    // in a member so that it keeps running after this method returns, until the fixture is
    // destroyed.
    server_ = std::make_unique<Child>(VASTOLIN_EXE, std::vector<std::string>{"serve"}, env(), dir_.path(), "serve");
    const std::string ready = fmt::format("ready addr=http://{}", addr_);
    const auto deadline = std::chrono::steady_clock::now() + kDiagnosticsStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->err().find(ready) != std::string::npos) return true;
      // A wait of zero is a poll: a value means that the process has ended and can no longer
      // become ready, so the loop stops without using up the limit.
      if (server_->wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "serve did not become ready:\n" << server_->err();
    return false;
  }

  // A buffered chat request to the service; the reply's status.
  int chat(const std::string& model) {
    // The key file is read on each call and trimmed below, since a line break inside the
    // Authorization header would spoil the request. serve() must have succeeded before.
    auto key = base::ReadFile(home_ + "/gateway.agent.key", 4096);
    EXPECT_TRUE(key.has_value());
    net::ClientOptions options;
    options.proxy = "";
    net::HTTPClient client(options);
    net::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://{}/v1/chat/completions", addr_);
    req.headers.Set("Authorization", "Bearer " + std::string(base::TrimSpace(key.value_or(""))));
    req.headers.Set("Content-Type", "application/json");
    req.body = fmt::format(R"({{"model":"vastolin/{}","messages":[{{"role":"user","content":"hi"}}]}})", model);
    req.timeout = 60s;
    auto resp = client.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    // Zero is no HTTP status. A caller that merely expects something other than 200 would accept
    // it, but the failed expectation above has already marked the test as failed.
    if (!resp) return 0;
    (void)resp->body->ReadAll(1 << 20);
    return resp->status;
  }

  // A missing file reads as empty text, so a comparison of before and after also holds when the
  // file exists at neither time, and fails when a probe creates it.
  std::string capabilities() const {
    return base::ReadFile(home_ + "/" + std::string(gateway::kCapabilitiesFileName), 1 << 20).value_or("");
  }

  // The planted provider keys are not added here; they reach the child through keys.env. HOME
  // points into the temporary folder too, which keeps the child away from the real user's files.
  std::vector<std::string> env() const {
    return testutil::childEnvironment({{"VASTOLIN_HOME", home_}, {"HOME", dir_.path()}});
  }

  // The order of these members matters. home_ is built from dir_, so dir_ must stand first; and as
  // members are destroyed in reverse, server_ goes before the upstream it calls and the folder it
  // works in.
  TempDir dir_;
  std::string home_ = dir_.Join("home");
  std::string addr_;
  std::unique_ptr<FakeUpstream> upstream_;
  std::unique_ptr<Child> server_;
  int runs_ = 0;
};

// One run covers an outcome for each of the six providers, and the runs after it depend on it:
// alpha's allowance must already be spent when the capped run starts.
TEST_F(DiagnosticsProcessTest, ProbePrintsALinePerProviderAndRecordsTheVerdicts) {
  const ran first = run({"probe", "--home", home_});
  // The exit code is 0 although one provider alone is ok: a provider's bad outcome is a result and
  // not a failure of the command. The unreadable catalog at the end of this test gives 1.
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(outputLines(first.out),
              ElementsAre("alpha              enabled=on  fake-model                                   ok                   "
                          "<d> keys_tried=1 http=200 tools=1 prompt=10 completion=4",
                          "beta               enabled=on  fake-model                                   quota                "
                          "<d> keys_tried=1 http=402 error_code=insufficient_quota",
                          // Decided before any model was probed.
                          "gamma              enabled=on  -                                            "
                          "missing_credentials  - keys_tried=0",
                          "delta              enabled=off -                                            "
                          "unsupported_tools    - keys_tried=0",
                          "epsilon            enabled=on  fake-model                                   "
                          "request_rejected     <d> keys_tried=1 http=400",
                          "leaky              enabled=on  leaky-model                                  unusable             "
                          "<d> keys_tried=1 http=401",
                          "summary: total=6 ok=1 quota=1 unsupported_tools=1 missing_credentials=1 unusable=1 "
                          "request_rejected=1"));
  EXPECT_THAT(first.out, Not(HasSubstr("not recorded")));
  // The file is read back through the gateway's own class, which shows that the recorded verdict
  // can be loaded and not just that some file was written.
  gateway::toolCapabilities caps(home_ + "/" + std::string(gateway::kCapabilitiesFileName));
  ASSERT_FALSE(caps.load());
  EXPECT_TRUE(caps.verdicts().isKnownSupported("alpha", "fake-model"));

  // The day's one paid probe of alpha is spent: the send is refused, and
  // the cap shows under its own name and only in the total.
  const ran capped = run({"probe", "--home", home_, "--provider", " ALPHA "});
  // The padded, upper-case " ALPHA " in the arguments still selects alpha, so the name is matched
  // without regard to outer spaces or case.
  ASSERT_EQ(capped.code, 0) << capped.err;
  EXPECT_THAT(outputLines(capped.out),
              ElementsAre("alpha              enabled=on  fake-model                                   local_probe_cap      "
                          "<d> keys_tried=1",
                          "summary: total=1"));

  const ran unknown = run({"probe", "--home", home_, "--provider", "nosuch"});
  ASSERT_EQ(unknown.code, 0) << unknown.err;
  // The whole output is compared as it is, since the duration of a provider that was not probed is
  // "-" and does not vary from run to run.
  EXPECT_EQ(unknown.out,
            "nosuch             enabled=off -                                            not_configured       - "
            "keys_tried=0\nsummary: total=1 not_configured=1\n");

  const ran broken = run({"probe", "--home", dir_.Join("nowhere")});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, StartsWith("vastolin: read provider catalog " + dir_.Join("nowhere/ai.yaml")));
  EXPECT_EQ(broken.out, "");
}

// Another process registered in instance.json answers /healthz: the probe
// prints its results and writes nothing.
TEST_F(DiagnosticsProcessTest, ProbeRecordsNothingWhileALiveServiceHoldsTheHome) {
  net::testing::FakeServer live(
      net::testing::FakeServer::Reply(net::testing::Response(200, R"({"status":"ok","version":"x"})")));
  // The record gives the fake server's port and not addr_, so the home looks served although serve
  // was never started. The fake must be made first, to have a port, and must live until the probe
  // has ended.
  ASSERT_FALSE(base::WriteFileAtomic(
      home_ + "/" + std::string(kInstanceFile),
      encodeInstanceRecord({.pid = 1, .listen = fmt::format("127.0.0.1:{}", live.Port()), .started = "x"}), 0600));
  const std::string before = capabilities();

  const ran probed = run({"probe", "--home", home_, "--provider", "alpha"});
  ASSERT_EQ(probed.code, 0) << probed.err;
  EXPECT_THAT(outputLines(probed.out),
              ElementsAre(StartsWith("alpha              enabled=on  fake-model                                   ok "),
                          "summary: total=1 ok=1",
                          "not recorded: the running service records its own probes; provider-capabilities.json is "
                          "unchanged"));
  // The count shows that the probe did send its request, so the unchanged file below is not merely
  // the result of a probe that was skipped.
  EXPECT_EQ(upstream_->requests("tools"), 1);
  EXPECT_EQ(capabilities(), before);
}

TEST_F(DiagnosticsProcessTest, StatusPrintsTheFilesThenWaitsForTheService) {
  // The service records its own probe cycles: only the start of the text
  // stays the same.
  const std::string text = "probe alpha supported=0 rejected=0 never_probed=1";
  // No service runs yet, so the short timeout bounds the wait. The command still prints what it
  // read from the files to standard output before it fails with the reason on standard error.
  const ran down = run({"status", "--home", home_, "--timeout", "1s"});
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.out, StartsWith(text));
  EXPECT_THAT(down.out, EndsWith("they are cooling and skipped\n"));
  EXPECT_THAT(down.err, StartsWith(fmt::format("vastolin: http://{}/healthz did not answer healthz within 1s: ", addr_)));

  ASSERT_TRUE(serve());
  const ran up = run({"status", "--home", home_});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_THAT(up.out, StartsWith(text));
  // The closing line about the running service is what sets this output apart from the first
  // run's, whose text ended one line earlier.
  EXPECT_THAT(up.out, EndsWith("they are cooling and skipped\n" + fmt::format("running: http://{}/healthz answers\n", addr_)));
}

TEST_F(DiagnosticsProcessTest, TheReportHoldsCountsAndNoSecret) {
  ASSERT_TRUE(serve());
  EXPECT_EQ(chat("fake-model"), 200);
  EXPECT_NE(chat("leaky-model"), 200);
  // A log line that quotes a key, as a careless message might.
  {
    // The service has this log in use, so the line is appended; opening without app would empty
    // the file and lose the lines that are counted below. The block closes the stream before
    // report runs.
    std::ofstream log(home_ + "/vastolin.log", std::ios::app | std::ios::binary);
    log << fmt::format("2026/12/14 14:05:12.123456 request failed key={}\n", kLogSecret);
    ASSERT_TRUE(log.flush());
  }

  // Any further word is ignored: the report is of the default home.
  const ran reported = run({"report", "--home", dir_.Join("elsewhere")});
  ASSERT_EQ(reported.code, 0) << reported.err;
  const std::string path(base::TrimSpace(reported.out));
  EXPECT_TRUE(std::regex_match(path, std::regex(home_ + "/reports/report-[0-9]{8}T[0-9]{6}Z\\.json")));
  // The path was trimmed for the checks, so this one makes sure that the output was exactly the
  // path and one line break.
  EXPECT_EQ(reported.out, path + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = base::ReadFile(path, 1 << 20).value_or("");
  for (std::string_view secret : {kAlphaKey, kBetaKey, kLeakyKey, kUpstreamSecret, kLogSecret})
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  // The common prefix also finds a key that was cut short, which the search for whole secrets
  // would miss.
  EXPECT_THAT(text, Not(HasSubstr("sk-planted")));
  // An unreadable report becomes empty text, which holds no secret and would pass the searches
  // above; this check and the parse below fail on it.
  EXPECT_THAT(text, EndsWith("}\n"));

  // ordered_json keeps the keys in the order of the file. The plain json type sorts them by name,
  // and the ordered comparison below would then fail.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("version", "vastolin_commit", "os_arch", "provider_count", "enabled_provider_count",
                                "keyless_provider_count", "per_provider_outcome_counts", "recent_refusal_categories",
                                "last_service_log_lines", "healthz_status", "config_status", "ledger_status"));
  EXPECT_EQ(doc["provider_count"], 6);
  // Five of the six, because delta is disabled.
  EXPECT_EQ(doc["enabled_provider_count"], 5);
  EXPECT_EQ(doc["keyless_provider_count"], 2);
  EXPECT_EQ(doc["healthz_status"], "service_up");
  EXPECT_EQ(doc["config_status"], "loaded");
  EXPECT_EQ(doc["ledger_status"], "loaded");
  EXPECT_EQ(doc["per_provider_outcome_counts"]["alpha/ok"], 1);
  // The keys have the form provider/outcome. The leaky rows are summed over their outcomes, so the
  // test does not depend on the name under which the refusal is filed.
  int64_t leakyRows = 0, allRows = 0;
  for (const auto& [key, n] : doc["per_provider_outcome_counts"].items()) {
    allRows += n.get<int64_t>();
    if (key.starts_with("leaky/")) leakyRows += n.get<int64_t>();
  }
  // Lower bounds are used because the refused chat may leave more than one row: at least one for
  // leaky, and with alpha's single ok at least two in all.
  EXPECT_GE(leakyRows, 1);
  // Every count is a count of rows, and the log counts are of its lines.
  EXPECT_GE(allRows, 2);
  const auto& lines = doc["last_service_log_lines"];
  EXPECT_EQ(lines["starting version="], 1);
  EXPECT_GE(lines["request routed"].get<int64_t>(), 1);
  // The planted line holds this text as well, so an exact count would depend on how many such
  // lines the service wrote itself.
  EXPECT_GE(lines["request failed"].get<int64_t>(), 1);
  // The report went to the home named by VASTOLIN_HOME, and the ignored --home must not even have
  // created its folder.
  EXPECT_FALSE(base::Exists(dir_.Join("elsewhere")));
}

}  // namespace
}  // namespace vastolin::cmd
