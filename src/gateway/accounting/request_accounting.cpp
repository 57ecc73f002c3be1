#include "gateway/accounting/request_accounting.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ai/failover.h"
#include "ai/types.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/accounting/random_id.h"
#include "gateway/accounting/route_trace.h"
#include "gateway/accounting/served.h"
#include "gateway/capabilities/markup.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/config/client_name.h"
#include "gateway/config/config.h"
#include "gateway/config/free_models.h"
#include "gateway/config/requested_model.h"
#include "gateway/config/usage_signals.h"
#include "gateway/planning/walk_refusals.h"
#include "gateway/seats/request_credential.h"
#include "gateway/usage/usage_ledger.h"
#include "gateway/usage/usage_row.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kOutcomeFailed = "failed";
constexpr std::string_view kOutcomeRefused = "refused";
constexpr std::string_view kFinalServed = "served";
constexpr std::string_view kOutcomeInconclusive = "inconclusive";
constexpr std::string_view kOutcomeUpstreamError = "upstream_error";
// No HTTP answer came: the address refused, reset or failed the connection.
constexpr std::string_view kOutcomeUnreachable = "provider_unavailable";
// The reason of a "model_not_found" refusal that planning gave none.
constexpr std::string_view kReasonNotHeld = "not_held";

// The record's own members of a row, the same on attempt and closing rows.
void copyRecord(const attemptTrace& rec, UsageRow& row) {
  row.RequestID = rec.requestID;
  row.Client = rec.client;
  row.Tenant = rec.tenant;
  row.RequestedModel = rec.requested;
  row.RequestedModelMalformed = rec.malformed;
  row.Stream = rec.stream;
  row.PrepareBytesBefore = rec.prepare.Before;
  row.PrepareBytesAfter = rec.prepare.After;
}

}  // namespace

int64_t usageBytesSaved(const PrepareResult& p) { return p.After < p.Before ? p.Before - p.After : 0; }

base::Context withAttemptTrace(const base::Context& ctx, std::shared_ptr<attemptTrace> trace) {
  return base::WithValue(ctx, attemptTraceKey, std::move(trace));
}

attemptTrace* attemptTraceIn(const base::Context& ctx) {
  const auto* t = ctx.Value(attemptTraceKey);
  return t == nullptr ? nullptr : t->get();
}

std::string attemptOutcome(const ai::ProviderResult& res) {
  const int status = res.HTTPStatus;
  switch (ai::OutcomeOf(res)) {
    case ai::FailureClass::None: return std::string(kOutcomeOK);
    case ai::FailureClass::CapabilityMiss: return "unsupported_capability";
    case ai::FailureClass::RateLimited: return "rate_limited";
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap: return "quota";
    case ai::FailureClass::KeyRefused: return "auth_rejected";
    case ai::FailureClass::Unusable:
      if (status > 0) return "missing_model";
      return std::string(kOutcomeUnreachable);
    case ai::FailureClass::Timeout:
      if (status >= 500) return std::string(kOutcomeUpstreamError);
      return "timeout";
    case ai::FailureClass::ServerError:
      // A body cut short is the upstream's failure whatever its status said.
      if (status > 0) return std::string(kOutcomeUpstreamError);
      return std::string(kOutcomeUnreachable);
    case ai::FailureClass::RawMarkup: return "raw_tool_markup";
    case ai::FailureClass::StreamIncomplete: return "stream_incomplete";
    // The request as sent failed: its own fault, or beyond this route's limit.
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit: return "request_failed";
    case ai::FailureClass::ProviderFault: return "provider_error";
    case ai::FailureClass::Inconclusive:
      if (!res.Err) return std::string(kOutcomeInconclusive);
      // No class was set, or nothing tells the route by (an odd status, the
      // gateway's own failure): the error's own word.
      break;
  }
  return errorCategory(res.Err);
}

bool clientGoneAttempt(const base::Context& ctx, const ai::ProviderResult& res) {
  return res.Err && net::ClientGone(ctx);
}

std::string shownTier(std::string_view tier, std::string_view model) {
  if (tier != ai::kTierFree && tier != ai::kTierLocal && isFreeModelID(model)) return std::string(ai::kTierFree);
  return std::string(tier);
}

