// Route traces: the entries a trace takes and the words they carry, the
// per-owner store with its cap and lifetime under a fake clock, and the
// request accounting that begins, fills and finishes a trace.
#include "gateway/accounting/route_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/chain_results.h"
#include "ai/types.h"
#include "base/json.h"
#include "base/log.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/assembly/routed_provider.h"
#include "gateway/capabilities/markup.h"
#include "gateway/capabilities/scripted_upstream.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/seats/seat_request.h"
#include "gateway/seats/request_credential.h"
#include "net/client.h"
#include "net/recorder.h"
#include "net/request.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::seenFailure;

// The default text names no cause, so in cases that use it the status alone decides the reason.
ai::ProviderResult traceFailure(int status, std::string text = "upstream says no") {
  return ai::testing::Failed(status, std::move(text));
}


// Several rules can fit one result, so the cases pair a status with a text or a failure class that
// points elsewhere and fix which of them wins.
TEST(TraceReason, FirstRuleThatApplies) {
  struct reasonCase {
    const char* name;
    ai::ProviderResult res;
    std::string want;
  };
  // A plain 400 gives provider_error, so this case shows that the capability mark is looked at
  // before the status.
  ai::ProviderResult capability = traceFailure(400, "tools are not supported");
  capability.UnsupportedCapability = "tools";
  capability.Failure = ai::FailureClass::CapabilityMiss;
  // The markup error sits inside a longer message, so it has to be recognised through the wrapping
  // and not by comparing the whole text.
  const ai::ProviderResult markup =
      seenFailure(base::Errorf("route x: {}", errRawToolMarkup), ai::FailureClass::RawMarkup);
  const ai::ProviderResult incomplete = seenFailure(ai::ErrStreamIncomplete, ai::FailureClass::StreamIncomplete);
  const ai::ProviderResult idle = seenFailure(ai::ErrStreamIdleTimeout, ai::FailureClass::Timeout);
  // The failure class is derived from the connection error itself. No status is given, so the
  // reason cannot come from one.
  const ai::ProviderResult refused =
      seenFailure(base::Errorf("dial: {}", net::ErrConnectionRefused),
                  ai::internal::transportClass(net::ErrConnectionRefused));
  const ai::ProviderResult broken = seenFailure(base::Error::New("invalid event"), ai::FailureClass::ServerError);
  // The status is a success and only the text is blank, so a 200 alone does not make an answer.
  ai::ProviderResult blank;
  blank.Answer.Text = " \n";
  blank.HTTPStatus = 200;

  // The text can override a status: a 403 that speaks of insufficient_quota is quota, while a bare
  // 403 is invalid_configuration. For a 401 it cannot, so the word timeout in its body changes
  // nothing.
  const std::vector<reasonCase> cases = {
      {"blank answer", blank, "inconclusive"},
      {"capability miss", capability, "unsupported_tools"},
      {"raw markup wrapped", markup, "unsupported_tools"},
      {"incomplete stream", incomplete, "stream_incomplete"},
      {"broken stream", broken, "provider_error"},
      {"402", traceFailure(402), "quota"},
      {"quota phrase in a 403", traceFailure(403, "insufficient_quota for this key"), "quota"},
      // A 401 is the key's refusal, whatever its body says of time.
      {"401 speaking of a timeout", traceFailure(401, "upstream auth timeout while validating key"),
       "invalid_configuration"},
      {"400 blaming the request", traceFailure(400, "messages must not be empty"), "provider_error"},
      {"422 naming a model not loaded", traceFailure(422, "model 'm' is not loaded"), "model_unavailable"},
      {"idle stream", idle, "timeout"},
      {"504", traceFailure(504), "timeout"},
      {"429", traceFailure(429), "rate_limited"},
      {"401", traceFailure(401), "invalid_configuration"},
      {"403", traceFailure(403), "invalid_configuration"},
      {"404", traceFailure(404), "model_unavailable"},
      {"410", traceFailure(410), "model_unavailable"},
      {"422", traceFailure(422), "model_unavailable"},
      {"refused connection (unusable without a status)", refused, "provider_error"},
      {"500", traceFailure(500), "provider_error"},
  };
  for (const reasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traceReason(c.res), c.want);
  }
}

