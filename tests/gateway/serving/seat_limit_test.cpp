/*
 * Runs the seat limit in front of a small handler, with usage rows appended straight to a ledger
 * in a temporary directory, and checks the tenant tag, response scope and credential refusal used
 * beside it. A seat's claims become a response scope, the scope is cut to a tenant tag, and the
 * tag joins a request to its earlier rows, which the limit counts within its window. The fixture
 * shares one configuration between settings, ledger and clock, so a test can change any of these
 * between two requests. Rows have to carry the tag that seatTenant computes, or they do not belong
 * to the seat under test.
 */
#include "gateway/serving/seat_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/crypto.h"
#include "base/temp_dir.h"
#include "gateway/config/config.h"
#include "gateway/config/settings_edit.h"
#include "gateway/seats/seat_request.h"
#include "gateway/seats/request_credential.h"
#include "gateway/usage/usage_ledger.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using vastolin::testing::TempDir;

// Issuer and scope are fixed, so two seats made here differ by subject alone; that is enough to
// give alice and bob separate counts.
credentialClaims seatClaims(std::string subject = "alice") {
  credentialClaims c;
  c.Issuer = "https://issuer.example";
  c.Subject = std::move(subject);
  c.Scopes = {"vastolin:chat"};
  return c;
}

// Derives the tag by the same functions tested below instead of a literal. The token text does not
// enter the scope, which hashes issuer and subject only.
std::string seatTenant(const credentialClaims& c) {
  return tenantTag(responseScope(withRequestCredential(base::Context(), "tok", c)));
}

// One usage row of a tenant: an attempt (provider set) or a closing row.
UsageRow attempt(const std::string& tenant, int64_t failover, std::string client = "coder") {
  UsageRow row;
  row.Tenant = tenant;
  row.Client = std::move(client);
  row.Provider = "p";
  row.Model = "m";
  row.Outcome = "ok";
  // Zero marks the first attempt of a request; higher numbers are its failovers, which the limit
  // does not count again.
  row.FailoverCount = failover;
  return row;
}
UsageRow closing(const std::string& tenant, std::string finalOutcome = "refused") {
  UsageRow row;
  row.Tenant = tenant;
  row.Client = "coder";
  row.FinalOutcome = std::move(finalOutcome);
  row.RefusalCode = "model_not_found";
  return row;
}

// Starts each test with a limit of 2 requests in 60 seconds and an empty ledger. Tests that
// publish no settings of their own rely on these two numbers.
class SeatLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<Config>();
    limitSeats(2, 60);
    auto ledger = OpenUsageLedger(dir_.Join("usage"));
    ASSERT_TRUE(ledger.has_value());
    ledger_ = *ledger;
    // The configuration and the fixture hold the same ledger, so a row appended through ledger_ is
    // seen by the next run.
    cfg_->usage->setLedger(ledger_, cfg_->statsNow());
  }

  // Publishes seat_limit and seat_window_sec.
  void limitSeats(int64_t limit, int64_t windowSec) {
    testing::EditSettings(*cfg_, [&](Settings& s) {
      s.SeatLimit = limit;
      s.SeatWindowSec = windowSec;
    });
  }

  // Runs the limit in front of a handler that answers 204, for a request
  // carrying the given seat credential (none: the client key's caller).
  net::ResponseRecorder run(const std::optional<credentialClaims>& claims) {
    net::Request r = testing::chatRequestAs(claims);
    net::ResponseRecorder w;
    // Reset on each call, so that nextRan_ speaks of the latest request only; several tests call
    // run more than once.
    nextRan_ = false;
    withSeatLimit(cfg_, [this](net::ResponseWriter& w, net::Request&) {
      nextRan_ = true;
      w.WriteHeader(204);
    })(w, r);
    return w;
  }

  // Declared first so that it is destroyed last, after cfg_ and ledger_ have dropped their
  // references to the ledger inside it.
  TempDir dir_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<UsageLedger> ledger_;
  bool nextRan_ = false;
};

