/*
 * Turns an Anthropic messages request into a routed chat turn and shapes the outcome back into
 * Anthropic JSON. serveRoutedTurn drives the dialect object: decode checks the body, fills the
 * routed turn and keeps the token limit, the input estimate and the model name, which writeReply
 * or beginStream read later, so decode has to succeed before either of them. Buffered replies go
 * through anthropicMessage, which takes shown calls, stop reason and token counts from the helpers
 * of anthropic_reply.h. Token counting shares the decoding and the estimate but never enters the
 * routed turn.
 */
#include "gateway/dialects/anthropic_messages.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "gateway/accounting/random_id.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/dialects/anthropic_decode.h"
#include "gateway/dialects/anthropic_reply.h"
#include "gateway/dialects/anthropic_stream.h"
#include "gateway/dialects/chat_decode.h"
#include "gateway/names/model_names.h"
#include "gateway/serving/refusal.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/request_refusal.h"
#include "gateway/serving/routed_turn.h"

namespace vastolin::gateway {

namespace {

using nlohmann::json;

// The members the upstream gets as they were sent, and the constraints
// that chat completions says in members of its own: the structured output,
// and one call at a time (a member chat completions takes only beside
// tools).
ai::JSONMap anthropicExtra(const anthropicRequest& req) {
  ai::JSONMap extra;
  extra.emplace("max_tokens", req.MaxTokens);
  if (req.Temperature) extra.emplace("temperature", *req.Temperature);
  if (req.TopP) extra.emplace("top_p", *req.TopP);
  if (req.TopK) extra.emplace("top_k", *req.TopK);
  // An empty list is the same as none sent, so no "stop" goes upstream.
  if (!req.StopSequences.empty()) extra.emplace("stop", req.StopSequences);
  // Kept in the order sent: structured output is generated in the order of
  // the schema's members.
  if (std::optional<nlohmann::ordered_json> format = anthropicResponseFormat(req))
    extra.emplace("response_format", std::move(*format));
  // The sense flips: a true disable flag is sent as parallel_tool_calls false, and a false flag
  // adds no member at all.
  if (req.DisableParallelToolUse && !req.Tools.empty()) extra.emplace("parallel_tool_calls", false);
  return extra;
}

// Holds the state of a single request, so an instance must not be shared between requests or
// reused for a second one.
class anthropicDialect final : public turnDialect {
 public:
  std::string_view preparedKind() const override { return "anthropic"; }
  bool servesAcceptance() const override { return false; }

  // False means the error reply has already been written, so the caller must not write another.
  // The checks stop at the first failure, and out is filled only after the last one has passed.
  bool decode(net::ResponseWriter& w, const Config&, std::string& body, decodedTurn& out) override {
    base::Result<anthropicRequest> req = decodeAnthropicRequest(body);
    if (!req) {
      // Malformed JSON and a member of the wrong type get the same fixed message; the decoder's
      // own error text is not passed on.
      writeAnthropicError(w, 400, kInvalidRequestType, kInvalidJSONMessage);
      return false;
    }
    // Only the new turns come with a thread: answering them alone would
    // silently drop the conversation before them.
    if (!req->Thread.is_null() && req->Thread != false) {
      // A literal false passes like null, as no thread; any other value, even 0 or {}, is refused
      // here.
      writeAnthropicError(w, 400, kInvalidRequestType, kAnthropicThreadMessage);
      return false;
    }
    // An absent max_tokens leaves MaxTokens at 0, so it is refused just like an explicit 0.
    if (req->MaxTokens <= 0 || req->Messages.empty()) {
      writeAnthropicError(w, 400, kInvalidRequestType, kAnthropicLimitsMessage);
      return false;
    }
    base::Result<std::vector<ai::ChatMessage>> messages = anthropicMessages(*req);
    if (!messages) {
      writeAnthropicError(w, 400, kInvalidRequestType, messages.error().Message());
      return false;
    }
    base::Result<std::vector<nlohmann::ordered_json>> tools = anthropicTools(req->Tools);
    if (!tools) {
      writeAnthropicError(w, 400, kInvalidRequestType, tools.error().Message());
      return false;
    }
    base::Result<std::optional<nlohmann::ordered_json>> choice = anthropicToolChoice(req->ToolChoice);
    if (!choice) {
      writeAnthropicError(w, 400, kInvalidRequestType, choice.error().Message());
      return false;
    }
    // Chat completions takes a tool choice only beside tools: without any,
    // "auto" and "none" mean what no choice means, and a call cannot be
    // made.
    if (tools->empty() && choice->has_value()) {
      // With no tools, "auto" passes and is dropped by the reset below, while an object that names
      // a tool is answered with 400.
      if (!(*choice)->is_string() || (**choice != "auto" && **choice != "none")) {
        writeAnthropicError(w, 400, kInvalidRequestType, kToolChoiceWithoutToolsMessage);
        return false;
      }
      choice->reset();
    }
    // Kept before the moves below: model_ needs its own copy because req->Model is emptied into
    // out.model.
    maxTokens_ = req->MaxTokens;
    estimate_ = estimateAnthropicInput(*req);
    model_ = req->Model;

    out.model = std::move(req->Model);
    out.stream = req->Stream;
    // Has to be read before tools is moved into out.routed.
    out.hasTools = !tools->empty();
    out.routed.Messages = std::move(*messages);
    out.routed.Tools = std::move(*tools);
    out.routed.ToolChoice = std::move(*choice);
    // An absent temperature and a sent 0 look alike here; Extra tells them apart, as it has the
    // "temperature" key only when one was sent.
    out.routed.Temperature = req->Temperature.value_or(0);
    // Still valid after the move above, since anthropicExtra does not read Model.
    out.routed.Extra = anthropicExtra(*req);
    // The same view by which anthropicShownCalls later picks the calls the client gets to see.
    out.routed.Calls = ai::CallView::Anthropic;
    return true;
  }

