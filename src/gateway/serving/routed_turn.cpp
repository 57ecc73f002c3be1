#include "gateway/serving/routed_turn.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/chat_wire.h"
#include "ai/router.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/served.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/client_name.h"
#include "gateway/config/coding_client.h"
#include "gateway/config/config.h"
#include "gateway/config/error_category.h"
#include "gateway/config/requested_model.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/planning/level_walk.h"
#include "gateway/planning/plan_inputs.h"
#include "gateway/secrets/withholding.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/prepare_request_internal.h"
#include "gateway/serving/refusal.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/request_refusal.h"
#include "gateway/serving/served_writer.h"

namespace vastolin::gateway {

using namespace internal;

namespace {

using routeList = std::vector<ai::ChainEntry>;
using steadyClock = std::chrono::steady_clock;

std::string turnDuration(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// What one routed request needs from planning to its answer.
struct routedTurn {
  routedTurn(turnDialect& d, const net::Request& r) : dialect(d), request(r) {}

  turnDialect& dialect;
  const net::Request& request;
  std::shared_ptr<Config> cfg{};  // the request's configuration
  decodedTurn req{};
  bool coding = false;
  bool acceptance = false;
  routeList chain{};
  PrepareResult prepare{};
  base::Context ctx{};  // carries the accounting record
  steadyClock::time_point start{};

  base::Duration elapsed() const { return steadyClock::now() - start; }
};

// The requested model of a turn as its log lines name it.
std::string turnLoggedModel(const routedTurn& t) {
  const heldSnapshot catalog = t.cfg->catalog->inUse(t.cfg->settings().Providers);
  return loggedModel(*catalog, t.req.model);
}

// What a failed walk shows and logs of its error, withheld of the request's
// secrets. They are gathered only once the walk failed: they read the
// operator key's file. The client key is in the request's Authorization
// header (an Anthropic client's x-api-key is moved there on admission).
struct failedWalk {
  failedWalk(const routedTurn& t, const base::Error& e)
      : err(e), secrets(requestSecrets(*t.cfg, "", t.request)), detail(safeLoggedWords(err.Message(), secrets)) {}

  const base::Error& err;
  std::vector<std::string> secrets;
  // The error's message as a log line quotes it: an upstream's refusal
  // body may hold any key in any spelling, and the log is read by more
  // people than the client who sent the request. It quotes the body as it
  // came, a JSON level above the texts the client is shown, and withholds
  // of it what the client's view withholds.
  std::string detail;
};

// A failed walk before any output: the upstream's refusal when the walk
// ended on a route that refused the request itself, else a model refusal
// when the failure has a refusal detail, else the safe text and status of
// the error. The request's own fault comes first: however the walk fared
// with other providers, no retry or other model would take the request as
// it stands. w is the reply writer as the client sees it (the served writer
// of a stream).
void answerWalkFailure(net::ResponseWriter& w, const routedTurn& t, const failedWalk& failed) {
  const base::Error& err = failed.err;
  if (std::optional<shownRefusal> refused = refusalShown(err, failed.secrets)) {
    t.dialect.writeRequestRefused(w, *refused);
    return;
  }
  if (std::optional<refusalDetail> detail = dispatchRefusal(*t.cfg, err, t.req.model, t.req.hasTools, t.coding)) {
    noteRefusal(t.ctx, kCodeModelUnavailable, *detail);
    setCoolingRetryAfter(w.Header(), *t.cfg, *detail, t.chain);
    t.dialect.writeRefusal(w, kCodeModelUnavailable, t.req.model, *detail);
    return;
  }
  t.dialect.writeGatewayError(w, routeStatus(err), kProviderErrorType, errorCategory(err), safeError(err));
}

void streamTurn(net::ResponseWriter& w, routedTurn& t, const std::shared_ptr<servedRoute>& sr) {
  servedStream stream = beginServedStream(t.ctx, w, sr, t.req.model);
  flushWriter* sink = stream.sink.get();
  std::unique_ptr<turnStream> out = t.dialect.beginStream(*sink, sr);
  // The walk's test of whether output has begun; its timers may ask it from
  // their own threads, even after this handler returned.
  std::function<bool()> began = sink->began();
  std::shared_ptr<ai::LLMRouter> router = t.cfg->Router;
  bool sent = false;
  auto send = [&](const base::Context& groupCtx, const routeList& routes) {
    // The walk sends again only while nothing reached the client.
    if (sent) out->restart();
    sent = true;
    return router->SendStreamWithChain(groupCtx, t.req.routed, out.get(), routes);
  };

  base::Result<ai::Response> res =
      levelWalk(planInputsOf(*t.cfg)).walkLevels(stream.ctx, t.req.model, t.coding, t.chain, began, send);
  // The stream's last line may end no event ("data: [DONE]" is relayed
  // without the blank line after it): it goes out now, not after the
  // closing work below.
  if (base::Error err = sink->flushHeld(); err && res) res = base::Fail(std::move(err));
  if (res)
    if (base::Error err = out->settle()) res = base::Fail(std::move(err));
  out->finish(res ? &*res : nullptr);
  if (res) {
    logRouteDecision(*t.cfg, t.req.model, t.elapsed(), *res);
    return;
  }
  const base::Error& err = res.error();
  const failedWalk failed(t, err);
  const bool logged = t.dialect.logWalkFailure(err, failed.detail, t.elapsed());
  if (!sink->wrote()) {
    if (!logged)
      base::Logf("request failed model={} category={} detail={}", turnLoggedModel(t),
                 errorCategory(err), base::Quote(failed.detail));
    // A route whose bytes the stream took in but never showed served
    // nothing: the error answer names no route.
    sr->clear();
    answerWalkFailure(*stream.writer, t, failed);
    return;
  }
  out->fail(err, turnLoggedModel(t), failed.detail);
}

void bufferedTurn(net::ResponseWriter& w, routedTurn& t, const std::shared_ptr<servedRoute>& sr) {
  std::shared_ptr<ai::LLMRouter> router = t.cfg->Router;
  auto send = [&](const base::Context& groupCtx, const routeList& routes) {
    return router->SendWithChain(withServedRouteFor(groupCtx, sr, t.req.model), t.req.routed, routes);
  };

  base::Result<ai::Response> res =
      levelWalk(planInputsOf(*t.cfg)).walkLevels(t.ctx, t.req.model, t.coding, t.chain, {}, send);
  if (!res) {
    const failedWalk failed(t, res.error());
    if (!t.dialect.logWalkFailure(failed.err, failed.detail, t.elapsed()))
      base::Logf("request failed model={} elapsed={} category={} detail={}", turnLoggedModel(t),
                 turnDuration(t.elapsed()), errorCategory(failed.err), base::Quote(failed.detail));
    answerWalkFailure(w, t, failed);
    return;
  }
  ai::Response response = std::move(*res);
  logRouteDecision(*t.cfg, t.req.model, t.elapsed(), response);
  // The acceptance suite sees its own name, never the judge behind it.
  if (t.acceptance) response.Model = std::string(kAcceptanceName);

  setRouteHeaders(w, t.req.model, t.prepare, t.elapsed(), response);
  setDegradedHeader(w.Header(), sr.get());
  t.dialect.writeReply(w, response);
}

// The chain of the turn, or false once its answer (a refusal) is written.
bool planTurn(net::ResponseWriter& w, net::Request& r, routedTurn& t) {
  if (namesAcceptanceRoute(t.req.model)) {
    std::optional<routeList> chain;
    if (t.dialect.servesAcceptance()) chain = acceptanceChain(r, t.cfg->acceptanceKey, t.cfg->acceptanceRoute);
    if (!chain) {
      t.dialect.writeAcceptanceRefusal(w);
      return false;
    }
    t.chain = std::move(*chain);
    t.acceptance = true;
    return true;
  }
  chainPlan plan = chainPlanner(planInputsOf(*t.cfg)).requestChain(r, t.req.model, t.req.hasTools);
  if (!plan.code.empty()) {
    refuseWithRow(w, r, t.cfg, t.req.model, t.req.stream, t.prepare, plan.code, plan.detail);
    setCoolingRetryAfter(w.Header(), *t.cfg, plan.detail, {});
    t.dialect.writeRefusal(w, plan.code, t.req.model, plan.detail);
    return false;
  }
  t.chain = std::move(plan.chain);
  return true;
}

}  // namespace

void logRouteDecision(const Config& cfg, std::string_view requested, base::Duration elapsed,
                      const ai::Response& response) {
  const heldSnapshot catalog = cfg.catalog->inUse(cfg.settings().Providers);
  base::Logf("request routed requested={} provider={} model={} tier={} elapsed={} prompt_tokens={} "
             "completion_tokens={}",
             loggedModel(*catalog, requested),
             base::CutServerName(response.Provider), base::CutServerName(response.Model),
             base::CutServerName(shownTier(response.Tier, response.Model)), turnDuration(elapsed),
             response.Answer.Usage.PromptTokens, response.Answer.Usage.CompletionTokens);
}

void turnDialect::writeNoRoute(net::ResponseWriter& w) {
  writeGatewayError(w, 502, kProviderErrorType, kNoRouteCategory, kNoRouteMessage);
}

std::optional<std::string> unsupportedBodyCoding(const net::Request& r) {
  for (const std::string& line : r.Header().Values("Content-Encoding")) {
    for (const std::string& piece : base::Split(line, ",")) {
      const std::string_view coding = base::TrimSpace(piece);
      if (coding.empty() || base::EqualFold(coding, "identity")) continue;
      return fmt::format("unsupported Content-Encoding {}: send the request body uncompressed",
                         base::Quote(base::CutUTF8(coding, 64)));
    }
  }
  return std::nullopt;
}

void serveRoutedTurn(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg,
                     turnDialect& dialect) {
  if (std::optional<std::string> coding = unsupportedBodyCoding(r)) {
    dialect.writeRequestError(w, kUnsupportedCodingStatus, kInvalidRequestType, *coding);
    return;
  }
  base::Result<std::string> raw = r.ReadBody(kMaxRequestBody);
  if (!raw) {
    dialect.writeGatewayError(w, 413, kBodyTooLargeType, kBodyTooLargeType, kBodyUnreadableMessage);
    return;
  }
  if (cfg == nullptr) {
    dialect.writeNoRoute(w);
    return;
  }
  preparedBody prepared = prepareRequest(*cfg, r, dialect.preparedKind(), std::move(*raw));

  routedTurn t(dialect, r);
  if (!dialect.decode(w, *cfg, prepared.body, t.req)) return;
  // The routed request holds what the turn needs of the body, up to 32 MiB,
  // which need not wait for the walk (its wire keeps what it lends).
  std::string().swap(prepared.body);
  // Every attempt of the walk sends the messages and tools encoded once.
  if (t.req.routed.Wire == nullptr) t.req.routed.Wire = std::make_shared<ai::ChatWire>();

  base::Result<std::shared_ptr<Config>> forReq = forRequest(cfg, r.Context());
  if (!forReq) {
    const credentialsAnswer a = credentialsRefusal(forReq.error());
    dialect.writeRequestError(w, a.status, a.type, a.message);
    return;
  }
  t.cfg = std::move(*forReq);
  t.coding = isCodingClient(t.cfg->settings(), clientName(r));
  t.prepare = prepared.result;

  if (!planTurn(w, r, t)) return;
  if (t.chain.empty() || t.cfg->Router == nullptr) {
    dialect.writeNoRoute(w);
    return;
  }
  t.req.routed.UseCase = std::string(kGatewayUseCase);

  t.ctx = withFailoverLog(beginAttemptTrace(r.Context(), w, r, t.cfg, t.req.model, t.req.stream, t.prepare));
  base::ScopeGuard finish{[&t] { finishRouteTrace(t.ctx); }};
  t.start = steadyClock::now();
  auto sr = std::make_shared<servedRoute>();
  if (t.req.stream)
    streamTurn(w, t, sr);
  else
    bufferedTurn(w, t, sr);
}

}  // namespace vastolin::gateway
