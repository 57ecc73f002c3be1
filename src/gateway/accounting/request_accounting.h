// Request accounting: the record of one client request carried in its
// context (attemptTrace), the usage rows written for it (one per upstream
// attempt through a routed provider, and a closing row unless an attempt
// served it), and the words those rows use for an attempt's outcome and a
// failed walk's category. Only an attempt whose outcome is "ok" serves a
// request. The routed provider reports each attempt through
// recordUpstreamAttempt.
//
// The request handlers call, in this order: refuseWithRow when route
// planning refuses; otherwise beginAttemptTrace wrapped in withFailoverLog,
// with finishRouteTrace arranged for every way out, and noteRefusal before a
// failed walk is answered as a refusal. Each record also holds the request's
// route trace (route_trace.h), which the routed provider and the router's
// cooling-skip observer fill and finishRouteTrace finishes.
//
// Thread safety: attempts are recorded from the router's tasks while the
// handler's task may close the request; the attempt counter and the
// finalized flag are atomic (one compare-and-set decides which row carries
// the final outcome). The other fields are set before the record is put in
// the context and not changed afterwards, except the refusal, which the
// handler's own task sets before it closes the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/config/error_category.h"

namespace vastolin::net {
class Request;
class ResponseWriter;
}  // namespace vastolin::net

namespace vastolin::gateway {

class UsageLedger;
class routeTrace;
struct Config;
struct refusalDetail;

// The reply header that carries a traced request's id.
inline constexpr std::string_view kRequestIDHeader = "X-Vastolin-Request-Id";

// Body sizes before and after request preparation; both 0 when the body
// stayed as it came.
struct PrepareResult {
  int64_t Before = 0;
  int64_t After = 0;
  friend bool operator==(const PrepareResult&, const PrepareResult&) = default;
};

// The bytes preparation saved: before minus after when after is smaller.
int64_t usageBytesSaved(const PrepareResult& p);

// The accounting record of one client request.
class attemptTrace {
 public:
  std::string requestID{};  // "req_" and a 12-character random id
  std::string client{};     // clientName of the request
  std::string tenant{};     // a seat caller's tenant tag; empty for the local caller
  std::string requested{};  // the cleaned requested model
  bool malformed = false;   // the requested model was not recognised
  bool stream = false;
  PrepareResult prepare{};
  std::atomic<int32_t> attempts{0};  // attempt rows made so far
  // The request's route trace, kept in the process-wide trace store under
  // the caller scope; null leaves the trace out.
  std::shared_ptr<routeTrace> route{};
  // The usage ledger of the request's configuration, looked up at each write.
  std::function<std::shared_ptr<UsageLedger>()> ledger{};
  std::atomic<bool> finalized{false};
  std::string refusalCode{};
  std::string refusalReason{};

  // Writes the closing row unless an attempt served the request or the row
  // was written before: outcome "failed", or "refused" with the noted
  // refusal.
  void finalize();
};

inline const base::ContextKey<std::shared_ptr<attemptTrace>> attemptTraceKey{"attempt trace"};

base::Context withAttemptTrace(const base::Context& ctx, std::shared_ptr<attemptTrace> trace);
// The record in ctx, or null.
attemptTrace* attemptTraceIn(const base::Context& ctx);

// The outcome word of one attempt's result, by its class (OutcomeOf): "ok"
// for an answer; "inconclusive" for an answer without error but with blank
// content and no tool call (the router fails over from it, so it never
// serves); "unsupported_capability", "rate_limited", "quota" (quota or key
// cap), "auth_rejected" (a refused key), "missing_model" (any other
// unusable route that answered), "timeout" ("upstream_error" for a 504),
// "upstream_error" (a server error with an HTTP answer, a body cut short
// included), "provider_unavailable" (an unusable route or a server error
// without one), "raw_tool_markup", "stream_incomplete", "request_failed"
// (the request's fault), "provider_error" (the upstream's fault in an
// answer to a good request); a failure with no class of the upstream's (an
// inconclusive one) takes errorCategory of its error.
std::string attemptOutcome(const ai::ProviderResult& res);

// The outcome word of an attempt that failed after its client went away
// (clientGoneAttempt), in its row and its trace entry alike, in place of
// any word above.
inline constexpr std::string_view kOutcomeClientGone = "client_gone";

// Whether an attempt failed after the client of ctx went away
// (net::ClientGone). The router notes nothing against the route for such
// an attempt, and neither does the accounting: it is recorded as
// "client_gone" and calls no failure callback of the routed provider.
bool clientGoneAttempt(const base::Context& ctx, const ai::ProviderResult& res);


// One upstream attempt as the routed provider reports it.
struct upstreamAttempt {
  std::string provider{};
  std::string model{};
  ai::ProviderTier tier{};
  base::Time started{};
  double costUSD = 0;  // the upstream's cost, else the configured price of its tokens
};

// Records one upstream attempt of the request in ctx: its entry in the
// request's route trace and, with a ledger, its usage row, which carries
// the record's members when ctx has one. The first attempt whose outcome is
// "ok" serves the request. An attempt after the client went away is
// recorded as "client_gone".
void recordUpstreamAttempt(const base::Context& ctx, const upstreamAttempt& attempt, const ai::ProviderResult& res,
                           const std::shared_ptr<UsageLedger>& ledger);

// Begins the accounting of a client request and returns the context that
// carries its record: a new request id ("req_" and randomID), set at once as
// X-Vastolin-Request-Id on w so that every answer carries it; the client
// name, the tenant tag of a seat caller, the cleaned requested model, the
// stream flag, the preparation sizes and the usage ledger of cfg (looked up
// at each write, so a ledger opened later is still used). The request's
// route trace begins in routeTraces() under the caller scope, and the
// returned context carries the router's cooling-skip observer, which adds a
// skipped entry to that trace for every cooling route passed over.
base::Context beginAttemptTrace(const base::Context& ctx, net::ResponseWriter& w, const net::Request& r,
                                const std::shared_ptr<Config>& cfg, std::string_view requested, bool stream,
                                const PrepareResult& prepare);

// ctx with the router's failover observer logging each failover as
// "route failover from=<provider>/<model> reason=<class> to=<provider>/<model>".
base::Context withFailoverLog(const base::Context& ctx);

// Notes the refusal code and the detail's reason on the record in ctx
// ("not_held" for "model_not_found" without a reason); nothing without a
// record.
void noteRefusal(const base::Context& ctx, std::string_view code, const refusalDetail& detail);

// The whole accounting of a request that route planning refused: a record
// (so the reply carries its request id), the refusal noted, and the closing
// row "refused" written at once.
void refuseWithRow(net::ResponseWriter& w, const net::Request& r, const std::shared_ptr<Config>& cfg,
                   std::string_view requested, bool stream, const PrepareResult& prepare, std::string_view code,
                   const refusalDetail& detail);

// The end of a traced request, on every way out of its handler: finishes
// its route trace, then writes the closing row unless an attempt served the
// request. Nothing without a record in ctx.
void finishRouteTrace(const base::Context& ctx);

// The tier a usage row or reply header shows: the provider's tier, but
// "free" for a free model on a provider that is neither free nor local.
std::string shownTier(std::string_view tier, std::string_view model);

}  // namespace vastolin::gateway
