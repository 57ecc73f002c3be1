#include "gateway/dialects/chat.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/answer_reader.h"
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

// The position in a chunk's "choices" of the served choice, as the answer
// reader picks it (the first whose index is 0); none without one.
std::optional<size_t> servedChoiceAt(const nlohmann::ordered_json& chunk) {
  auto choices = chunk.find("choices");
  if (choices == chunk.end()) return std::nullopt;
  auto served = ai::ServedChoice(&*choices);
  if (!served || *served == nullptr) return std::nullopt;
  for (size_t k = 0; k < choices->size(); ++k)
    if (&(*choices)[k] == *served) return k;
  return std::nullopt;
}

// The delta contents of chunk given as lists of parts, each replaced by its
// text as the gateway reads it everywhere else, its refusal parts put
// before the delta's own refusal; whether any was.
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
    ai::ContentReading said = ai::ReadContent(&*content);
    *content = std::move(said.Text);
    if (!said.Refusal.empty()) {
      auto own = delta->find("refusal");
      if (own != delta->end() && own->is_string()) said.Refusal += own->get_ref<const std::string&>();
      (*delta)["refusal"] = std::move(said.Refusal);
    }
    changed = true;
  }
  return changed;
}

// Whether a step asks for a fragment of its line to be shown otherwise: one
// that began a call without an id, or gave its id or arguments as another
// JSON value than a text.
bool chatCallsRewritten(const ai::StreamStep& step) {
  return std::any_of(step.Calls.begin(), step.Calls.end(),
                     [](const ai::CallStep& cs) { return (cs.Began && cs.ID.empty()) || cs.Retyped; });
}

// Each fragment of the served choice as a chat client can read and answer
// it: its id and arguments as texts, as every other dialect reads them, and
// the first fragment of a call without an id under the id the call is
// shown under. The fragments stand in the order the step read them.
void chatCallFragments(nlohmann::ordered_json& chunk, const ai::StreamStep& step) {
  const std::optional<size_t> at = servedChoiceAt(chunk);
  if (!at) return;
  nlohmann::ordered_json& choice = chunk["choices"][*at];
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return;
  auto calls = delta->find("tool_calls");
  if (calls == delta->end() || !calls->is_array()) return;
  size_t k = 0;
  for (nlohmann::ordered_json& call : *calls) {
    if (!call.is_object()) continue;
    if (k >= step.Calls.size()) break;
    const ai::CallStep& cs = step.Calls[k++];
    if (cs.Retyped) call = *cs.Retyped;
    if (!cs.Began || !cs.ID.empty()) continue;
    const std::string id = ai::ShownCallID(ai::StepCall(cs), "call_");
    nlohmann::ordered_json with = nlohmann::ordered_json::object();
    for (const auto& [key, value] : call.items()) {
      if (base::ASCIIEqualFold(key, "id")) continue;
      with[key] = value;
      if (key == "index") with["id"] = id;
    }
    if (!with.contains("id")) with["id"] = id;
    call = std::move(with);
  }
}

