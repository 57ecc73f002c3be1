#include "gateway/serving/usage_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/temp_dir.h"
#include "base/time_format.h"
#include "gateway/config/config.h"
#include "gateway/frontend/live_gateway.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/seat_limit.h"
#include "gateway/usage/usage_ledger.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace usage_endpoint_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vastolin::testing::TempDir;

const std::string kUsageTestKey = "vln_usage-endpoint-test-key-0123";

base::Time usageAt(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

// An attempt row of a client at a time (one minute apart by default).
UsageRow usageAttempt(std::string client, std::string outcome = "ok", std::string tenant = "",
                      base::Time t = usageAt("2031-05-01T10:00:00Z")) {
  UsageRow row;
  row.Time = t;
  row.RequestID = "req_abcdefghijkl";
  row.Client = std::move(client);
  row.Tenant = std::move(tenant);
  row.Provider = "p";
  row.Model = "m";
  row.Outcome = std::move(outcome);
  return row;
}

credentialClaims usageSeat(std::string subject) {
  credentialClaims c;
  c.Issuer = "https://issuer.example";
  c.Subject = std::move(subject);
  return c;
}

std::string usageSeatTenant(const credentialClaims& c) {
  return tenantTag(responseScope(withRequestCredential(base::Context(), "seat-token", c)));
}

// A decoded reply: status, raw body and the body with its member order kept.
struct usageReply {
  int status = 0;
  std::string contentType;
  std::string body;
  nlohmann::ordered_json json;

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    if (json.contains("rows"))
      for (const auto& row : json["rows"]) out.push_back(row.value("id", ""));
    return out;
  }
  std::vector<std::string> memberNames() const {
    std::vector<std::string> out;
    for (const auto& item : json.items()) out.push_back(item.key());
    return out;
  }
};

usageReply decodeUsageReply(int status, std::string contentType, std::string body) {
  usageReply out{status, std::move(contentType), std::move(body), {}};
  if (!nlohmann::ordered_json::accept(out.body)) {
    ADD_FAILURE() << "reply is not JSON: " << out.body;
    return out;
  }
  out.json = nlohmann::ordered_json::parse(out.body);
  return out;
}

std::vector<std::string> idRange(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

class UsageEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<Config>();
    auto ledger = OpenUsageLedger(dir_.Join("usage"));
    ASSERT_TRUE(ledger.has_value()) << ledger.error().Message();
    ledger_ = *ledger;
    cfg_->usage->setLedger(ledger_, cfg_->statsNow());
  }

  void append(UsageRow row) { ledger_->Append(std::move(row)); }

  // Calls the handler directly, as a seat caller when claims are given.
  usageReply get(const std::string& query, const std::optional<credentialClaims>& claims = std::nullopt) {
    net::RequestInit init;
    init.method = "GET";
    init.target = "/v1/usage" + (query.empty() ? std::string() : "?" + query);
    init.headers = {{"Host", "gateway"}};
    init.remote_addr = "127.0.0.1:40000";
    auto r = net::Request::Make(std::move(init));
    EXPECT_TRUE(r.has_value()) << query;
    if (!r) return {};
    if (claims) r->SetContext(withRequestCredential(r->Context(), "seat-token", *claims));
    net::ResponseRecorder w;
    usageHandler(cfg_)(w, *r);
    return decodeUsageReply(w.Code(), w.SentHeader().Get("Content-Type"), w.Body());
  }

  TempDir dir_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<UsageLedger> ledger_;
};

