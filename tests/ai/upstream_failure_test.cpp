// Every shape of answer an upstream gives comes out of a buffered and a
// streamed send alike: the same status, failure class, wait, refusal,
// cooldown and key rotation. Each shape is answered by a fake upstream on
// 127.0.0.1 to the real upstream client, once on its own and once through
// a walk of the router.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/failover.h"
#include "ai/fake_stream.h"
#include "ai/fake_upstream.h"
#include "ai/providers.h"
#include "ai/router.h"
#include "ai/stream.h"
#include "ai/upstream_failure.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::StampedWriter;
using testing::WriteReply;

using Reply = FakeUpstream::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kJSON = "application/json";
const std::string kCompletion = R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],)"
                                R"("usage":{"prompt_tokens":3,"completion_tokens":1}})";
const std::string kEvents =
    testing::kRoleEvent + testing::ContentEvent("hello") + testing::kStopEvent + testing::kDoneEvent;
const std::string kHTML =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
const std::string kQuotaBody =
    R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.",)"
    R"("type":"insufficient_quota","code":"insufficient_quota"}})";
const UpstreamRefusal kQuotaRefusal{"You exceeded your current quota, please check your plan and billing details.",
                                    "insufficient_quota", "insufficient_quota"};

bool Streamed(const SeenRequest& r) { return r.body.find(R"("stream":true)") != std::string::npos; }

// A working upstream's answer: an event stream to a streamed request, a
// completion to a buffered one.
void Answer(net::ResponseWriter& w, const SeenRequest& r) {
  if (Streamed(r))
    WriteReply(w, 200, "text/event-stream", kEvents);
  else
    WriteReply(w, 200, kJSON, kCompletion);
}

Reply Answers() { return Answer; }

// The same answer as MiniMax gives it, with a base_resp of status 0 beside
// the choices of the completion and of every chunk.
Reply AnswersWithBaseResp() {
  return [](net::ResponseWriter& w, const SeenRequest& r) {
    const std::string ok = R"("base_resp":{"status_code":0,"status_msg":""})";
    if (Streamed(r)) {
      WriteReply(w, 200, "text/event-stream",
                 R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"hello"}}],)" + ok +
                     "}\n\n" + R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)" + ok +
                     "}\n\n" + testing::kDoneEvent);
    } else {
      WriteReply(w, 200, kJSON, kCompletion.substr(0, kCompletion.size() - 1) + "," + ok + "}");
    }
  };
}

// The same answer to either kind of request.
Reply Fixed(int status, std::string_view contentType, std::string body, Headers headers = {}) {
  return [=, type = std::string(contentType)](net::ResponseWriter& w, const SeenRequest&) {
    WriteReply(w, status, type, body, headers);
  };
}

// Refuses the pass-through field every request of the table carries with
// status, and answers the request sent without it.
Reply RefusesTheField(int status = 400) {
  return [status](net::ResponseWriter& w, const SeenRequest& r) {
    if (r.body.find("foo_bar") == std::string::npos) return Answer(w, r);
    WriteReply(w, status, kJSON,
               R"({"error":{"message":"Unknown parameter: 'foo_bar'.","type":"invalid_request_error"}})");
  };
}

Request TableRequest() {
  Request req;
  req.Messages = {ChatMessage{.Role = "user", .Content = "hello"}};
  req.Extra["foo_bar"] = true;
  return req;
}

// A wait the upstream gives as an HTTP date, an hour ahead of the test's
// start; such a row is checked against the clock read around its send.
constexpr int64_t kUntilDate = -1;

base::Time DateAnHourAhead() {
  static const base::Time at = [] {
    auto parsed = base::ParseHTTPDate(base::FormatHTTPDate(base::Now() + std::chrono::hours(1)));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : base::Time{};
  }();
  return at;
}

// Whole seconds from t until at, rounded up, as a wait is counted.
int64_t SecondsUntil(base::Time at, base::Time t) { return std::chrono::ceil<std::chrono::seconds>(at - t).count(); }