// The chat stream is the upstream's own: its events pass to the client as
// they come, the end marker included, but for three rewrites, each decided
// by what the relay's reader read in the line (its step). The gateway asks
// every upstream for the stream's usage (its ledger needs the counts); a
// client that did not ask for it gets the stream the API would have sent
// it: without the usage chunk, and without the "usage" member of chunks
// that carry choices. A delta's content given as a list of text parts,
// which the gateway reads and counts as their text joined, reaches the
// client as that text, where chat clients look for a string. And a call's
// fragments carry their id and arguments as texts, the first of a call that
// came without an id under the id the call is shown under, so that the
// client can read and answer it. A rewrite edits the line's
// own JSON; every other line goes on byte for byte.
class chatStream final : public turnStream {
 public:
  chatStream(ai::Writer& sink, bool includeUsage) : sink_(sink), includeUsage_(includeUsage) {}
  // Bytes that carry no chunk go on as they came, but for the blank line
  // that ended a usage chunk left out.
  base::Error Write(std::string_view data) override {
    if (std::exchange(dropBlank_, false)) {
      if (data.starts_with("\r\n"))
        data.remove_prefix(2);
      else if (data.starts_with("\n"))
        data.remove_prefix(1);
    }
    return data.empty() ? base::Error() : sink_.Write(data);
  }
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const ai::StreamStep>& step) override {
    if (step == nullptr) return Write(line);
    dropBlank_ = false;
    const bool usageLeftOut = !includeUsage_ && step->UsageMember;
    const bool calls = chatCallsRewritten(*step);
    if (!usageLeftOut && !step->TextAsParts && !calls) return sink_.Write(line);
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    nlohmann::ordered_json chunk = nlohmann::ordered_json::parse(base::TrimSpace(text.substr(5)), nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) return sink_.Write(line);
    if (auto usage = chunk.find("usage"); usageLeftOut && usage != chunk.end()) {
      auto choices = chunk.find("choices");
      if (choices == chunk.end() || choices->is_null() || (choices->is_array() && choices->empty())) {
        dropBlank_ = true;
        return base::Error();
      }
      chunk.erase(usage);
    }
    chatContentPartsAsText(chunk);
    if (calls) chatCallFragments(chunk, *step);
    std::string out = "data: ";
    out += chunk.dump();
    out += line.substr(text.size());
    return sink_.Write(out);
  }
  void restart() override { dropBlank_ = false; }
  void finish(const ai::Response*) override {}
  void fail(const base::Error& err, std::string_view requested, std::string_view detail) override {
    base::Logf("stream failed after response began model={} category={} detail={}", requested,
               errorCategory(err), base::Quote(detail));
    writeStreamFailure(sink_);
  }

 private:
  ai::Writer& sink_;
  const bool includeUsage_;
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

nlohmann::ordered_json chatResponse(const ai::Response& response, std::string_view id, int64_t created) {
  // The upstream's own members go on as it gave them, tool calls of any
  // type included, as its stream would have carried them.
  const ai::Answer& answer = response.Answer;
  nlohmann::ordered_json message;
  message["role"] = "assistant";
  // A refusal stands in its own member, and the content is null beside it
  // when the model wrote nothing else, as the API answers it.
  if (answer.Text.empty() && !answer.Refusal.empty())
    message["content"] = nullptr;
  else
    message["content"] = answer.Text;
  if (!answer.Refusal.empty()) message["refusal"] = answer.Refusal;
  for (const auto& [name, value] : answer.Reasoning) message[name] = nlohmann::ordered_json(value);
  if (ai::HasShownCall(answer)) {
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const ai::AnswerCall* call : ai::ShownCalls(answer)) calls.push_back(ai::ChatCallJSON(*call));
    message["tool_calls"] = std::move(calls);
  }

  nlohmann::ordered_json choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  if (answer.Logprobs) choice["logprobs"] = nlohmann::ordered_json(*answer.Logprobs);
  choice["finish_reason"] = ai::ChatFinishReason(answer);

  nlohmann::ordered_json usage;
  usage["prompt_tokens"] = answer.Usage.PromptTokens;
  usage["completion_tokens"] = answer.Usage.CompletionTokens;
  usage["total_tokens"] = ai::TotalTokens(answer.Usage);
  // The upstream's details as it gave them; the cached count read from any
  // of its spellings stands in them.
  nlohmann::ordered_json promptDetails = answer.Usage.PromptDetails.value_or(nlohmann::ordered_json::object());
  if (answer.Usage.CachedPromptTokens) promptDetails["cached_tokens"] = *answer.Usage.CachedPromptTokens;
  if (answer.Usage.PromptDetails || answer.Usage.CachedPromptTokens)
    usage["prompt_tokens_details"] = std::move(promptDetails);
  if (answer.Usage.CompletionDetails) usage["completion_tokens_details"] = *answer.Usage.CompletionDetails;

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