// Covers what an entry shows in JSON for each status, and which fields are left out rather than
// written empty.
TEST(RouteTrace, EntriesKeepTheirOrderFormAndCap) {
  base::FakeClock clock;
  // The requested name comes from the client and can be of any length, so a trace keeps no more
  // than maxTraceText characters of it.
  routeTrace trace("req_abc", std::string(200, 'm'), clock.Func());
  EXPECT_EQ(trace.requested(), std::string(maxTraceText, 'm'));
  EXPECT_EQ(trace.started(), clock.Now());

  trace.skip("cool", "model-a");
  // The elapsed time is cut to whole milliseconds, not rounded up: 2500 microseconds show as 2.
  trace.attempt("bad", "model-a", "cheap", traceFailure(401), std::chrono::microseconds(2500));
  ai::ProviderResult ok;
  ok.Answer.Text = "hello";
  ok.HTTPStatus = 200;  // a served entry never shows a status
  // A negative duration is recorded as 0, so a trace never shows an elapsed time below zero.
  trace.attempt("good", "model-a", "premium", ok, std::chrono::milliseconds(-5));

  const routeTrace::state st = trace.snapshot();
  ASSERT_THAT(st.attempts, SizeIs(3));
  EXPECT_FALSE(st.completed.has_value());
  // A skipped route was never called, so its entry has neither a tier nor a status, and its
  // elapsed time is 0.
  EXPECT_EQ(base::MustWriteJSON(st.attempts[0].ToJSON()),
            R"({"provider":"cool","model":"model-a","status":"skipped","reason":"cooldown","elapsed_ms":0})");
  EXPECT_EQ(base::MustWriteJSON(st.attempts[1].ToJSON()),
            R"({"provider":"bad","model":"model-a","tier":"cheap","status":"failed",)"
            R"("reason":"invalid_configuration","elapsed_ms":2,"http_status":401})");
  EXPECT_EQ(base::MustWriteJSON(st.attempts[2].ToJSON()),
            R"({"provider":"good","model":"model-a","tier":"premium","status":"succeeded","elapsed_ms":0})");

  // A failure without an answer has no status to show.
  routeTrace quiet("req_q", "", clock.Func());
  // The deadline passed before any answer came, so the reason is timeout and http_status is left
  // out.
  const ai::ProviderResult late = seenFailure(base::Errorf("send: {}", base::ErrDeadlineExceeded),
                                             ai::internal::transportClass(base::ErrDeadlineExceeded));
  quiet.attempt("p", "m", "free", late, std::chrono::seconds(3));
  EXPECT_EQ(base::MustWriteJSON(quiet.snapshot().attempts[0].ToJSON()),
            R"({"provider":"p","model":"m","tier":"free","status":"failed","reason":"timeout","elapsed_ms":3000})");

  // A blank answer is no success; an attempt whose client left is neither.
  ai::ProviderResult blank;
  blank.Answer.Text = " ";
  blank.HTTPStatus = 200;
  quiet.attempt("b", "m", "free", blank, std::chrono::milliseconds(4));
  // The last argument says that the client has left. It outranks the result: the same failure that
  // gave timeout above is now client_gone and carries no reason.
  quiet.attempt("g", "m", "free", late, std::chrono::milliseconds(5), true);
  EXPECT_EQ(base::MustWriteJSON(quiet.snapshot().attempts[1].ToJSON()),
            R"({"provider":"b","model":"m","tier":"free","status":"failed","reason":"inconclusive",)"
            R"("elapsed_ms":4,"http_status":200})");
  EXPECT_EQ(base::MustWriteJSON(quiet.snapshot().attempts[2].ToJSON()),
            R"({"provider":"g","model":"m","tier":"free","status":"client_gone","elapsed_ms":5})");

  // Entries beyond the cap are dropped; the first ones stay.
  for (size_t i = 0; i < maxTraceAtt + 10; ++i) trace.skip("p" + std::to_string(i), "m");
  const auto full = trace.snapshot().attempts;
  ASSERT_THAT(full, SizeIs(maxTraceAtt));
  EXPECT_EQ(full[0].provider, "cool");
  // Three entries were there before the loop, so there is room for maxTraceAtt - 3 skips, p0 up to
  // p(maxTraceAtt - 4).
  EXPECT_EQ(full.back().provider, "p" + std::to_string(maxTraceAtt - 4));
}