  // The unnamed argument is dropped, because the error shape written here carries only a type and
  // a message.
  void writeGatewayError(net::ResponseWriter& w, int status, std::string_view type, std::string_view,
                         std::string_view message) override {
    writeAnthropicError(w, status, type, message);
  }
  // The error type is the dialect's own word for a bad request; the
  // upstream's code, when it sent one, rides beside it.
  void writeRequestRefused(net::ResponseWriter& w, const shownRefusal& refusal) override {
    json inner = {{"type", std::string(kInvalidRequestType)}, {"message", refusal.message}};
    if (!refusal.code.empty()) inner["code"] = refusal.code;
    writeJSON(w, kRequestRefusedStatus, json{{"type", "error"}, {"error", std::move(inner)}});
  }
  void writeRequestError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) override {
    writeAnthropicError(w, status, type, message);
  }
  void writeAcceptanceRefusal(net::ResponseWriter& w) override {
    writeAnthropicError(w, 403, kAcceptanceReservedCode, kAcceptanceReservedMessage);
  }
  void writeRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                    const refusalDetail& detail) override {
    writeMessagesRefusal(w, code, requested, detail);
  }

  void writeReply(net::ResponseWriter& w, const ai::Response& response) override {
    w.Header().Set("Content-Type", "application/json");
    writeJSON(w, 200, anthropicMessage(response, maxTokens_, estimate_));
  }

  // Passes the model name as the client sent it, whereas the buffered reply builds its name from
  // the response's model and tier.
  std::unique_ptr<turnStream> beginStream(ai::Writer& sink, const std::shared_ptr<servedRoute>& sr) override {
    return std::make_unique<anthropicStreamWriter>(sink, model_, sr, estimate_, maxTokens_);
  }

 private:
  // What decoding found that the reply needs.
  int64_t maxTokens_ = 0;
  // Starts at 1, the lowest value estimateAnthropicInput returns.
  int64_t estimate_ = 1;
  std::string model_;
};

}  // namespace

void writeAnthropicError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  json body = {{"type", "error"}, {"error", {{"type", std::string(type)}, {"message", std::string(message)}}}};
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, status, body);
}

void writeMessagesRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                          const refusalDetail& detail) {
  const refusalStatus rs = modelRefusal(code, requested, detail);
  json inner = {{"type", std::string(code)}, {"message", rs.message}};
  // Adds to inner in place, so it must run before inner is moved into the body.
  refusalBody(inner, requested, detail);
  writeJSON(w, rs.status, json{{"type", "error"}, {"error", std::move(inner)}});
}

// Members go out in the order they are set here. For example, 70 input, 12 output, 30 read and 0
// created tokens, not estimated, give input_tokens 70, output_tokens 12 and
// cache_read_input_tokens 30, with no other member.
nlohmann::ordered_json anthropicUsage(int64_t inputTokens, int64_t outputTokens, int64_t cacheRead,
                                      int64_t cacheCreation, bool estimated) {
  nlohmann::ordered_json usage;
  usage["input_tokens"] = inputTokens;
  usage["output_tokens"] = outputTokens;
  if (cacheRead != 0) usage["cache_read_input_tokens"] = cacheRead;
  if (cacheCreation != 0) usage["cache_creation_input_tokens"] = cacheCreation;
  if (estimated) usage["estimated"] = true;
  return usage;
}

