// A home whose route cools across runs, started again and again by the built
// executable with the route health loop on. Each start restores the
// cooldown from cooldowns.json, and the loop's first pass judges the cooled
// route over the model lists while the catalog warms and publishes beside
// it: every start must become ready, finish that pass, and stop cleanly
// (a sanitizer report or a crash fails the stop).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/cooldown_state.h"
#include "ai/fake_upstream.h"
#include "base/files.h"
#include "base/time_format.h"
#include "fault/fault_gateway.h"
#include "gateway/assembly/tool_probe.h"

namespace vastolin::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts of one home; each one takes a few seconds in an instrumented build.
constexpr int kStarts = 24;

// Lists model-a and answers a request with tools by calling the first one,
// as a tool-capable upstream does, so that the probes keep the route.
ai::testing::FakeUpstream::Reply toolCallingUpstream() {
  return [](net::ResponseWriter& w, const ai::testing::SeenRequest& seen) {
    if (seen.path.ends_with("/models")) {
      ai::testing::WriteReply(w, 200, "application/json", R"({"data":[{"id":"model-a"},{"id":"model-b"}]})");
      return;
    }
    const json call = {{"id", "call_1"},
                       {"type", "function"},
                       {"function", {{"name", gateway::kProbeToolName}, {"arguments", "{}"}}}};
    const bool tools = seen.body.find("\"tools\"") != std::string::npos;
    json message = {{"role", "assistant"}, {"content", tools ? json(nullptr) : json("hello")}};
    if (tools) message["tool_calls"] = json::array({call});
    const json answer = {{"id", "c1"},
                         {"object", "chat.completion"},
                         {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", tools ? "tool_calls" : "stop"}}}},
                         {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}}}};
    ai::testing::WriteReply(w, 200, "application/json", answer.dump());
  };
}

// The health report once the loop has recorded a pass; null before.
json probedReport(const fault::faultGateway& gw) {
  const fault::exchangeResult r = gw.exchange(
      fmt::format("GET /v1/health HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                  gw.addr(), gw.key()));
  if (!r.answered || r.reply.status != 200) return nullptr;
  json doc = json::parse(r.reply.body, nullptr, false);
  if (!doc.is_object() || !doc.value("probed", false)) return nullptr;
  return doc;
}

TEST(CooledHomeRestart, EveryStartOfAHomeHoldingACooldownIsReadyAndItsHealthPassEnds) {
  ai::testing::FakeUpstream upstream(toolCallingUpstream());
  fault::faultGateway gw;
  // Minutes apart: only the first pass of each start runs.
  gw.healthProbeIntervalSec = 600;
  ASSERT_FALSE(base::MkdirAll(gw.home(), 0700));
  // Beyond the test's end. Written before every start: a start's catch-up
  // sweep may find the route answering and lift its cooldown.
  const auto until = std::chrono::floor<std::chrono::seconds>(base::Now() + 2h);
  const std::string cooldowns =
      ai::EncodeCooldownFile({{"alpha|model-a", until, "quota"}});

  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start + 1));
    ASSERT_FALSE(base::WriteFileAtomic(gw.home() + "/cooldowns.json", cooldowns, 0600));
    const bool ready = start == 0 ? gw.start({{"alpha", upstream.URL("/v1"), "model-a", 1}}) : gw.launch();
    ASSERT_TRUE(ready) << (gw.child() ? gw.child()->err() : "");
    EXPECT_THAT(gw.child()->err(), ::testing::HasSubstr("cooldowns restored=1"));

    // The pass is over once the report holds the cooled route; the catalog
    // has warmed once its line is in.
    json report;
    ASSERT_TRUE(fault::eventually([&] { return !(report = probedReport(gw)).is_null() || !gw.running(); },
                                  fault::kGatewayStartLimit))
        << gw.child()->err();
    ASSERT_TRUE(gw.running()) << gw.child()->err();
    ASSERT_EQ(report["routes"].size(), 1u) << report.dump();
    EXPECT_EQ(report["routes"][0]["provider"], "alpha");
    ASSERT_TRUE(fault::eventually(
        [&] {
          return gw.child()->err().find("startup model catalog available") != std::string::npos || !gw.running();
        },
        fault::kGatewayStartLimit))
        << gw.child()->err();
    gw.expectCleanStop();
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vastolin::cmd