// The second call comes seven seconds after the start and must not move the completion time, so
// finishing a trace twice does no harm.
TEST(RouteTrace, FinishKeepsTheFirstTime) {
  base::FakeClock clock;
  routeTrace trace("req_f", "auto", clock.Func());
  clock.Advance(std::chrono::seconds(2));
  trace.finish();
  clock.Advance(std::chrono::seconds(5));
  trace.finish();
  ASSERT_TRUE(trace.snapshot().completed.has_value());
  EXPECT_EQ(*trace.snapshot().completed, trace.started() + std::chrono::seconds(2));
}

TEST(RouteTrace, NullSafeFormsFillTheTraceGivenAndSkipNull) {
  base::FakeClock clock;
  routeTrace trace("req_n", "", clock.Func());
  // Moves the clock off the start time, so that the completion time checked at the end cannot be
  // mistaken for it.
  clock.Advance(std::chrono::seconds(1));
  // The same calls without a trace and with one: only the trace's own
  // entries are there, each once, in order.
  for (routeTrace* t : {static_cast<routeTrace*>(nullptr), &trace}) {
    // This form stores a ready-made entry as it is; the other forms work out status, reason and
    // elapsed time themselves.
    addTraceEntry(t, traceAttempt{.provider = "e", .status = "skipped"});
    addTraceAttempt(t, "a", "m", "free", traceFailure(500), std::chrono::seconds(1), false);
    // With the client gone, the failure is not turned into a reason, and the entry keeps only the
    // route, its tier and the elapsed second.
    addTraceAttempt(t, "g", "m", "free", traceFailure(0), std::chrono::seconds(1), true);
    addTraceSkip(t, "s", "m");
    finishTrace(t);
  }
  const routeTrace::state st = trace.snapshot();
  ASSERT_THAT(st.attempts, SizeIs(4));
  // Fields not named in an expected entry keep their defaults, so these comparisons also check
  // that nothing else was filled in.
  EXPECT_EQ(st.attempts[0], (traceAttempt{.provider = "e", .status = "skipped"}));
  EXPECT_EQ(st.attempts[1], (traceAttempt{.provider = "a", .model = "m", .tier = "free", .status = "failed",
                                          .reason = "provider_error", .elapsedMs = 1000, .httpStatus = 500}));
  EXPECT_EQ(st.attempts[2],
            (traceAttempt{.provider = "g", .model = "m", .tier = "free", .status = "client_gone", .elapsedMs = 1000}));
  EXPECT_EQ(st.attempts[3], (traceAttempt{.provider = "s", .model = "m", .status = "skipped", .reason = "cooldown"}));
  ASSERT_TRUE(st.completed.has_value());
  EXPECT_EQ(*st.completed, trace.started() + std::chrono::seconds(1));
}

// Four threads with ten skips each make 40 entries. A lost update between threads would show as a
// smaller count.
TEST(RouteTrace, ConcurrentWritersLoseNoEntryBelowTheCap) {
  // No time is checked here, so no clock function is passed.
  routeTrace trace("req_c", "", nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) trace.skip("p", "m");
    });
  // The threads hold the trace by reference, so they must all have ended before it is read and
  // before it goes out of scope.
  for (auto& w : writers) w.join();
  EXPECT_THAT(trace.snapshot().attempts, SizeIs(40));
}

