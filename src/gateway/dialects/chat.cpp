#include "gateway/dialects/chat.h"

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

using nlohmann::ordered_json;

// The usage a chat client is shown for counts, buffered and streamed alike:
// the prompt, completion and total counts, then the upstream's details as
// it gave them, the cached count read from any of its spellings standing
// in them.
ordered_json chatUsageJSON(const ai::TokenUsage& counts) {
  ordered_json usage;
  usage["prompt_tokens"] = counts.PromptTokens;
  usage["completion_tokens"] = counts.CompletionTokens;
  usage["total_tokens"] = ai::TotalTokens(counts);
  ordered_json promptDetails = counts.PromptDetails.value_or(ordered_json::object());
  if (counts.CachedPromptTokens) promptDetails["cached_tokens"] = *counts.CachedPromptTokens;
  if (counts.PromptDetails || counts.CachedPromptTokens) usage["prompt_tokens_details"] = std::move(promptDetails);
  if (counts.CompletionDetails) usage["completion_tokens_details"] = *counts.CompletionDetails;
  return usage;
}

// The member the answer reader takes for a field name: of that name, else
// the first in another letter case.
template <class J>
auto chatReadMember(J& obj, std::string_view name) {
  auto exact = obj.find(name);
  if (exact != obj.end()) return exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::ASCIIEqualFold(it.key(), name)) return it;
  return obj.end();
}

// Sets the member of that exact name, the one a chat client reads, and
// drops its spellings in another letter case, which the reader may have
// taken instead.
void chatSetMember(ordered_json& obj, std::string_view name, ordered_json value) {
  for (auto it = obj.begin(); it != obj.end();)
    it = it.key() != name && base::ASCIIEqualFold(it.key(), name) ? obj.erase(it) : std::next(it);
  obj[std::string(name)] = std::move(value);
}
void chatEraseMember(ordered_json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end();)
    it = base::ASCIIEqualFold(it.key(), name) ? obj.erase(it) : std::next(it);
}

