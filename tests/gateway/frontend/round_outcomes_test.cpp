// Round outcomes: strict decoding of one object, the checks in their order
// with their texts, what is kept (and how much), and the endpoint through
// the gateway's own server.
#include "gateway/assembly/router_assembly.h"
#include "gateway/serving/round_outcomes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/temp_dir.h"
#include "gateway/config/config.h"
#include "gateway/frontend/live_gateway.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using nlohmann::json;

// A valid body, to be changed one member at a time.
json validRound() {
  // The nested braces follow the nlohmann rule: a list whose elements are all pairs starting with
  // a string becomes an object, and any other list an array. So the outer list is an object, while
  // request_ids, a list of two plain strings, is an array.
  return {{"version", 1},
          {"round_id", "round-1.a:b_c"},
          {"client", "agent.x:1_2-3"},
          {"request_ids", {"req_abc", "req_DEF-1_2"}},
          {"outcome", "delivered"}};
}

// Builds the refusal body byte for byte, since expectRefused compares whole strings. The json type
// sorts its keys, so "message" comes before "type" whatever order is written here, and the closing
// newline is part of the expected body.
std::string roundError(std::string_view message) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump() + "\n";
}

// GoogleTest makes a new fixture object for each test, so every test starts with an empty store.
// The handler is called without a server in front of it, which leaves admission and method checks
// to the last test of the file.
class RoundOutcomeTest : public ::testing::Test {
 protected:
  // Wraps the text in a JSON POST with a matching content length, runs the handler on it and
  // returns the recorder. A request that cannot be built fails at value() before the handler is
  // reached.
  net::ResponseRecorder post(const std::string& body) {
    net::RequestInit init;
    init.method = "POST";
    init.target = "/v1/round-outcomes";
    init.headers = {{"Host", "gateway"}, {"Content-Type", "application/json"}};
    init.remote_addr = "127.0.0.1:40000";
    init.content_length = static_cast<int64_t>(body.size());
    init.body = std::make_unique<net::StringBody>(body);
    auto r = net::Request::Make(std::move(init)).value();
    net::ResponseRecorder w;
    handler(w, r);
    return w;
  }
  // The store must still be empty when this runs, because it checks for a size of 0 and not for an
  // unchanged size. A test that mixes refused and accepted bodies has to send the refused ones
  // first.
  void expectRefused(const std::string& body, std::string_view message) {
    net::ResponseRecorder w = post(body);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), roundError(message));
    EXPECT_EQ(store.size(), 0u) << "nothing is kept for a refused body";
  }

  // Members are initialised in the order they are declared, and the handler's initializer uses
  // both the store and the clock, so it has to stay last.
  base::FakeClock clock;
  roundOutcomeStore store{20};
  net::Handler handler = roundOutcomeHandler(store, clock.Func());
};

TEST_F(RoundOutcomeTest, AcceptedReportsAreKeptPerRequestID) {
  net::ResponseRecorder w = post(validRound().dump());
  EXPECT_EQ(w.Code(), 202);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"status\":\"accepted\"}\n");
  ASSERT_EQ(store.size(), 2u);
  // The recorded time can be compared for equality because the fake clock stands still until the
  // test advances it.
  EXPECT_EQ(store.find("req_abc"), (roundOutcomeRecord{"delivered", "agent.x:1_2-3", clock.Now()}));

  // A later report of the same id replaces the earlier one.
  clock.Advance(std::chrono::seconds(3));
  json again = validRound();
  // Braces around one string still give a one-element array here, not a bare string, so the body
  // keeps the member type the decoder wants.
  again["request_ids"] = {"req_abc"};
  again["outcome"] = "not_delivered";
  again["client"] = "other";
  EXPECT_EQ(post(again.dump()).Code(), 202);
  // Still two records: "req_abc" was overwritten in place of a third being added, and the id the
  // second report did not name keeps its first outcome.
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.find("req_abc"), (roundOutcomeRecord{"not_delivered", "other", clock.Now()}));
  EXPECT_EQ(store.find("req_DEF-1_2")->outcome, "delivered");
}

