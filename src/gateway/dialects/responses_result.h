// The Responses dialect's answer to a served request: the result object
// with its output items (the assistant's text as one message item, each
// tool call as a function call item, or a custom tool call item for the
// function that stands for a custom tool) and its usage. The event stream closes
// with the same object, so the stream writer shares the item shapes.
//
// Every object here is built from a map, so its members are written in
// sorted order.
//
// Thread safety: pure functions (ids come from the shared random source).
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "gateway/dialects/responses_custom_tools.h"
#include "gateway/dialects/responses_namespaces.h"

namespace vastolin::gateway {

// The empty text part: {"type":"output_text","text":"","annotations":[]}.
nlohmann::json responseTextPart(std::string_view text = {});

// A refusal part: {"type":"refusal","refusal":text}.
nlohmann::json responseRefusalPart(std::string_view refusal);

// A finished message item: the assistant's text as one output text part,
// and a refusal as a refusal part after it (alone when there is no text).
nlohmann::json responseMessageItem(std::string_view id, std::string_view text, std::string_view refusal = {});
// A finished function call item; empty arguments are shown as "{}".
nlohmann::json responseFunctionCallItem(std::string_view id, std::string_view callID, std::string_view name,
                                        std::string_view arguments);
// A finished custom tool call item: {"id", "type":"custom_tool_call",
// "status":"completed", "call_id", "name", "input"}.
nlohmann::json responseCustomToolCallItem(std::string_view id, std::string_view callID, std::string_view name,
                                          std::string_view input);

// A call the result shows (ai::CallShownIn, the Responses view) as the
// conversation stored beside the result holds it, under the id the client
// is shown.
ai::ToolCall responseStoredCall(const ai::AnswerCall& c);

// input, output and total tokens, "output_tokens_details" with the
// upstream's reasoning tokens (zero when it reported none), and
// "input_tokens_details" with the cached tokens only when the upstream
// reported them.
nlohmann::json responseUsage(const ai::TokenUsage& usage);

// The result object of a served request: a fresh "resp_" id, "created_at"
// now in Unix seconds, status "completed" (or "incomplete", with
// "incomplete_details" {"reason": "max_output_tokens"}, or "content_filter",
// when the serving upstream ended with "length" or "content_filter",
// whatever calls it holds), the shown model (the trimmed requested model
// when the response names none and it is not automatic routing, else the
// public id of the serving model on its tier), the output items (the
// message item first when there is text or a refusal, then one function
// call item per call shown (ai::CallShownIn, the Responses view), under
// ai::ShownCallID with "call_", a custom tool call item with
// customToolInput of its arguments for a call of a function in custom,
// the call of a member of namespaces under its own name and namespace
// (showCallNamespace); a call whose arguments the output limit cut (no JSON
// object) is "incomplete"), "previous_response_id" as sent when not blank
// (else null), the store flag and the usage.
nlohmann::json makeResponsesResult(std::string_view requested, std::string_view previousResponseID, bool store,
                                   const ai::Response& response, const customToolNames& custom = {},
                                   const toolNamespaces& namespaces = {});

// The result object of a stream that broke after its first event, with
// every member a result has, so a client that reads the last event's
// response as the answer finds its usual shape: status "failed", "error"
// with the code "provider_request_failed" and message (which must be safe
// to show), output as far as it was streamed, nothing stored and no usage.
nlohmann::json makeResponsesFailedResult(std::string_view id, std::string_view model, int64_t createdAt,
                                         nlohmann::json output, std::string_view previousResponseID,
                                         std::string_view message);

}  // namespace vastolin::gateway
