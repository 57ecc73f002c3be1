// The chat completions endpoint: "POST /v1/chat/completions", buffered or
// streamed, over the level walk of the router. The road of a request, in
// order: read the body (at most 32 MiB), prepare it, decode the request and
// its messages, choose the request's configuration, plan the chain (or
// refuse), begin the request's accounting, walk the route levels, answer.
// Beside the handler sit the operations that the other dialects' handlers share:
// the acceptance refusal, the "request routed" log line and the reply object.
//
// Thread safety: the handler runs on many connection threads at once; it
// shares only the configuration, whose own contract applies. Within one
// request the router may write the stream from its own tasks while the
// walk's timers ask whether output has begun; the sink's byte count is
// atomic for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/clock.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;

// The largest request body a routed endpoint reads.
inline constexpr size_t kMaxRequestBody = size_t{32} << 20;

inline constexpr std::string_view kBodyUnreadableMessage = "request body is too large or unreadable";
inline constexpr std::string_view kInvalidRequestType = "invalid_request_error";
inline constexpr std::string_view kInvalidJSONMessage = "invalid JSON request";
inline constexpr std::string_view kMessagesRequiredMessage = "messages is required";

// The use case of every request a client sends through the gateway.
inline constexpr std::string_view kGatewayUseCase = "vastolin";

// cfg is the shared configuration.
void handleChat(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg);

// 403 {"error":{"code":"acceptance_route_reserved","message":...}}: the
// acceptance route was named without its key.
void writeAcceptanceRefusal(net::ResponseWriter& w);

// Ends a chat stream that has begun and then failed: one error event with
// the fixed "stream_failed" text, whatever the cause, then the end marker.
// Write errors are ignored: the client may be gone.
void writeStreamFailure(ai::Writer& w);

// Logs "request routed requested=... provider=... model=... tier=...
// elapsed=... prompt_tokens=... completion_tokens=..." for a served request.
void logRouteDecision(const Config& cfg, std::string_view requested, base::Duration elapsed,
                      const ai::Response& response);

// The chat completion object of a buffered reply: id, object, created (Unix
// seconds), the public id of the serving model on its tier, one choice with
// the assistant message (tool calls when the response has any, and then the
// finish reason "tool_calls", else "stop") and the token usage.
nlohmann::ordered_json chatResponse(const ai::Response& response, std::string_view id, int64_t created);

}  // namespace vastolin::gateway
