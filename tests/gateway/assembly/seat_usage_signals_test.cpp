// The usage signals of a machine's configuration and of a seat's, over one
// usage ledger: the machine's two local keys split its free-plan provider
// into two key slots, the seat's one key does not, so the two count
// different ledger rows toward the plan. Each configuration must answer for
// its own slots, and neither may make the other read the ledger again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/assembly/seat_home.h"
#include "gateway/config/config.h"
#include "gateway/config/free_plan.h"
#include "gateway/config/route_view.h"
#include "gateway/config/route_vocabulary.h"
#include "gateway/planning/route_judgement.h"
#include "gateway/seats/request_credential.h"
#include "gateway/seats/seat_fixture.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using gateway::testing::bundleBody;
using gateway::testing::fakeCredentialsEndpoint;
using gateway::testing::seatSigner;
using gateway::testing::unixSeconds;
using ::testing::ElementsAre;

// A free provider with a plan of 500 tokens and a cheap one.
constexpr char kSeatUsageProviders[] = R"(providers:
  - name: fp
    base_url: https://fp.example/v1
    api_key_env: VSEAT_FP_KEY
    model: model-f
    tier: free
    priority: 1
    enabled: true
    free_plan_tokens: 500
    free_plan_start: "2025-06-01"
  - name: other
    base_url: https://other.example/v1
    api_key_env: VSEAT_OTHER_KEY
    model: model-o
    tier: cheap
    priority: 2
    enabled: true
)";

class SeatUsageSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = gateway::testing::loadSeatHome(
        dir_, kSeatUsageProviders + gateway::testing::seatIssuersYAML(endpoint_, signer_),
        "VSEAT_FP_KEY=local-1\nVSEAT_FP_KEY_2=local-2\nVSEAT_OTHER_KEY=local-o\n");
    ASSERT_NE(cfg_, nullptr);
    // Before any seat is built: a seat runs on its machine's seams.
    cfg_->seams.syncNow = [this] { return now_; };
    cfg_->seams.now = [this] { return now_; };
    auto l = OpenUsageLedger(dir_.Join("usage"));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    ledger_ = *l;
    ledger_->onFileRead([this](const std::string&) { ++fileOpens_; });
    // A row from before this process, so that setting the ledger reads it.
    append("fp-2", "ok", 100);
    ledger_->Flush();
    cfg_->usage->setLedger(ledger_, cfg_->statsNow());
  }

  void append(const std::string& provider, const std::string& outcome, int64_t tokens) {
    UsageRow r;
    r.Time = now_ - 1h;
    r.Provider = provider;
    r.Model = "model-f";
    r.Outcome = outcome;
    r.LatencyMs = tokens;
    r.InputTokens = tokens;
    ledger_->Append(r);
  }

  std::shared_ptr<Config> seat(const std::string& subject) {
    endpoint_.answer(200, bundleBody(now_ + 1h, {{"fp", {"seat-f"}}}));
    credentialClaims claims;
    claims.Issuer = endpoint_.issuer();
    claims.Subject = subject;
    claims.Scopes = {std::string(kProviderCredentialsScope)};
    claims.ExpiresAt = unixSeconds(now_) + 86400;
    auto got = forRequest(cfg_, withRequestCredential(base::Context(), "token-" + subject, claims));
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(nullptr);
  }

  static std::vector<std::string> names(const Config& c) {
    std::vector<std::string> out;
    for (const ProviderEntry& e : c.settings().Providers) out.push_back(e.Name);
    return out;
  }

  // What a full read of the ledger gives now.
  routeStatsMap fullStats() const {
    routeStatsMap out;
    for (const auto& [key, s] : foldModelStats(*ledger_, now_)) out[key] = summarizeModelStat(s);
    return out;
  }

  vastolin::testing::TempDir dir_;
  fakeCredentialsEndpoint endpoint_;
  seatSigner signer_;
  base::Time now_ = base::Time(std::chrono::seconds(1'750'000'000));  // 2025-06-15
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<UsageLedger> ledger_;
  std::atomic<int> fileOpens_{0};
};

TEST_F(SeatUsageSignalsTest, EachConfigurationSeesTheFullFoldOfItsOwnKeySlotsAndNoneReadsTheLedgerAgain) {
  // Setting the ledger read its one file once.
  EXPECT_EQ(fileOpens_.load(), 1);
  std::shared_ptr<Config> seat = this->seat("alice");
  ASSERT_NE(seat, nullptr);
  EXPECT_THAT(names(*cfg_), ElementsAre("fp", "fp-2", "other"));
  EXPECT_THAT(names(*seat), ElementsAre("fp", "other"));

  struct row {
    const char* provider;
    const char* outcome;
    int64_t tokens;
  };
  // Rows of the machine's second slot count for the machine alone; rows of
  // "fp" for both.
  const row rows[] = {{"fp-2", "ok", 300}, {"fp", "timeout", 40}, {"fp-2", "quota", 20},
                      {"other", "ok", 70}, {"fp", "ok", 120},     {"fp", "rate_limited", 10}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.provider);
    append(r.provider, r.outcome, r.tokens);
    // Planning alternates both ways at one ledger revision, and each
    // configuration in turn is the first to plan after a new row.
    const Config* first = i % 2 == 0 ? cfg_.get() : seat.get();
    const Config* second = i % 2 == 0 ? seat.get() : cfg_.get();
    for (const Config* c : {first, second, first}) {
      const int opens = fileOpens_.load();
      const routeView view = routeViewOf(*c);
      const planSpendMap spend = *view.planSpend();
      const routeStatsMap stats = *view.stats();
      EXPECT_EQ(fileOpens_.load(), opens) << "planning read the ledger";
      EXPECT_EQ(spend, foldFreePlanSpent(c->settings().Providers, *ledger_));
      EXPECT_EQ(stats, fullStats());
    }
  }
  EXPECT_EQ(*routeViewOf(*cfg_).planSpend(), (planSpendMap{{"fp", 590}}));
  EXPECT_EQ(*routeViewOf(*seat).planSpend(), (planSpendMap{{"fp", 170}}));
  // So the machine's free slots move to the cheap level and the seat's does
  // not.
  EXPECT_EQ(freePlanState(routeViewOf(*cfg_), "fp"), (freePlanStatus{true, true}));
  EXPECT_EQ(freePlanState(routeViewOf(*seat), "fp"), (freePlanStatus{true, false}));
  EXPECT_EQ(routeKind(routeViewOf(*cfg_), {"fp", "model-f", 1}), kKindCheap);
  EXPECT_EQ(routeKind(routeViewOf(*seat), {"fp", "model-f", 1}), kKindFree);
}

}  // namespace
}  // namespace vastolin::gateway