// A wait taken from the date lies between the waits counted from the clock
// before and after the send; it is then written as kUntilDate.
void CheckDateWait(int64_t& wait, base::Time before, base::Time after, const char* what) {
  const int64_t most = SecondsUntil(DateAnHourAhead(), before);
  const int64_t least = SecondsUntil(DateAnHourAhead(), after);
  EXPECT_TRUE(wait >= least && wait <= most) << what << " " << wait << " not within " << least << ".." << most;
  wait = kUntilDate;
}

// What one send through the upstream client makes of the answer.
struct AttemptOutcome {
  int status = 0;
  std::string outcome;
  std::string reason;
  int64_t retryAfter = 0;
  std::optional<UpstreamRefusal> refusal;
  bool failed = false;
  bool unavailable = false;  // the error wraps ErrProviderUnavailable
  bool requestFault = false;
  // The error text, with the streamed send's word for what was refused
  // taken for the buffered one's.
  std::string error;
  size_t sends = 0;

  friend bool operator==(const AttemptOutcome&, const AttemptOutcome&) = default;
};

void PrintTo(const AttemptOutcome& o, std::ostream* os) {
  *os << fmt::format(
      "{{status {} outcome {} reason {} retryAfter {} refusal {} failed {} unavailable {} requestFault {} "
      "sends {} error \"{}\"}}",
      o.status, o.outcome, o.reason, o.retryAfter,
      o.refusal ? fmt::format("[{}|{}|{}]", o.refusal->Message, o.refusal->Type, o.refusal->Code) : std::string("none"),
      o.failed, o.unavailable, o.requestFault, o.sends, o.error);
}

// What a walk of the router over the one route makes of it.
struct WalkOutcome {
  bool answered = false;
  std::string content;
  std::optional<UpstreamRefusal> refused;  // the RequestRefused the walk ended with
  int refusedStatus = 0;
  int64_t cooldownSec = 0;  // until the latest deadline of the provider and its routes
  bool wide = false;        // another model of the provider is held back too
  std::string reason;       // the route's cooldown reason
  int64_t cooldowns = 0, rotations = 0, cooled402 = 0, keyIndex = 0;
  size_t sends = 0;

  friend bool operator==(const WalkOutcome&, const WalkOutcome&) = default;
};

void PrintTo(const WalkOutcome& o, std::ostream* os) {
  *os << fmt::format(
      "{{answered {} content \"{}\" refused {} cooldown {}s wide {} reason \"{}\" cooldowns {} "
      "rotations {} cooled402 {} keyIndex {} sends {}}}",
      o.answered, o.content,
      o.refused ? fmt::format("{} [{}|{}|{}]", o.refusedStatus, o.refused->Message, o.refused->Type, o.refused->Code)
                : std::string("none"),
      o.cooldownSec, o.wide, o.reason, o.cooldowns, o.rotations, o.cooled402, o.keyIndex, o.sends);
}

AttemptOutcome Attempt(const Reply& reply, bool stream, bool dated) {
  FakeUpstream upstream(reply);
  auto p = NewOpenAICompatProvider("P", upstream.URL("/v1"), "m", {"k-one"}, "premium");
  const Request req = TableRequest();
  StampedWriter dst;
  const base::Time before = base::Now();
  ProviderResult res = stream ? p->SendChatStream({}, "m", req, dst) : p->SendChat({}, "m", req);
  const base::Time after = base::Now();

  AttemptOutcome o{.status = res.HTTPStatus,
                   .outcome = std::string(FailureClassName(OutcomeOf(res))),
                   .reason = FailureReason(res),
                   .retryAfter = res.RetryAfterSec,
                   .refusal = res.Refusal,
                   .failed = static_cast<bool>(res.Err),
                   .unavailable = res.Err.Is(ErrProviderUnavailable),
                   .requestFault = EndsWalk(OutcomeOf(res)),
                   .error = res.Err.Message(),
                   .sends = upstream.Requests().size()};
  if (const size_t at = o.error.find("rejected stream"); at != std::string::npos)
    o.error.replace(at, 15, "rejected request");
  if (dated) CheckDateWait(o.retryAfter, before, after, stream ? "streamed" : "buffered");
  return o;
}

