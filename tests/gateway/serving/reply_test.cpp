/*
 * Checks the last step of a reply: writing JSON with its status, and turning a walk's error into
 * what the client and the accounting are told. Three functions read the same error independently,
 * one for the status, one for the client's text and one for the category, so they may disagree on
 * purpose. Each searches the whole tree of causes and ranks what it finds, whatever the order in
 * which the causes were joined. The recorder stands in for the connection and keeps the code, sent
 * headers and body.
 */
#include "gateway/serving/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/context.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/serving/seat_limit.h"
#include "net/client.h"
#include "net/recorder.h"

namespace vastolin::gateway {
namespace {

TEST(WriteJSONTest, ReplacesContentTypeSendsStatusAndEndsWithNewline) {
  net::ResponseRecorder w;
  // A type set earlier by a handler must not survive. Values is compared below instead of Get, so
  // a second Content-Type line added beside the old one would fail the test.
  w.Header().Set("Content-Type", "text/html");
  nlohmann::json v = {{"zeta", 1}, {"alpha", "<b>&</b>"}, {"mid", {{"y", true}, {"x", nullptr}}}};
  writeJSON(w, 201, v);
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  // Map members sorted at every depth, HTML characters escaped, one newline.
  EXPECT_EQ(w.Body(), R"({"alpha":"\u003cb\u003e\u0026\u003c/b\u003e","mid":{"x":null,"y":true},"zeta":1})"
                      "\n");
}

// Sorting comes from the JSON type passed in and not from the writer: nlohmann::json keeps its
// members sorted, ordered_json as inserted. Sorted, "created" would come first here.
TEST(WriteJSONTest, OrderedValuesKeepTheirBuiltOrder) {
  net::ResponseRecorder w;
  nlohmann::ordered_json v;
  v["id"] = "chatcmpl-x";
  v["object"] = "chat.completion";
  v["created"] = 7;
  writeJSON(w, 200, v);
  EXPECT_EQ(w.Body(), "{\"id\":\"chatcmpl-x\",\"object\":\"chat.completion\",\"created\":7}\n");
}

// The library's own dump would write NaN as null, so the writer has to detect it. The body is then
// empty, without even the newline, while status and content type still go out.
TEST(WriteJSONTest, AValueThatCannotBeEncodedStillGetsItsStatus) {
  net::ResponseRecorder w;
  writeJSON(w, 200, nlohmann::json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

// The form with four arguments has no "code" member at all, unlike the longer form, which writes
// null when its code is empty.
TEST(WriteResponseErrorTest, WritesTheGatewayErrorShape) {
  net::ResponseRecorder w;
  writeResponseError(w, 400, "invalid_request_error", "messages is required");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":{\"message\":\"messages is required\",\"type\":\"invalid_request_error\"}}\n");
}

// Builds the error of a route whose provider refused the request itself. The status sits in the
// attached detail and not just in the text, so routeStatus can return 400 without parsing a
// message.
base::Error refusedRequest() {
  auto detail = std::make_shared<ai::RequestRefused>();
  detail->Status = 400;
  detail->Refusal.Message = "too long";
  return base::Error::WithDetail("provider a rejected request with status 400: too long", std::move(detail));
}

TEST(WriteResponseErrorTest, WritesTheOpenAIErrorShapeWithItsCode) {
  net::ResponseRecorder w;
  writeResponseError(w, 502, "server_error", "provider_unavailable", "no provider route returned a usable response");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), R"({"error":{"code":"provider_unavailable","message":"no provider route returned a usable )"
                      R"(response","type":"server_error"}})"
                      "\n");
  // An empty code becomes null and not "", so the member is present in each answer of this shape.
  net::ResponseRecorder none;
  writeResponseError(none, 400, "invalid_request_error", "", "too long");
  EXPECT_EQ(none.Body(), R"({"error":{"code":null,"message":"too long","type":"invalid_request_error"}})"
                         "\n");
}

