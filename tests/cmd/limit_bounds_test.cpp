// Time limits and dates given far beyond what the clocks hold: each is held
// where it is decoded (a duration flag, a plan date of ai.yaml), and the
// waits that add a limit to a clock's reading never wrap around into one
// already past. The waits run on a fake clock whose reading stands near
// 1.7e18 ns, so that a limit near the largest duration would wrap there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "base/time_format.h"
#include "cmd/fake_tools.h"
#include "cmd/flag_set.h"
#include "cmd/health_wait.h"
#include "cmd/install.h"
#include "gateway/config/settings.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using net::testing::FakeConn;
using net::testing::FakeServer;
using net::testing::Response;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// The value vastolin status was given when it gave up at once.
constexpr std::string_view kLargestTimeout = "2562047h47m16s";

// A /healthz that gives the i-th request of all replies[i], and the last
// one to every later request.
FakeServer::Script inTurn(std::vector<std::string> replies) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), next](FakeConn& c) {
    while (c.ReadRequest()) {
      const size_t i = std::min(next->fetch_add(1), replies.size() - 1);
      if (!c.Write(replies[i])) return;
    }
  };
}

// A fake clock and a wait's time on it, whose pauses move it.
struct fakeTime {
  base::FakeClock clock;
  waitClock time{&clock, [this](base::Duration d) { clock.Advance(d); }};
  const base::Time began = clock.Now();

  std::string waited() const { return base::FormatDuration(clock.Now() - began); }
};

// What --timeout value decodes to, and the note written of it.
std::string timeoutFlag(const std::string& value) {
  base::Duration timeout = 30s;
  FlagSet fs("status");
  fs.Duration("timeout", &timeout, "how long /healthz may take to answer");
  std::ostringstream notes;
  const std::vector<std::string> args = {"--timeout", value};
  auto rest = fs.Parse(args, notes);
  if (!rest) return "refused: " + rest.error().Message();
  std::string out = base::FormatDuration(timeout);
  if (!notes.str().empty()) out += "; " + std::string(base::TrimSpace(notes.str()));
  return out;
}

// How a health wait on url ended, with the tries it made and the time it
// took on the fake clock; url shows as URL.
std::string healthWait(const std::vector<std::string>& replies,
                       const std::function<base::Error(const std::string& url, const waitClock&)>& wait) {
  fakeTime t;
  FakeServer server(inTurn(replies));
  const std::string url = server.URL("/healthz");
  base::Error err = wait(url, t.time);
  std::string said = err ? err.Message() : "answered";
  if (size_t at = said.find(url); at != std::string::npos) said.replace(at, url.size(), "URL");
  return fmt::format("{}; tries {}; waited {}", said, server.Requests().size(), t.waited());
}

// How a preflight with the limit given ended, for a candidate that never
// answers and ends at look exitAt + 1.
std::string preflight(base::Duration timeout, int exitAt) {
  TempDir dir;
  testutil::scopedEnv tmp("TMPDIR", dir.Join("tmp"));
  EXPECT_FALSE(base::MkdirAll(dir.Join("tmp"), 0700));
  EXPECT_FALSE(base::MkdirAll(dir.Join("home"), 0700));
  fakeTime t;
  auto looks = std::make_shared<int>(0);
  auto stopped = std::make_shared<bool>(false);
  const candidateStarter start = [&](const std::string&, const std::string&, const std::string&,
                                     const std::vector<std::string>&) -> base::Result<candidate> {
    return candidate{
        .stop = [stopped] { *stopped = true; },
        .exited = [looks, stopped, exitAt](base::Duration) -> std::optional<base::Error> {
          if (*stopped) return base::Error::New("signal 9");
          if (++*looks > exitAt) return base::Error::New("exit status 1");
          return std::nullopt;
        },
    };
  };
  base::Error err = preflightCandidate("/opt/vastolin", dir.Join("home"), timeout, start, t.time);
  return fmt::format("{}; waited {}", err ? err.Message() : "answered", t.waited());
}

// The start of a plan declared from date, with what the load logged.
std::string planStartOf(const std::string& date, vastolin::testing::LogCapture& logs) {
  auto settings = gateway::ParseSettings("/home/u/ai.yaml", fmt::format("providers:\n"
                                                                        "  - name: alpha\n"
                                                                        "    enabled: true\n"
                                                                        "    free_plan_tokens: 1000\n"
                                                                        "    free_plan_start: \"{}\"\n",
                                                                        date));
  if (!settings) return "refused: " + settings.error().Message();
  std::optional<base::Time> start = settings->Providers.at(0).planStart();
  std::string out = start ? base::FormatRFC3339(*start) : "no plan";
  base::FlushLog();
  for (const std::string& line : logs.take()) out += "; " + line;
  return out;
}

