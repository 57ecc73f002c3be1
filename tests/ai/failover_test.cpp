#include "ai/failover.h"
#include "ai/chain_results.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "ai/fake_provider.h"
#include "ai/router.h"
#include "base/clock.h"
#include "base/context.h"
#include "net/client.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using base::Error;
using std::chrono::hours;
using std::chrono::seconds;
using testing::FakeProvider;

using testing::Failed;

// The upstream client's transport failure: the client's error is written
// into the text, only ErrProviderUnavailable is wrapped; its class is the
// client's error's, as the send reads it.
ProviderResult Transport(const Error& cause) {
  return ProviderResult{.Err = base::Errorf("{}: cloud unavailable: {}", ErrProviderUnavailable, cause.Message()),
                        .Failure = transportClass(cause)};
}

using FC = FailureClass;

// What the status and the upstream's body of a refusal give, and the word
// recorded for it.
TEST(JudgeRefusal, ClassifiesEveryStatusAndBody) {
  struct Case {
    int status;
    std::string_view body;
    FC want;
  };
  const Case cases[] = {
      {402, "payment required", FC::Quota},
      {402, "key spending LIMIT reached", FC::KeyCap},
      // A 402 is never a rate limit, whatever its body says.
      {402, "rate limit of this key's spend reached", FC::KeyCap},
      {402, "too many requests", FC::Quota},
      {400, "your credit balance is too low", FC::Quota},
      {403, "Insufficient credits", FC::Quota},
      {403, "insufficient_quota", FC::Quota},
      {400, "You exceeded your current quota, please check your plan", FC::Quota},
      {400, "Rate limit reached for requests", FC::RateLimited},
      {409, "too many requests", FC::RateLimited},
      // A key the upstream refused, whatever else its body says.
      {401, "bad key", FC::KeyRefused},
      {401, "upstream auth timeout while validating key", FC::KeyRefused},
      {401, "insufficient_quota", FC::KeyRefused},
      {403, "forbidden", FC::KeyRefused},
      {404, "no model", FC::Unusable},
      {410, "gone", FC::Unusable},
      {408, "request time-out", FC::Timeout},
      // A timeout the upstream names in a refusal is no timeout we saw.
      {400, "messages: upstream timeout", FC::RequestFault},
      {409, "conflict", FC::Inconclusive},
      {302, "moved", FC::Inconclusive},
      // 400 and 422 by what they name: a member or value of the request that
      // this route does not take is this request's limit on this route.
      {400, "Unsupported Parameter: top_k", FC::RouteLimit},
      {422, R"({"error":{"message":"Unsupported parameter: logprobs"}})", FC::RouteLimit},
      {400, "role developer not allowed", FC::ProviderFault},
      {400, "ROLE 'developer' NOT ALLOWED", FC::ProviderFault},
      {400, "the role developer is not allowed", FC::RequestFault},
      {400, "tool_use_failed", FC::ProviderFault},
      {400, "Tool call validation failed: x", FC::ProviderFault},
      {400, "unsupported_model", FC::ProviderFault},
      {400, "invalid temperature", FC::RouteLimit},
      {400, R"({"error":{"message":"x","param":"temperature","code":"unsupported_value"}})", FC::RouteLimit},
      {400, "messages must not be empty", FC::RequestFault},
      {400, "", FC::RequestFault},
      {422, R"({"error":{"message":"model 'm' is not loaded","type":"server_error"}})", FC::Unusable},
      {400, R"({"error":{"message":"model 'm' is not loaded","type":"server_error"}})", FC::Unusable},
      {400, R"({"error":{"message":"The model m does not exist"}})", FC::Unusable},
      {422, R"({"error":{"message":"no such model","code":"model_not_found"}})", FC::Unusable},
      {422, R"({"error":{"message":"model gpt-x is not available on this route"}})", FC::Unusable},
      {422, R"({"detail":[{"loc":["body","messages",0],"msg":"Input should be a valid string"}]})", FC::RequestFault},
      {422, R"({"detail":[{"loc":["query","x"],"msg":"bad"}]})", FC::Unusable},
      {422, R"({"detail":"messages must alternate"})", FC::RequestFault},
      {422, R"({"error":{"message":"bad value","param":"seed"}})", FC::RequestFault},
      {422, R"({"error":{"message":"too long","type":"invalid_request_error"}})", FC::RequestFault},
      {422, "Unrecognized request argument supplied: logit_bias", FC::RequestFault},
      {422, "Unprocessable Entity", FC::Unusable},
      {422, "", FC::Unusable},
      {422, R"({"status":422})", FC::Unusable},
      // Only the refusal's own members speak: a member's name is none of
      // its words, and neither is what a validation entry quotes.
      {422, R"({"error":{"message":"Model is currently loading"}})", FC::Unusable},
      {422, R"({"message":"Backend overloaded"})", FC::Unusable},
      {422, R"({"error":{"message":"busy","parameters":{"tools":[]}}})", FC::Unusable},
      {422, R"({"detail":[{"loc":["query","q"],"msg":"bad","input":"rate limit? out of credits?"}]})", FC::Unusable},
      {400, R"({"error":{"message":"bad request","trace":"rate limit reached"}})", FC::RequestFault},
      // What a message quotes of the client's text is none of its words; a
      // quoted name and an apostrophe within a word are.
      {409, R"(the prompt 'my rate limit is too low' was refused)", FC::Inconclusive},
      {409, R"(the prompt "am I out of credits" was refused)", FC::Inconclusive},
      {409, "the model's rate limit was reached", FC::RateLimited},
      {400, "`max_tokens` must be less than or equal to `8192`", FC::RouteLimit},
      // A route's own limits, before anything else but the key and the
      // balance; a lower bound of the output budget is the request's.
      {400, R"({"error":{"message":"too long","param":"messages","code":"context_length_exceeded"}})", FC::RouteLimit},
      {413, "prompt is too long: 210000 tokens > 200000 maximum", FC::RouteLimit},
      {400, "max_tokens: 100000 > 64000, which is the maximum allowed number of output tokens", FC::RouteLimit},
      {400, "max_tokens must be at least 1", FC::RequestFault},
      {401, "maximum context length exceeded", FC::KeyRefused},
      // Tools refused: a capability miss, by the phrases of either kind.
      {400, "this model does not support tools", FC::CapabilityMiss},
      {422, R"("auto" tool choice requires --enable-auto-tool-choice and --tool-call-parser to be set)",
       FC::CapabilityMiss},
      {404, "this model does not support tools", FC::Unusable},
      // A named request member decides before the codes and phrases.
      {400, R"({"error":{"message":"'why is the model not found' was flagged","param":"messages[0]"}})",
       FC::RequestFault},
      {400, R"({"error":{"message":"no such model","param":"model"}})", FC::Unusable},
      {400, R"({"error":{"message":"model x not found","param":"model"}})", FC::Unusable},
      // A missing model is the subject of its clause, or named.
      {400, "function 'lookup' not found in tools; the model cannot call it", FC::RequestFault},
      {400, "the model gpt-4.1-nano does not exist", FC::Unusable},
      {400, R"({"error":{"message":"qwen2.5-coder:7b is not loaded"}})", FC::RequestFault},
      // Words read by what they mean, each class after the ones before it.
      {400, "Your credits have run out. Please top up to continue.", FC::Quota},
      {403, "Not enough balance on this account", FC::Quota},
      {400, "Your account has been suspended for unpaid invoices.", FC::Quota},
      {400, "Your account has been suspended. Please contact support.", FC::KeyRefused},
      {400, "This workspace has been deactivated", FC::KeyRefused},
      {400, "The request failed: No credits were charged.", FC::RequestFault},
      {400, "The request exceeds the rate limit of this key", FC::RateLimited},
      {400, "Please try again in 20s; the prompt exceeds 8192 tokens", FC::RateLimited},
      {400, "The prompt exceeds 8192 tokens", FC::RouteLimit},
      {400, "Unsupported value: role developer not allowed", FC::ProviderFault},
      {400, "Image input is not supported for this model", FC::RouteLimit},
      {400, "This model does not support reasoning", FC::RouteLimit},
      {400, "The model is not available in your region", FC::Unusable},
      {400, "This model is not available on your current plan", FC::Unusable},
      {400, "The deployment for this resource does not exist", FC::Unusable},
      {403, "You do not have access to the model gpt-x", FC::KeyRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(judgeRefusal(c.status, c.body), c.want) << c.status << " " << c.body;
  // The route's own model named as missing.
  EXPECT_EQ(judgeRefusal(400, R"({"error":{"message":"qwen2.5-coder:7b is not loaded"}})", "qwen2.5-coder:7b"),
            FC::Unusable);
  EXPECT_EQ(judgeRefusal(400, "qwen2.5-coder:7b is fine; the tool was not found", "qwen2.5-coder:7b"),
            FC::RequestFault);

  EXPECT_EQ(statusClass(429), FC::RateLimited);
  EXPECT_EQ(statusClass(504), FC::Timeout);
  EXPECT_EQ(statusClass(500), FC::ServerError);
  EXPECT_EQ(statusClass(503), FC::ServerError);
}

TEST(TransportClass, TellsTimeoutsAndRefusalsApart) {
  const struct {
    Error err;
    FC want;
  } cases[] = {
      {net::ErrTimeout, FC::Timeout},
      {base::Errorf("post u: {}", net::ErrTimeout), FC::Timeout},
      {base::Errorf("read: {}", net::ErrReadIdleTimeout), FC::Timeout},
      {base::Errorf("wait: {}", base::ErrDeadlineExceeded), FC::Timeout},
      {base::Errorf("post u: {}", net::ErrConnectionRefused), FC::Unusable},
      {base::Errorf("post u: {}", net::ErrConnectionReset), FC::Unusable},
      {base::Errorf("post u: {}", net::ErrNoSuchHost), FC::Unusable},
      {base::Errorf("post u: {}", net::ErrUnexpectedEOF), FC::Unusable},
      {Error::Wrap("dial failed", {base::OSError("", ECONNREFUSED)}), FC::Unusable},
      {Error::New("context canceled"), FC::ServerError},
      {Error::New("curl: ssl handshake failure"), FC::ServerError},
      // The class is the error's identity: words alone, which a proxy or a
      // host name may carry, say nothing.
      {Error::New("timeout"), FC::ServerError},
      {Error::New("post http://timeout.example/v1: connection refused"), FC::ServerError},
      {Error::New("curl: eof in the header of host geoffrey"), FC::ServerError},
  };
  for (const auto& c : cases) EXPECT_EQ(transportClass(c.err), c.want) << c.err.Message();
}

TEST(OutcomeOf, ReadsTheClassAndJudgesAnAnswer) {
  struct Case {
    const char* name;
    ProviderResult res;
    FC want;
    std::string_view word;
  };
  const Case cases[] = {
      {"answer", {.Answer = {.Text = "hi"}}, FC::None, kClassOK},
      {"blank answer", {.Answer = {.Text = " \n\t"}}, FC::Inconclusive, kClassInconclusive},
      {"tool call only", {.Answer = {.Calls = {testing::Call("f")}}}, FC::None, kClassOK},
      // A function call without a name is nothing a client could run.
      {"nameless call only", {.Answer = {.Calls = {AnswerCall{}}}}, FC::Inconclusive, kClassInconclusive},
      // An error whose send set no class tells nothing.
      {"unclassed error", {.HTTPStatus = 200, .Err = Error::New("x")}, FC::Inconclusive, kClassInconclusive},
      {"402", Failed(402, "payment required"), FC::Quota, kClassQuota},
      {"key cap", Failed(402, "limit"), FC::KeyCap, kClassQuota},
      {"429", Failed(429, "timeout"), FC::RateLimited, kClassRateLimited},
      {"504", Failed(504, "gateway"), FC::Timeout, kClassTimeout},
      {"500", Failed(500, "insufficient_quota"), FC::ServerError, kClassInconclusive},
      {"401", Failed(401, "auth timeout"), FC::KeyRefused, kClassUnusable},
      {"plain 400", Failed(400, "messages: invalid"), FC::RequestFault, kClassInconclusive},
      {"refused", Transport(base::Errorf("post u: {}", net::ErrConnectionRefused)), FC::Unusable, kClassUnusable},
      {"client time limit", Transport(net::ErrTimeout), FC::Timeout, kClassTimeout},
      {"other transport", Transport(Error::New("curl: ssl handshake failure")), FC::ServerError, kClassInconclusive},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeOf(c.res), c.want) << c.name;
    EXPECT_EQ(FailureReason(c.res), c.word) << c.name;
  }
}

TEST(CleanAnswerText, DropsNulAloneAndKeepsWhiteSpaceAndEscapeTexts) {
  EXPECT_EQ(CleanAnswerText(std::string(" a\0b\n", 5)), " ab\n");
  // The six characters are what the model wrote: a C literal, a regex.
  EXPECT_EQ(CleanAnswerText(R"(char c = '\u0000';)"), R"(char c = '\u0000';)");
  EXPECT_EQ(CleanAnswerText(std::string(" \\u0000\0 \t", 10)), R"( \u0000 )" "\t");
  EXPECT_TRUE(isBlankAnswer({.Answer = {.Text = std::string("\0 \0", 3)}}));
  EXPECT_FALSE(isBlankAnswer({.Answer = {.Text = std::string("\0 \\u0000", 8)}}));
  EXPECT_TRUE(isBlankAnswer({.Answer = {.Text = " \n\t"}}));
  EXPECT_FALSE(isBlankAnswer({.Answer = {.Calls = {testing::Call("f")}}}));
  EXPECT_FALSE(isBlankAnswer(Failed(500, "")));
  // The content filter's verdict is an answer, however little it left.
  EXPECT_FALSE(isBlankAnswer({.Answer = {.FinishReason = "content_filter"}}));
  EXPECT_FALSE(isBlankAnswer({.Answer = {.Text = " ", .FinishReason = "content_filter"}}));
  EXPECT_TRUE(isBlankAnswer({.Answer = {.Text = " ", .FinishReason = "stop"}}));
  EXPECT_TRUE(FilteredAnswer({.FinishReason = "content_filter"}));
  EXPECT_FALSE(FilteredAnswer({.FinishReason = "length"}));
  // A failed attempt is judged by its failure, whatever its answer says.
  ProviderResult failed = Failed(500, "");
  failed.Answer.FinishReason = "content_filter";
  EXPECT_FALSE(isBlankAnswer(failed));
  EXPECT_EQ(FailureReason(failed), kClassInconclusive);
}

// An accepted answer is judged in the view of the request it was given
// for, which the result carries: one that leaves that client nothing is
// inconclusive, to the walks and to every record that reads the outcome.
TEST(OutcomeOf, AnAcceptedAnswerIsJudgedInTheResultsView) {
  const Answer numbers = {.Calls = {testing::Call("lookup", "7")}};
  const Answer listed = {.Calls = {testing::Call("lookup", R"(["a","b"])")}};
  struct Case {
    const char* name;
    Answer answer;
    CallView view;
    FailureClass want;
  };
  const std::vector<Case> cases = {
      {"arguments as a number, chat", numbers, CallView::Chat, FailureClass::None},
      {"arguments as a number, Responses", numbers, CallView::Responses, FailureClass::None},
      {"arguments as a number, Anthropic", numbers, CallView::Anthropic, FailureClass::Inconclusive},
      {"arguments as a list, Anthropic", listed, CallView::Anthropic, FailureClass::Inconclusive},
      {"text beside them, Anthropic", {.Text = "Here.", .Calls = numbers.Calls}, CallView::Anthropic,
       FailureClass::None},
      {"cut with nothing, Anthropic", {.FinishReason = "length"}, CallView::Anthropic, FailureClass::None},
  };
  for (const Case& c : cases) {
    const ProviderResult res{.Answer = c.answer, .HTTPStatus = 200, .ShownIn = c.view};
    EXPECT_EQ(OutcomeOf(res), c.want) << c.name;
    EXPECT_EQ(isBlankAnswer(res), c.want == FailureClass::Inconclusive) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Consequences, applied the way the send loops apply them.

enum class Scope { None, Route, Provider };

class Consequences : public ::testing::Test {
 protected:
  struct Outcome {
    std::string cls;
    ProviderResult res;
  };

  void Build(const std::string& tier, int64_t keys) {
    provider = std::make_shared<FakeProvider>(tier == "local" ? "Local" : "Cloud", tier, keys);
    router = std::make_unique<LLMRouter>(std::vector<std::shared_ptr<Provider>>{provider});
    router->SetClock(clock.Func(), nullptr);
    router->SetFreeAllowance(std::make_shared<testing::SetFreeAllowanceRule>(
        std::set<std::pair<std::string, std::string>>{{"Cloud", "free-m"}}));
  }

  Outcome Attempt(const std::string& model) {
    ProviderResult res = partsOf(*router).failures.sendWithKeyRotation(
        *provider, model, [&] { return provider->Send(base::Context::Background(), model, "hi"); });
    if (res.Err) return {partsOf(*router).failures.noteFailedAttempt(*provider, model, res), res};
    if (isBlankAnswer(res)) {
      partsOf(*router).failures.noteEmptyAnswer(*provider, model);
      return {std::string(kClassInconclusive), res};
    }
    partsOf(*router).failures.noteAcceptedAnswer(*provider);
    return {std::string(kClassOK), res};
  }

  ProviderStats Stat() { return router->Stats().at(0); }

  base::FakeClock clock;
  std::shared_ptr<FakeProvider> provider;
  std::unique_ptr<LLMRouter> router;
};

TEST_F(Consequences, TableOfOutcomes) {
  struct Row {
    const char* name;
    std::string tier = "premium";
    int64_t keys = 1;
    std::string model = "m";
    ProviderResult res;
    std::string_view cls;
    Scope scope = Scope::None;
    base::Duration ttl{};
    int sends = 1;
    int64_t cooldowns = 0;
    int64_t cooled402 = 0;
    bool endsWalk = false;
    bool beyondLimit = false;  // the request is beyond the route's own limit
  };
  auto with429 = [](int64_t retry) {
    ProviderResult r = Failed(429, "ai provider unavailable: cloud status 429");
    r.RetryAfterSec = retry;
    return r;
  };
  const std::vector<Row> rows = {
      {.name = "answer", .res = {.Answer = {.Text = "hi"}}, .cls = kClassOK},
      {.name = "blank answer",
       .res = {.Answer = {.Text = std::string(" \0 ", 3)}},
       .cls = kClassInconclusive,
       .scope = Scope::Route,
       .ttl = seconds(120),
       .cooldowns = 1},
      {.name = "blank answer without model", .model = "", .res = {.Answer = {.Text = ""}}, .cls = kClassInconclusive},
      {.name = "401 on three keys",
       .keys = 3,
       .res = Failed(401, "bad key"),
       .cls = kClassUnusable,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .sends = 3,
       .cooldowns = 1},
      {.name = "402 paid model",
       .res = Failed(402, "payment required"),
       .cls = kClassQuota,
       .scope = Scope::Provider,
       .ttl = seconds(60),
       .cooldowns = 1,
       .cooled402 = 1},
      {.name = "402 free model",
       .model = "free-m",
       .res = Failed(402, "payment required"),
       .cls = kClassQuota,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .cooldowns = 1,
       .cooled402 = 1},
      {.name = "402 on two keys rotates first",
       .keys = 2,
       .res = Failed(402, "payment required"),
       .cls = kClassQuota,
       .scope = Scope::Provider,
       .ttl = seconds(60),
       .sends = 2,
       .cooldowns = 1,
       .cooled402 = 1},
      {.name = "403 insufficient_quota",
       .keys = 2,
       .res = Failed(403, "insufficient_quota"),
       .cls = kClassQuota,
       .scope = Scope::Provider,
       .ttl = seconds(60),
       .sends = 2,
       .cooldowns = 1},
      {.name = "403 insufficient credits",
       .keys = 2,
       .res = Failed(403, "Insufficient credits"),
       .cls = kClassQuota,
       .scope = Scope::Provider,
       .ttl = seconds(60),
       .sends = 2,
       .cooldowns = 1},
      // A 5xx speaks by its status alone: the send never reads its body.
      {.name = "rate phrase on 500",
       .res = Failed(500, "rate limit exceeded"),
       .cls = kClassInconclusive,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "429 retry-after 30",
       .res = with429(30),
       .cls = kClassRateLimited,
       .scope = Scope::Route,
       .ttl = seconds(30),
       .cooldowns = 1},
      // A wait beyond a week is cut to a week.
      {.name = "429 retry-after 30 days",
       .res = with429(30 * 86400),
       .cls = kClassRateLimited,
       .scope = Scope::Route,
       .ttl = hours(24 * 7),
       .cooldowns = 1},
      {.name = "429 without wait",
       .res = with429(0),
       .cls = kClassRateLimited,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "429 without model",
       .model = "",
       .res = with429(0),
       .cls = kClassRateLimited,
       .scope = Scope::Provider,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "400 blaming the upstream",
       .res = Failed(400, "tool call validation failed: lookup did not match schema"),
       .cls = kClassInconclusive,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "400 blaming the request",
       .res = Failed(400, "messages: invalid"),
       .cls = kClassInconclusive,
       .endsWalk = true},
      // A member this route does not take: the walk goes on, and the route,
      // which still serves requests without it, keeps its place.
      {.name = "400 refusing a value the request carries",
       .res = Failed(400, "Unsupported value: 'temperature' does not support 0.2 with this model."),
       .cls = kClassInconclusive,
       .beyondLimit = true},
      // Beyond the route's own context: the walk goes on, and the route,
      // which still serves shorter requests, keeps its place.
      {.name = "400 beyond the context",
       .res = Failed(400, R"({"error":{"message":"too long","code":"context_length_exceeded"}})"),
       .cls = kClassInconclusive,
       .beyondLimit = true},
      // The route's quota is spent, not the request at fault: the walk goes
      // on, and the account's balance holds back every paid model, whatever
      // status the refusal came with.
      {.name = "400 with quota phrase",
       .res = Failed(400, "insufficient_quota"),
       .cls = kClassQuota,
       .scope = Scope::Provider,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "404",
       .res = Failed(404, "model not found"),
       .cls = kClassUnusable,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "422",
       .res = Failed(422, "bad"),
       .cls = kClassUnusable,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "408",
       .res = Failed(408, "slow"),
       .cls = kClassTimeout,
       .scope = Scope::Route,
       .ttl = seconds(60),
       .cooldowns = 1},
      {.name = "410", .res = Failed(410, "gone"), .cls = kClassUnusable},
      {.name = "409", .res = Failed(409, "conflict"), .cls = kClassInconclusive},
      {.name = "504",
       .res = Failed(504, "ai provider unavailable: cloud status 504"),
       .cls = kClassTimeout,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "503",
       .res = Failed(503, "ai provider unavailable: cloud status 503"),
       .cls = kClassInconclusive,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "503 local",
       .tier = "local",
       .res = Failed(503, "busy"),
       .cls = kClassInconclusive,
       .scope = Scope::Provider,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "503 without model",
       .model = "",
       .res = Failed(503, "busy"),
       .cls = kClassInconclusive,
       .scope = Scope::Provider,
       .ttl = seconds(300),
       .cooldowns = 1},
      {.name = "client time limit",
       .res = Transport(net::ErrTimeout),
       .cls = kClassTimeout,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "refused",
       .res = Transport(base::Errorf("post u: {}", net::ErrConnectionRefused)),
       .cls = kClassUnusable,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "request context ended",
       .res = Transport(Error::New("context canceled")),
       .cls = kClassInconclusive,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "transport local",
       .tier = "local",
       .res = Transport(base::Errorf("post u: {}", net::ErrConnectionRefused)),
       .cls = kClassUnusable,
       .scope = Scope::Provider,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "transport without model",
       .model = "",
       .res = Transport(base::Errorf("post u: {}", net::ErrConnectionReset)),
       .cls = kClassUnusable,
       .scope = Scope::Provider,
       .ttl = seconds(20),
       .cooldowns = 1},
      {.name = "body that does not decode",
       .res = Failed(200, "decode completion: unexpected end"),
       .cls = kClassInconclusive},
      {.name = "request not built", .res = Failed(0, "build request: bad url"), .cls = kClassInconclusive},
      {.name = "stream idle before output",
       .res = {.HTTPStatus = 200,
               .Err = base::Errorf("{}: relay: {}", ErrProviderUnavailable, ErrStreamIdleTimeout),
               .Failure = FC::Timeout},
       .cls = kClassTimeout,
       .scope = Scope::Route,
       .ttl = seconds(20),
       .cooldowns = 1},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Build(row.tier, row.keys);
    provider->Script({row.res});
    const base::Time start = clock.Now();
    const Outcome out = Attempt(row.model);

    EXPECT_EQ(out.cls, row.cls);
    EXPECT_EQ(provider->sends(), row.sends);
    EXPECT_EQ(EndsWalk(OutcomeOf(out.res)), row.endsWalk);

    const std::string name = provider->Name();
    const ProviderStats st = Stat();
    EXPECT_EQ(st.Cooldowns, row.cooldowns);
    EXPECT_EQ(st.Cooled402, row.cooled402);
    EXPECT_EQ(st.Rotations, row.sends - 1);
    switch (row.scope) {
      case Scope::None:
        EXPECT_FALSE(st.CooldownUntil.has_value());
        EXPECT_TRUE(router->RouteUsable(name, row.model));
        break;
      case Scope::Route:
        EXPECT_FALSE(router->RouteUsable(name, row.model));
        EXPECT_TRUE(router->RouteUsable(name, "other"));
        ASSERT_TRUE(st.CooldownUntil.has_value());
        EXPECT_EQ(*st.CooldownUntil, start + row.ttl);
        break;
      case Scope::Provider:
        EXPECT_FALSE(router->RouteUsable(name, "other"));
        ASSERT_TRUE(st.CooldownUntil.has_value());
        EXPECT_EQ(*st.CooldownUntil, start + row.ttl);
        break;
    }
    // Every failure and every empty answer is the provider's latest
    // outcome, but for a request's own fault and a request beyond the
    // route's limit, which say nothing of it.
    if (row.cls == kClassOK || row.endsWalk || row.beyondLimit) {
      EXPECT_EQ(partsOf(*router).health.CountersFor(name).lastOK.load() != 0, row.cls == kClassOK);
      EXPECT_EQ(partsOf(*router).health.CountersFor(name).lastFail.load(), 0);
      EXPECT_EQ(provider->accepted(), row.cls == kClassOK ? 1 : 0);
    } else {
      EXPECT_EQ(partsOf(*router).health.CountersFor(name).lastFail.load(), start.time_since_epoch().count());
      EXPECT_EQ(provider->accepted(), 0);
    }
    // The class is recorded as the reason of a cooled failure.
    if (out.res.Err && row.scope != Scope::None) {
      EXPECT_EQ(router->RouteCooldownReason(name, row.model), row.cls);
    }
  }
}

TEST_F(Consequences, RotationPersistsAndEachKeyIsTriedOnce) {
  Build("premium", 3);
  provider->Script({Failed(401, "bad key")});
  EXPECT_EQ(Attempt("m").cls, kClassUnusable);
  EXPECT_EQ(provider->sends(), 3);
  // The next request starts on the key the last rotation chose.
  EXPECT_EQ(Stat().KeyIndex, 2);
  EXPECT_EQ(Stat().Rotations, 2);
}

TEST_F(Consequences, RotationWithoutKeyCountIsBounded) {
  // A provider that claims to rotate forever must not loop one attempt
  // forever.
  auto bare = std::make_shared<testing::BareProvider>("Bare", "premium");
  bare->rotateAnswer = true;
  LLMRouter r({bare});
  int sends = 0;
  ProviderResult res = partsOf(r).failures.sendWithKeyRotation(*bare, "m", [&] {
    ++sends;
    return Failed(401, "bad key");
  });
  EXPECT_EQ(res.HTTPStatus, 401);
  EXPECT_GT(sends, 1);
  EXPECT_LE(sends, 100);
}

TEST_F(Consequences, OneKey429CoolsOnlyThatRoute) {
  Build("premium", 1);
  ProviderResult r = Failed(429, "slow down");
  r.RetryAfterSec = 30;
  provider->Script({r});
  Attempt("m");
  EXPECT_EQ(provider->sends(), 1);
  EXPECT_EQ(router->RouteCooldownReason("Cloud", "m"), kClassRateLimited);
  EXPECT_TRUE(router->RouteUsable("Cloud", "m2"));
  clock.Advance(seconds(30));
  EXPECT_TRUE(router->RouteUsable("Cloud", "m"));
}

TEST_F(Consequences, PaidModel402HoldsPaidModelsButNotFreeOnes) {
  Build("premium", 1);
  std::vector<std::string> cooled;
  router->SetOnCooled402([&](const std::string& name) {
    // Runs outside the router's lock, so it may read the router.
    EXPECT_FALSE(router->RouteUsable(name, "m"));
    cooled.push_back(name);
  });
  provider->Script({Failed(402, "payment required")});
  Attempt("m");
  EXPECT_EQ(cooled, std::vector<std::string>{"Cloud"});
  EXPECT_FALSE(router->RouteUsable("Cloud", "other-paid"));
  EXPECT_TRUE(router->RouteUsable("Cloud", "free-m"));
  EXPECT_EQ(router->RouteCooldownReason("Cloud", "other-paid"), kClassQuota);
}

TEST_F(Consequences, QuotaFailureOutsideTheLoopCoolsOnlyWhenNotCooling) {
  Build("premium", 1);
  const base::Time start = clock.Now();
  router->CoolRoute("Cloud", "m", seconds(5), "timeout");
  partsOf(*router).failures.handleFailure(*provider, "m", Failed(429, "slow"));
  EXPECT_EQ(*Stat().CooldownUntil, start + seconds(5));
  EXPECT_EQ(Stat().Cooldowns, 0);

  partsOf(*router).failures.handleFailure(*provider, "m2", Failed(429, "slow"));
  EXPECT_FALSE(router->RouteUsable("Cloud", "m2"));
  EXPECT_EQ(Stat().Cooldowns, 1);
}

TEST_F(Consequences, BreakerCountsOnlyLocalAndModellessFailures) {
  // Cloud route with a model: three 503s never touch the breaker.
  Build("premium", 1);
  provider->Script({Failed(503, "ai provider unavailable: cloud status 503")});
  for (int i = 0; i < 3; ++i) {
    Attempt("m");
    clock.Advance(seconds(21));
  }
  EXPECT_EQ(router->CircuitStateOf("Cloud"), CircuitState::Closed);

  // A local provider: three in a row open it for 20 s.
  Build("local", 1);
  provider->Script({Failed(503, "busy")});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(router->CircuitStateOf("Local"), CircuitState::Closed);
    Attempt("m");
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(router->CircuitStateOf("Local"), CircuitState::Open);
  clock.Advance(seconds(19));
  EXPECT_EQ(router->CircuitStateOf("Local"), CircuitState::HalfOpen);

  // A success in between starts the count again.
  Build("local", 1);
  provider->Script(
      {Failed(503, "busy"), Failed(503, "busy"), ProviderResult{.Answer = {.Text = "fine"}}, Failed(503, "busy")});
  for (int i = 0; i < 4; ++i) Attempt("m");
  EXPECT_EQ(router->CircuitStateOf("Local"), CircuitState::Closed);
}

}  // namespace
}  // namespace vastolin::ai