// Each walk error wrapped the way the router and the walk wrap them: the
// sentinel is found through the whole cause tree.
TEST(WalkErrorTest, StatusTextAndCategoryOfEachError) {
  // Puts each error one level down, so a plain comparison with the outermost error would miss it.
  const auto wrapped = [](const base::Error& e) { return base::Errorf("route a/b: {}", e); };
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string text;
    std::string category;
  };
  // Several rows part the three answers. The seat limit has its own text but the general category;
  // missing descriptors change the status to 503 and the text, while the category stays
  // provider_unavailable. A client time limit is no sentinel, yet counts as a timeout. An unknown
  // error gets a fixed text, so the upstream's words, which may hold a key, are not passed on.
  const std::vector<Case> cases = {
      {"none", base::Error(), 502, "provider request failed", "ok"},
      {"seat limit", wrapped(errSeatLimit), 502, "this seat reached its request limit; retry later", "request_failed"},
      {"quota", wrapped(ai::ErrAllRoutesQuota), 429, "all attempted routes were rate-limited or out of quota",
       "quota_or_rate_limit"},
      {"cooling", wrapped(ai::ErrAllRoutesCooling), 503, "every provider route is cooling; retry shortly",
       "all_routes_cooling"},
      {"dropped", wrapped(ai::ErrStreamDropped), 502, "provider stream ended before completion; retry the request",
       "stream_dropped"},
      {"incomplete", wrapped(ai::ErrStreamIncomplete), 502, "provider stream ended before completion",
       "stream_incomplete"},
      {"idle", wrapped(ai::ErrStreamIdleTimeout), 502, "provider request timed out", "timeout"},
      {"deadline", wrapped(base::ErrDeadlineExceeded), 502, "provider request timed out", "timeout"},
      {"client time limit", wrapped(base::TimeoutError("request timed out after 12s")), 502,
       "provider request timed out", "timeout"},
      {"output limit", wrapped(ai::ErrStreamLengthLimit), 502,
       "provider response reached its output limit before completion", "output_limit"},
      {"no streaming", wrapped(ai::ErrStreamUnsupported), 502, "no provider route supports streaming",
       "stream_unsupported"},
      {"unavailable", wrapped(ai::ErrProviderUnavailable), 502, "no provider route returned a usable response",
       "provider_unavailable"},
      // As a provider wraps a send that had no descriptor for its socket.
      {"no descriptors",
       wrapped(base::Error::Wrap("ai provider unavailable: a unavailable: post http://x: out of file descriptors",
                                 {ai::ErrProviderUnavailable, net::ErrNoDescriptors})),
       503, "the gateway is out of file descriptors; retry shortly", "provider_unavailable"},
      {"other", base::Error::New("upstream said: secret sk-123 rejected"), 502, "provider request failed",
       "request_failed"},
      // A walk ended by a route's refusal of the request, wrapped as the
      // level walk wraps its last error: its own answer shows the reason.
      {"refused request", wrapped(refusedRequest()), 400, "provider request failed", "request_failed"},
  };
  for (const Case& c : cases) {
    // An empty error still gets a status and a text, 502 and the general failure, but the category
    // "ok", so each function must accept it.
    EXPECT_EQ(routeStatus(c.err), c.status) << c.name;
    EXPECT_EQ(safeError(c.err), c.text) << c.name;
    EXPECT_EQ(errorCategory(c.err), c.category) << c.name;
  }
}

TEST(WalkErrorTest, TheFirstSentinelOfTheTableWinsAcrossJoinedCauses) {
  // A chain failure wraps ErrProviderUnavailable and every route's cause.
  const base::Error chain = base::Errorf(
      "{}: {}", ai::ErrProviderUnavailable,
      base::Join({base::Errorf("a: {}", ai::ErrStreamDropped), base::Errorf("b: {}", ai::ErrAllRoutesCooling)}));
  // ErrProviderUnavailable stands first in the tree and the dropped stream comes before the
  // cooling route, yet cooling decides all three answers. Going by position would give 502 and
  // hide from the client that a retry soon may work.
  EXPECT_EQ(routeStatus(chain), 503);
  EXPECT_EQ(safeError(chain), "every provider route is cooling; retry shortly");
  EXPECT_EQ(errorCategory(chain), "all_routes_cooling");

  // The seat limit is told before quota, but only by the client text.
  const base::Error seat = base::Join({errSeatLimit, ai::ErrAllRoutesQuota});
  EXPECT_EQ(safeError(seat), "this seat reached its request limit; retry later");
  // The status comes from the quota error beside the seat limit: alone, the seat limit gives 502,
  // as in the table above.
  EXPECT_EQ(routeStatus(seat), 429);
  EXPECT_EQ(errorCategory(seat), "quota_or_rate_limit");

  // Quota beats cooling for the status as for the text.
  const base::Error both = base::Join({ai::ErrAllRoutesCooling, ai::ErrAllRoutesQuota});
  EXPECT_EQ(routeStatus(both), 429);
  EXPECT_EQ(safeError(both), "all attempted routes were rate-limited or out of quota");

  // A deadline is told before an output limit.
  const base::Error late = base::Join({ai::ErrStreamLengthLimit, base::ErrDeadlineExceeded});
  // The output limit is joined first and still loses, so the order of the causes does not matter
  // here either.
  EXPECT_EQ(safeError(late), "provider request timed out");
}

}  // namespace
}  // namespace vastolin::gateway
