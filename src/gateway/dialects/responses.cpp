#include "gateway/dialects/responses.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "gateway/accounting/random_id.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/requested_model.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/config/config.h"
#include "gateway/conversations/response_state.h"
#include "gateway/dialects/chat_decode.h"
#include "gateway/dialects/responses_decode.h"
#include "gateway/dialects/responses_result.h"
#include "gateway/dialects/responses_stream.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/refusal.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/request_refusal.h"
#include "gateway/serving/routed_turn.h"
#include "net/mux.h"

namespace vastolin::gateway {

namespace {

using nlohmann::json;

constexpr std::string_view kRequestFailedType = "provider_request_failed";

class responsesDialect;

// Where the answer's output items stand in the conversation to store: the
// message item at the answer's text (textAt), each function call item (and
// custom tool call item) at the call of the answer's calls message
// (callsAt) with its call id, each call taken once. An item that streamed
// but is not in the answer has no place and cannot be referred to.
std::vector<responseItem> outputItemPlaces(const json& output, const std::vector<ai::ChatMessage>& conversation,
                                           std::optional<size_t> textAt, std::optional<size_t> callsAt) {
  std::vector<responseItem> items;
  std::vector<bool> taken(callsAt ? conversation[*callsAt].ToolCalls.size() : 0, false);
  for (const json& item : output) {
    const std::string type = item.value("type", "");
    const std::string id = item.value("id", "");
    if (type == "message" && textAt) {
      items.push_back({.ID = id, .Message = *textAt, .Call = std::nullopt});
      textAt.reset();
      continue;
    }
    if ((type != "function_call" && type != "custom_tool_call") || !callsAt) continue;
    const std::string callID = item.value("call_id", "");
    const std::vector<ai::ToolCall>& calls = conversation[*callsAt].ToolCalls;
    for (size_t j = 0; j < calls.size(); ++j) {
      if (taken[j] || calls[j].ID != callID) continue;
      taken[j] = true;
      items.push_back({.ID = id, .Message = *callsAt, .Call = j});
      break;
    }
  }
  return items;
}

// The stream of a streamed Responses turn: the event stream writer over the
// client's flushing sink, closed with the result of the served request.
class responsesTurnStream final : public turnStream {
 public:
  responsesTurnStream(ai::Writer& sink, responsesDialect& dialect, std::string model);
  base::Error Write(std::string_view data) override { return writer_.Write(data); }
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override {
    return writer_.WriteLine(line, step);
  }
  void restart() override { writer_.restart(); }
  void finish(const ai::Response* response) override;
  // The client may be gone: nothing more to do when the event fails.
  void fail(const base::Error& err, std::string_view, std::string_view) override;

 private:
  responsesDialect& dialect_;
  responsesStreamWriter writer_;
};

class responsesDialect final : public turnDialect {
 public:
  explicit responsesDialect(const net::Request& r) : r_(r) {}

  std::string_view preparedKind() const override { return "responses"; }
  bool servesAcceptance() const override { return false; }

