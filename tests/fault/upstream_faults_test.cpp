// Upstream faults through the real executable: every case is a pair of
// routes for one model, tried in order, and a chat request for that model,
// buffered or streamed. Mostly the first route is faulty and the second
// healthy; in the cases where the first route refuses and the second breaks
// after it has begun to stream, the second is the last route and its output
// reaches the client before the break.
//
// The client must get the second route's answer, the first route's own
// answer where the "fault" is a valid answer, or a clean error in the chat
// completions shape (once streamed output has begun: the error event and
// [DONE]). The usage ledger must hold exactly one row per upstream attempt,
// and a closing row only when no attempt served. A stalled upstream must be
// given up within its time limit and its request dropped.
//
// All cases of one mode run at once against one gateway; each has routes
// and a model of its own, so their cooldowns never meet.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fault/fault_gateway.h"
#include "support/fake_upstream.h"

namespace vastolin::fault {
namespace {

using support::FakeUpstream;
using support::UpstreamBehaviour;
using support::UpstreamFault;
using ::testing::HasSubstr;

// The time limits of routes with a fault: short, so that a stall resolves
// in seconds. Healthy routes keep the gateway's defaults, so that a loaded
// machine cannot turn their answer into a time-out.
constexpr int kFaultyRequestTimeoutSec = 2;
constexpr int kFaultyStreamIdleSec = 2;
// Beyond any limit above plus a healthy answer on a loaded machine; a
// request still open then has hung.
constexpr auto kRequestBudget = 30s;

// What the client must get.
enum class served {
  firstRoute,   // the first route's answer: its "fault" is a valid answer
  secondRoute,  // the second route's answer
  streamError,  // the second route's stream had begun: the error event, then [DONE]
  cleanError,   // no route served: an error status before any output
};

// One route of a case: an upstream behaviour, or a port that refuses.
struct routeSetup {
  std::optional<UpstreamBehaviour> behaviour;  // none: the connection is refused
  bool healthy = false;

