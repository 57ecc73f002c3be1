#include "gateway/dialects/chat.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/stream_chunk.h"
#include "ai/token_count.h"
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

// Whether a data line gives a delta's "content" as a list of parts
// ({"content":[{"text":"Al"},...]}), which a chat client reads as a text.
// A quote inside a JSON text is escaped, so a text that says so does not
// count.
bool chatLineHoldsContentParts(std::string_view text) {
  constexpr std::string_view key = "\"content\"";
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + key.size())) {
    size_t i = at + key.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '[') return true;
  }
  return false;
}

// The delta contents of chunk given as lists of parts, each replaced by its
// text as the gateway reads it everywhere else; whether any was.
bool chatContentPartsAsText(nlohmann::ordered_json& chunk) {
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return false;
  bool changed = false;
  for (nlohmann::ordered_json& choice : *choices) {
    if (!choice.is_object()) continue;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) continue;
    auto content = delta->find("content");
    if (content == delta->end() || !content->is_array()) continue;
    *content = ai::StreamContentText(&*content);
    changed = true;
  }
  return changed;
}

// The chat stream is the upstream's own: its events pass to the client as
// they come, the end marker included, but for two rewrites. The gateway
// asks every upstream for the stream's usage (its ledger needs the counts);
// a client that did not ask for it gets the stream the API would have sent
// it: without the usage chunk, and without the "usage" member of chunks
// that carry choices. And a delta's content given as a list of text parts,
// which the gateway reads and counts as their text joined, reaches the
// client as that text, where chat clients look for a string.
class chatStream final : public turnStream {
 public:
  chatStream(ai::Writer& sink, bool includeUsage) : sink_(sink), includeUsage_(includeUsage) {}
  base::Error Write(std::string_view data) override {
    // The relay writes whole lines: those that need no rewrite go on as
    // they came, in one write.
    if (partial_.empty() && data.ends_with('\n') && !mayRewrite(data)) return sink_.Write(data);
    std::string out;
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_ += data;
        break;
      }
      if (partial_.empty()) {
        filterLine(data.substr(0, nl + 1), out);
      } else {
        partial_ += data.substr(0, nl + 1);
        filterLine(partial_, out);
        partial_.clear();
      }
      data.remove_prefix(nl + 1);
    }
    // A data line whose end has not come yet waits for it, as it may need
    // a rewrite; any other goes on.
    if (!partial_.empty() && !partial_.starts_with("data:") && !std::string_view("data:").starts_with(partial_)) {
      out += partial_;
      partial_.clear();
    }
    return out.empty() ? base::Error() : sink_.Write(out);
  }
  base::Error settle() override {
    if (partial_.empty()) return {};
    std::string out;
    filterLine(partial_, out);
    partial_.clear();
    return out.empty() ? base::Error() : sink_.Write(out);
  }
  void restart() override {
    partial_.clear();
    dropBlank_ = false;
  }
  void finish(const ai::Response*) override {}
  void fail(const base::Error& err, std::string_view requested) override {
    base::Logf("stream failed after response began model={} category={} detail={}", requested,
               errorCategory(err), base::Quote(err.Message()));
    partial_.clear();
    writeStreamFailure(sink_);
  }

 private:
  bool mayRewrite(std::string_view data) const {
    return (!includeUsage_ && data.find("\"usage\"") != std::string_view::npos) ||
           chatLineHoldsContentParts(data) || dropBlank_;
  }

  // Appends line (with its own ending) to out as the client may see it.
  void filterLine(std::string_view line, std::string& out) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The blank line that ended a usage chunk left out goes with it.
    if (std::exchange(dropBlank_, false) && text.empty()) return;
    const bool usageLeftOut = !includeUsage_ && text.find("\"usage\"") != std::string_view::npos;
    if (!text.starts_with("data:") || (!usageLeftOut && !chatLineHoldsContentParts(text))) {
      out += line;
      return;
    }
    nlohmann::ordered_json chunk = nlohmann::ordered_json::parse(text.substr(5), nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) {
      out += line;
      return;
    }
    bool changed = false;
    if (auto usage = chunk.find("usage"); usageLeftOut && usage != chunk.end()) {
      auto choices = chunk.find("choices");
      if (choices == chunk.end() || choices->is_null() || (choices->is_array() && choices->empty())) {
        dropBlank_ = true;
        return;
      }
      chunk.erase(usage);
      changed = true;
    }
    if (chatContentPartsAsText(chunk)) changed = true;
    if (!changed) {
      out += line;
      return;
    }
    out += "data: ";
    out += chunk.dump();
    out += line.substr(text.size());
  }

  ai::Writer& sink_;
  const bool includeUsage_;
  std::string partial_;  // a line whose line feed has not come yet
  bool dropBlank_ = false;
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
      const heldSnapshot catalog = cfg.catalog->inUse(cfg.settings().Providers);
      base::Logf("invalid chat message model={}", loggedModel(*catalog, req->Model));
      writeResponseError(w, 400, kInvalidRequestType, messages.error().Message());
      return false;
    }
    // One routed answer holds one choice: the others would be paid for and
    // lost on the way.
    if (req->SeveralChoices) {
      writeResponseError(w, 400, kInvalidRequestType, kSeveralChoicesMessage);
      return false;
    }
    out.model = std::move(req->Model);
    out.stream = req->Stream;
    includeUsage_ = req->IncludeUsage;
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
    return std::make_unique<chatStream>(sink, includeUsage_);
  }

 private:
  bool includeUsage_ = false;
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