// Whether a and b say the same to a client: equal values of equal kinds all
// the way down, an integer whether signed or not.
bool chatSameJSON(const ordered_json& a, const ordered_json& b) {
  const auto integer = [](const ordered_json& v) { return v.is_number_integer() || v.is_number_unsigned(); };
  if (integer(a) && integer(b)) return a == b;
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !chatSameJSON(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!chatSameJSON(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Whether a chat client reads text in obj's member name: a text equal to
// it, or none (absent or null) where text is empty.
bool chatSaysText(const ordered_json& obj, std::string_view name, std::string_view text) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return text.empty();
  return it->is_string() && it->get_ref<const std::string&>() == text;
}

// The position in "choices" of the served choice, as the answer reader
// picks it (the first whose index is 0); none without one.
std::optional<size_t> servedChoiceAt(const ordered_json& choices) {
  auto served = ai::ServedChoice(&choices);
  if (!served || *served == nullptr) return std::nullopt;
  for (size_t k = 0; k < choices.size(); ++k)
    if (&choices[k] == *served) return k;
  return std::nullopt;
}

// The served choice of a chunk, as the answer reader picks it; nullptr
// without one.
template <class J>
J* chatServedChoice(J& chunk) {
  auto choices = chatReadMember(chunk, "choices");
  if (choices == chunk.end() || !choices->is_array()) return nullptr;
  const std::optional<size_t> at = servedChoiceAt(*choices);
  return at ? &(*choices)[*at] : nullptr;
}

// A chunk that carries only usage: no choice at all.
bool chatUsageOnly(const ordered_json& chunk) {
  auto choices = chatReadMember(chunk, "choices");
  return choices == chunk.end() || choices->is_null() || (choices->is_array() && choices->empty());
}

// Whether a fragment's arguments member is null, which a chat client
// cannot append to the arguments it gathers.
bool chatNullArguments(const ordered_json& call) {
  auto fn = chatReadMember(call, "function");
  if (fn == call.end() || !fn->is_object()) return false;
  auto arguments = chatReadMember(*fn, "arguments");
  return arguments != fn->end() && arguments->is_null();
}

// Whether a fragment stands at index, as a chat client reads it (absent is
// 0).
bool chatAtIndex(const ordered_json& call, size_t index) {
  auto given = chatReadMember(call, "index");
  if (given == call.end()) return index == 0;
  return (given->is_number_integer() || given->is_number_unsigned()) && given->template get<int64_t>() >= 0 &&
         given->template get<uint64_t>() == index;
}

// The call fragments of the served choice as a chat client can read and
// answer them, by what the step read in each, in order: entries that are
// no object left out, as the buffered reply has no such call; each at the
// index of its call's place in the answer, which tells the calls apart as
// the buffered reply lists them (two calls under one upstream index would
// merge in the client); the id and arguments as texts, null arguments as
// none; the first fragment of a call without an id under the id the call
// is shown under; and no id on a fragment that goes on a call other than
// the one it is shown under. Over a const value, only tells whether any
// would change.
template <class J>
bool chatShownFragments(J& calls, const ai::StreamStep& step) {
  constexpr bool edit = !std::is_const_v<J>;
  bool changed = false;
  for (auto it = calls.begin(); it != calls.end();) {
    if (it->is_object()) {
      ++it;
      continue;
    }
    changed = true;
    if constexpr (edit)
      it = calls.erase(it);
    else
      ++it;
  }
  size_t k = 0;
  for (auto& call : calls) {
    if (!call.is_object()) continue;
    if (k >= step.Calls.size()) break;
    const ai::CallStep& cs = step.Calls[k++];
    const std::string shownID = ai::ShownCallID(ai::StepCall(cs), "call_");
    const bool minted = cs.Began && cs.ID.empty();
    const bool otherID = !cs.Began && !cs.FragmentID.empty() && cs.FragmentID != shownID;
    const bool moved = !chatAtIndex(call, cs.Call);
    const bool nullArguments = chatNullArguments(call);
    if (!cs.Retyped && !minted && !otherID && !moved && !nullArguments) continue;
    changed = true;
    if constexpr (edit) {
      if (cs.Retyped) call = *cs.Retyped;
      if (moved) chatSetMember(call, "index", cs.Call);
      if (nullArguments) (*chatReadMember(*chatReadMember(call, "function"), "arguments")) = "";
      if (otherID) chatEraseMember(call, "id");
      if (!minted) continue;
      ordered_json with = ordered_json::object();
      for (const auto& [key, value] : call.items()) {
        if (base::ASCIIEqualFold(key, "id")) continue;
        with[key] = value;
        if (key == "index") with["id"] = shownID;
      }
      if (!with.contains("id")) with["id"] = shownID;
      call = std::move(with);
    }
  }
  return changed;
}

// For each of the first n call fragments of the chunk's served choice,
// whether its line already carries arguments: a gateway's own chunk of a
// completion writes them as the buffered reply does.
std::vector<bool> chatArgumentsWritten(const ordered_json& chunk, size_t n) {
  std::vector<bool> out(n, false);
  const ordered_json* served = chatServedChoice(chunk);
  if (served == nullptr) return out;
  const ordered_json& choice = *served;
  auto delta = chatReadMember(choice, "delta");
  if (delta == choice.end() || !delta->is_object()) return out;
  auto calls = chatReadMember(*delta, "tool_calls");
  if (calls == delta->end() || !calls->is_array()) return out;
  size_t k = 0;
  for (const ordered_json& call : *calls) {
    if (!call.is_object()) continue;
    if (k >= n) break;
    auto fn = chatReadMember(call, "function");
    if (fn != call.end() && fn->is_object()) {
      auto arguments = chatReadMember(*fn, "arguments");
      out[k] = arguments != fn->end() && !arguments->is_null() &&
               !(arguments->is_string() && arguments->get_ref<const std::string&>().empty());
    }
    ++k;
  }
  return out;
}

// At the finish, the calls a client was shown without any arguments get
// "{}", as the buffered reply shows them (ai::ChatCallJSON): on their
// fragment in this chunk, else on one more fragment of their own.
void chatArgumentsAtFinish(ordered_json& chunk, const ai::StreamStep& step, const std::vector<size_t>& bare) {
  ordered_json* served = chatServedChoice(chunk);
  if (served == nullptr) return;
  ordered_json& choice = *served;
  auto delta = chatReadMember(choice, "delta");
  if (delta == choice.end() || !delta->is_object()) {
    chatSetMember(choice, "delta", ordered_json::object());
    delta = choice.find("delta");
  }
  auto calls = chatReadMember(*delta, "tool_calls");
  if (calls == delta->end() || !calls->is_array()) {
    chatSetMember(*delta, "tool_calls", ordered_json::array());
    calls = delta->find("tool_calls");
  }
  for (size_t place : bare) {
    bool given = false;
    for (size_t k = 0; k < calls->size() && k < step.Calls.size(); ++k) {
      if (step.Calls[k].Call != place) continue;
      ordered_json& fn = (*calls)[k]["function"];
      if (!fn.is_object()) fn = ordered_json::object();
      chatSetMember(fn, "arguments", "{}");
      given = true;
    }
    if (!given) calls->push_back({{"index", place}, {"function", {{"arguments", "{}"}}}});
  }
}

// A chunk as the buffered chat reply would say it, where a chat client's
// reading of it would say otherwise, by what the step read in it: usage
// left out when the client did not ask for it, else the usage the buffered
// reply writes for its counts, at the top wherever the upstream put them;
// a whole completion's object and message as a chunk's;
// the served choice's finish in the buffered reply's words for the answer
// so far; its delta's content and refusal as the step's text and refusal;
// its call fragments as chatShownFragments shows them. Whether anything
// was changed; over a const value, whether anything would be.
template <class J>
bool chatShownChunk(J& chunk, const ai::StreamStep& step, bool includeUsage) {
  constexpr bool edit = !std::is_const_v<J>;
  bool changed = false;
  if (step.UsageMember && !includeUsage) {
    // Counts an upstream put in a place of its own (a choice's "usage")
    // stay where it put them; a client that asked reads them at the top.
    if (chatReadMember(chunk, "usage") != chunk.end()) {
      changed = true;
      if constexpr (edit) chatEraseMember(chunk, "usage");
    }
  } else if (step.Usage) {
    ordered_json usage = chatUsageJSON(*step.Usage);
    if (auto given = chunk.find("usage"); given == chunk.end() || !chatSameJSON(*given, usage)) {
      changed = true;
      if constexpr (edit) chatSetMember(chunk, "usage", std::move(usage));
    }
  }
  // A chunk an upstream wrote as a whole completion (MiniMax ends its
  // stream with one) is a chunk to the client, its message read as
  // nothing, as the reader reads it: the text came in the deltas before.
  if (auto object = chatReadMember(chunk, "object");
      object != chunk.end() && object->is_string() && *object == "chat.completion") {
    changed = true;
    if constexpr (edit) chatSetMember(chunk, "object", "chat.completion.chunk");
  }
  J* served = chatServedChoice(chunk);
  if (served == nullptr) return changed;
  J& choice = *served;
  if (chatReadMember(choice, "message") != choice.end() && chatReadMember(choice, "delta") == choice.end()) {
    changed = true;
    if constexpr (edit) {
      chatEraseMember(choice, "message");
      chatSetMember(choice, "delta", ordered_json::object());
    }
  }
  if (!step.ChatFinish.empty() && !chatSaysText(choice, "finish_reason", step.ChatFinish)) {
    changed = true;
    if constexpr (edit) chatSetMember(choice, "finish_reason", step.ChatFinish);
  }
  auto delta = chatReadMember(choice, "delta");
  if (delta == choice.end() || !delta->is_object()) return changed;
  if (!chatSaysText(*delta, "content", step.Text)) {
    changed = true;
    if constexpr (edit) chatSetMember(*delta, "content", step.Text);
  }
  if (!chatSaysText(*delta, "refusal", step.Refusal)) {
    changed = true;
    if constexpr (edit)
      chatSetMember(*delta, "refusal", step.Refusal.empty() ? ordered_json(nullptr) : ordered_json(step.Refusal));
  }
  if (auto calls = chatReadMember(*delta, "tool_calls"); calls != delta->end() && calls->is_array())
    changed = chatShownFragments(*calls, step) || changed;
  return changed;
}

// The chat stream is the upstream's own: its events pass to the client as
// they come, the end marker included, but where a chat client would read a
// chunk otherwise than the buffered chat reply of the same answer says it
// (chatShownChunk). The gateway asks every upstream for the stream's usage
// (its ledger needs the counts); a client that did not ask for it gets the
// stream the API would have sent it: without the usage chunk, and without
// the "usage" member of chunks that carry choices. A chunk to show
// otherwise is a copy of the one the relay's reader read (the step's),
// edited and written again; every other line goes on byte for byte.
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
    if (step->Chunk == nullptr || !step->Chunk->is_object()) return sink_.Write(line);
    const ordered_json& given = *step->Chunk;
    if (step->UsageMember && !includeUsage_ && chatUsageOnly(given)) {
      dropBlank_ = true;
      return base::Error();
    }
    const std::vector<size_t> bare = noteCalls(*step);
    if (bare.empty() && !chatShownChunk(given, *step, includeUsage_)) return sink_.Write(line);
    ordered_json chunk = given;
    chatShownChunk(chunk, *step, includeUsage_);
    if (!bare.empty()) chatArgumentsAtFinish(chunk, *step, bare);
    // The model as the line shows it: the served one, once the markup
    // guard has put it in the step.
    if (auto model = chunk.find("model"); model != chunk.end() && !step->Model.empty()) *model = step->Model;
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string out = "data: ";
    out += base::MustWriteJSON(chunk);
    out += line.substr(text.size());
    return sink_.Write(out);
  }
  void restart() override {
    dropBlank_ = false;
    calls_.clear();
    finished_ = false;
  }
  void finish(const ai::Response*) override {}
  void fail(const base::Error& err, std::string_view requested, std::string_view detail) override {
    base::Logf("stream failed after response began model={} category={} detail={}", requested,
               errorCategory(err), base::Quote(detail));
    writeStreamFailure(sink_);
  }

 private:
  // What the client was shown of one call so far.
  struct shownCall {
    ai::AnswerCall call{};  // as it stands, its arguments aside
    bool arguments = false;  // a piece of its arguments came
  };

  // Follows the calls through the step; at the answer's first finish, the
  // places of the function calls shown without arguments.
  std::vector<size_t> noteCalls(const ai::StreamStep& step) {
    const std::vector<bool> written = chatArgumentsWritten(*step.Chunk, step.Calls.size());
    for (size_t k = 0; k < step.Calls.size(); ++k) {
      const ai::CallStep& cs = step.Calls[k];
      if (cs.Call >= calls_.size()) calls_.resize(cs.Call + 1);
      calls_[cs.Call].call = ai::StepCall(cs);
      calls_[cs.Call].arguments = calls_[cs.Call].arguments || !cs.Arguments.empty() || written[k];
    }
    std::vector<size_t> bare;
    if (step.FinishReason.empty() || std::exchange(finished_, true)) return bare;
    for (size_t k = 0; k < calls_.size(); ++k) {
      const ai::AnswerCall& c = calls_[k].call;
      if (!calls_[k].arguments && ai::CallShown(c) && c.Function && (c.Type.empty() || c.Type == "function"))
        bare.push_back(k);
    }
    return bare;
  }

  ai::Writer& sink_;
  const bool includeUsage_;
  bool dropBlank_ = false;
  std::vector<shownCall> calls_{};
  bool finished_ = false;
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
    return newChatStream(sink, includeUsage_);
  }

 private:
  bool includeUsage_ = false;
};

}  // namespace

std::unique_ptr<turnStream> newChatStream(ai::Writer& sink, bool includeUsage) {
  return std::make_unique<chatStream>(sink, includeUsage);
}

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
  if (answer.Annotations) message["annotations"] = nlohmann::ordered_json(*answer.Annotations);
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

  nlohmann::ordered_json out;
  out["id"] = std::string(id);
  out["object"] = "chat.completion";
  out["created"] = created;
  out["model"] = std::string(kPublicModelPrefix) + canonicalModelSlug(response.Model, response.Tier);
  out["choices"] = nlohmann::ordered_json::array({std::move(choice)});
  out["usage"] = chatUsageJSON(answer.Usage);
  // Where the answer came from stands beside it, as the upstream gave it.
  for (const auto& [name, value] : answer.Sources) out[name] = nlohmann::ordered_json(value);
  return out;
}

void handleChat(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg) {
  chatDialect dialect;
  serveRoutedTurn(w, r, cfg, dialect);
}

}  // namespace vastolin::gateway