// Reaching the limit is enough for a refusal: with 2 requests counted and a limit of 2, the next
// one gets 429 and the wrapped handler does not run.
TEST_F(SeatLimitTest, SeatAtItsLimitIsRefusedUntilTheWindowMoves) {
  const credentialClaims alice = seatClaims();
  const std::string tenant = seatTenant(alice);
  // Two earlier requests of three attempts each count twice, not six times.
  for (int req = 0; req < 2; ++req)
    for (int failover = 0; failover < 3; ++failover) ledger_->Append(attempt(tenant, failover));

  net::ResponseRecorder w = run(alice);
  EXPECT_FALSE(nextRan_);
  EXPECT_EQ(w.Code(), 429);
  // The rows were written moments ago, so the window's 60 seconds are also about the time until
  // they leave it.
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "60");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"message\":\"this seat reached its request limit; retry later\","
            "\"type\":\"rate_limit_error\"}}\n");

  // The client key's caller is never limited, and another seat has its own
  // count.
  EXPECT_EQ(run(std::nullopt).Code(), 204);
  EXPECT_TRUE(nextRan_);
  EXPECT_EQ(run(seatClaims("bob")).Code(), 204);
  EXPECT_TRUE(nextRan_);

  // The same rows two minutes later are out of the window.
  cfg_->seams.now = [] { return base::Now() + 120s; };
  // Only the clock moved. The rows keep their old times, and a 60 second window seen from 120
  // seconds later begins after them.
  EXPECT_EQ(run(alice).Code(), 204);
}

