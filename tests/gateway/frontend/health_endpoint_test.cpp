/*
 * Checks the JSON of GET /v1/health, whole bodies through a live gateway and one body from the
 * handler called directly. The fixture parses a one-route catalog into a configuration, and its
 * tests write probe results and prepare counts straight into that. A gateway built over the same
 * configuration, with no background steps, then reports them, so the expected text depends only on
 * what a test recorded.
 */
#include "gateway/serving/health_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/test_time.h"
#include "gateway/config/config.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/config/route_health.h"
#include "gateway/frontend/live_gateway.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using vastolin::testing::At;

const std::string kHealthKey = "vln_health-test-key-0123456789";

class HealthEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = ParseCatalog("/test/ai.yaml", R"(providers:
  - {name: a, base_url: http://127.0.0.1:1/v1, model: m, tier: free}
)");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    cfg_ = *parsed;
    // Reads now_ at each call, so record() can move the time later. It captures the fixture, which
    // must outlive every use of this clock.
    cfg_->seams.now = [this] { return now_; };
    quiet_ = gateway::testing::stepsWithoutBackground();
  }
  void record(const std::string& provider, const std::string& model, bool free, std::string_view state,
              std::string_view reason, int64_t tokens, const char* at) {
    // Set before recording, since the record's checked_at comes from this clock. Times may go
    // backwards from one call to the next.
    now_ = At(at);
    recordRouteHealth(*cfg_, provider, model, free, state, reason, tokens);
  }

  std::shared_ptr<Config> cfg_;
  base::Time now_{};
  serveSteps quiet_;
  const net::Headers auth_ = {{"Authorization", "Bearer " + kHealthKey}};
};

TEST_F(HealthEndpointTest, NothingProbedStillListsRoutesAndBothTokenSums) {
  testing::liveGateway gw(cfg_, kHealthKey, quiet_);
  // Without the bearer key the report is refused.
  EXPECT_EQ(gw.call("GET", "/v1/health").status, 401);
  auto r = gw.call("GET", "/v1/health", auth_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The catalog's route has no record yet, so routes is empty; checked_at and prepare are left
  // out, while both token sums stand at 0.
  EXPECT_EQ(r.body,
            R"({"object":"vastolin.health","routable":false,"probed":false,"routes":[],)"
            R"("probe_tokens":{"free":0,"paid":0}})"
            "\n");
}

TEST_F(HealthEndpointTest, TheReportSortsItsRoutesAndCarriesThePrepareCounters) {
  // Paid tokens add up over routes and repeats: 40 + 0 + 700 = 740; free ones come to 37. The
  // report's own checked_at is the latest record's time, 13:00:07.123456789, though two records
  // are written after it.
  record("b", "m2", false, kHealthDead, "no_tool_call", 40, "2031-11-07T13:00:05.5Z");
  record("a/b", "c", false, kHealthQuota, "", 0, "2031-11-07T13:00:01Z");
  record("a", "z", true, kHealthLive, "", 37, "2031-11-07T13:00:07.123456789Z");
  record("a", "b/z", true, kHealthDead, "cooling", 0, "2031-11-07T13:00:02Z");
  // A second probe of a route replaces its record and adds its tokens.
  record("b", "m2", false, kHealthDead, "inconclusive", 700, "2031-11-07T13:00:06Z");
  auto hook = newPrepareHook("http://127.0.0.1:9/prepare", 0);
  ASSERT_TRUE(hook.has_value() && *hook);
  cfg_->prepare = *hook;
  // Set directly, as no request runs the hook: 1000 + 50 = 1050 bytes before and 600 + 20 = 620
  // after. The skip adds no bytes.
  cfg_->prepare->Counters().noteApplied(1000, 600);
  cfg_->prepare->Counters().noteApplied(50, 20);
  cfg_->prepare->Counters().noteSkipped();

  testing::liveGateway gw(cfg_, kHealthKey, quiet_);
  auto r = gw.call("GET", "/v1/health", auth_);
  EXPECT_EQ(r.status, 200);
  // By provider, then model, field by field: "a" before "a/b" although the
  // route "a/b|c" would sort before "a|z" as one joined text.
  EXPECT_EQ(r.body,
            R"({"object":"vastolin.health","routable":true,"probed":true,)"
            R"("checked_at":"2031-11-07T13:00:07.123456789Z","routes":[)"
            R"({"provider":"a","model":"b/z","state":"dead","reason":"cooling","checked_at":"2031-11-07T13:00:02Z"},)"
            R"({"provider":"a","model":"z","state":"live","checked_at":"2031-11-07T13:00:07.123456789Z"},)"
            R"({"provider":"a/b","model":"c","state":"quota","checked_at":"2031-11-07T13:00:01Z"},)"
            R"({"provider":"b","model":"m2","state":"dead","reason":"inconclusive",)"
            R"("checked_at":"2031-11-07T13:00:06Z"}],)"
            R"("probe_tokens":{"free":37,"paid":740},)"
            R"("prepare":{"applied":2,"skipped":1,"bytes_before":1050,"bytes_after":620}})"
            "\n");
}

// Calls the handler without a gateway, so no key is needed; a null configuration must still give
// 200 and zero sums.
TEST(HealthHandler, WithoutAConfigurationAnswersAnEmptyReport) {
  net::Handler h = healthHandler(nullptr);
  net::RequestInit init;
  init.method = "GET";
  init.target = "/v1/health";
  auto req = net::Request::Make(std::move(init));
  ASSERT_TRUE(req.has_value());
  net::ResponseRecorder w;
  h(w, *req);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_THAT(w.Body(), ::testing::HasSubstr(R"("routes":[],"probe_tokens":{"free":0,"paid":0}})"));
}

}  // namespace
}  // namespace vastolin::gateway