WalkOutcome Walk(const Reply& reply, bool stream, bool dated = false, std::vector<std::string> keys = {"k-one"}) {
  FakeUpstream upstream(reply);
  auto p = NewOpenAICompatProvider("P", upstream.URL("/v1"), "m", std::move(keys), "premium");
  auto router = NewLLMRouter({p}, {});
  base::FakeClock clock;
  router->SetClock(clock.Func(), nullptr);
  const Request req = TableRequest();
  StampedWriter dst;
  const base::Time before = base::Now();
  auto res =
      stream ? router->SendStreamWithChain({}, req, &dst, {{"P", "m"}}) : router->SendWithChain({}, req, {{"P", "m"}});
  const base::Time after = base::Now();

  WalkOutcome o;
  o.answered = static_cast<bool>(res);
  if (res) o.content = res->Answer.Text;
  if (!res) {
    if (const RequestRefused* r = res.error().As<RequestRefused>()) {
      o.refused = r->Refusal;
      o.refusedStatus = r->Status;
    }
  }
  const std::vector<ProviderStats> stats = router->Stats();
  EXPECT_EQ(stats.size(), 1u);
  if (!stats.empty()) {
    const ProviderStats& s = stats.front();
    if (s.CooldownUntil) o.cooldownSec = SecondsUntil(*s.CooldownUntil, clock.Now());
    o.cooldowns = s.Cooldowns;
    o.rotations = s.Rotations;
    o.cooled402 = s.Cooled402;
    o.keyIndex = s.KeyIndex;
  }
  o.wide = !router->RouteUsable("P", "other-model");
  o.reason = router->RouteCooldownReason("P", "m");
  o.sends = upstream.Requests().size();
  if (dated) CheckDateWait(o.cooldownSec, before, after, stream ? "streamed walk" : "buffered walk");
  return o;
}

// One shape of answer and what both sends make of it.
struct Shape {
  std::string name;
  std::string outcome;  // the attempt's class (FailureClassName)
  Reply reply;
  int status;
  std::string reason;  // the word recorded for it
  int64_t retryAfter = 0;
  std::optional<UpstreamRefusal> refusal{};
  int64_t cooldownSec = 0;
  bool wide = false;
  bool endsWalk = false;  // a request fault: the walk ends with the refusal
  bool shown = false;     // the walk, exhausted, shows the refusal all the same
  size_t sends = 1;       // the requests the upstream sees
  // A 2xx answer that does not decode fails a streamed send with an error
  // that wraps the provider's unavailability, a buffered send with the
  // decoder's error alone; both judge it alike, and neither cools the route.
  int64_t streamCooldownSec = -1;  // -1: as cooldownSec, with the same error
};

AttemptOutcome ExpectedAttempt(const Shape& s) {
  const bool ok = s.status >= 200 && s.status <= 299 && s.reason == "ok";
  return AttemptOutcome{.status = s.status,
                        .outcome = s.outcome,
                        .reason = s.reason,
                        .retryAfter = s.retryAfter,
                        .refusal = s.refusal,
                        .failed = !ok,
                        .unavailable = statusSpeaksAlone(s.status),
                        .requestFault = s.endsWalk,
                        .error = {},
                        .sends = s.sends};
}

WalkOutcome ExpectedWalk(const Shape& s, int64_t cooldownSec) {
  WalkOutcome o;
  o.answered = s.reason == "ok";
  if (o.answered) o.content = "hello";
  if (s.endsWalk || s.shown) {
    o.refused = s.refusal;
    o.refusedStatus = s.status;
  }
  o.cooldownSec = cooldownSec;
  o.wide = s.wide;
  o.cooldowns = cooldownSec != 0 ? 1 : 0;
  o.cooled402 = s.status == 402 ? 1 : 0;
  o.reason = cooldownSec != 0 ? s.reason : "";
  o.sends = s.sends;
  return o;
}