TEST_F(RoundOutcomeTest, BodiesThatAreNotOneRoundOutcome) {
  struct bodyCase {
    const char* name;
    std::string body;
    std::string_view message;
  };
  json extra = validRound();
  extra["note"] = "x";
  json wrongType = validRound();
  wrongType["version"] = "1";
  // 1.5 is a number but not a whole one, so it is refused while decoding, with the body message. A
  // whole but wrong version such as 2 decodes and gets the version message instead.
  json fraction = validRound();
  fraction["version"] = 1.5;
  json idsNotText = validRound();
  idsNotText["request_ids"] = {1, 2};
  const std::string valid = validRound().dump();
  // The oversized case is a valid object followed by blanks, and trailing blanks alone are
  // accepted, so its length is what gets it refused. The one-object message needs a second
  // complete JSON value after the first, with or without white space between them.
  const std::vector<bodyCase> cases = {
      {"empty body", "", kRoundOutcomeInvalidBody},
      {"white space only", " \n", kRoundOutcomeInvalidBody},
      {"malformed", "{\"version\":1,", kRoundOutcomeInvalidBody},
      {"unknown member", extra.dump(), kRoundOutcomeInvalidBody},
      {"wrong member type", wrongType.dump(), kRoundOutcomeInvalidBody},
      {"fractional version", fraction.dump(), kRoundOutcomeInvalidBody},
      {"request ids of numbers", idsNotText.dump(), kRoundOutcomeInvalidBody},
      {"an array", "[" + valid + "]", kRoundOutcomeInvalidBody},
      {"over the size limit", valid + std::string(maxRoundOutcomeBytes, ' '), kRoundOutcomeInvalidBody},
      {"two objects", valid + valid, kRoundOutcomeOneObject},
      {"two objects on two lines", valid + "\n" + valid, kRoundOutcomeOneObject},
      {"an object and a number", valid + " 7", kRoundOutcomeOneObject},
      {"an object and a word", valid + "\ntrue\n", kRoundOutcomeOneObject},
      {"an object and a string", valid + "\"x\"", kRoundOutcomeOneObject},
      // null decodes to an empty report, which then fails its first check.
      {"null", "null", kRoundOutcomeVersion},
  };
  for (const bodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c.body, c.message);
  }
}

// The counterpart of the one-object cases above: " 7" is a complete value and is refused, while "
// 7x" and " tru" do not form one and the object before them is accepted.
TEST_F(RoundOutcomeTest, TextAfterTheObjectThatFormsNoValueIsIgnored) {
  const std::string valid = validRound().dump();
  for (const std::string& tail : {std::string("  \n"), std::string(" garbage"), std::string("}"),
                                  std::string(" {\"version\":"), std::string(" 7x"), std::string(" tru")}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(post(valid + tail).Code(), 202);
  }
  // Member names match in any letter case, as for every decoded body.
  json upper = validRound();
  // Without the erase the body would carry both spellings, and the lower-case member alone could
  // satisfy the version check.
  upper.erase("version");
  upper["Version"] = 1;
  EXPECT_EQ(post(upper.dump()).Code(), 202);
}