// The store's initialiser takes its time function from the clock, so clock has to be declared
// before store.
class TraceStoreTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  traceStore store{clock.Func()};
};

// A request id is unique only within its owner. The same id under a second owner makes a separate
// trace and leaves the first one in place.
TEST_F(TraceStoreTest, TracesAreKeptPerOwner) {
  auto local = store.begin("local", "req_1", "vastolin/auto");
  EXPECT_EQ(store.lookup("local", "req_1"), local);
  EXPECT_EQ(store.lookup("seat", "req_1"), nullptr);
  EXPECT_EQ(store.lookup("local", "req_2"), nullptr);
  auto seat = store.begin("seat", "req_1", "x");
  EXPECT_NE(seat, local);
  EXPECT_EQ(store.lookup("seat", "req_1"), seat);
  EXPECT_EQ(store.lookup("local", "req_1"), local);
}

TEST_F(TraceStoreTest, The257thTracePushesOutTheOwnersOldest) {
  // Fills the owner exactly to the cap with req_0 to req_255. The check that req_0 is still there
  // shows that reaching the cap drops nothing; only the next trace does.
  for (size_t i = 0; i < traceCapPerApp; ++i) store.begin("local", "req_" + std::to_string(i), "");
  store.begin("other", "req_x", "");
  EXPECT_NE(store.lookup("local", "req_0"), nullptr);

  store.begin("local", "req_new", "");
  EXPECT_EQ(store.lookup("local", "req_0"), nullptr);
  EXPECT_NE(store.lookup("local", "req_1"), nullptr);
  EXPECT_NE(store.lookup("local", "req_new"), nullptr);
  // Another owner's traces are not counted against this one.
  EXPECT_NE(store.lookup("other", "req_x"), nullptr);
}

// The age runs from the start of the trace, and a lookup does not renew it: req_old is found at 15
// minutes and is gone one minute later.
TEST_F(TraceStoreTest, TracesExpireFifteenMinutesAfterTheyBegan) {
  store.begin("local", "req_old", "");
  clock.Advance(std::chrono::minutes(1));
  store.begin("local", "req_young", "");

  clock.Advance(std::chrono::minutes(14));  // req_old is exactly 15 minutes old
  EXPECT_NE(store.lookup("local", "req_old"), nullptr);

  clock.Advance(std::chrono::minutes(1));  // 16 minutes
  EXPECT_EQ(store.lookup("local", "req_old"), nullptr);
  // This trace began a minute later and is now exactly 15 minutes old, the last age at which it is
  // still found.
  EXPECT_NE(store.lookup("local", "req_young"), nullptr);
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(store.lookup("local", "req_young"), nullptr);
}

TEST_F(TraceStoreTest, ARepeatedIDReplacesTheTraceAndKeepsOnePlace) {
  auto first = store.begin("local", "req_dup", "a");
  auto second = store.begin("local", "req_dup", "b");
  EXPECT_EQ(store.lookup("local", "req_dup"), second);
  EXPECT_EQ(second->requested(), "b");
  // With 255 more ids the owner holds 256 traces, so none is dropped, as
  // long as the replaced trace left its old place in the order.
  for (size_t i = 0; i < traceCapPerApp - 1; ++i) store.begin("local", "req_" + std::to_string(i), "");
  // Had the old place stayed, the order would hold 257 entries, and the oldest of them, req_dup,
  // would have been pushed out.
  EXPECT_EQ(store.lookup("local", "req_dup"), second);
}

// The accounting record's side of traces: begun under the caller scope,
// filled by the routed provider and the cooling-skip observer, finished
// before the closing row.
class TracedAccountingTest : public ::testing::Test {
 protected:
  void SetUp() override { oldStderr_ = base::SetLogToStderr(false); }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // Without a seat the request belongs to the local caller, whose traces the store keeps under the
  // owner local.
  static net::Request request(const std::optional<credentialClaims>& seat = std::nullopt) {
    return testing::chatRequestAs(seat);
  }

  bool oldStderr_ = true;
};