  bool refused() const { return !behaviour; }
  bool stalls() const {
    return behaviour &&
           (behaviour->fault == UpstreamFault::StallBeforeHeaders || behaviour->fault == UpstreamFault::StallMidStream);
  }
};

// The healthy answer: a length of its own (3 events of 24 bytes), so that
// an answer mixed with a faulty route's text cannot pass for it.
routeSetup healthy() {
  UpstreamBehaviour b;
  b.events = 3;
  b.eventBytes = 24;
  return {b, true};
}

routeSetup refused() { return {std::nullopt}; }

routeSetup fault(UpstreamFault f) {
  UpstreamBehaviour b;
  b.fault = f;
  return {b};
}

// A fault after 4 KiB of content: more than the stream's head hold keeps
// back.
routeSetup lateFault(UpstreamFault f) {
  UpstreamBehaviour b;
  b.fault = f;
  b.events = 8;
  b.eventBytes = 1024;
  return {b};
}

routeSetup rateLimited() {
  routeSetup r = fault(UpstreamFault::RateLimited);
  r.behaviour->retryAfterSeconds = 600;
  return r;
}

routeSetup serverError(int status) {
  routeSetup r = fault(UpstreamFault::ServerError);
  r.behaviour->status = status;
  return r;
}

struct upstreamCase {
  const char* name;
  routeSetup first;
  routeSetup second = healthy();
  bool withTools = false;  // the request offers the tool the fake calls
  served buffered = served::secondRoute;
  served streamed = served::secondRoute;
  // The outcome word of the first route's row when it failed; empty: any
  // word but "ok". A streamed word of its own, when given, holds for the
  // streamed mode.
  const char* outcome = "";
  const char* streamedOutcome = nullptr;
  // The failure cools the first route for longer than the test runs: a
  // second request skips it without an attempt (and without a row).
  bool coolsFirst = false;
};

const std::vector<upstreamCase>& cases() {
  static const std::vector<upstreamCase> all = {
      {.name = "refused", .first = refused(), .outcome = "provider_unavailable"},
      {.name = "reset_mid_body", .first = fault(UpstreamFault::ResetMidBody)},
      // The buffered client's own time limit is told by its text only, which
      // the ledger's category does not read; the stream's idle limit makes
      // a "timeout" row.
      {.name = "stall_before_headers", .first = fault(UpstreamFault::StallBeforeHeaders), .streamedOutcome = "timeout"},
      {.name = "stall_mid_stream", .first = fault(UpstreamFault::StallMidStream), .streamedOutcome = "timeout"},
      {.name = "malformed_event", .first = fault(UpstreamFault::MalformedEvent)},
      // A buffered answer has no [DONE] to miss.
      {.name = "no_done", .first = fault(UpstreamFault::NoDone), .buffered = served::firstRoute},
      {.name = "rate_limited", .first = rateLimited(), .outcome = "rate_limited", .coolsFirst = true},
      {.name = "quota", .first = fault(UpstreamFault::Quota), .outcome = "quota", .coolsFirst = true},
      // A 400 that says the quota is spent blames the route, not the
      // request: the walk goes on to the next provider.
      {.name = "quota_400", .first = fault(UpstreamFault::QuotaBadRequest), .coolsFirst = true},
      {.name = "server_error_500", .first = serverError(500), .outcome = "upstream_error"},
      {.name = "server_error_503", .first = serverError(503), .outcome = "upstream_error"},
      {.name = "tool_calls",
       .first = fault(UpstreamFault::ToolCalls),
       .withTools = true,
       .buffered = served::firstRoute,
       .streamed = served::firstRoute},
      {.name = "text_tool_call", .first = fault(UpstreamFault::TextToolCall), .withTools = true,
       .outcome = "raw_tool_markup"},
      // A whole answer of blank content is no answer: the walk goes on, and
      // the request ends with the next route, served or not.
      {.name = "blank_content", .first = fault(UpstreamFault::BlankContent), .outcome = "inconclusive"},
      {.name = "blank_then_failing",
       .first = fault(UpstreamFault::BlankContent),
       .second = serverError(500),
       .buffered = served::cleanError,
       .streamed = served::cleanError,
       .outcome = "inconclusive"},
      // A blank last route: the error names no provider.
      {.name = "blank_on_last",
       .first = refused(),
       .second = fault(UpstreamFault::BlankContent),
       .buffered = served::cleanError,
       .streamed = served::cleanError,
       .outcome = "provider_unavailable"},
      // The first route breaks after 4 KiB of its answer: while another
      // route can take over, none of it may reach the client.
      {.name = "reset_late_first", .first = lateFault(UpstreamFault::ResetMidBody)},
      {.name = "stall_late_first", .first = lateFault(UpstreamFault::StallMidStream), .streamedOutcome = "timeout"},
      {.name = "malformed_late_first", .first = lateFault(UpstreamFault::MalformedEvent)},
      {.name = "no_done_late_first", .first = lateFault(UpstreamFault::NoDone), .buffered = served::firstRoute},
      // The last route breaks after its output reached the client.
      {.name = "reset_on_last",
       .first = refused(),
       .second = lateFault(UpstreamFault::ResetMidBody),
       .buffered = served::cleanError,
       .streamed = served::streamError},
      {.name = "stall_on_last",
       .first = refused(),
       .second = lateFault(UpstreamFault::StallMidStream),
       .buffered = served::cleanError,
       .streamed = served::streamError},
      {.name = "malformed_on_last",
       .first = refused(),
       .second = lateFault(UpstreamFault::MalformedEvent),
       .buffered = served::cleanError,
       .streamed = served::streamError},
      {.name = "no_done_on_last",
       .first = refused(),
       .second = lateFault(UpstreamFault::NoDone),
       .buffered = served::secondRoute,
       .streamed = served::streamError},
      {.name = "every_route_fails",
       .first = serverError(502),
       .second = refused(),
       .buffered = served::cleanError,
       .streamed = served::cleanError,
       .outcome = "upstream_error"},
  };
  return all;
}

constexpr std::string_view kToolsMember =
    R"(,"tools":[{"type":"function","function":{"name":"x","description":"does x","parameters":{"type":"object","properties":{}}}}])";

std::string modeName(bool stream) { return stream ? "streamed" : "buffered"; }

// The text at a JSON pointer, or "" when there is none.
std::string textAt(const nlohmann::json& doc, const std::string& pointer) {
  try {
    const nlohmann::json::json_pointer p(pointer);
    if (!doc.contains(p)) return {};
    const auto& v = doc.at(p);
    return v.is_string() ? v.get<std::string>() : std::string();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The names of one case in one mode: the model, the two provider entries
// and the fake upstream's two routes.
struct caseNames {
  std::string model, first, second, firstRoute, secondRoute;
  caseNames(const upstreamCase& c, bool stream) {
    std::string id = std::string(c.name) + "-" + (stream ? "s" : "b");
    std::replace(id.begin(), id.end(), '_', '-');
    model = "m-" + id;
    first = "first-" + id;
    second = "second-" + id;
    firstRoute = "f-" + id;
    secondRoute = "s-" + id;
  }
};

class UpstreamFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto up = FakeUpstream::Start();
    ASSERT_TRUE(up.has_value()) << up.error().Message();
    upstream_ = std::move(*up);
    const bool stream = GetParam();

    const std::string refusedURL = FakeUpstream::refusedURL();
    auto entry = [&](const std::string& name, const std::string& route, const routeSetup& setup, const std::string& model,
                     int priority) {
      if (setup.behaviour) upstream_->setRoute(route, *setup.behaviour);
      const bool shortLimits = !setup.healthy;
      return upstreamEntry{.name = name,
                           .baseURL = setup.refused() ? refusedURL : upstream_->baseURL(route),
                           .model = model,
                           .priority = priority,
                           .requestTimeoutSec = shortLimits ? kFaultyRequestTimeoutSec : 0,
                           .streamIdleSec = shortLimits ? kFaultyStreamIdleSec : 0,
                           .modelsURL = refusedURL};
    };
    std::vector<upstreamEntry> entries;
    for (const upstreamCase& c : cases()) {
      const caseNames n(c, stream);
      entries.push_back(entry(n.first, n.firstRoute, c.first, n.model, 1));
      entries.push_back(entry(n.second, n.secondRoute, c.second, n.model, 2));
    }
    ASSERT_TRUE(gateway_.start(entries)) << gateway_.logText();
  }

  void TearDown() override { gateway_.expectCleanStop(); }

  // The text of an answer with behaviour b, straight from the fake upstream.
  std::string directContent(const UpstreamBehaviour& b, bool stream) {
    const std::string body = chatBody("fake-model", stream);
    const std::string path =
        upstream_->recipeURL(support::formatBehaviour(b)).substr(("http://" + upstream_->addr()).size());
    const std::string request =
        fmt::format("POST {}/chat/completions HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    path, upstream_->addr(), body.size(), body);
    net::servertest::RawClient c(upstream_->addr());
    EXPECT_TRUE(c.Send(request));
    auto r = c.ReadResponse(20s);
    EXPECT_TRUE(r.has_value());
    return r ? replyContent(r->body, stream) : std::string();
  }

  std::unique_ptr<FakeUpstream> upstream_;
  faultGateway gateway_;
};

// The rows a case must leave: one per attempt, and a closing row only when
// no attempt served.
struct expectedRows {
  bool secondTried;
  bool closing;
  size_t total() const { return 1 + (secondTried ? 1 : 0) + (closing ? 1 : 0); }
};

expectedRows rowsFor(served want) {
  return {.secondTried = want != served::firstRoute,
          .closing = want == served::streamError || want == served::cleanError};
}

TEST_P(UpstreamFaultTest, EachFaultGetsTheNextRouteOrACleanError) {
  const bool stream = GetParam();
  const std::string expectedHealthy = directContent(*healthy().behaviour, stream);
  ASSERT_FALSE(expectedHealthy.empty());

  std::vector<exchangeResult> runs(cases().size());
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < cases().size(); ++i) {
      clients.emplace_back([&, i] {
        const upstreamCase& c = cases()[i];
        const caseNames n(c, stream);
        runs[i] = gateway_.chat(chatBody(n.model, stream, c.withTools ? kToolsMember : ""), kRequestBudget * 2);
      });
    }
  }