// The checks run as version, outcome, round id, client, then the request ids. Cases named "before"
// break two members at once and expect the message of the earlier check, so reordering the checks
// changes which text a caller gets.
TEST_F(RoundOutcomeTest, ChecksInTheirOrder) {
  struct checkCase {
    const char* name;
    std::function<void(json&)> change;
    std::string_view message;
  };
  // Each entry is a valid id, so the longer list can fail on its count alone. The list at the
  // limit is accepted further down, which also shows that repeated ids within one report are
  // allowed.
  std::vector<std::string> many(maxRoundRequestIDs + 1, "req_x");
  std::vector<std::string> most(maxRoundRequestIDs, "req_x");
  // Outcome values are case-sensitive, unlike member names: "Delivered" is refused. Round and
  // client ids may hold dots and colons, as the valid body does, but request ids may not. A null
  // among the request ids passes decoding and is refused by the id check, like an empty string.
  const std::vector<checkCase> cases = {
      {"version 2", [](json& b) { b["version"] = 2; }, kRoundOutcomeVersion},
      {"version missing", [](json& b) { b.erase("version"); }, kRoundOutcomeVersion},
      // The version is checked before anything else is wrong.
      {"version 0 and a bad outcome", [](json& b) { b["version"] = 0; b["outcome"] = "lost"; }, kRoundOutcomeVersion},
      {"outcome unknown", [](json& b) { b["outcome"] = "Delivered"; }, kRoundOutcomeOutcome},
      {"outcome before round id", [](json& b) { b["outcome"] = ""; b["round_id"] = ""; }, kRoundOutcomeOutcome},
      {"round id empty", [](json& b) { b["round_id"] = ""; }, kRoundOutcomeRoundID},
      {"round id too long", [](json& b) { b["round_id"] = std::string(129, 'r'); }, kRoundOutcomeRoundID},
      {"round id with a slash", [](json& b) { b["round_id"] = "a/b"; }, kRoundOutcomeRoundID},
      {"round id with a non-ASCII letter", [](json& b) { b["round_id"] = "caf\xc3\xa9"; }, kRoundOutcomeRoundID},
      {"round id before client", [](json& b) { b["round_id"] = " "; b["client"] = ""; }, kRoundOutcomeRoundID},
      {"client missing", [](json& b) { b.erase("client"); }, kRoundOutcomeClient},
      {"client with a blank", [](json& b) { b["client"] = "a b"; }, kRoundOutcomeClient},
      {"client before ids", [](json& b) { b["client"] = "a@b"; b["request_ids"] = json::array(); }, kRoundOutcomeClient},
      {"no request ids", [](json& b) { b["request_ids"] = json::array(); }, kRoundOutcomeCount},
      {"request ids missing", [](json& b) { b.erase("request_ids"); }, kRoundOutcomeCount},
      {"501 request ids", [&](json& b) { b["request_ids"] = many; }, kRoundOutcomeCount},
      {"a request id with a dot", [](json& b) { b["request_ids"] = {"req_a", "req.b"}; }, kRoundOutcomeRequestID},
      {"a request id with a colon", [](json& b) { b["request_ids"] = {"req:a"}; }, kRoundOutcomeRequestID},
      {"an empty request id", [](json& b) { b["request_ids"] = {"req_a", ""}; }, kRoundOutcomeRequestID},
      {"a null request id", [](json& b) { b["request_ids"] = {"req_a", nullptr}; }, kRoundOutcomeRequestID},
      {"a request id too long", [](json& b) { b["request_ids"] = {std::string(129, 'q')}; }, kRoundOutcomeRequestID},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new valid body, so one change cannot leak into the next.
    json body = validRound();
    c.change(body);
    expectRefused(body.dump(), c.message);
  }

  // The edges that pass.
  json edges = validRound();
  // Sent after the loop because this report is kept, and expectRefused needs an empty store. The
  // three texts are at their greatest permitted length and the id list at its greatest count.
  edges["round_id"] = std::string(maxRoundFieldLen, 'r');
  edges["client"] = std::string(maxRoundFieldLen, 'c');
  edges["request_ids"] = most;
  edges["request_ids"][0] = std::string(maxRoundFieldLen, 'q');
  edges["outcome"] = "not_delivered";
  EXPECT_EQ(post(edges.dump()).Code(), 202);
}

