#include "gateway/dialects/chat.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/router.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/accounting/random_id.h"
#include "gateway/accounting/request_accounting.h"
#include "gateway/accounting/served.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/chain_plan.h"
#include "gateway/config/client_name.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/dialects/chat_decode.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/prepare_request.h"
#include "gateway/serving/refusal.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/served_writer.h"
#include "net/mux.h"

namespace vastolin::gateway {

namespace {

using routeList = std::vector<ai::ChainEntry>;
using steadyClock = std::chrono::steady_clock;

constexpr std::string_view kStreamFailureMessage =
    "The provider stream ended before a complete response. Retry the request.";
// The failure event: the same text whatever the cause.
const std::string kStreamFailureEvent =
    std::string("data: {\"error\":{\"code\":\"stream_failed\",\"message\":\"") +
    std::string(kStreamFailureMessage) + "\",\"type\":\"server_error\"}}\n\n";
constexpr std::string_view kStreamEnd = "data: [DONE]\n\n";

std::string durationText(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// What one routed chat request needs from planning to its answer.
struct chatTurn {
  std::shared_ptr<Config> cfg;  // the request's configuration
  std::string model;            // the requested model as the client sent it
  bool hasTools = false;
  bool coding = false;
  bool acceptance = false;
  routeList chain;
  ai::Request routed;
  PrepareResult prepare;
  base::Context ctx;  // carries the accounting record
  steadyClock::time_point start;

  base::Duration elapsed() const { return steadyClock::now() - start; }
};

// A failed walk before any output: a refusal when the failure has a
// refusal detail, else the safe text and status of the error. w is the
// reply writer as the client sees it (the served writer of a stream).
void answerWalkFailure(net::ResponseWriter& w, const chatTurn& t, const base::Error& err) {
  if (std::optional<refusalDetail> detail = dispatchRefusal(*t.cfg, err, t.model, t.hasTools, t.coding)) {
    noteRefusal(t.ctx, kCodeModelUnavailable, *detail);
    writeChatRefusal(w, kCodeModelUnavailable, t.model, *detail);
    return;
  }
  net::WriteError(w, routeStatus(err), safeError(err));
}

void streamChat(net::ResponseWriter& w, chatTurn& t, const std::shared_ptr<servedRoute>& sr) {
  servedStream stream = beginServedStream(t.ctx, w, sr, t.model);
  flushWriter* sink = stream.sink.get();
  // The walk's test of whether output has begun; its timers may ask it from
  // their own threads, even after this handler returned.
  std::function<bool()> began = sink->began();
  std::shared_ptr<ai::LLMRouter> router = t.cfg->Router;
  auto send = [&](const base::Context& groupCtx, const routeList& routes) {
    return router->SendStreamWithChain(groupCtx, t.routed, sink, routes);
  };

  base::Result<ai::Response> res = t.cfg->walkLevels(stream.ctx, t.model, t.coding, t.chain, began, send);
  if (res) {
    logRouteDecision(*t.cfg, t.model, t.elapsed(), *res);
    return;
  }
  const base::Error& err = res.error();
  if (!sink->wrote()) {
    base::Logf("request failed model={} category={} detail={}", t.cfg->loggedModel(t.model), errorCategory(err),
               base::Quote(err.Message()));
    answerWalkFailure(*stream.writer, t, err);
    return;
  }
  base::Logf("stream failed after response began model={} category={} detail={}", t.cfg->loggedModel(t.model),
             errorCategory(err), base::Quote(err.Message()));
  writeStreamFailure(*sink);
}

void bufferedChat(net::ResponseWriter& w, chatTurn& t, const std::shared_ptr<servedRoute>& sr) {
  std::shared_ptr<ai::LLMRouter> router = t.cfg->Router;
  auto send = [&](const base::Context& groupCtx, const routeList& routes) {
    return router->SendWithChain(withServedRouteFor(groupCtx, sr, t.model), t.routed, routes);
  };

  base::Result<ai::Response> res = t.cfg->walkLevels(t.ctx, t.model, t.coding, t.chain, {}, send);
  if (!res) {
    const base::Error& err = res.error();
    base::Logf("request failed model={} elapsed={} category={} detail={}", t.cfg->loggedModel(t.model),
               durationText(t.elapsed()), errorCategory(err), base::Quote(err.Message()));
    answerWalkFailure(w, t, err);
    return;
  }
  ai::Response response = std::move(*res);
  logRouteDecision(*t.cfg, t.model, t.elapsed(), response);
  // The acceptance suite sees its own name, never the judge behind it.
  if (t.acceptance) response.Model = std::string(kAcceptanceName);

  const auto created = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  nlohmann::ordered_json reply = chatResponse(response, "chatcmpl-" + randomID(), created);
  setRouteHeaders(w, t.model, t.prepare, t.elapsed(), response);
  setDegradedHeader(w.Header(), sr.get());
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, 200, reply);
}

}  // namespace

void writeAcceptanceRefusal(net::ResponseWriter& w) {
  nlohmann::json body;
  body["error"]["code"] = std::string(kAcceptanceReservedCode);
  body["error"]["message"] = std::string(kAcceptanceReservedMessage);
  writeJSON(w, 403, body);
}

void writeStreamFailure(ai::Writer& w) {
  if (w.Write(kStreamFailureEvent)) return;
  (void)w.Write(kStreamEnd);
}

void logRouteDecision(const Config& cfg, std::string_view requested, base::Duration elapsed,
                      const ai::Response& response) {
  base::Logf("request routed requested={} provider={} model={} tier={} elapsed={} prompt_tokens={} "
             "completion_tokens={}",
             cfg.loggedModel(requested), base::CutServerName(response.Provider), base::CutServerName(response.Model),
             base::CutServerName(shownTier(response.Tier, response.Model)), durationText(elapsed),
             response.Usage.PromptTokens, response.Usage.CompletionTokens);
}

nlohmann::ordered_json chatResponse(const ai::Response& response, std::string_view id, int64_t created) {
  ai::ChatMessage message;
  message.Role = "assistant";
  message.Content = response.Content;
  message.ToolCalls = toolCalls(response.ToolCalls);

  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["message"] = message.ToJSON();
  choice["finish_reason"] = response.ToolCalls.empty() ? "stop" : "tool_calls";

  nlohmann::ordered_json usage;
  usage["prompt_tokens"] = response.Usage.PromptTokens;
  usage["completion_tokens"] = response.Usage.CompletionTokens;
  usage["total_tokens"] = response.Usage.PromptTokens + response.Usage.CompletionTokens;
  if (response.Usage.CachedPromptTokens) {
    usage["prompt_tokens_details"] = {{"cached_tokens", *response.Usage.CachedPromptTokens}};
  }

  nlohmann::ordered_json out;
  out["id"] = std::string(id);
  out["object"] = "chat.completion";
  out["created"] = created;
  out["model"] = std::string(kPublicModelPrefix) + canonicalModelSlug(response.Model, response.Tier);
  out["choices"] = nlohmann::ordered_json::array({std::move(choice)});
  out["usage"] = std::move(usage);
  return out;
}

void handleChat(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg) {
  base::Result<std::string> raw = r.ReadBody(kMaxRequestBody);
  if (!raw) {
    net::WriteError(w, 413, kBodyUnreadableMessage);
    return;
  }
  if (cfg == nullptr) {
    net::WriteError(w, 502, kNoRouteMessage);
    return;
  }
  preparedBody prepared = prepareRequest(*cfg, r, "chat", std::move(*raw));

  base::Result<nlohmann::json> doc = base::ParseJSON(prepared.body);
  base::Result<chatRequest> req =
      doc ? decodeChatRequest(*doc) : base::Result<chatRequest>(base::Fail(doc.error()));
  if (!req) {
    base::LogLine("invalid chat request json");
    writeResponseError(w, 400, kInvalidRequestType, kInvalidJSONMessage);
    return;
  }
  if (req->Messages == nullptr || req->Messages->empty()) {
    writeResponseError(w, 400, kInvalidRequestType, kMessagesRequiredMessage);
    return;
  }
  base::Result<std::vector<ai::ChatMessage>> messages = decodeChatMessages(*req->Messages);
  if (!messages) {
    base::Logf("invalid chat message model={}", cfg->loggedModel(req->Model));
    writeResponseError(w, 400, kInvalidRequestType, messages.error().Message());
    return;
  }

  base::Result<std::shared_ptr<Config>> forReq = forRequest(cfg, r.Context());
  if (!forReq) {
    const credentialsAnswer a = credentialsRefusal(forReq.error());
    writeResponseError(w, a.status, a.type, a.message);
    return;
  }

  chatTurn t;
  t.cfg = std::move(*forReq);
  t.model = req->Model;
  t.hasTools = !req->Tools.empty();
  t.coding = t.cfg->isCodingClient(clientName(r));
  t.prepare = prepared.result;

  if (namesAcceptanceRoute(t.model)) {
    std::optional<routeList> chain = t.cfg->acceptanceChain(r);
    if (!chain) {
      writeAcceptanceRefusal(w);
      return;
    }
    t.chain = std::move(*chain);
    t.acceptance = true;
  } else {
    chainPlan plan = t.cfg->requestChain(r, t.model, t.hasTools);
    if (!plan.code.empty()) {
      refuseWithRow(w, r, t.cfg, t.model, req->Stream, t.prepare, plan.code, plan.detail);
      writeChatRefusal(w, plan.code, t.model, plan.detail);
      return;
    }
    t.chain = std::move(plan.chain);
  }
  if (t.chain.empty() || t.cfg->Router == nullptr) {
    net::WriteError(w, 502, kNoRouteMessage);
    return;
  }

  t.routed.UseCase = std::string(kGatewayUseCase);
  t.routed.Messages = std::move(*messages);
  t.routed.Tools = std::move(req->Tools);
  t.routed.ToolChoice = std::move(req->ToolChoice);
  t.routed.Temperature = req->Temperature;
  t.routed.Extra = chatExtra(*doc);
  const bool stream = req->Stream;
  // The request lives on as the routed request; its body and document, up
  // to 32 MiB each, need not wait for the walk.
  req->Messages = nullptr;
  doc = nlohmann::json();
  std::string().swap(prepared.body);

  t.ctx = withFailoverLog(beginAttemptTrace(r.Context(), w, r, t.cfg, t.model, stream, t.prepare));
  base::ScopeGuard finish{[&t] { finishRouteTrace(t.ctx); }};
  t.start = steadyClock::now();
  auto sr = std::make_shared<servedRoute>();
  if (stream)
    streamChat(w, t, sr);
  else
    bufferedChat(w, t, sr);
}

}  // namespace vastolin::gateway