TEST_F(SeatLimitTest, WhatCounts) {
  const credentialClaims alice = seatClaims();
  const std::string tenant = seatTenant(alice);
  struct Case {
    const char* name;
    std::vector<UsageRow> rows;
    bool admitted;
  };
  // Counting first attempts of alice's tag from outside the internal client, the cases give 2, 1,
  // 0, 1, 0, 0 and 0 against the limit of 2, so the first alone is refused. The failed request
  // would also reach 2 if its closing row counted beside its attempt.
  const Case cases[] = {
      {"two first attempts", {attempt(tenant, 0), attempt(tenant, 0)}, false},
      {"one first attempt and its failovers", {attempt(tenant, 0), attempt(tenant, 1), attempt(tenant, 2)}, true},
      {"requests refused by route planning", {closing(tenant), closing(tenant)}, true},
      {"closing rows of failed requests", {attempt(tenant, 0), closing(tenant, "failed")}, true},
      {"the gateway's own traffic",
       {attempt(tenant, 0, std::string(kInternalClient)), attempt(tenant, 0, std::string(kInternalClient))},
       true},
      {"another tenant's rows", {attempt("0123456789ab", 0), attempt("0123456789ab", 0)}, true},
      {"untagged rows", {attempt("", 0), attempt("", 0)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ledger for each case keeps the rows of earlier cases out of the count.
    TempDir dir;
    auto ledger = OpenUsageLedger(dir.Join("usage"));
    ASSERT_TRUE(ledger.has_value());
    cfg_->usage->setLedger(*ledger, cfg_->statsNow());
    for (const UsageRow& row : c.rows) (*ledger)->Append(row);
    EXPECT_EQ(run(alice).Code(), c.admitted ? 204 : 429);
    EXPECT_EQ(nextRan_, c.admitted);
  }
}

TEST_F(SeatLimitTest, CountReadsEveryPageUntilTheLimit) {
  const std::string tenant = seatTenant(seatClaims());
  // More rows than one page holds, with other tenants' rows in between.
  for (int i = 0; i < 1050; ++i) {
    ledger_->Append(attempt(tenant, 0));
    // Runs for i = 0, 10, up to 1040, which adds 105 foreign rows; a count that ignored the tenant
    // would give 1155 instead of 1050.
    if (i % 10 == 0) ledger_->Append(attempt("someoneelse0", 0));
  }
  // Above the number of rows, so the limit cannot end the count before the last page.
  limitSeats(5000, 60);
  EXPECT_EQ(seatRequests(*cfg_, tenant, 60s), 1050);
  // Counting stops at the limit once a page reaches it.
  limitSeats(10, 60);
  EXPECT_GE(seatRequests(*cfg_, tenant, 60s), 10);
  EXPECT_LE(seatRequests(*cfg_, tenant, 60s), maxUsagePage);
  // Without a ledger nothing counts.
  cfg_->usage->setLedger(nullptr, cfg_->statsNow());
  EXPECT_EQ(seatRequests(*cfg_, tenant, 60s), 0);
}

// Zero or a negative number in either setting switches the limit off; it does not mean that no
// request is allowed. Ten rows are in the window's reach, and alice is still admitted under each
// pair.
TEST_F(SeatLimitTest, LimitIsOffUnlessBothSettingsArePositive) {
  const credentialClaims alice = seatClaims();
  const std::string tenant = seatTenant(alice);
  for (int i = 0; i < 10; ++i) ledger_->Append(attempt(tenant, 0));
  for (auto [limit, window] : {std::pair<int64_t, int64_t>{5, 0}, {0, 60}, {-1, 60}, {5, -1}}) {
    SCOPED_TRACE(::testing::Message() << "seat_limit " << limit << " seat_window_sec " << window);
    limitSeats(limit, window);
    EXPECT_EQ(run(alice).Code(), 204);
  }
  // Without a ledger a limited seat is not refused either.
  limitSeats(1, 60);
  cfg_->usage->setLedger(nullptr, cfg_->statsNow());
  EXPECT_EQ(run(alice).Code(), 204);
}

// Only what exceeds twelve characters is cut: twelve letters pass unchanged, the thirteenth is
// dropped, and shorter names are not padded.
TEST(TenantTag, KeepsTwelveCharacters) {
  const std::string digest = base::SHA256Hex("x");
  EXPECT_EQ(tenantTag("local"), "local");
  EXPECT_EQ(tenantTag("short"), "short");
  EXPECT_EQ(tenantTag("abcdefghijkl"), "abcdefghijkl");
  EXPECT_EQ(tenantTag("abcdefghijklm"), "abcdefghijkl");
  EXPECT_EQ(tenantTag(digest), digest.substr(0, 12));
}

// Issuer and subject are trimmed, joined by a zero byte and hashed. When both are blank after
// trimming, the scope is "local", the same as with no credential at all.
TEST(ResponseScope, LocalUnlessASeatNamesItself) {
  EXPECT_EQ(responseScope(base::Context()), "local");
  credentialClaims blank;
  blank.Issuer = " ";
  EXPECT_EQ(responseScope(withRequestCredential(base::Context(), "t", blank)), "local");

  credentialClaims padded;
  padded.Issuer = " iss ";
  padded.Subject = "\tsub\n";
  std::string scope = responseScope(withRequestCredential(base::Context(), "t", padded));
  // The length must be given: three letters, the zero byte and three letters make 7. Without it
  // the string would end at the zero byte.
  EXPECT_EQ(scope, base::SHA256Hex(std::string("iss\0sub", 7)));
  // The zero byte keeps issuer and subject apart.
  credentialClaims shifted;
  shifted.Issuer = "is";
  shifted.Subject = "ssub";
  // Joined without a separator, "is" with "ssub" and "iss" with "sub" would both read "isssub" and
  // two seats would share one scope.
  EXPECT_NE(responseScope(withRequestCredential(base::Context(), "t", shifted)), scope);
  // A subject alone is a seat too.
  credentialClaims subjectOnly;
  subjectOnly.Subject = "sub";
  EXPECT_EQ(responseScope(withRequestCredential(base::Context(), "t", subjectOnly)),
            base::SHA256Hex(std::string("\0sub", 4)));
}

// The revoked error arrives wrapped in a longer one and must still be recognised. Any other
// error's own text stays out of the message, which is a fixed sentence.
TEST(CredentialsRefusal, RevokedIsUnauthorisedAndTheRestUnavailable) {
  auto revoked = credentialsRefusal(base::Errorf("refresh seat: {}", errCredentialRevoked));
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.type, "vastolin_credential_revoked");
  EXPECT_EQ(revoked.message, "The application credential was revoked. Renew it in the application.");
  auto other = credentialsRefusal(base::Error::New("tenant router capacity reached"));
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(other.type, "provider_credentials_unavailable");
  EXPECT_EQ(other.message, "provider credentials are temporarily unavailable");
}

}  // namespace
}  // namespace vastolin::gateway