std::vector<Shape> Shapes() {
  const std::string date = base::FormatHTTPDate(DateAnHourAhead());
  const std::string plain = "Bad Request: messages must not be empty";
  const std::string contextBody =
      R"({"error":{"message":"This model's maximum context length is 8192 tokens; your request has 9000 tokens.",)"
      R"("type":"invalid_request_error","code":"context_length_exceeded"}})";
  const UpstreamRefusal contextRefusal{
      "This model's maximum context length is 8192 tokens; your request has 9000 tokens.", "invalid_request_error",
      "context_length_exceeded"};
  const UpstreamRefusal html{std::string(base::TrimSpace(kHTML)), "", ""};
  auto said = [](std::string message) { return UpstreamRefusal{std::move(message), "", ""}; };
  // Rows a 400 and a 422 have alike, both judged by their words.
  // Beyond the route's own context: the walk goes on, cooling nothing, and
  // shows the refusal when no route served.
  auto beyondContext = [&](int status) {
    return Shape{.name = fmt::format("{} refusal body", status),
                 .outcome = "route-limit",
                 .reply = Fixed(status, kJSON, contextBody),
                 .status = status,
                 .reason = "inconclusive",
                 .refusal = contextRefusal,
                 .shown = true};
  };
  auto blamingTheUpstream = [&](int status) {
    return Shape{.name = fmt::format("{} blaming the upstream", status),
                 .outcome = "provider-fault",
                 .reply = Fixed(status, kJSON, R"({"error":{"message":"tool call validation failed: lookup"}})"),
                 .status = status,
                 .reason = "inconclusive",
                 .refusal = said("tool call validation failed: lookup"),
                 .cooldownSec = 60};
  };
  // A member this route does not take: the walk goes on, cooling nothing,
  // and shows the refusal when no route served.
  auto refusingAMember = [&](int status) {
    return Shape{.name = fmt::format("{} refusing a member the request carries", status),
                 .outcome = "route-limit",
                 .reply = Fixed(status, kJSON, R"({"error":{"message":"Unsupported parameter: logprobs"}})"),
                 .status = status,
                 .reason = "inconclusive",
                 .refusal = said("Unsupported parameter: logprobs"),
                 .shown = true};
  };
  // One that names its model as missing blames the route, whatever its
  // status: it fails over and cools the route.
  auto namingAModelNotLoaded = [&](int status) {
    const std::string notLoaded = R"({"error":{"message":"model 'm' is not loaded","type":"server_error"}})";
    return Shape{.name = fmt::format("{} naming a model not loaded", status),
                 .outcome = "unusable",
                 .reply = Fixed(status, kJSON, notLoaded),
                 .status = status,
                 .reason = "unusable",
                 .refusal = UpstreamRefusal{"model 'm' is not loaded", "server_error", ""},
                 .cooldownSec = 60};
  };
  return {
      {.name = "200 answer",
       .outcome = "none", .reply = Answers(), .status = 200, .reason = "ok"},
      {.name = "200 answer beside a base_resp of 0",
       .outcome = "none", .reply = AnswersWithBaseResp(), .status = 200, .reason = "ok"},
      {.name = "400 plain text",
       .outcome = "request-fault",
       .reply = Fixed(400, "text/plain", plain),
       .status = 400,
       .reason = "inconclusive",
       .refusal = said(plain),
       .endsWalk = true},
      {.name = "400 refusing a pass-through field",
       .outcome = "none",
       .reply = RefusesTheField(),
       .status = 200,
       .reason = "ok",
       .sends = 2},
      beyondContext(400),
      blamingTheUpstream(400),
      refusingAMember(400),
      // The account's balance, whatever the status: every paid model waits.
      {.name = "400 quota body",
       .outcome = "quota",
       .reply = Fixed(400, kJSON, kQuotaBody),
       .status = 400,
       .reason = "quota",
       .refusal = kQuotaRefusal,
       .cooldownSec = 60,
       .wide = true},
      {.name = "400 empty body",
       .outcome = "request-fault",
       .reply = Fixed(400, kJSON, ""),
       .status = 400,
       .reason = "inconclusive",
       .refusal = said(""),
       .endsWalk = true},
      {.name = "400 not JSON",
       .outcome = "request-fault",
       .reply = Fixed(400, kJSON, "{oops"),
       .status = 400,
       .reason = "inconclusive",
       .refusal = said("{oops"),
       .endsWalk = true},
      {.name = "400 HTML",
       .outcome = "request-fault",
       .reply = Fixed(400, "text/html", kHTML),
       .status = 400,
       .reason = "inconclusive",
       .refusal = html,
       .endsWalk = true},
      // A server that validates requests answers an invalid one 422: judged
      // as a 400 when its body speaks of the request, by the 400's rule.
      {.name = "422 validation list",
       .outcome = "request-fault",
       .reply = Fixed(422, kJSON,
                      R"({"detail":[{"type":"string_type","loc":["body","messages",0,"content"],)"
                      R"("msg":"Input should be a valid string","input":["x"]},)"
                      R"({"type":"missing","loc":["body","model"],"msg":"Field required"},{"msg":"Extra"},7]})"),
       .status = 422,
       .reason = "inconclusive",
       .refusal = said("body.messages.0.content: Input should be a valid string; body.model: Field required; Extra"),
       .endsWalk = true},
      {.name = "422 validation text",
       .outcome = "request-fault",
       .reply = Fixed(422, kJSON, R"({"detail":"  messages must not be empty "})"),
       .status = 422,
       .reason = "inconclusive",
       .refusal = said("messages must not be empty"),
       .endsWalk = true},
      beyondContext(422),
      {.name = "422 refused field as text",
       .outcome = "request-fault",
       .reply = Fixed(422, "text/plain", "unknown field: top_k"),
       .status = 422,
       .reason = "inconclusive",
       .refusal = said("unknown field: top_k"),
       .endsWalk = true},
      {.name = "422 refusing a pass-through field",
       .outcome = "none",
       .reply = RefusesTheField(422),
       .status = 200,
       .reason = "ok",
       .sends = 2},
      blamingTheUpstream(422),
      refusingAMember(422),
      namingAModelNotLoaded(422),
      namingAModelNotLoaded(400),
      // A 401 is the key's refusal, whatever its body says of time.
      {.name = "401 speaking of a timeout",
       .outcome = "key-refused",
       .reply = Fixed(401, kJSON, R"({"error":{"message":"upstream auth timeout while validating key"}})"),
       .status = 401,
       .reason = "unusable",
       .refusal = said("upstream auth timeout while validating key"),
       .cooldownSec = 60},
      // One that says nothing of the request keeps the rule of its status.
      {.name = "422 plain text",
       .outcome = "unusable",
       .reply = Fixed(422, "text/plain", "Unprocessable Entity"),
       .status = 422,
       .reason = "unusable",
       .refusal = said("Unprocessable Entity"),
       .cooldownSec = 60},
      {.name = "422 empty body",
       .outcome = "unusable",
       .reply = Fixed(422, kJSON, ""),
       .status = 422,
       .reason = "unusable",
       .refusal = said(""),
       .cooldownSec = 60},
      {.name = "422 JSON without a reason",
       .outcome = "unusable",
       .reply = Fixed(422, kJSON, R"({"status":422})"),
       .status = 422,
       .reason = "unusable",
       .refusal = said(R"({"status":422})"),
       .cooldownSec = 60},
      {.name = "401",
       .outcome = "key-refused",
       .reply = Fixed(401, kJSON, R"({"error":{"message":"Incorrect API key provided"}})"),
       .status = 401,
       .reason = "unusable",
       .refusal = said("Incorrect API key provided"),
       .cooldownSec = 60},
      {.name = "403",
       .outcome = "key-refused",
       .reply = Fixed(403, "text/plain", "forbidden"),
       .status = 403,
       .reason = "unusable",
       .refusal = said("forbidden"),
       .cooldownSec = 60},
      {.name = "402 on a paid model",
       .outcome = "quota",
       .reply = Fixed(402, kJSON, R"({"error":{"message":"Payment required","code":402}})"),
       .status = 402,
       .reason = "quota",
       .refusal = UpstreamRefusal{"Payment required", "", "402"},
       .cooldownSec = 60,
       .wide = true},
      {.name = "404",
       .outcome = "unusable",
       .reply = Fixed(404, kJSON, R"({"error":{"message":"The model m does not exist"}})"),
       .status = 404,
       .reason = "unusable",
       .refusal = said("The model m does not exist"),
       .cooldownSec = 60},
      {.name = "408",
       .outcome = "timeout",
       .reply = Fixed(408, "text/plain", "request timed out"),
       .status = 408,
       .reason = "timeout",
       .refusal = said("request timed out"),
       .cooldownSec = 60},
      {.name = "413",
       .outcome = "inconclusive",
       .reply = Fixed(413, "text/html", kHTML),
       .status = 413,
       .reason = "inconclusive",
       .refusal = html},
      {.name = "302 never followed",
       .outcome = "inconclusive",
       .reply = Fixed(302, "text/plain", "moved", {{"Location", "http://127.0.0.1:1/elsewhere"}}),
       .status = 302,
       .reason = "inconclusive",
       .refusal = said("moved")},
      {.name = "429 without a wait",
       .outcome = "rate-limited",
       .reply = Fixed(429, kJSON, R"({"error":{"message":"Rate limit reached"}})"),
       .status = 429,
       .reason = "rate-limited",
       .cooldownSec = 60},
      {.name = "429 Retry-After in seconds",
       .outcome = "rate-limited",
       .reply = Fixed(429, kJSON, R"({"error":{"message":"Rate limit reached"}})", {{"Retry-After", "30"}}),
       .status = 429,
       .reason = "rate-limited",
       .retryAfter = 30,
       .cooldownSec = 30},
      {.name = "429 Retry-After as an HTTP date",
       .outcome = "rate-limited",
       .reply = Fixed(429, "text/plain", "slow down", {{"Retry-After", date}}),
       .status = 429,
       .reason = "rate-limited",
       .retryAfter = kUntilDate,
       .cooldownSec = kUntilDate},
      {.name = "429 reset header",
       .outcome = "rate-limited",
       .reply = Fixed(429, "", "", {{"X-Ratelimit-Reset-Requests", "1m0.5s"}}),
       .status = 429,
       .reason = "rate-limited",
       .retryAfter = 61,
       .cooldownSec = 61},
      // The status alone speaks for a 429: its body is never read.
      {.name = "429 quota body",
       .outcome = "rate-limited",
       .reply = Fixed(429, kJSON, kQuotaBody),
       .status = 429,
       .reason = "rate-limited",
       .cooldownSec = 60},
      {.name = "500",
       .outcome = "server-error",
       .reply = Fixed(500, kJSON, R"({"error":{"message":"upstream exploded"}})"),
       .status = 500,
       .reason = "inconclusive",
       .cooldownSec = 20},
      {.name = "502 HTML",
       .outcome = "server-error",
       .reply = Fixed(502, "text/html", kHTML),
       .status = 502,
       .reason = "inconclusive",
       .cooldownSec = 20},
      {.name = "502 empty body",
       .outcome = "server-error",
       .reply = Fixed(502, "", ""),
       .status = 502,
       .reason = "inconclusive",
       .cooldownSec = 20},
      {.name = "503 not JSON",
       .outcome = "server-error",
       .reply = Fixed(503, "text/plain", "service unavailable"),
       .status = 503,
       .reason = "inconclusive",
       .cooldownSec = 20},
      {.name = "504",
       .outcome = "timeout",
       .reply = Fixed(504, "text/plain", "gateway timeout"),
       .status = 504,
       .reason = "timeout",
       .cooldownSec = 20},
      {.name = "529",
       .outcome = "server-error",
       .reply = Fixed(529, kJSON, R"({"type":"error","error":{"type":"overloaded_error"}})"),
       .status = 529,
       .reason = "inconclusive",
       .cooldownSec = 20},
      {.name = "200 empty body",
       .outcome = "inconclusive",
       .reply = Fixed(200, kJSON, ""),
       .status = 200,
       .reason = "inconclusive",
       .streamCooldownSec = 0},
      {.name = "200 not JSON",
       .outcome = "inconclusive",
       .reply = Fixed(200, "text/plain", "hello"),
       .status = 200,
       .reason = "inconclusive",
       .streamCooldownSec = 0},
      {.name = "200 HTML",
       .outcome = "inconclusive",
       .reply = Fixed(200, "text/html", kHTML),
       .status = 200,
       .reason = "inconclusive",
       .streamCooldownSec = 0},
  };
}

