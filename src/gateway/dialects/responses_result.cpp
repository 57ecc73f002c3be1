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
#include "gateway/dialects/chat_decode.h"
#include "gateway/names/model_names.h"

namespace vastolin::gateway {

namespace {

using nlohmann::json;

std::string shownResultModel(std::string_view requested, const ai::Response& response) {
  const std::string_view trimmed = base::TrimSpace(requested);
  const bool automatic = trimmed == "auto" || trimmed.ends_with("/auto");
  if (response.Model.empty() && !trimmed.empty() && !automatic) return std::string(trimmed);
  return std::string(kPublicModelPrefix) + canonicalModelSlug(response.Model, response.Tier);
}

// Why an answer is incomplete, in this dialect's words: the output limit
// or the content filter the serving upstream ended it with; empty for a
// complete answer.
std::string_view incompleteReason(const ai::Response& response) {
  if (response.FinishReason == ai::kFinishLength) return "max_output_tokens";
  if (response.FinishReason == ai::kFinishContentFilter) return "content_filter";
  return {};
}

json previousResponseMember(std::string_view previousResponseID) {
  return base::TrimSpace(previousResponseID).empty() ? json(nullptr) : json(std::string(previousResponseID));
}

}  // namespace

json responseTextPart(std::string_view text) {
  return json{{"type", "output_text"}, {"text", std::string(text)}, {"annotations", json::array()}};
}

json responseMessageItem(std::string_view id, std::string_view text) {
  return json{{"id", std::string(id)},
              {"type", "message"},
              {"status", "completed"},
              {"role", "assistant"},
              {"content", json::array({responseTextPart(text)})}};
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

std::optional<ai::ToolCall> responseShownCall(const nlohmann::ordered_json& raw) {
  std::vector<ai::ToolCall> calls = toolCalls({raw});
  if (calls.empty() || (calls.front().HasFunction && calls.front().Function.Name.empty())) return std::nullopt;
  return std::move(calls.front());
}

json responseUsage(const ai::TokenUsage& usage) {
  json out = {{"input_tokens", usage.PromptTokens},
              {"output_tokens", usage.CompletionTokens},
              {"total_tokens", ai::TotalTokens(usage)},
              {"output_tokens_details", {{"reasoning_tokens", usage.ReasoningTokens.value_or(0)}}}};
  if (usage.CachedPromptTokens) out["input_tokens_details"] = {{"cached_tokens", *usage.CachedPromptTokens}};
  return out;
}

json makeResponsesResult(std::string_view requested, std::string_view previousResponseID, bool store,
                         const ai::Response& response, const customToolNames& custom) {
  json output = json::array();
  if (!response.Content.empty()) output.push_back(responseMessageItem("msg_" + randomID(), response.Content));
  for (const nlohmann::ordered_json& raw : response.ToolCalls) {
    const std::optional<ai::ToolCall> shown = responseShownCall(raw);
    if (!shown) continue;
    const ai::ToolCall& c = *shown;
    if (custom.contains(c.Function.Name))
      output.push_back(responseCustomToolCallItem("ctc_" + randomID(), c.ID, c.Function.Name,
                                                  customToolInput(c.Function.Arguments)));
    else
      output.push_back(responseFunctionCallItem("fc_" + randomID(), c.ID, c.Function.Name, c.Function.Arguments));
  }
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  const std::string_view incomplete = incompleteReason(response);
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
              {"usage", responseUsage(response.Usage)}};
}

json makeResponsesFailedResult(std::string_view id, std::string_view model, int64_t createdAt, json output,
                               std::string_view previousResponseID, std::string_view message) {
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
