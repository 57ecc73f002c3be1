// The Anthropic messages endpoints: "POST /v1/messages", buffered or
// streamed, on the routed turn, and "POST /v1/messages/count_tokens", which
// answers the input estimate without routing. The dialect decodes the
// request into the routed chat form, answers with one message object or
// the event stream of anthropic_stream.h, never serves the acceptance
// route, and writes every failure, refusals included, in the Anthropic
// error shape {"type":"error","error":{"type","message"}}.
//
// Thread safety: the handlers run on many connection threads at once; they
// share only the configuration, whose own contract applies.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;
struct refusalDetail;

// cfg is the shared configuration.
void handleAnthropicMessages(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg);
void handleAnthropicCountTokens(net::ResponseWriter& w, net::Request& r);

// {"error":{"message","type"},"type":"error"} with the status, through
// writeJSON.
void writeAnthropicError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message);

// A model refusal with the status and message of modelRefusal: the error
// body whose inner type is the code, completed by refusalBody.
void writeMessagesRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                          const refusalDetail& detail);

// The usage of a buffered reply: input tokens (those outside the prompt
// cache) and output tokens, the cache counts when above 0 and "estimated"
// when true.
nlohmann::ordered_json anthropicUsage(int64_t inputTokens, int64_t outputTokens, int64_t cacheRead,
                                      int64_t cacheCreation, bool estimated);

// The message object of a buffered reply to a request with the given
// max_tokens and input estimate; its stop reason is anthropicStopReason's.
nlohmann::ordered_json anthropicMessage(const ai::Response& response, int64_t maxTokens, int64_t inputEstimate);

}  // namespace vastolin::gateway