TEST(UpstreamFailure, EveryAnswerComesOutOfABufferedAndAStreamedSendAlike) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const bool dated = s.retryAfter == kUntilDate;
    const AttemptOutcome buffered = Attempt(s.reply, false, dated);
    const AttemptOutcome streamed = Attempt(s.reply, true, dated);
    AttemptOutcome want = ExpectedAttempt(s);
    want.error = buffered.error;
    EXPECT_EQ(buffered, want);
    if (s.streamCooldownSec < 0) {
      EXPECT_EQ(streamed, buffered);
    } else {
      // Alike but for the error, which for a streamed send is the
      // provider's unavailability.
      AttemptOutcome wantStreamed = want;
      wantStreamed.unavailable = true;
      wantStreamed.error = streamed.error;
      EXPECT_EQ(streamed, wantStreamed);
    }

    const WalkOutcome bufferedWalk = Walk(s.reply, false, dated);
    const WalkOutcome streamedWalk = Walk(s.reply, true, dated);
    EXPECT_EQ(bufferedWalk, ExpectedWalk(s, s.cooldownSec));
    if (s.streamCooldownSec < 0) {
      EXPECT_EQ(streamedWalk, bufferedWalk);
    } else {
      EXPECT_EQ(streamedWalk, ExpectedWalk(s, s.streamCooldownSec));
    }
  }
}