// Each bad parameter gets its own text, and parameters are judged in the
// order since, limit, traffic, client, cursor: with several bad ones, the
// first in that order is the one reported.
TEST_F(UsageEndpointTest, BadQueriesAnswer400WithTheFirstFailingCheck) {
  append(usageAttempt("coder"));
  const std::string since(kUsageSinceMessage), limit(kUsageLimitMessage), traffic(kUsageTrafficMessage),
      client(kUsageClientMessage);
  struct Case {
    std::string query, message;
  };
  const Case cases[] = {
      {"since=yesterday", since},
      {"since=2031-05-01", since},
      {"since=2031-05-01T10:00:00", since},        // no zone
      {"since=2031-13-01T10:00:00Z", since},       // no such month
      {"since=2031-05-01+10:00:00Z", since},       // "+" in a query is a blank
      {"since=0001-02-30T00:00:00Z", since},       // far years are checked all the same
      {"since=9999-12-31T24:00:00Z", since},
      {"since=10000-01-01T00:00:00Z", since},
      {"limit=0", limit},
      {"limit=-5", limit},
      {"limit=abc", limit},
      {"limit=1.5", limit},
      {"limit=10k", limit},
      {"limit=0x10", limit},
      {"traffic=ALL", traffic},
      {"traffic=everything", traffic},
      {"client=a%20b", client},
      {"client=a+b", client},
      {"client=caf%C3%A9", client},
      {"client=a%01b", client},
      {"client=" + std::string(65, 'c'), client},
      {"cursor=abc", "cursor \"abc\" is not a row id"},
      {"cursor=-1", "cursor \"-1\" is not a row id"},
      {"cursor=1%202", "cursor \"1 2\" is not a row id"},
      {"cursor=a%22b", "cursor \"a\\\"b\" is not a row id"},
      {"cursor=99999999999999999999", "cursor \"99999999999999999999\" is not a row id"},
      // Several bad parameters: the first in check order wins, wherever
      // it stands in the query.
      {"cursor=x&client=a%20b&traffic=x&limit=0&since=x", since},
      {"cursor=x&client=a%20b&traffic=x&limit=0", limit},
      {"cursor=x&client=a%20b&traffic=x", traffic},
      {"cursor=x&client=a%20b", client},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    usageReply r = get(c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.contentType, "application/json");
    nlohmann::ordered_json want = {{"error", {{"message", c.message}, {"type", "invalid_request_error"}}}};
    EXPECT_EQ(r.json, want) << r.body;
    // The error object's members in this order, and a newline after it.
    EXPECT_THAT(r.body, ::testing::StartsWith("{\"error\":{\"message\":"));
    EXPECT_THAT(r.body, ::testing::EndsWith("\"type\":\"invalid_request_error\"}}\n"));
  }
}

// Values are trimmed, accept the forms their checks allow, and empty ones
// mean their defaults.
TEST_F(UsageEndpointTest, AcceptedQueryForms) {
  for (int i = 0; i < 4; ++i) append(usageAttempt("coder"));
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", idRange(1, 4)},
      {"since=&limit=&traffic=&client=&cursor=", idRange(1, 4)},
      {"limit=%202%20", {"1", "2"}},
      {"limit=%2B2", {"1", "2"}},
      {"limit=002", {"1", "2"}},
      {"limit=99999999999999999999999", idRange(1, 4)},
      {"cursor=%092%0A", {"3", "4"}},
      {"cursor=0", idRange(1, 4)},
      {"traffic=%20caller%20", idRange(1, 4)},
      {"client=%20coder%20", idRange(1, 4)},
      {"client=vastolin-internal", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    usageReply r = get(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.ids(), c.ids);
  }
}

TEST_F(UsageEndpointTest, SinceTakesFractionsAndOffsets) {
  append(usageAttempt("coder", "ok", "", usageAt("2031-05-01T10:00:00Z")));
  append(usageAttempt("coder", "ok", "", usageAt("2031-05-01T10:00:00.5Z")));
  append(usageAttempt("coder", "ok", "", usageAt("2031-05-01T10:00:01Z")));
  // A row written out of time order: ids stay in id order, the bound
  // applies to each row's own time.
  append(usageAttempt("coder", "ok", "", usageAt("2031-05-01T09:00:00Z")));
  struct Case {
    std::string since;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"2031-05-01T10:00:00Z", {"1", "2", "3"}},
      {"2031-05-01T10:00:00.000000001Z", {"2", "3"}},
      {"2031-05-01T10:00:00.5Z", {"2", "3"}},
      {"2031-05-01T12:00:00.5%2B02:00", {"2", "3"}},  // the same instant at +02:00
      {"2031-05-01T05:00:00.5-05:00", {"2", "3"}},
      {"2031-05-01T10:00:01Z", {"3"}},
      {"2031-05-01T08:59:59Z", idRange(1, 4)},
      {"2031-05-02T00:00:00Z", {}},
      // Valid times beyond what a time stamp holds bound like the ends of time.
      {"0001-01-01T00:00:00Z", idRange(1, 4)},
      {"9999-12-31T23:59:59Z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    usageReply r = get("since=" + c.since);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.ids(), c.ids);
  }
}

