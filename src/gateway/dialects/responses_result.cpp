/*
 * Builds the JSON objects that answer a served request: text, refusal and call items, the usage,
 * and the finished or failed result around them. makeResponsesResult puts the message item first,
 * then the shown calls, and takes the status from incompleteReason. The item builders keep no
 * state and take their ids from the caller, so a stream can close an item under the id it
 * announced. responseStoredCall derives the call id as the result does, so the stored call and the
 * shown one agree.
 */
#include "gateway/dialects/responses_result.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/token_count.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/accounting/random_id.h"
#include "gateway/names/model_names.h"

namespace vastolin::gateway {

namespace {

using nlohmann::json;

// A requested " m1 " is shown as "m1" when the response names no model. "auto" and "x/auto" name a
// route rather than a model, so they take the public prefix and slug even then.
std::string shownResultModel(std::string_view requested, const ai::Response& response) {
  const std::string_view trimmed = base::TrimSpace(requested);
  const bool automatic = trimmed == "auto" || trimmed.ends_with("/auto");
  if (response.Model.empty() && !trimmed.empty() && !automatic) return std::string(trimmed);
  return std::string(kPublicModelPrefix) + canonicalModelSlug(response.Model, response.Tier);
}

// Why an answer is incomplete, in this dialect's words: the output limit
// or the content filter the serving upstream ended it with; empty for a
// complete answer.
std::string_view incompleteReason(const ai::Answer& answer) {
  // The output limit is tested first, so it is the reason given should both tests hold.
  if (ai::CutAnswer(answer)) return "max_output_tokens";
  if (ai::FilteredAnswer(answer)) return "content_filter";
  return {};
}

json previousResponseMember(std::string_view previousResponseID) {
  // Only the blank test trims: "  " gives null, while " resp_1 " goes out with its spaces.
  return base::TrimSpace(previousResponseID).empty() ? json(nullptr) : json(std::string(previousResponseID));
}

}  // namespace

json responseTextPart(std::string_view text) {
  return json{{"type", "output_text"}, {"text", std::string(text)}, {"annotations", json::array()}};
}

json responseRefusalPart(std::string_view refusal) {
  return json{{"type", "refusal"}, {"refusal", std::string(refusal)}};
}

json responseMessageItem(std::string_view id, std::string_view text, std::string_view refusal) {
  json content = json::array();
  // With both strings empty an empty text part is still added, so content is never an empty list;
  // a refusal alone gets no text part before it.
  if (!text.empty() || refusal.empty()) content.push_back(responseTextPart(text));
  if (!refusal.empty()) content.push_back(responseRefusalPart(refusal));
  return json{{"id", std::string(id)},
              {"type", "message"},
              {"status", "completed"},
              {"role", "assistant"},
              {"content", std::move(content)}};
}

json responseFunctionCallItem(std::string_view id, std::string_view callID, std::string_view name,
                              std::string_view arguments) {
  return json{{"id", std::string(id)},
              {"type", "function_call"},
              {"status", "completed"},
              {"call_id", std::string(callID)},
              {"name", std::string(name)},
              {"arguments", arguments.empty() ? std::string("{}") : std::string(arguments)}};
}

json responseCustomToolCallItem(std::string_view id, std::string_view callID, std::string_view name,
                                std::string_view input) {
  return json{{"id", std::string(id)},
              {"type", "custom_tool_call"},
              {"status", "completed"},
              {"call_id", std::string(callID)},
              {"name", std::string(name)},
              {"input", std::string(input)}};
}

ai::ToolCall responseStoredCall(const ai::AnswerCall& c) {
  ai::ToolCall out;
  out.ID = ai::ShownCallID(c, "call_");
  out.Type = c.Type;
  out.Function = {.Name = c.Name, .Arguments = c.Arguments};
  out.HasFunction = c.Function;
  // The three skipped members are already held in ID, Type and Function; the rest of what the
  // upstream gave is kept in Extra.
  for (const auto& [key, value] : c.Given.items())
    if (key != "id" && key != "type" && key != "function") out.Extra.emplace(key, value);
  return out;
}

json responseUsage(const ai::TokenUsage& usage) {
  json out = {{"input_tokens", usage.PromptTokens},
              {"output_tokens", usage.CompletionTokens},
              {"total_tokens", ai::TotalTokens(usage)},
              {"output_tokens_details", {{"reasoning_tokens", usage.ReasoningTokens.value_or(0)}}}};
  // Unlike the reasoning count, a missing cached count adds no member, so a client can tell "not
  // reported" from zero.
  if (usage.CachedPromptTokens) out["input_tokens_details"] = {{"cached_tokens", *usage.CachedPromptTokens}};
  return out;
}

json makeResponsesResult(std::string_view requested, std::string_view previousResponseID, bool store,
                         const ai::Response& response, const customToolNames& custom,
                         const toolNamespaces& namespaces) {
  const ai::Answer& answer = response.Answer;
  json output = json::array();
  // An answer of calls alone gets no message item; without this test responseMessageItem would
  // give it one with an empty text part.
  if (!answer.Text.empty() || !answer.Refusal.empty())
    output.push_back(responseMessageItem("msg_" + randomID(), answer.Text, answer.Refusal));
  for (const ai::AnswerCall* c : ai::ShownCalls(answer, ai::CallView::Responses)) {
    const std::string callID = ai::ShownCallID(*c, "call_");
    // The custom names are those sent upstream, so the call's name is tested as it came, not as
    // showCallNamespace later shows it.
    json item = custom.contains(c->Name)
                    ? responseCustomToolCallItem("ctc_" + randomID(), callID, c->Name, customToolInput(c->Arguments))
                    : responseFunctionCallItem("fc_" + randomID(), callID, c->Name, c->Arguments);
    // The output limit cut the call: its arguments are not all there.
    if (ai::CutAnswer(answer) && !ai::ArgumentsObject(*c)) item["status"] = "incomplete";
    // The item must still carry the upstream name here, because that name is the key into
    // namespaces.
    showCallNamespace(item, namespaces);
    output.push_back(std::move(item));
  }
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  // Empty means complete. The status and "incomplete_details" both follow from this one value, so
  // they cannot disagree.
  const std::string_view incomplete = incompleteReason(answer);
  return json{{"id", "resp_" + randomID()},
              {"object", "response"},
              {"created_at", created},
              {"status", incomplete.empty() ? "completed" : "incomplete"},
              {"error", nullptr},
              {"incomplete_details", incomplete.empty() ? json(nullptr) : json{{"reason", std::string(incomplete)}}},
              {"model", shownResultModel(requested, response)},
              {"output", std::move(output)},
              {"parallel_tool_calls", true},
              {"previous_response_id", previousResponseMember(previousResponseID)},
              {"store", store},
              {"usage", responseUsage(answer.Usage)}};
}

json makeResponsesFailedResult(std::string_view id, std::string_view model, int64_t createdAt, json output,
                               std::string_view previousResponseID, std::string_view message) {
  // The id, model and time are passed in rather than made here, so a stream can repeat the
  // response id it announced.
  return json{{"id", std::string(id)},
              {"object", "response"},
              {"created_at", createdAt},
              {"status", "failed"},
              {"error", {{"code", "provider_request_failed"}, {"message", std::string(message)}}},
              {"incomplete_details", nullptr},
              {"model", std::string(model)},
              {"output", std::move(output)},
              {"parallel_tool_calls", true},
              {"previous_response_id", previousResponseMember(previousResponseID)},
              {"store", false},
              {"usage", nullptr}};
}

}  // namespace vastolin::gateway