void attemptTrace::finalize() {
  bool expected = false;
  if (!finalized.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<UsageLedger> l = ledger ? ledger() : nullptr;
  if (l == nullptr) return;
  UsageRow row;
  copyRecord(*this, row);
  row.Outcome = std::string(kOutcomeFailed);
  row.FailoverCount = attempts.load();
  if (!refusalCode.empty()) {
    row.Outcome = std::string(kOutcomeRefused);
    row.RefusalCode = refusalCode;
    row.Reason = refusalReason;
  }
  row.FinalOutcome = row.Outcome;
  l->Append(std::move(row));
}

base::Context beginAttemptTrace(const base::Context& ctx, net::ResponseWriter& w, const net::Request& r,
                                const std::shared_ptr<Config>& cfg, std::string_view requested, bool stream,
                                const PrepareResult& prepare) {
  auto rec = std::make_shared<attemptTrace>();
  if (cfg != nullptr) {
    const heldSnapshot catalog = cfg->catalog->inUse(cfg->settings().Providers);
    cleanedModel cleaned = cleanRequestedModel(*catalog, requested);
    rec->requested = std::move(cleaned.model);
    rec->malformed = cleaned.unheld;
    // The configuration stays alive with the record: an attempt recorded
    // from a router task may outlive the handler's own reference.
    rec->ledger = [cfg] { return cfg->usage->ledger(); };
  }
  rec->requestID = "req_" + randomID();
  rec->client = clientName(r);
  const std::string scope = responseScope(ctx);
  if (scope != "local") rec->tenant = tenantTag(scope);
  rec->stream = stream;
  rec->prepare = prepare;
  rec->route = routeTraces().begin(scope, rec->requestID, rec->requested);
  w.Header().Set(kRequestIDHeader, rec->requestID);
  // The router reports every cooling route it passes over, whatever the
  // cooling cause; the trace shows each as a skipped entry.
  base::Context traced = ai::WithCoolingSkipObserver(
      ctx, [route = rec->route](const std::string& provider, const std::string& model, const std::string&) {
        addTraceSkip(route.get(), provider, model);
      });
  return withAttemptTrace(traced, std::move(rec));
}

base::Context withFailoverLog(const base::Context& ctx) {
  return ai::WithFailoverObserver(ctx, [](const ai::FailoverEvent& ev) {
    base::Logf("route failover from={}/{} reason={} to={}/{}", ev.FromProvider, base::CutServerName(ev.FromModel),
               ev.Reason, ev.ToProvider, base::CutServerName(ev.ToModel));
  });
}

void noteRefusal(const base::Context& ctx, std::string_view code, const refusalDetail& detail) {
  attemptTrace* rec = attemptTraceIn(ctx);
  if (rec == nullptr) return;
  rec->refusalCode = std::string(code);
  rec->refusalReason = detail.Reason;
  if (rec->refusalReason.empty() && code == kCodeModelNotFound) rec->refusalReason = std::string(kReasonNotHeld);
}

void refuseWithRow(net::ResponseWriter& w, const net::Request& r, const std::shared_ptr<Config>& cfg,
                   std::string_view requested, bool stream, const PrepareResult& prepare, std::string_view code,
                   const refusalDetail& detail) {
  const base::Context ctx = beginAttemptTrace(r.Context(), w, r, cfg, requested, stream, prepare);
  noteRefusal(ctx, code, detail);
  finishRouteTrace(ctx);
}

void recordUpstreamAttempt(const base::Context& ctx, const upstreamAttempt& attempt, const ai::ProviderResult& res,
                           const std::shared_ptr<UsageLedger>& ledger) {
  const bool clientGone = clientGoneAttempt(ctx, res);
  // The trace shows the provider's own tier, even for a free model.
  attemptTrace* rec = attemptTraceIn(ctx);
  if (rec != nullptr)
    addTraceAttempt(rec->route.get(), attempt.provider, attempt.model, attempt.tier, res, base::Now() - attempt.started, clientGone);

  if (ledger == nullptr) return;

  UsageRow row;
  row.Time = attempt.started;
  row.Client = std::string(kInternalClient);
  row.Provider = attempt.provider;
  row.Model = attempt.model;
  row.Tier = shownTier(attempt.tier, attempt.model);
  row.InputTokens = res.Answer.Usage.PromptTokens;
  row.OutputTokens = res.Answer.Usage.CompletionTokens;
  row.CachedInputTokens = res.Answer.Usage.CachedPromptTokens;
  row.CacheWriteTokens = res.Answer.Usage.CacheCreationTokens.value_or(0);
  row.LatencyMs = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - attempt.started).count());
  row.Outcome = clientGone ? std::string(kOutcomeClientGone) : attemptOutcome(res);
  row.CostUSD = attempt.costUSD;
  // Every cost the gateway knows is worked out from the configured prices
  // (an upstream's answer is never read for one), so a row claims an estimate
  // exactly when it carries a cost.
  row.CostEstimated = row.CostUSD != 0;

  if (rec != nullptr) {
    copyRecord(*rec, row);
    row.CompressionBytesSaved = usageBytesSaved(rec->prepare);
    row.FailoverCount = rec->attempts.fetch_add(1);
    row.Degraded = !servedDegraded(servedRouteIn(ctx)).empty();
    // Only an answer serves: the router fails over from a blank one, so the
    // request ends with a later attempt or its closing row.
    bool expected = false;
    if (row.Outcome == kOutcomeOK && rec->finalized.compare_exchange_strong(expected, true))
      row.FinalOutcome = std::string(kFinalServed);
  }
  ledger->Append(std::move(row));
}

void finishRouteTrace(const base::Context& ctx) {
  attemptTrace* rec = attemptTraceIn(ctx);
  if (rec == nullptr) return;
  finishTrace(rec->route.get());
  rec->finalize();
}


}  // namespace vastolin::gateway
