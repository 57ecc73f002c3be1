// The chat completions endpoint: "POST /v1/chat/completions", buffered or
// streamed, on the routed turn. The chat dialect decodes the request and
// its messages into the routed form, answers with a chat completion object,
// passes the upstream's chat-completions events through, each as the
// buffered reply of the same answer would say it, and writes every error
// (the gateway's own failures, an upstream's refusal of the request,
// request errors and refusals) in the OpenAI error shape, as JSON. Beside
// the handler sit the pieces of the dialect that its tests and the other
// endpoints use.
//
// Thread safety: the handler runs on many connection threads at once; it
// shares only the configuration, whose own contract applies.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "gateway/serving/routed_turn.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;

inline constexpr std::string_view kMessagesRequiredMessage = "messages is required";
inline constexpr std::string_view kSeveralChoicesMessage =
    "n above 1 is not supported: the gateway answers each request with one choice; leave n out or set it to 1";

// cfg is the shared configuration.
void handleChat(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg);

// 403 {"error":{"code":"acceptance_route_reserved","message":...}}: the
// acceptance route was named without its key.
void writeAcceptanceRefusal(net::ResponseWriter& w);

// Ends a chat stream that has begun and then failed: one error event with
// the fixed "stream_failed" text, whatever the cause, then the end marker.
// Write errors are ignored: the client may be gone.
void writeStreamFailure(ai::Writer& w);

// The chat stream of a streamed reply, written to sink: the upstream's
// chunks as they came, but each that a chat client would read otherwise
// than the buffered reply of the same answer says it, which goes as that
// reply would say it; the stream's usage only when includeUsage (the client
// asked for it).
std::unique_ptr<turnStream> newChatStream(ai::Writer& sink, bool includeUsage);

// The chat completion object of a buffered reply: id, object, created (Unix
// seconds), the public id of the serving model on its tier, one choice with
// the assistant message (its text, the reasoning members and tool calls as
// the upstream gave them, a function call's arguments "{}" when it left
// them out, and with calls the finish reason "tool_calls"; else "length" or
// "content_filter" when the serving upstream said so, else "stop"), the
// choice's "logprobs" when the upstream gave one, the token usage with
// the upstream's details objects, and the answer's sources beside it.
nlohmann::ordered_json chatResponse(const ai::Response& response, std::string_view id, int64_t created);

}  // namespace vastolin::gateway