TEST_F(UsageEndpointTest, TrafficAndClientFilters) {
  append(usageAttempt("coder"));                // 1
  append(usageAttempt("vastolin-internal"));    // 2: the gateway's own
  append(usageAttempt("x-vastolin-internal"));  // 3: a client, not the gateway
  append(usageAttempt("Coder"));                // 4: names match exactly
  append(usageAttempt(""));                     // 5: no client name
  append(usageAttempt("vastolin-internal"));    // 6
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::string traffic;
  };
  const Case cases[] = {
      {"", idRange(1, 6), "all"},
      {"traffic=all", idRange(1, 6), "all"},
      {"traffic=internal", {"2", "6"}, "internal"},
      {"traffic=caller", {"1", "3", "4", "5"}, "caller"},
      {"client=coder", {"1"}, "all"},
      {"client=Coder", {"4"}, "all"},
      {"client=x-vastolin-internal&traffic=caller", {"3"}, "caller"},
      {"client=vastolin-internal&traffic=internal", {"2", "6"}, "internal"},
      {"client=vastolin-internal&traffic=caller", {}, "caller"},
      {"client=coder&traffic=internal", {}, "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    usageReply r = get(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.ids(), c.ids);
    EXPECT_EQ(r.json["traffic"], c.traffic);
  }
}

// Rows a filter passes over still move the cursor while the page has room,
// so a narrow poll does not read them again.
TEST_F(UsageEndpointTest, FilteredRowsAdvanceTheCursor) {
  append(usageAttempt("coder"));
  append(usageAttempt("vastolin-internal"));
  append(usageAttempt("coder"));
  append(usageAttempt("coder"));
  usageReply r = get("traffic=internal");
  EXPECT_THAT(r.ids(), ElementsAre("2"));
  EXPECT_EQ(r.json["next_cursor"], "4");
  EXPECT_EQ(r.json["has_more"], false);

  append(usageAttempt("vastolin-internal"));
  r = get("traffic=internal&cursor=4");
  EXPECT_THAT(r.ids(), ElementsAre("5"));
  EXPECT_EQ(r.json["next_cursor"], "5");
}

// The summary counts the page that is returned, not the whole window, and
// splits the gateway's own traffic from the callers'.
TEST_F(UsageEndpointTest, SummaryCountsThePageOnly) {
  append(usageAttempt("coder", "ok"));
  append(usageAttempt("vastolin-internal", "ok"));
  append(usageAttempt("coder", "rate_limited"));
  append(usageAttempt("coder", "ok"));
  UsageRow closing;
  closing.Client = "coder";
  closing.Outcome = "refused";
  closing.FinalOutcome = "refused";
  append(closing);
  append(usageAttempt("vastolin-internal", "timeout"));

  usageReply first = get("limit=4");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json["summary"].dump(),
            R"({"caller":{"rows":3,"by_outcome":{"ok":2,"rate_limited":1}},)"
            R"("internal":{"rows":1,"by_outcome":{"ok":1}}})");

  usageReply second = get("limit=4&cursor=" + first.json["next_cursor"].get<std::string>());
  EXPECT_THAT(second.ids(), ElementsAre("5", "6"));
  EXPECT_EQ(second.json["summary"].dump(),
            R"({"caller":{"rows":1,"by_outcome":{"refused":1}},)"
            R"("internal":{"rows":1,"by_outcome":{"timeout":1}}})");

  usageReply empty = get("cursor=6");
  EXPECT_EQ(empty.json["summary"].dump(),
            R"({"caller":{"rows":0,"by_outcome":{}},"internal":{"rows":0,"by_outcome":{}}})");
}

