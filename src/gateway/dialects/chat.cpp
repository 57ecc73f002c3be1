#include "gateway/dialects/chat.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/accounting/random_id.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/config.h"
#include "gateway/config/error_category.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/requested_model.h"
#include "gateway/dialects/chat_decode.h"
#include "gateway/serving/refusal.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/request_refusal.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kStreamFailureMessage =
    "The provider stream ended before a complete response. Retry the request.";
// The failure event: the same text whatever the cause.
const std::string kStreamFailureEvent =
    std::string("data: {\"error\":{\"code\":\"stream_failed\",\"message\":\"") +
    std::string(kStreamFailureMessage) + "\",\"type\":\"server_error\"}}\n\n";
constexpr std::string_view kStreamEnd = "data: [DONE]\n\n";
// The error type of the gateway's own failures of status 500 and above.
constexpr std::string_view kServerErrorType = "server_error";

// The choice's finish reason: "tool_calls" with tool calls; a cut or
// filtered answer as the serving upstream said it, as its stream tells the
// client; else "stop".
std::string_view chatFinishReason(const ai::Response& response) {
  if (!response.ToolCalls.empty()) return "tool_calls";
  if (response.FinishReason == ai::kFinishLength || response.FinishReason == ai::kFinishContentFilter)
    return response.FinishReason;
  return "stop";
}

// The chat stream is the upstream's own: its events pass to the client as
// they come, the end marker included.
class chatStream final : public turnStream {
 public:
  explicit chatStream(ai::Writer& sink) : sink_(sink) {}
  base::Error Write(std::string_view data) override { return sink_.Write(data); }
  void finish(const ai::Response*) override {}
  void fail(const base::Error& err, std::string_view requested) override {
    base::Logf("stream failed after response began model={} category={} detail={}", requested,
               errorCategory(err), base::Quote(err.Message()));
    writeStreamFailure(sink_);
  }

 private:
  ai::Writer& sink_;
};

class chatDialect final : public turnDialect {
 public:
  std::string_view preparedKind() const override { return "chat"; }
  bool servesAcceptance() const override { return true; }

  bool decode(net::ResponseWriter& w, const Config& cfg, std::string& body, decodedTurn& out) override {
    base::JSONReadNotes notes;
    base::Result<nlohmann::ordered_json> doc = base::ParseOrderedJSON(body, notes);
    base::Result<chatRequest> req =
        doc ? decodeChatRequest(*doc) : base::Result<chatRequest>(base::Fail(doc.error()));
    if (!req) {
      base::LogLine("invalid chat request json");
      writeResponseError(w, 400, kInvalidRequestType, kInvalidJSONMessage);
      return false;
    }
    if (req->Messages == nullptr || req->Messages->empty()) {
      writeResponseError(w, 400, kInvalidRequestType, kMessagesRequiredMessage);
      return false;
    }
    base::Result<std::vector<ai::ChatMessage>> messages = decodeChatMessages(*req->Messages);
    if (!messages) {
      base::Logf("invalid chat message model={}",
                 loggedModel(*cfg.catalog->inUse(cfg.settings().Providers), req->Model));
      writeResponseError(w, 400, kInvalidRequestType, messages.error().Message());
      return false;
    }
    out.model = std::move(req->Model);
    out.stream = req->Stream;
    out.hasTools = !req->Tools.empty();
    out.routed = routedChatRequest(std::move(*req), std::move(*messages), *doc, notes, std::move(body));
    return true;
  }

  // The OpenAI error object, which client libraries read for the reason:
  // typed by the status, the failure's category as its code.
  void writeGatewayError(net::ResponseWriter& w, int status, std::string_view, std::string_view category,
                         std::string_view message) override {
    writeResponseError(w, status, status < 500 ? kInvalidRequestType : kServerErrorType, category, message);
  }
  void writeRequestRefused(net::ResponseWriter& w, const shownRefusal& refusal) override {
    writeResponseError(w, kRequestRefusedStatus, refusal.type.empty() ? kInvalidRequestType : refusal.type,
                       refusal.code, refusal.message);
  }
  void writeRequestError(net::ResponseWriter& w, int status, std::string_view type,
                         std::string_view message) override {
    writeResponseError(w, status, type, message);
  }
  void writeAcceptanceRefusal(net::ResponseWriter& w) override { gateway::writeAcceptanceRefusal(w); }
  void writeRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                    const refusalDetail& detail) override {
    writeChatRefusal(w, code, requested, detail);
  }

  void writeReply(net::ResponseWriter& w, const ai::Response& response) override {
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
    nlohmann::ordered_json reply = chatResponse(response, "chatcmpl-" + randomID(), created);
    w.Header().Set("Content-Type", "application/json");
    writeJSON(w, 200, reply);
  }

  std::unique_ptr<turnStream> beginStream(ai::Writer& sink, const std::shared_ptr<servedRoute>&) override {
    return std::make_unique<chatStream>(sink);
  }
};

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

nlohmann::ordered_json chatResponse(const ai::Response& response, std::string_view id, int64_t created) {
  ai::ChatMessage message;
  message.Role = "assistant";
  message.Content = response.Content;
  message.ToolCalls = toolCalls(response.ToolCalls);

  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["message"] = message.ToJSON();
  choice["finish_reason"] = chatFinishReason(response);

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
  chatDialect dialect;
  serveRoutedTurn(w, r, cfg, dialect);
}

}  // namespace vastolin::gateway