  bool decode(net::ResponseWriter& w, const Config& cfg, std::string& body, decodedTurn& out) override {
    shared_ = &cfg;
    base::Result<nlohmann::ordered_json> doc = base::ParseOrderedJSON(body);
    base::Result<responsesRequest> req =
        doc ? decodeResponsesRequest(*doc) : base::Result<responsesRequest>(base::Fail(doc.error()));
    if (!req) {
      writeResponseError(w, 400, kInvalidRequestType, kInvalidJSONMessage);
      return false;
    }
    // Only the new input comes with a conversation: answering it alone would
    // silently drop the turns before it.
    if (!req->Conversation.is_null()) {
      writeResponseError(w, 400, kInvalidRequestType, kConversationUnkeptMessage);
      return false;
    }
    scope_ = responseScope(r_.Context());
    store_ = cfg.responseStates;
    const base::Time now = base::Now();
    // Items referred to are found among those the caller's own scope stored.
    auto storedItem = [&](std::string_view id) -> std::optional<ai::ChatMessage> {
      if (store_ == nullptr) return std::nullopt;
      return store_->item(scope_, id, now);
    };
    base::Result<std::vector<ai::ChatMessage>> input = responseInputMessages(req->Input, storedItem);
    if (!input) {
      writeResponseError(w, 400, kInvalidRequestType, input.error().Message());
      return false;
    }
    if (input->empty()) {
      writeResponseError(w, 400, kInvalidRequestType, kInputRequiredMessage);
      return false;
    }

    std::vector<ai::ChatMessage> messages;
    if (const std::string_view previous = base::TrimSpace(req->PreviousResponseID); !previous.empty()) {
      std::optional<std::vector<ai::ChatMessage>> stored;
      if (store_ != nullptr) stored = store_->get(scope_, previous, now);
      if (!stored) {
        writeResponseError(w, 404, kInvalidRequestType, kUnknownPreviousResponseMessage);
        return false;
      }
      messages = std::move(*stored);
    }
    messages.insert(messages.end(), std::make_move_iterator(input->begin()), std::make_move_iterator(input->end()));
    // What is stored never holds the instructions: a continuation sends its
    // own, or none.
    conversation_ = cloneChatMessages(messages);
    if (const std::string_view instructions = base::TrimSpace(req->Instructions); !instructions.empty()) {
      ai::ChatMessage system;
      system.Role = "system";
      system.Content = std::string(instructions);
      messages.insert(messages.begin(), std::move(system));
    }
    base::Result<responseToolSet> tools = responseTools(req->Tools);
    if (!tools) {
      writeResponseError(w, 400, kInvalidRequestType, tools.error().Message());
      return false;
    }
    base::Result<std::optional<nlohmann::ordered_json>> choice = responseToolChoice(req->ToolChoice, *tools);
    if (!choice) {
      writeResponseError(w, 400, kInvalidRequestType, choice.error().Message());
      return false;
    }

    model_ = req->Model;
    previousID_ = req->PreviousResponseID;
    storeFlag_ = req->Store.value_or(true);
    textConfig_ = responseTextConfig(*doc);
    out.model = std::move(req->Model);
    out.stream = req->Stream;
    out.hasTools = !tools->Tools.empty();
    out.routed.Messages = std::move(messages);
    out.routed.Tools = std::move(tools->Tools);
    out.routed.ToolChoice = std::move(*choice);
    out.routed.Temperature = req->Temperature.value_or(0);
    out.routed.Extra = responseExtra(*doc);
    out.routed.Calls = ai::CallView::Responses;
    // Chat completions takes parallel_tool_calls only beside tools.
    if (!out.hasTools) out.routed.Extra.erase("parallel_tool_calls");
    customTools_ = std::move(tools->Custom);
    namespaces_ = std::move(tools->Namespaces);
    return true;
  }

  // The OpenAI error object, as on chat completions, its code the
  // failure's category; a failure of the gateway's own is a failed request.
  void writeGatewayError(net::ResponseWriter& w, int status, std::string_view type, std::string_view category,
                         std::string_view message) override {
    if (type == kBodyTooLargeType) {
      net::WriteError(w, status, message);
      return;
    }
    writeResponseError(w, status, kRequestFailedType, category, message);
  }
  // The one gateway error typed apart: no route at all, where a failed walk
  // is a failed request.
  void writeNoRoute(net::ResponseWriter& w) override {
    writeResponseError(w, 502, kNoRouteCategory, kNoRouteCategory, kNoRouteMessage);
  }
  // The upstream's type, or the gateway's word for a bad request, and its
  // code (null when it sent none).
  void writeRequestRefused(net::ResponseWriter& w, const shownRefusal& refusal) override {
    writeResponseError(w, kRequestRefusedStatus, refusal.type.empty() ? kInvalidRequestType : refusal.type,
                       refusal.code, refusal.message);
  }
  void writeRequestError(net::ResponseWriter& w, int status, std::string_view type,
                         std::string_view message) override {
    writeResponseError(w, status, type, message);
  }
  void writeAcceptanceRefusal(net::ResponseWriter& w) override {
    writeResponseError(w, 403, kAcceptanceReservedCode, kAcceptanceReservedMessage);
  }
  void writeRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                    const refusalDetail& detail) override {
    writeResponsesRefusal(w, code, requested, detail);
  }