// A seat caller sees its own tenant's rows and nothing else, whatever it
// asks for; the local caller sees every tenant.
TEST_F(UsageEndpointTest, SeatCallersSeeOnlyTheirTenant) {
  const credentialClaims alice = usageSeat("alice"), bob = usageSeat("bob");
  const std::string aliceTenant = usageSeatTenant(alice), bobTenant = usageSeatTenant(bob);
  ASSERT_NE(aliceTenant, bobTenant);
  ASSERT_EQ(aliceTenant.size(), 12u);

  append(usageAttempt("coder", "ok", aliceTenant));    // 1
  append(usageAttempt("coder", "ok", bobTenant));      // 2
  append(usageAttempt("coder", "ok"));                 // 3: the local caller
  append(usageAttempt("vastolin-internal"));           // 4: the gateway's own
  append(usageAttempt("editor", "ok", aliceTenant));   // 5
  append(usageAttempt("coder", "ok", "local"));        // 6: the local tag itself
  // A tenant that only begins like alice's is someone else.
  append(usageAttempt("coder", "ok", aliceTenant.substr(0, 11)));  // 7

  struct Case {
    std::string name;
    std::optional<credentialClaims> caller;
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"local, all", std::nullopt, "", idRange(1, 7)},
      {"local, internal", std::nullopt, "traffic=internal", {"4"}},
      {"alice, all", alice, "traffic=all", {"1", "5"}},
      {"alice, caller", alice, "traffic=caller", {"1", "5"}},
      {"alice, internal", alice, "traffic=internal", {}},
      {"alice, client", alice, "client=coder", {"1"}},
      {"alice, after her first row", alice, "cursor=1", {"5"}},
      {"bob", bob, "", {"2"}},
      // A credential that names no one is the local caller.
      {"empty claims", credentialClaims{}, "", idRange(1, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usageReply r = get(c.query, c.caller);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.ids(), c.ids);
  }

  // A seat's page and summary never count another tenant's rows, even
  // when the page is cut short by its limit.
  usageReply page = get("limit=1", alice);
  EXPECT_THAT(page.ids(), ElementsAre("1"));
  EXPECT_EQ(page.json["has_more"], true);
  EXPECT_EQ(page.json["summary"]["caller"]["rows"], 1);
}

// The rows of the reply are the ledger's rows in their own encoding.
TEST_F(UsageEndpointTest, RowsKeepTheirEncoding) {
  UsageRow row = usageAttempt("coder", "ok", "", usageAt("2031-05-01T10:00:00.25Z"));
  row.Tier = "free";
  row.Stream = true;
  row.InputTokens = 12;
  row.OutputTokens = 7;
  row.CachedInputTokens = 3;
  row.LatencyMs = 250;
  row.CostUSD = 0.0125;
  row.FailoverCount = 1;
  row.Reason = "a <b> & c";
  append(row);

  usageReply r = get("");
  ASSERT_EQ(r.status, 200);
  auto stored = ledger_->Page(base::Time{}, "", 0, "");
  ASSERT_EQ(stored.rows.size(), 1u);
  ASSERT_EQ(r.json["rows"].size(), 1u);
  EXPECT_EQ(r.json["rows"][0], usageRowJSON(stored.rows[0]));
  auto back = usageRowFromJSON(nlohmann::json::parse(r.json["rows"][0].dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, stored.rows[0]);
  EXPECT_EQ(r.json["rows"][0]["time"], "2031-05-01T10:00:00.25Z");
  // Angle brackets and ampersands are escaped in the reply text.
  EXPECT_THAT(r.body, ::testing::HasSubstr(R"("reason":"a \u003cb\u003e \u0026 c")"));
}

// The page size: 500 by default, and a larger limit is cut to 1000.
TEST_F(UsageEndpointTest, LimitDefaultAndCap) {
  for (int i = 0; i < 1002; ++i) append(usageAttempt("coder"));
  usageReply byDefault = get("");
  EXPECT_EQ(byDefault.json["rows"].size(), 500u);
  EXPECT_EQ(byDefault.json["next_cursor"], "500");
  EXPECT_EQ(byDefault.json["has_more"], true);

  usageReply capped = get("limit=5000");
  EXPECT_EQ(capped.json["rows"].size(), 1000u);
  EXPECT_EQ(capped.json["next_cursor"], "1000");
  EXPECT_EQ(capped.json["has_more"], true);
  EXPECT_EQ(capped.json["summary"]["caller"]["rows"], 1000);

  usageReply rest = get("limit=5000&cursor=1000");
  EXPECT_THAT(rest.ids(), ElementsAre("1001", "1002"));
  EXPECT_EQ(rest.json["has_more"], false);
}

// With no ledger open the page is empty, and a bad cursor is still refused.
TEST(UsageEndpointNoLedgerTest, EmptyPageAndCursorCheck) {
  auto cfg = std::make_shared<Config>();
  auto run = [&](const std::string& target) {
    net::RequestInit init;
    init.method = "GET";
    init.target = target;
    init.headers = {{"Host", "gateway"}};
    auto r = net::Request::Make(std::move(init)).value();
    net::ResponseRecorder w;
    usageHandler(cfg)(w, r);
    return decodeUsageReply(w.Code(), w.SentHeader().Get("Content-Type"), w.Body());
  };
  usageReply ok = run("/v1/usage?cursor=7");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json["rows"], nlohmann::ordered_json::array());
  EXPECT_EQ(ok.json["next_cursor"], "7");
  EXPECT_EQ(ok.json["has_more"], false);

  usageReply bad = run("/v1/usage?cursor=seven");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"]["message"], "cursor \"seven\" is not a row id");
}