TEST(RoundOutcomeStore, TheOldestRecordedGoFirstBeyondTheCap) {
  roundOutcomeStore store(3);
  const base::Time t0 = base::Time(std::chrono::seconds(1'700'000'000));
  // With a cap of 3 the order from oldest to newest goes a, b, c, then b, c, a once "a" is
  // reported again. Recording "d" makes four, so "b" is dropped and c, a, d remain. All times are
  // equal, so age here means order of recording, not the timestamp.
  store.record("delivered", "c", {"a", "b"}, t0);
  store.record("delivered", "c", {"c"}, t0);
  // Reporting "a" again makes it the newest.
  store.record("not_delivered", "c", {"a"}, t0);
  store.record("delivered", "c", {"d"}, t0);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.find("b").has_value());
  EXPECT_TRUE(store.find("a").has_value());
  EXPECT_TRUE(store.find("c").has_value());
  EXPECT_TRUE(store.find("d").has_value());

  // One report larger than the cap keeps its last ids.
  store.record("delivered", "c", {"e", "f", "g", "h"}, t0);
  // Four new ids against a cap of 3 push out everything older and then "e", the first of their own
  // batch.
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.find("e").has_value());
  EXPECT_TRUE(store.find("h").has_value());
}

TEST(RoundOutcomeStore, TheProcessStoreIsBounded) {
  roundOutcomeStore store;
  const base::Time t0 = base::Time(std::chrono::seconds(1'700'000'000));
  std::vector<std::string> ids;
  // The ids are all different and exceed the cap by maxRoundRequestIDs, so the earliest ones must
  // go. The store takes the whole batch in one call: the limit on ids per report belongs to the
  // handler, not to record.
  for (size_t i = 0; i < defaultRoundOutcomeCap + maxRoundRequestIDs; ++i) ids.push_back("req_" + std::to_string(i));
  store.record("delivered", "c", ids, t0);
  EXPECT_EQ(store.size(), defaultRoundOutcomeCap);
  EXPECT_FALSE(store.find("req_0").has_value());
  EXPECT_TRUE(store.find(ids.back()).has_value());
}

TEST(RoundOutcomeRoad, ThroughTheGatewaysServer) {
  vastolin::testing::TempDir dir;
  auto cfg = ParseCatalog(dir.Join("ai.yaml"), R"(providers:
  - name: idle
    base_url: http://127.0.0.1:9/v1
    model: model-i
    enabled: true
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // A true result would be an error. The router is built into the configuration before the gateway
  // is started with it; the one provider is there to make the configuration valid and is not
  // called by this test.
  ASSERT_FALSE(buildRouter(**cfg));
  vastolin::testing::LogCapture log;
  gateway::testing::liveGateway gw(*cfg, "round-test-key", gateway::testing::stepsWithoutBackground());
  const net::Headers auth = {{"Authorization", "Bearer round-test-key"}, {"Content-Type", "application/json"}};

  json body = validRound();
  body["request_ids"] = {"req_roundroadtest1"};
  auto got = gw.call("POST", "/v1/round-outcomes", auth, body.dump());
  EXPECT_EQ(got.status, 202);
  EXPECT_EQ(got.body, "{\"status\":\"accepted\"}\n");
  // The server runs inside the test process, so the process-wide store it writes to can be read
  // directly. That store is shared, hence an id no other test in this file uses.
  EXPECT_EQ(roundOutcomes().find("req_roundroadtest1")->client, "agent.x:1_2-3");

  body["version"] = 2;
  got = gw.call("POST", "/v1/round-outcomes", auth, body.dump());
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, roundError(kRoundOutcomeVersion));

  // A valid body without the bearer key gets 401, so admission is decided before the report is
  // accepted. With the key but the wrong method the answer is 405.
  EXPECT_EQ(gw.call("POST", "/v1/round-outcomes", {}, validRound().dump()).status, 401);
  EXPECT_EQ(gw.call("GET", "/v1/round-outcomes", auth).status, 405);
}

}  // namespace
}  // namespace vastolin::gateway