namespace {

// The call as the upstream gave it, but for a function call's arguments
// left out or null: a client reads them as text, so they are "{}", as the
// other dialects write them.
nlohmann::ordered_json chatCallWithArguments(nlohmann::ordered_json call) {
  if (!call.is_object()) return call;
  const auto type = call.find("type");
  const auto fn = call.find("function");
  if ((type != call.end() && *type != "function") || fn == call.end() || !fn->is_object()) return call;
  const auto arguments = fn->find("arguments");
  if (arguments == fn->end())
    (*fn)["arguments"] = "{}";
  else if (arguments->is_null())
    *arguments = "{}";
  return call;
}

}  // namespace

nlohmann::ordered_json chatResponse(const ai::Response& response, std::string_view id, int64_t created) {
  // The upstream's own members go on as it gave them, tool calls of any
  // type included, as its stream would have carried them.
  nlohmann::ordered_json message;
  message["role"] = "assistant";
  message["content"] = response.Content;
  for (const auto& [name, value] : response.Reasoning) message[name] = nlohmann::ordered_json(value);
  if (!response.ToolCalls.empty()) {
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const nlohmann::ordered_json& call : response.ToolCalls) calls.push_back(chatCallWithArguments(call));
    message["tool_calls"] = std::move(calls);
  }

  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  if (response.Logprobs) choice["logprobs"] = nlohmann::ordered_json(*response.Logprobs);
  choice["finish_reason"] = chatFinishReason(response);

  nlohmann::ordered_json usage;
  usage["prompt_tokens"] = response.Usage.PromptTokens;
  usage["completion_tokens"] = response.Usage.CompletionTokens;
  usage["total_tokens"] = ai::TotalTokens(response.Usage);
  // The upstream's details as it gave them; the cached count read from any
  // of its spellings stands in them.
  nlohmann::ordered_json promptDetails = response.Usage.PromptDetails.value_or(nlohmann::ordered_json::object());
  if (response.Usage.CachedPromptTokens) promptDetails["cached_tokens"] = *response.Usage.CachedPromptTokens;
  if (response.Usage.PromptDetails || response.Usage.CachedPromptTokens)
    usage["prompt_tokens_details"] = std::move(promptDetails);
  if (response.Usage.CompletionDetails) usage["completion_tokens_details"] = *response.Usage.CompletionDetails;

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