TEST(LimitBoundsTest, LimitsBeyondTheClocksAreHeldWhereTheyAreDecodedAndNeverWrap) {
  vastolin::testing::LogCapture logs;
  const std::string largest(kLargestTimeout);
  const base::Duration largestTimeout = *base::ParseDuration(largest);
  const std::string capped = "87600h0m0s; flag --timeout {} is longer than ten years; capped at 87600h0m0s";
  const std::string unhealthy = Response(503, "starting");
  const std::string healthy = Response(200, "{}");
  const std::string older = Response(200, R"({"version":"1.9"})");
  const std::string installed = Response(200, R"({"version":"2.0"})");
  auto healthyWithin = [](base::Duration limit) {
    return [limit](const std::string& url, const waitClock& time) { return waitHealthy(url, limit, time); };
  };

  struct row {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  const std::vector<row> rows = {
      // The --timeout of status, restart, install and probe.
      {"a timeout of seconds", [] { return timeoutFlag("30s"); }, "30s"},
      {"a timeout of ten years", [] { return timeoutFlag("87600h"); }, "87600h0m0s"},
      {"a timeout a second past ten years", [] { return timeoutFlag("87600h0m1s"); },
       fmt::format(fmt::runtime(capped), "87600h0m1s")},
      {"the largest timeout", [&] { return timeoutFlag(largest); }, fmt::format(fmt::runtime(capped), largest)},
      {"a negative timeout gives up after one try, as before", [&] { return timeoutFlag("-" + largest); },
       "-" + largest},

      // The waits, handed limits that no flag gives any more.
      {"a healthy answer after three refusals, under the largest limit",
       [&] { return healthWait({unhealthy, unhealthy, unhealthy, healthy}, healthyWithin(largestTimeout)); },
       "answered; tries 4; waited 600ms"},
      {"the same under the longest duration",
       [&] { return healthWait({unhealthy, unhealthy, unhealthy, healthy}, healthyWithin(base::Duration::max())); },
       "answered; tries 4; waited 600ms"},
      {"a limit of one second still runs out",
       [&] { return healthWait({unhealthy}, healthyWithin(1s)); },
       "URL did not answer healthz within 1s: HTTP 503; tries 6; waited 1s"},
      {"the installed version after an older one, under the largest limit",
       [&] {
         return healthWait({older, older, installed}, [&](const std::string& url, const waitClock& time) {
           return waitVastolin(url, "2.0", largestTimeout, time);
         });
       },
       "answered; tries 3; waited 400ms"},
      {"a candidate under the largest limit is watched until it ends",
       [&] { return preflight(largestTimeout, 3); },
       "the candidate exited before answering healthz: exit status 1; waited 1.8s"},

      // free_plan_start of ai.yaml.
      {"a plan date of this century", [&] { return planStartOf("2031-03-04", logs); }, "2031-03-04T00:00:00Z"},
      {"the last day the clock holds", [&] { return planStartOf("2262-04-11", logs); }, "2262-04-11T00:00:00Z"},
      {"the day after it",
       [&] { return planStartOf("2262-04-12", logs); },
       "2262-04-11T00:00:00Z; provider alpha free_plan_start 2262-04-12 is later than the clock holds; capped at "
       "2262-04-11 (ai.yaml line 5)"},
      {"the last day of the calendar, with blanks around",
       [&] { return planStartOf(" 9999-12-31 ", logs); },
       "2262-04-11T00:00:00Z; provider alpha free_plan_start 9999-12-31 is later than the clock holds; capped at "
       "2262-04-11 (ai.yaml line 5)"},
      {"the first day the clock holds", [&] { return planStartOf("1677-09-22", logs); }, "1677-09-22T00:00:00Z"},
      {"the day before it",
       [&] { return planStartOf("1677-09-21", logs); },
       "1677-09-22T00:00:00Z; provider alpha free_plan_start 1677-09-21 is earlier than the clock holds; capped at "
       "1677-09-22 (ai.yaml line 5)"},
      {"the first day of the calendar",
       [&] { return planStartOf("0001-01-01", logs); },
       "1677-09-22T00:00:00Z; provider alpha free_plan_start 0001-01-01 is earlier than the clock holds; capped at "
       "1677-09-22 (ai.yaml line 5)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.want);
  }
}

}  // namespace
}  // namespace vastolin::cmd