// Two keys, the first refused: both sends rotate to the second within the
// attempt and take its answer, and neither cools the route; with both keys
// refused both try each key once and cool the route as the refusal says.
TEST(UpstreamFailure, KeyRotationIsAlikeForABufferedAndAStreamedSend) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool secondAnswers = true;
    std::string reason{};
    int64_t cooldownSec = 0;
  };
  const std::vector<Case> cases = {
      {.name = "401", .status = 401, .body = R"({"error":{"message":"Incorrect API key provided"}})"},
      {.name = "403", .status = 403, .body = "forbidden"},
      {.name = "429", .status = 429, .body = R"({"error":{"message":"Rate limit reached"}})"},
      {.name = "402", .status = 402, .body = R"({"error":{"message":"Payment required"}})"},
      {.name = "400 quota body", .status = 400, .body = kQuotaBody},
      {.name = "401 on both keys",
       .status = 401,
       .body = "unauthorized",
       .secondAnswers = false,
       .reason = "unusable",
       .cooldownSec = 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keysSeen[2];
    WalkOutcome walks[2];
    for (const bool stream : {false, true}) {
      std::vector<std::string>& seen = keysSeen[stream];
      std::mutex mu;
      Reply reply = [&](net::ResponseWriter& w, const SeenRequest& r) {
        const std::string auth = r.headers.Get("Authorization");
        {
          std::lock_guard lock(mu);
          seen.push_back(auth);
        }
        if (auth == "Bearer k-two" && c.secondAnswers) return Answer(w, r);
        WriteReply(w, c.status, kJSON, c.body);
      };
      walks[stream] = Walk(reply, stream, false, {"k-one", "k-two"});
    }
    const std::vector<std::string> both = {"Bearer k-one", "Bearer k-two"};
    EXPECT_EQ(keysSeen[0], both);
    EXPECT_EQ(keysSeen[1], both);
    WalkOutcome want{.answered = c.secondAnswers,
                     .content = c.secondAnswers ? "hello" : "",
                     .refused = std::nullopt,
                     .refusedStatus = 0,
                     .cooldownSec = c.cooldownSec,
                     .wide = false,
                     .reason = c.reason,
                     .cooldowns = c.cooldownSec != 0 ? 1 : 0,
                     .rotations = 1,
                     .cooled402 = 0,
                     .keyIndex = 1,
                     .sends = 2};
    EXPECT_EQ(walks[0], want);
    EXPECT_EQ(walks[1], walks[0]);
  }
}

}  // namespace
}  // namespace vastolin::ai