nlohmann::ordered_json anthropicMessage(const ai::Response& response, int64_t maxTokens, int64_t inputEstimate) {
  const ai::Answer& answer = response.Answer;

  // Blocks are maps: their members go out sorted. A refusal is text of the
  // model's to the client, in a block of its own after the answer's text.
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (const std::string* text : {&answer.Text, &answer.Refusal})
    if (!text->empty()) content.push_back(nlohmann::ordered_json(json{{"type", "text"}, {"text", *text}}));
  // The pointers lead into response.Answer, so they are good only as long as response is.
  const std::vector<const ai::AnswerCall*> calls = anthropicShownCalls(answer);
  for (const ai::AnswerCall* call : calls) content.push_back(anthropicToolUseBlock(*call));
  // Judged by the shown calls: when every call was left out, the stop reason cannot be "tool_use".
  const bool toolUse = !calls.empty();

  // A prompt count below 1 means the upstream reported no usable one. The flag depends on the
  // prompt count alone, not on the output count.
  const bool estimated = answer.Usage.PromptTokens < 1;
  const int64_t cacheRead = answer.Usage.CachedPromptTokens.value_or(0);
  const int64_t cacheCreation = answer.Usage.CacheCreationTokens.value_or(0);
  nlohmann::ordered_json out;
  out["id"] = "msg_" + randomID();
  out["type"] = "message";
  out["role"] = "assistant";
  out["model"] = std::string(kPublicModelPrefix) + canonicalModelSlug(response.Model, response.Tier);
  out["content"] = std::move(content);
  // Gets the upstream's raw completion count, not the estimated output; a missing count of 0
  // therefore never reaches maxTokens by comparison.
  out["stop_reason"] = anthropicStopReason(answer, toolUse, answer.Usage.CompletionTokens, maxTokens);
  out["stop_sequence"] = nullptr;
  // With 100 prompt tokens, 30 read from the cache and 10 written to it, input_tokens is 60; the
  // estimate, when used instead, has no cache counts taken off.
  out["usage"] = anthropicUsage(
      estimated ? inputEstimate : anthropicInputTokens(answer.Usage.PromptTokens, cacheRead, cacheCreation),
      anthropicOutputTokens(answer), cacheRead, cacheCreation, estimated);
  return out;
}

// A fresh dialect per call keeps concurrent requests from seeing each other's limit, estimate and
// model.
void handleAnthropicMessages(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg) {
  anthropicDialect dialect;
  serveRoutedTurn(w, r, cfg, dialect);
}

void handleAnthropicCountTokens(net::ResponseWriter& w, net::Request& r) {
  // Checked before the body is read, so an unsupported coding is refused without reading it.
  if (std::optional<std::string> coding = unsupportedBodyCoding(r)) {
    writeAnthropicError(w, kUnsupportedCodingStatus, kInvalidRequestType, *coding);
    return;
  }
  base::Result<std::string> body = r.ReadBody(kMaxRequestBody);
  if (!body) {
    // Any failure to read the body is answered with 413, whatever its cause.
    writeAnthropicError(w, 413, kBodyTooLargeType, kBodyUnreadableMessage);
    return;
  }
  base::Result<anthropicRequest> req = decodeAnthropicRequest(*body);
  if (!req) {
    writeAnthropicError(w, 400, kInvalidRequestType, kInvalidJSONMessage);
    return;
  }
  // Less is required than in decode: max_tokens may be absent, and the thread, tools and tool
  // choice are not checked.
  if (req->Messages.empty()) {
    writeAnthropicError(w, 400, kInvalidRequestType, kAnthropicNoMessages);
    return;
  }
  // Translated only to refuse conversations the messages endpoint would refuse too; the result is
  // discarded, as the estimate works from req itself.
  if (base::Result<std::vector<ai::ChatMessage>> messages = anthropicMessages(*req); !messages) {
    writeAnthropicError(w, 400, kInvalidRequestType, messages.error().Message());
    return;
  }
  writeJSON(w, 200, json{{"estimated", true}, {"input_tokens", estimateAnthropicInput(*req)}});
}

}  // namespace vastolin::gateway
