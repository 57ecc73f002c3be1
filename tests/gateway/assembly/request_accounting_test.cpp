/*
 * Checks what a request leaves behind in the usage ledger and in the objects that travel with it.
 * A test puts an attempt trace into a context and sends calls through a routed provider, which
 * appends one row per attempt; the row that serves closes the request, and otherwise finalizing
 * the trace adds a closing row. One test runs the same path over real connections to tell a client
 * that leaves from an upstream that breaks. The remaining tests take the parts singly: how a
 * result or error is named, and when a served route counts as degraded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/fake_stream.h"
#include "ai/providers.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/route_trace.h"
#include "gateway/accounting/served.h"
#include "gateway/assembly/loopback_http.h"
#include "gateway/assembly/routed_provider.h"
#include "gateway/capabilities/markup.h"
#include "gateway/capabilities/scripted_upstream.h"
#include "gateway/planning/walk_refusals.h"
#include "gateway/usage/usage_ledger.h"
#include "net/client.h"
#include "net/fake_server.h"

namespace vastolin::gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::content;
using testing::failure;
using testing::scriptedUpstream;
using vastolin::testing::TempDir;

// A scripted upstream with its own prices: 0.5 USD per token.
class pricedUpstream : public scriptedUpstream, public ai::CostAware {
 public:
  using scriptedUpstream::scriptedUpstream;
  // Used when a result reports no cost of its own: a scripted answer of 11 and 7 tokens comes to
  // 0.5 x 18 = 9.0.
  double CostOf(int64_t p, int64_t c) const override { return 0.5 * static_cast<double>(p + c); }
};

// Each test gets a fresh ledger, upstream and provider. Tests script replies on the upstream, call
// through the provider that shares it, and judge the outcome by the ledger's rows.
class RequestAccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous setting is kept and put back in TearDown, as it is shared by the whole process.
    oldStderr_ = base::SetLogToStderr(false);
    auto l = OpenUsageLedger(dir_.Join("usage"));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    ledger = *l;
    upstream = std::make_shared<pricedUpstream>("Router", "premium");
    // The ledger is reached through a callback that reads the member at the time of the call, so
    // the provider must not outlive the fixture.
    provider = std::make_shared<routedProvider>(upstream, nullptr, true, routeCallback{}, routeCallback{},
                                                [this] { return ledger; }, false, false);
  }
  void TearDown() override { base::SetLogToStderr(oldStderr_); }

  // One record stands for one request: it holds the attempt count and whether the request is
  // closed. Calls that share a record are attempts of one request, and a new request needs a new
  // record.
  std::shared_ptr<attemptTrace> record() {
    auto rec = std::make_shared<attemptTrace>();
    rec->requestID = "req_abcdefghijkl";
    rec->client = "opencode";
    rec->tenant = "0123456789ab";
    rec->requested = "vastolin/model-x";
    rec->stream = true;
    // 1000 bytes before and 700 after preparation, which the attempt's row shows as 300 saved.
    rec->prepare = {1000, 700};
    // The record needs its own way to the ledger, because finalize can write a row for a request
    // that reached no provider.
    rec->ledger = [this] { return ledger; };
    return rec;
  }
  // The tests index the result in the order of appending: element 0 is the oldest row and back()
  // the newest.
  std::vector<UsageRow> rows() const { return ledger->Page(base::Time{}, "", 0, "").rows; }
  // Goes through the routed provider and not straight to the upstream, since it is the provider
  // that writes the row. The context decides which request the row belongs to.
  ai::ProviderResult chat(const base::Context& ctx, const std::string& model = "model-x") {
    ai::Request req;
    req.Prompt = "hi";
    return provider->SendChat(ctx, model, req);
  }

  // Declared first and so destroyed last: the directory object outlives the ledger opened in it.
  TempDir dir_;
  bool oldStderr_ = true;
  std::shared_ptr<UsageLedger> ledger;
  std::shared_ptr<pricedUpstream> upstream;
  std::shared_ptr<routedProvider> provider;
};

// A success on the first attempt fills one row with the request's identity, the route, the usage
// and the final outcome, and needs no closing row.
TEST_F(RequestAccountingTest, FirstAttemptServes) {
  auto rec = record();
  const base::Time before = base::Now();
  ai::ProviderResult ok = content("hello");
  // A reported cost takes precedence over the upstream's prices, which would have given 9.0 for
  // these tokens.
  ok.CostUSD = 0.25;
  ok.Answer.Usage.CachedPromptTokens = 3;
  ok.Answer.Usage.CacheCreationTokens = 2;
  upstream->script({{ok}});
  chat(withAttemptTrace(base::Context(), rec));

  ASSERT_THAT(rows(), SizeIs(1));
  const UsageRow row = rows()[0];
  // The second of slack keeps the check valid if the stored time is rounded down.
  EXPECT_GE(row.Time, before - std::chrono::seconds(1));
  EXPECT_EQ(row.RequestID, "req_abcdefghijkl");
  EXPECT_EQ(row.Client, "opencode");
  EXPECT_EQ(row.Tenant, "0123456789ab");
  EXPECT_EQ(row.RequestedModel, "vastolin/model-x");
  EXPECT_TRUE(row.Stream);
  EXPECT_EQ(row.Provider, "Router");
  EXPECT_EQ(row.Model, "model-x");
  EXPECT_EQ(row.Tier, "premium");
  EXPECT_EQ(row.InputTokens, 11);
  EXPECT_EQ(row.OutputTokens, 7);
  EXPECT_EQ(row.CachedInputTokens, 3);
  EXPECT_EQ(row.CacheWriteTokens, 2);
  EXPECT_EQ(row.Outcome, "ok");
  EXPECT_DOUBLE_EQ(row.CostUSD, 0.25);
  // The flag is set although the amount came with the result.
  EXPECT_TRUE(row.CostEstimated);
  EXPECT_EQ(row.FailoverCount, 0);
  EXPECT_EQ(row.CompressionBytesSaved, 300);
  EXPECT_EQ(row.PrepareBytesBefore, 1000);
  EXPECT_EQ(row.PrepareBytesAfter, 700);
  EXPECT_EQ(row.FinalOutcome, "served");

  rec->finalize();  // the served attempt already closed the request
  EXPECT_THAT(rows(), SizeIs(1));
}

// FailoverCount is the number of earlier attempts of the same request, so two failures carry 0 and
// 1 and the closing row carries 2.
TEST_F(RequestAccountingTest, FailedAttemptsCountAndCloseTheRequest) {
  auto rec = record();
  const base::Context ctx = withAttemptTrace(base::Context(), rec);
  // This single step answers both calls below and the first two of the next request, until another
  // script replaces it.
  upstream->script({{failure(503, "busy")}});
  chat(ctx);
  chat(ctx);
  rec->finalize();
  rec->finalize();  // once only

  const std::vector<UsageRow> got = rows();
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_EQ(got[0].FailoverCount, 0);
  EXPECT_EQ(got[1].FailoverCount, 1);
  EXPECT_EQ(got[0].Outcome, "upstream_error");
  EXPECT_THAT(got[0].FinalOutcome, IsEmpty());
  // The closing row belongs to the request and not to a route: provider and model are empty, the
  // saved bytes are 0 although the record holds 300, and the cached token count is absent, not
  // zero.
  const UsageRow& closing = got[2];
  EXPECT_EQ(closing.Outcome, "failed");
  EXPECT_EQ(closing.FinalOutcome, "failed");
  EXPECT_THAT(closing.Provider, IsEmpty());
  EXPECT_THAT(closing.Model, IsEmpty());
  EXPECT_EQ(closing.FailoverCount, 2);
  EXPECT_EQ(closing.RequestID, "req_abcdefghijkl");
  EXPECT_EQ(closing.CompressionBytesSaved, 0);
  EXPECT_FALSE(closing.CostEstimated);
  EXPECT_FALSE(closing.CachedInputTokens.has_value());

  // Another request: two failures, then a success on the third attempt.
  auto next = record();
  // A new record starts the count again, so the success further down carries 2 and not 4.
  const base::Context ctx2 = withAttemptTrace(base::Context(), next);
  chat(ctx2);
  chat(ctx2);
  upstream->script({{content("done")}});
  chat(ctx2);
  const std::vector<UsageRow> all = rows();
  // Three rows per request: two failures and a closing row, then two failures and the success,
  // which closes its request itself.
  ASSERT_THAT(all, SizeIs(6));
  EXPECT_EQ(all[5].FailoverCount, 2);
  EXPECT_EQ(all[5].FinalOutcome, "served");
  // 11 + 7 tokens at 0.5 USD each, as no cost was reported.
  EXPECT_DOUBLE_EQ(all[5].CostUSD, 9.0);
  EXPECT_TRUE(all[5].CostEstimated);
  // A failed attempt used no tokens and has no cost to estimate.
  EXPECT_DOUBLE_EQ(all[3].CostUSD, 0);
  EXPECT_FALSE(all[3].CostEstimated);
}

// An answer of nothing but whitespace is inconclusive. It leaves the request open and counts as an
// attempt that was failed over from.
TEST_F(RequestAccountingTest, ABlankAnswerNeverServes) {
  // Blank, then an answer: the answer's row serves.
  auto rec = record();
  const base::Context ctx = withAttemptTrace(base::Context(), rec);
  upstream->script({{content(" \n\t ")}});
  chat(ctx);
  upstream->script({{content("done")}});
  chat(ctx);
  // Adds nothing here, because the second attempt has already served the request.
  rec->finalize();
  std::vector<UsageRow> got = rows();
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0].Outcome, "inconclusive");
  EXPECT_THAT(got[0].FinalOutcome, IsEmpty());
  EXPECT_EQ(got[1].Outcome, "ok");
  EXPECT_EQ(got[1].FinalOutcome, "served");
  EXPECT_EQ(got[1].FailoverCount, 1);

  // Blank, and nothing after it: the closing row ends the request.
  auto lone = record();
  upstream->script({{content("")}});
  chat(withAttemptTrace(base::Context(), lone));
  lone->finalize();
  got = rows();
  // Two rows from the first request, then the blank attempt and its closing row.
  ASSERT_THAT(got, SizeIs(4));
  EXPECT_EQ(got[2].Outcome, "inconclusive");
  EXPECT_THAT(got[2].FinalOutcome, IsEmpty());
  EXPECT_TRUE(got[3].isClosing());
  EXPECT_EQ(got[3].FinalOutcome, "failed");
  EXPECT_EQ(got[3].FailoverCount, 1);
}

// An ai::Writer over a streamed reply: every write is flushed at once.
class accountingReplyWriter : public ai::Writer {
 public:
  // Keeps a reference, so the writer must not outlive the handler call that owns the reply.
  explicit accountingReplyWriter(net::ResponseWriter& w) : w_(w) {}
  // A failed write is returned without flushing. The flush matters to the test below, whose client
  // waits for the text "partial" while the stream is still open.
  base::Error Write(std::string_view p) override {
    if (base::Error err = w_.Write(p)) return err;
    return w_.Flush();
  }

 private:
  net::ResponseWriter& w_;
};

// Through a real server and the real upstream client: a client that
// leaves in the middle of a stream cuts the attempt short, which says
// nothing of the route, while the same stream breaking on the upstream's
// side is the route's failure.
TEST_F(RequestAccountingTest, AClientLeavingMidStreamIsNoFailureOfTheRoute) {
  using ai::testing::ContentEvent;
  using ai::testing::kRoleEvent;
  // Set by the test's thread and read by the fake upstream's, hence atomic.
  std::atomic<bool> upstreamBreaks{false};
  net::testing::FakeServer up([&](net::testing::FakeConn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write(net::testing::ChunkedHead(200, {"Content-Type: text/event-stream"}) + net::testing::Chunk(kRoleEvent) +
                 net::testing::Chunk(ContentEvent("partial"))))
      return;
    if (upstreamBreaks) {
      // A reset can discard data not yet delivered, so the pause lets "partial" get through to the
      // client first.
      c.Sleep(200ms);
      c.Reset();
      return;
    }
    // Well inside the stream's idle limit: only the client's leaving ends
    // the upstream request in time.
    c.WaitPeerClosed(20s);
  });
  // The handler runs on the server's side while the test reads the same lists, so both sides take
  // this lock.
  std::mutex mu;
  std::vector<std::string> fails;  // guarded by mu
  // The first callback is left empty; the second notes each provider and model reported as failed,
  // which is how the test sees whether a route was blamed.
  auto routed = std::make_shared<routedProvider>(
      ai::NewOpenAICompatProvider("Streamer", up.URL("/v1"), "model-x", {}, "premium"), nullptr, true,
      routeCallback{},
      [&](const std::string& p, const std::string& m) {
        std::lock_guard lock(mu);
        fails.push_back(p + "|" + m);
      },
      [this] { return ledger; }, false, false);
  std::vector<std::shared_ptr<routeTrace>> traces;  // guarded by mu
  testing::localServer gateway([&](net::ResponseWriter& w, net::Request& r) {
    auto rec = record();
    // The trace is shared with the test's list so that it can still be inspected after the handler
    // has returned.
    rec->route = std::make_shared<routeTrace>(rec->requestID, rec->requested, nullptr);
    {
      std::lock_guard lock(mu);
      traces.push_back(rec->route);
    }
    // Derived from the request's own context, not a fresh one, which ties the attempt to the
    // client being connected.
    const base::Context ctx = withAttemptTrace(r.Context(), rec);
    w.Header().Set("Content-Type", "text/event-stream");
    accountingReplyWriter out(w);
    ai::Request req;
    req.Messages = {ai::ChatMessage{.Role = "user", .Content = "hi"}};
    (void)routed->SendChatStream(ctx, "model-x", req, out);
    // The result of streaming is ignored, so this step runs after a broken stream too. It is the
    // handler's one closing step, and the test waits for the closing row and the completed trace.
    finishRouteTrace(ctx);
  });
  // Streams one request, reading until "partial" arrived; then leaves, or
  // reads on to the end.
  auto stream = [&](bool leave) {
    net::ClientOptions opts;
    opts.proxy = "";
    net::HTTPClient client(opts);
    net::ClientRequest req;
    req.method = "POST";
    req.url = gateway.url() + "/v1/chat/completions";
    req.body = "{}";
    auto resp = client.Do(base::Context(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    std::string seen;
    // Text is collected across reads, as "partial" may arrive split. An empty chunk means the
    // stream has ended, and failing there avoids looping for ever.
    while (seen.find("partial") == std::string::npos) {
      auto chunk = resp->body->Read(0, 20s);
      ASSERT_TRUE(chunk.has_value()) << chunk.error().Message();
      ASSERT_FALSE(chunk->empty()) << "stream ended early: " << seen;
      seen += *chunk;
    }
    if (leave) {
      // Closing the body with the stream unfinished is what makes the client leave.
      resp->body->Close();
    } else {
      (void)resp->body->ReadAll(1 << 20);
    }
  };
  // The closing rows of n requests, once they are all written.
  auto closedAfter = [&](size_t n) {
    // The handler may still be running after the client is done, so the rows are polled. Closing
    // rows are counted because they are the last to be written for a request.
    return testing::eventually([&] {
      size_t closing = 0;
      for (const UsageRow& row : rows()) closing += row.isClosing() ? 1 : 0;
      return closing >= n;
    });
  };

  // An ASSERT inside the lambda returns from the lambda alone; this wrapper makes such a failure
  // end the test as well.
  ASSERT_NO_FATAL_FAILURE(stream(true));
  ASSERT_TRUE(closedAfter(1)) << "the request the client left never closed";
  std::vector<UsageRow> got = rows();
  // The attempt that was cut short and the closing row. The request still ends as failed, though
  // no route is at fault.
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0].Provider, "Streamer");
  EXPECT_EQ(got[0].Outcome, "client_gone");
  EXPECT_THAT(got[0].FinalOutcome, IsEmpty());
  EXPECT_EQ(got[1].FinalOutcome, "failed");
  {
    // The lock is held for this block only: the next request's handler needs it to add its trace
    // and would otherwise wait on the test.
    std::lock_guard lock(mu);
    ASSERT_THAT(traces, SizeIs(1));
    const routeTrace::state st = traces[0]->snapshot();
    EXPECT_TRUE(st.completed.has_value());
    ASSERT_THAT(st.attempts, SizeIs(1));
    EXPECT_EQ(st.attempts[0].status, "client_gone");
    EXPECT_THAT(st.attempts[0].reason, IsEmpty());
    EXPECT_THAT(fails, IsEmpty()) << "the route was blamed for the client's leaving";
  }

  // The same stream broken by the upstream while the client waits.
  upstreamBreaks = true;
  ASSERT_NO_FATAL_FAILURE(stream(false));
  // The count runs over the whole ledger, so 2 includes the first request's closing row.
  ASSERT_TRUE(closedAfter(2));
  got = rows();
  ASSERT_THAT(got, SizeIs(4));
  // The exact name is left open, as how the break is reported is not the point; it must not be put
  // down to the client.
  EXPECT_NE(got[2].Outcome, "client_gone");
  std::lock_guard lock(mu);
  ASSERT_THAT(traces, SizeIs(2));
  ASSERT_THAT(traces[1]->snapshot().attempts, SizeIs(1));
  EXPECT_EQ(traces[1]->snapshot().attempts[0].status, "failed");
  // Exactly one entry, so the first request added none even after the check above.
  EXPECT_THAT(fails, ElementsAre("Streamer|model-x"));
}

// A refusal code turns the closing row from failed into refused. No attempt was made, so the
// failover count is 0.
TEST_F(RequestAccountingTest, RefusedClosingRowAndLateSuccess) {
  auto rec = record();
  rec->refusalCode = "model_not_found";
  rec->refusalReason = "not_held";
  // Closes the request, which is why the success that follows gets an outcome but no final one.
  rec->finalize();
  ASSERT_THAT(rows(), SizeIs(1));
  EXPECT_EQ(rows()[0].Outcome, "refused");
  EXPECT_EQ(rows()[0].FinalOutcome, "refused");
  EXPECT_EQ(rows()[0].RefusalCode, "model_not_found");
  EXPECT_EQ(rows()[0].Reason, "not_held");
  EXPECT_EQ(rows()[0].FailoverCount, 0);

  // A success after the closing row carries no final outcome.
  chat(withAttemptTrace(base::Context(), rec));
  ASSERT_THAT(rows(), SizeIs(2));
  EXPECT_EQ(rows()[1].Outcome, "ok");
  EXPECT_THAT(rows()[1].FinalOutcome, IsEmpty());
}

// A refusal is noted under the provider's name with a short reason. 401 and 403 share the outcome
// auth_rejected, yet only 401 leaves a reason.
TEST_F(RequestAccountingTest, RefusalsAreNotedForTheWalk) {
  auto refusals = std::make_shared<walkRefusals>();
  const base::Context walk = withWalkRefusals(base::Context(), refusals);
  struct Case {
    int status;
    std::string outcome;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{401, "auth_rejected", "no_key"},
                                         {402, "quota", "out_of_quota"},
                                         {429, "rate_limited", "cooling"},
                                         {403, "auth_rejected", ""}}) {
    SCOPED_TRACE(c.status);
    // A fresh object per case, so that a reason noted for one status cannot be mistaken for the
    // next one's.
    auto other = std::make_shared<walkRefusals>();
    upstream->script({{failure(c.status, "refused")}});
    chat(withWalkRefusals(base::Context(), other));
    EXPECT_EQ(other->reason("Router"), c.reason);
    EXPECT_EQ(rows().back().Outcome, c.outcome);
  }
  upstream->script({{failure(401, "bad key")}});
  // This context carries the refusals but no attempt trace, so the row has no request to take its
  // client and ID from.
  chat(walk);
  EXPECT_EQ(refusals->reason("Router"), "no_key");
  // Without a record the row is the gateway's own.
  EXPECT_EQ(rows().back().Client, kInternalClient);
  EXPECT_THAT(rows().back().RequestID, IsEmpty());
}

// The ":free" suffix changes the row's tier for the premium upstream, while a local upstream stays
// local.
TEST_F(RequestAccountingTest, RowTierAndDegradation) {
  auto local = std::make_shared<scriptedUpstream>("lan", "local");
  routedProvider lan(local, nullptr, true, routeCallback{}, routeCallback{}, [this] { return ledger; }, false, false);
  ai::Request req;
  req.Prompt = "hi";
  lan.SendChat(base::Context(), "qwen:free", req);
  chat(base::Context(), "vendor/qwen:free");
  ASSERT_THAT(rows(), SizeIs(2));
  EXPECT_EQ(rows()[0].Tier, "local");
  EXPECT_EQ(rows()[1].Tier, "free");

  // A success under the cooldown bypass of a named model is degraded.
  auto rec = record();
  auto served = std::make_shared<servedRoute>();
  // The served route is installed for a named model, which is what puts a cooldown bypass into the
  // context.
  base::Context ctx = withServedRouteFor(withAttemptTrace(base::Context(), rec), served, "vastolin/model-x");
  const ai::cooldownBypass* bypass = ai::cooldownBypassOf(ctx);
  ASSERT_NE(bypass, nullptr);
  // Called by hand to mark the coming attempt as one that ignores a cooldown. The success then
  // shows as degraded both in the row and on the served route.
  bypass->on("Router", "model-x");
  chat(ctx);
  EXPECT_TRUE(rows().back().Degraded);
  EXPECT_EQ(served->degraded(), "cooling");
}

// Several rules can fit one result and the order decides: a 429 that also names an unsupported
// capability is unsupported_capability, not rate_limited. A 422 is a missing model here because of
// its message, and a blank text with a tool call is still ok.
TEST(AttemptOutcome, FirstRuleThatApplies) {
  struct Case {
    ai::ProviderResult res;
    std::string want;
  };
  ai::ProviderResult unsupported = failure(429, "tools not supported");
  unsupported.UnsupportedCapability = "tools";
  unsupported.Failure = ai::FailureClass::CapabilityMiss;
  ai::ProviderResult markup;
  markup.Err = errRawToolMarkup;
  markup.Failure = ai::FailureClass::RawMarkup;
  ai::ProviderResult timeout;
  timeout.Err = base::Errorf("{}: {}", ai::ErrProviderUnavailable, ai::ErrStreamIdleTimeout);
  timeout.Failure = ai::FailureClass::Timeout;
  ai::ProviderResult dropped;
  // No failure class is set, so the outcome has to come from the error itself.
  dropped.Err = ai::ErrStreamDropped;
  ai::ProviderResult blankCall = content(" ");
  blankCall.Answer.Calls = {ai::AnswerCall{.ID = "c1", .Name = "f"}};
  const std::vector<Case> cases = {
      {content("ok"), "ok"},
      {content(""), "inconclusive"},
      {content(" \n "), "inconclusive"},
      {blankCall, "ok"},
      {unsupported, "unsupported_capability"},
      {failure(429, "slow down"), "rate_limited"},
      {failure(402, "pay"), "quota"},
      {failure(401, "who"), "auth_rejected"},
      {failure(403, "no"), "auth_rejected"},
      {failure(404, "gone"), "missing_model"},
      {failure(502, "bad gateway"), "upstream_error"},
      {markup, "raw_tool_markup"},
      {timeout, "timeout"},
      {dropped, "stream_dropped"},
      {failure(400, "bad request"), "request_failed"},
      {failure(422, R"({"error":{"message":"model 'm' is not loaded"}})"), "missing_model"},
      {failure(408, "slow"), "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(attemptOutcome(c.res), c.want);
  }
}

// Each category is looked for in the whole chain before the next one is tried, so wrapping does
// not hide a cause.
TEST(ErrorCategory, TestedThroughTheWholeChainInOrder) {
  const base::Error other = base::Error::New("boom");
  EXPECT_EQ(errorCategory(base::Error()), "ok");
  // The dropped stream comes first in the join, yet the quota error wins, as its category is
  // tested earlier.
  EXPECT_EQ(errorCategory(base::Join({ai::ErrStreamDropped, ai::ErrAllRoutesQuota})), "quota_or_rate_limit");
  EXPECT_EQ(errorCategory(base::Errorf("x: {}", ai::ErrAllRoutesCooling)), "all_routes_cooling");
  EXPECT_EQ(errorCategory(ai::ErrStreamIncomplete), "stream_incomplete");
  EXPECT_EQ(errorCategory(base::Errorf("walk: {}", base::ErrDeadlineExceeded)), "timeout");
  EXPECT_EQ(errorCategory(ai::ErrStreamLengthLimit), "output_limit");
  EXPECT_EQ(errorCategory(ai::ErrStreamUnsupported), "stream_unsupported");
  // The wrapped "boom" has no category of its own, so the outer error decides; alone it falls
  // through to request_failed.
  EXPECT_EQ(errorCategory(base::Errorf("{}: {}", ai::ErrProviderUnavailable, other)), "provider_unavailable");
  EXPECT_EQ(errorCategory(other), "request_failed");
}

TEST(ServedRoute, DegradationFollowsTheLastRecordedAttempt) {
  servedRoute sr;
  // Until an attempt has begun, the requested name is shown unchanged.
  EXPECT_EQ(sr.shownModel("vastolin/auto"), "vastolin/auto");
  // The shown name is built from the model: the vendor part goes, letters are lowered, and "_" and
  // ":" become "-", so Vendor/Llama_3:free reads llama-3-free behind the vastolin prefix.
  sr.begin("groq", "Vendor/Llama_3:free", "cheap");
  EXPECT_EQ(sr.shownModel("x"), "vastolin/llama-3-free");

  // A bypassed attempt that fails, then a success elsewhere: not degraded.
  sr.markBypass();
  EXPECT_EQ(sr.degraded(), "cooling");  // pending while the attempt runs
  // The failure uses up the pending bypass, so the later success elsewhere is not marked as
  // cooling.
  sr.recordAttempt(failure(500, "down"));
  sr.clear();
  EXPECT_FALSE(sr.snapshot().set);
  sr.recordAttempt(content("ok"));
  EXPECT_THAT(sr.degraded(), IsEmpty());

  ai::ProviderResult noTools = content("ok");
  noTools.UnsupportedCapability = "Tools";
  // The newest attempt replaces the verdict of the one before it, and the capability's name is
  // lowered from "Tools" to "tools".
  sr.recordAttempt(noTools);
  EXPECT_EQ(sr.degraded(), "tools");
  EXPECT_THAT(servedDegraded(nullptr), IsEmpty());
}

// An empty name and the automatic model get no bypass, whatever their case or surrounding spaces,
// but the served route is installed for them all the same.
TEST(ServedRoute, OnlyANamedModelGetsTheCooldownBypass) {
  for (const std::string requested : {"", "auto", " VASTOLIN/AUTO "}) {
    SCOPED_TRACE(requested);
    auto sr = std::make_shared<servedRoute>();
    base::Context ctx = withServedRouteFor(base::Context(), sr, requested);
    EXPECT_EQ(servedRouteIn(ctx), sr.get());
    EXPECT_EQ(ai::cooldownBypassOf(ctx), nullptr);
  }
  auto sr = std::make_shared<servedRoute>();
  base::Context ctx = withServedRouteFor(base::Context(), sr, "vastolin/model-x");
  ASSERT_NE(ai::cooldownBypassOf(ctx), nullptr);
  // Reaches the served route through the context alone, and the success after it keeps the cooling
  // mark that a failure would have cleared.
  ai::cooldownBypassOf(ctx)->on("p", "m");
  sr->recordAttempt(content("ok"));
  EXPECT_EQ(sr->degraded(), "cooling");
}

}  // namespace
}  // namespace vastolin::gateway