  bool logWalkFailure(const base::Error& err, std::string_view detail, base::Duration elapsed) override {
    base::Logf("responses request failed status={} category={} elapsed={} detail={}", routeStatus(err),
               responseFailureCategory(err),
               base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed)), base::Quote(detail));
    return true;
  }

  void writeReply(net::ResponseWriter& w, const ai::Response& response) override {
    writeJSON(w, 200, answer(response, nullptr));
  }
  std::unique_ptr<turnStream> beginStream(ai::Writer& sink, const std::shared_ptr<servedRoute>&) override {
    return std::make_unique<responsesTurnStream>(sink, *this, model_);
  }

  // The result of the served request, placed by the stream when there is
  // one, so that its item ids are those the client holds (its calls' ids
  // are the same either way: ai::ShownCallID). The conversation is stored
  // with the result's output items before the answer is written, so the id
  // can be continued and the items referred to at once; a store that
  // refuses it turns the result's "store" false.
  json answer(const ai::Response& response, const responsesStreamWriter* stream) {
    json result = makeResponsesResult(model_, previousID_, storeFlag_, response, customTools_, namespaces_);
    result["text"] = textConfig_;
    if (stream != nullptr) result = stream->placedResult(std::move(result));
    if (!storeFlag_) return result;
    const ai::Answer& said = response.Answer;
    std::vector<ai::ChatMessage> conversation = std::move(conversation_);
    std::optional<size_t> textAt, callsAt;
    if (!said.Text.empty() || !said.Refusal.empty()) {
      ai::ChatMessage text;
      text.Role = "assistant";
      text.Content = said.Text + said.Refusal;
      textAt = conversation.size();
      conversation.push_back(std::move(text));
    }
    // Each call as the result's items show it.
    std::vector<ai::ToolCall> calls;
    for (const ai::AnswerCall* c : ai::ShownCalls(said, ai::CallView::Responses))
      calls.push_back(responseStoredCall(*c));
    if (!calls.empty()) {
      ai::ChatMessage call;
      call.Role = "assistant";
      call.NullContent = true;
      call.ToolCalls = std::move(calls);
      callsAt = conversation.size();
      conversation.push_back(std::move(call));
    }
    std::vector<responseItem> items = outputItemPlaces(result["output"], conversation, textAt, callsAt);
    const bool stored = store_ != nullptr && store_->put(scope_, result["id"].get<std::string>(), conversation,
                                                         base::Now(), std::move(items));
    if (!stored) result["store"] = false;
    return result;
  }

  const std::string& previousResponseID() const { return previousID_; }
  const customToolNames& customTools() const { return customTools_; }
  const toolNamespaces& namespaces() const { return namespaces_; }
  std::string loggedModel() const {
    if (shared_ == nullptr) return model_;
    const heldSnapshot catalog = shared_->catalog->inUse(shared_->settings().Providers);
    return gateway::loggedModel(*catalog, model_);
  }

 private:
  const net::Request& r_;
  const Config* shared_ = nullptr;  // the shared configuration, set by decode
  std::shared_ptr<responseStateStore> store_{};
  std::string scope_{};
  std::string model_{};
  std::string previousID_{};  // as sent
  bool storeFlag_ = true;
  json textConfig_{};  // the result's "text"
  customToolNames customTools_{};  // the functions that stand for the request's custom tools
  toolNamespaces namespaces_{};    // those that stand for members of its namespaces
  std::vector<ai::ChatMessage> conversation_{};  // to store: the stored one and the input
};

responsesTurnStream::responsesTurnStream(ai::Writer& sink, responsesDialect& dialect, std::string model)
    : dialect_(dialect),
      writer_(sink, std::move(model), "resp_" + randomID(), {}, dialect.customTools(), dialect.namespaces()) {}

void responsesTurnStream::finish(const ai::Response* response) {
  if (response == nullptr) return;
  base::Error err = writer_.announcePending();
  if (!err) err = writer_.finish(dialect_.answer(*response, &writer_));
  if (err)
    base::Logf("responses stream write failed model={} err={}", dialect_.loggedModel(), err.Message());
}

void responsesTurnStream::fail(const base::Error& err, std::string_view, std::string_view) {
  (void)writer_.fail(safeError(err), dialect_.previousResponseID());
}

}  // namespace

void writeResponsesRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                           const refusalDetail& detail) {
  const refusalStatus status = modelRefusal(code, requested, detail);
  json inner = {{"type", std::string(code)}, {"message", status.message}};
  refusalBody(inner, requested, detail);
  writeJSON(w, status.status, json{{"error", std::move(inner)}});
}

std::string responseFailureCategory(const base::Error& err) {
  if (err.Is(ai::ErrAllRoutesQuota)) return "quota_or_rate_limit";
  if (err.Is(ai::ErrAllRoutesCooling)) return "all_routes_cooling";
  if (err.Is(ai::ErrProviderUnavailable)) return "provider_unavailable";
  return "request_error";
}

void handleResponses(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg) {
  responsesDialect dialect(r);
  serveRoutedTurn(w, r, cfg, dialect);
}

}  // namespace vastolin::gateway