// Through the gateway's own server: admission, then page after page by
// the cursor each reply hands out.
TEST_F(UsageEndpointTest, PagesThroughTheLiveServer) {
  for (int i = 0; i < 7; ++i) append(usageAttempt(i % 3 == 2 ? "vastolin-internal" : "coder"));
  vastolin::testing::LogCapture logs;
  gateway::testing::liveGateway gw(cfg_, kUsageTestKey, gateway::testing::stepsWithoutBackground());
  const net::Headers auth = {{"Authorization", "Bearer " + kUsageTestKey}};

  EXPECT_EQ(gw.call("GET", "/v1/usage").status, 401);

  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> seen;
  std::string cursor;
  for (int round = 0; round < 10; ++round) {
    std::string path = "/v1/usage?limit=3" + (cursor.empty() ? std::string() : "&cursor=" + cursor);
    gateway::testing::reply raw = gw.call("GET", path, auth);
    usageReply r = decodeUsageReply(raw.status, raw.headers.Get("Content-Type"), raw.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_THAT(r.body, ::testing::EndsWith("}\n"));
    EXPECT_THAT(r.memberNames(), ElementsAre("content_free", "has_more", "next_cursor", "object", "rows",
                                             "summary", "traffic"));
    EXPECT_EQ(r.json["content_free"], true);
    EXPECT_EQ(r.json["object"], "vastolin.usage");
    EXPECT_EQ(r.json["traffic"], "all");
    pages.push_back(r.ids());
    for (const std::string& id : r.ids()) seen.push_back(id);
    cursor = r.json["next_cursor"].get<std::string>();
    if (!r.json["has_more"].get<bool>()) break;
  }
  EXPECT_THAT(pages, ElementsAre(ElementsAre("1", "2", "3"), ElementsAre("4", "5", "6"), ElementsAre("7")));
  EXPECT_THAT(seen, ElementsAreArray(idRange(1, 7)));
  EXPECT_EQ(cursor, "7");

  // A poll from the last cursor finds nothing new until a row is written.
  usageReply idle = decodeUsageReply(0, "", gw.call("GET", "/v1/usage?cursor=7", auth).body);
  EXPECT_TRUE(idle.ids().empty());
  EXPECT_EQ(idle.json["next_cursor"], "7");
  append(usageAttempt("coder"));
  usageReply fresh = decodeUsageReply(0, "", gw.call("GET", "/v1/usage?cursor=7", auth).body);
  EXPECT_THAT(fresh.ids(), ElementsAre("8"));

  gateway::testing::reply bad = gw.call("GET", "/v1/usage?limit=0", auth);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":{\"message\":\"limit must be a positive integer\",\"type\":\"invalid_request_error\"}}\n");
}

}  // namespace usage_endpoint_test
}  // namespace vastolin::gateway