TEST_F(TracedAccountingTest, BeginFillAndFinish) {
  net::Request r = request();
  net::ResponseRecorder w;
  // The trace is tied to the returned context, not to the request, so the later steps must be
  // given ctx to find it.
  const base::Context ctx = beginAttemptTrace(r.Context(), w, r, nullptr, "vastolin/auto", false, {});
  attemptTrace* rec = attemptTraceIn(ctx);
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->route, nullptr);
  // The store and the record share one trace, so what is added through the context also shows in a
  // lookup by request id.
  EXPECT_EQ(routeTraces().lookup("local", rec->requestID), rec->route);

  // The router's cooling-skip observer is in the context.
  const ai::coolingSkips* skips = ai::coolingSkipsOf(ctx);
  ASSERT_NE(skips, nullptr);
  ASSERT_TRUE(skips->on);
  // Calls the observer by hand in the router's place. The cause given here, quota, does not reach
  // the trace: a skip is recorded with the reason cooldown.
  skips->on("cold", "model-c", "quota");

  // The provider's own tier, not the row's "free".
  auto upstream = std::make_shared<testing::scriptedUpstream>("Upper", "premium");
  upstream->script({{traceFailure(401)}});
  routedProvider provider(upstream, nullptr, true, routeCallback{}, routeCallback{}, ledgerSource{}, false, false);
  ai::Request req;
  req.Prompt = "hi";
  // The returned result is not used, since the provider adds its attempt to the trace in ctx by
  // itself. The model name is recorded with its free suffix, just as it was passed in.
  provider.SendChat(ctx, "some-model:free", req);

  finishRouteTrace(ctx);
  const routeTrace::state st = rec->route->snapshot();
  EXPECT_TRUE(st.completed.has_value());
  ASSERT_THAT(st.attempts, SizeIs(2));
  EXPECT_EQ(st.attempts[0], (traceAttempt{.provider = "cold", .model = "model-c", .status = "skipped",
                                          .reason = "cooldown"}));
  // This attempt was really timed, so its elapsed time is not fixed and the other fields are
  // compared one by one.
  EXPECT_EQ(st.attempts[1].provider, "Upper");
  EXPECT_EQ(st.attempts[1].model, "some-model:free");
  EXPECT_EQ(st.attempts[1].tier, "premium");
  EXPECT_EQ(st.attempts[1].status, "failed");
  EXPECT_EQ(st.attempts[1].reason, "invalid_configuration");
  EXPECT_EQ(st.attempts[1].httpStatus, 401);
}

// A seat's traces go under the scope derived from its request, so the owner local cannot look them
// up even with the right id.
TEST_F(TracedAccountingTest, ASeatsTraceIsKeptUnderItsScope) {
  const credentialClaims seat{.Issuer = "https://issuer.test", .Subject = "alice"};
  net::Request r = request(seat);
  net::ResponseRecorder w;
  const base::Context ctx = beginAttemptTrace(r.Context(), w, r, nullptr, "", false, {});
  const std::string id = attemptTraceIn(ctx)->requestID;
  EXPECT_EQ(routeTraces().lookup("local", id), nullptr);
  EXPECT_NE(routeTraces().lookup(responseScope(r.Context()), id), nullptr);
}

TEST_F(TracedAccountingTest, ARefusedRequestHasAFinishedEmptyTrace) {
  net::Request r = request();
  net::ResponseRecorder w;
  // Takes no context from the test: the refusal begins its own trace, adds no attempt and finishes
  // it.
  refuseWithRow(w, r, nullptr, "nothing", false, {}, "model_not_found", refusalDetail{});
  // The id is made inside the call, so the response header is where the test, like a client,
  // learns it.
  const std::string id = w.Header().Get(kRequestIDHeader);
  auto trace = routeTraces().lookup("local", id);
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->snapshot().completed.has_value());
  EXPECT_THAT(trace->snapshot().attempts, IsEmpty());
}

}  // namespace
}  // namespace vastolin::gateway