  for (size_t i = 0; i < cases().size(); ++i) {
    const upstreamCase& c = cases()[i];
    const caseNames n(c, stream);
    const served want = stream ? c.streamed : c.buffered;
    const expectedRows wantRows = rowsFor(want);
    SCOPED_TRACE(fmt::format("{} {}", c.name, modeName(stream)));
    const exchangeResult& got = runs[i];
    ASSERT_TRUE(got.answered) << "no whole reply within " << (kRequestBudget * 2).count() << " s";
    const auto& reply = got.reply;
    EXPECT_LT(got.took, kRequestBudget) << "the request outlived every time limit";
    if (c.first.stalls() || (wantRows.secondTried && c.second.stalls())) {
      // The stall was given up by its limit, not by some other failure.
      EXPECT_GE(got.took, std::chrono::seconds(kFaultyRequestTimeoutSec) - 200ms);
    }

    const std::string requestID = reply.headers.Get("X-Vastolin-Request-Id");
    ASSERT_FALSE(requestID.empty()) << reply.status << " " << reply.body;
    const std::vector<std::string> events = eventPayloads(reply.body);

    switch (want) {
      case served::firstRoute:
      case served::secondRoute: {
        const bool second = want == served::secondRoute;
        const routeSetup& route = second ? c.second : c.first;
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.headers.Get("X-Vastolin-Provider"), second ? n.second : n.first);
        if (stream) {
          EXPECT_THAT(reply.headers.Get("Content-Type"), HasSubstr("text/event-stream"));
          ASSERT_FALSE(events.empty()) << reply.body;
          EXPECT_EQ(events.back(), "[DONE]") << reply.body;
          EXPECT_EQ(std::count(events.begin(), events.end(), "[DONE]"), 1) << reply.body;
          EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("stream_failed")));
        } else {
          EXPECT_THAT(reply.headers.Get("Content-Type"), HasSubstr("application/json"));
          auto doc = nlohmann::json::parse(reply.body, nullptr, false);
          ASSERT_TRUE(doc.is_object()) << reply.body;
          EXPECT_EQ(textAt(doc, "/object"), "chat.completion");
        }
        if (route.healthy) {
          // Nothing of a failed attempt reached the client.
          EXPECT_EQ(base::TrimSpace(replyContent(reply.body, stream)), base::TrimSpace(expectedHealthy));
        } else if (route.behaviour->fault == UpstreamFault::ToolCalls) {
          EXPECT_THAT(reply.body, HasSubstr(R"("name":"x")"));
          if (!stream) {
            auto doc = nlohmann::json::parse(reply.body, nullptr, false);
            EXPECT_EQ(textAt(doc, "/choices/0/finish_reason"), "tool_calls") << reply.body;
            EXPECT_EQ(textAt(doc, "/choices/0/message/tool_calls/0/function/name"), "x") << reply.body;
          }
        } else {
          EXPECT_EQ(base::TrimSpace(replyContent(reply.body, stream)),
                    base::TrimSpace(directContent(*route.behaviour, stream)));
        }
        break;
      }
      case served::streamError: {
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.headers.Get("X-Vastolin-Provider"), n.second);
        ASSERT_GE(events.size(), 3u) << reply.body;
        EXPECT_EQ(events.back(), "[DONE]") << reply.body;
        const std::string& last = events[events.size() - 2];
        auto err = nlohmann::json::parse(last, nullptr, false);
        EXPECT_EQ(textAt(err, "/error/code"), "stream_failed") << last;
        EXPECT_FALSE(textAt(err, "/error/message").empty()) << last;
        EXPECT_FALSE(replyContent(reply.body, true).empty()) << "no output before the failure: " << reply.body;
        EXPECT_EQ(std::count(events.begin(), events.end(), "[DONE]"), 1) << reply.body;
        break;
      }
      case served::cleanError: {
        EXPECT_GE(reply.status, 500) << reply.body;
        EXPECT_LE(reply.status, 599) << reply.body;
        EXPECT_FALSE(base::TrimSpace(reply.body).empty());
        EXPECT_TRUE(events.empty()) << "an error answer is not a stream: " << reply.body;
        EXPECT_TRUE(reply.headers.Get("X-Vastolin-Provider").empty());
        break;
      }
    }

    // The fake saw exactly the attempts that the rows must account for.
    EXPECT_EQ(upstream_->requests(n.firstRoute), c.first.refused() ? 0 : 1);
    EXPECT_EQ(upstream_->requests(n.secondRoute), wantRows.secondTried && !c.second.refused() ? 1 : 0);

    std::vector<nlohmann::json> rows;
    eventually(
        [&] {
          rows = gateway_.rowsOf(requestID);
          return rows.size() >= wantRows.total();
        },
        30s);
    const std::string all = nlohmann::json(rows).dump();
    std::vector<nlohmann::json> firstRows, secondRows, closingRows;
    for (const auto& row : rows) {
      const std::string provider = row.value("provider", "");
      if (provider == n.first) {
        firstRows.push_back(row);
      } else if (provider == n.second) {
        secondRows.push_back(row);
      } else if (provider.empty()) {
        closingRows.push_back(row);
      } else {
        ADD_FAILURE() << "row of another route: " << row.dump();
      }
    }
    ASSERT_EQ(firstRows.size(), 1u) << all;
    ASSERT_EQ(secondRows.size(), wantRows.secondTried ? 1u : 0u) << all;
    ASSERT_EQ(closingRows.size(), wantRows.closing ? 1u : 0u) << all;
    for (const auto& row : rows) EXPECT_EQ(row.value("stream", !stream), stream) << row.dump();
    // One row says "served" when an attempt served, none when the closing
    // row ends the request.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const nlohmann::json& row) { return row.value("final_outcome", "") == "served"; }),
              wantRows.closing ? 0 : 1)
        << all;

    const std::string firstOutcome = firstRows[0].value("outcome", "");
    const std::string wantOutcome = stream && c.streamedOutcome ? c.streamedOutcome : c.outcome;
    if (want == served::firstRoute) {
      EXPECT_EQ(firstOutcome, "ok") << all;
      EXPECT_EQ(firstRows[0].value("final_outcome", ""), "served") << all;
    } else {
      if (!wantOutcome.empty()) {
        EXPECT_EQ(firstOutcome, wantOutcome) << all;
      } else {
        EXPECT_NE(firstOutcome, "ok") << all;
      }
      EXPECT_EQ(firstRows[0].value("final_outcome", ""), "") << all;
    }
    if (wantRows.secondTried) {
      const bool secondServed = want == served::secondRoute;
      EXPECT_EQ(secondRows[0].value("outcome", "") == "ok", secondServed) << all;
      EXPECT_EQ(secondRows[0].value("final_outcome", ""), secondServed ? "served" : "") << all;
    }
    if (wantRows.closing) {
      EXPECT_EQ(closingRows[0].value("final_outcome", ""), "failed") << all;
      EXPECT_EQ(closingRows[0].value("failover_count", -1), wantRows.secondTried ? 2 : 1) << all;
    }

    // A stalled upstream request is dropped, not left hanging.
    if (c.first.stalls()) {
      EXPECT_TRUE(eventually([&] { return upstream_->cancelled(n.firstRoute) == 1; }, 30s))
          << "the stalled upstream request was never given up";
    }
    if (wantRows.secondTried && c.second.stalls()) {
      EXPECT_TRUE(eventually([&] { return upstream_->cancelled(n.secondRoute) == 1; }, 30s))
          << "the stalled upstream request was never given up";
    }
  }

  // Late rows would break the count as much as missing ones.
  std::this_thread::sleep_for(500ms);
  for (size_t i = 0; i < cases().size(); ++i) {
    const std::string requestID = runs[i].reply.headers.Get("X-Vastolin-Request-Id");
    if (requestID.empty()) continue;
    const expectedRows wantRows = rowsFor(stream ? cases()[i].streamed : cases()[i].buffered);
    EXPECT_EQ(gateway_.rowsOf(requestID).size(), wantRows.total())
        << cases()[i].name << ": rows changed after the request had ended";
  }
  // A cooled first route is skipped: the second route answers at once, and
  // the ledger holds its attempt only.
  for (const upstreamCase& c : cases()) {
    if (!c.coolsFirst) continue;
    const caseNames n(c, stream);
    SCOPED_TRACE(fmt::format("{} {} again", c.name, modeName(stream)));
    auto again = gateway_.chat(chatBody(n.model, stream), kRequestBudget);
    ASSERT_TRUE(again.answered);
    EXPECT_EQ(again.reply.status, 200) << again.reply.body;
    EXPECT_EQ(again.reply.headers.Get("X-Vastolin-Provider"), n.second);
    EXPECT_EQ(upstream_->requests(n.firstRoute), 1) << "a cooling route was tried";
    EXPECT_EQ(upstream_->requests(n.secondRoute), 2);
    const std::string requestID = again.reply.headers.Get("X-Vastolin-Request-Id");
    std::vector<nlohmann::json> rows;
    eventually([&] {
      rows = gateway_.rowsOf(requestID);
      return !rows.empty();
    }, 30s);
    std::this_thread::sleep_for(300ms);
    rows = gateway_.rowsOf(requestID);
    ASSERT_EQ(rows.size(), 1u) << nlohmann::json(rows).dump();
    EXPECT_EQ(rows[0].value("provider", ""), n.second);
    EXPECT_EQ(rows[0].value("final_outcome", ""), "served");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpstreamFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return modeName(info.param); });

}  // namespace
}  // namespace vastolin::fault
