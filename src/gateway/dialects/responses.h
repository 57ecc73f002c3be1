// The Responses endpoint: "POST /v1/responses", buffered or streamed, on
// the routed turn. The dialect decodes the request's input items,
// instructions and tools into the routed chat form, joins the conversation
// stored under "previous_response_id" and the stored output items its input
// refers to, both within the caller's scope, answers with a Responses
// result object or its event stream, and stores the conversation of every
// served request whose "store" is not false, with its output items, so that
// its response id can be continued and its items referred to. Every failure before output is answered
// in the gateway's JSON error shape ({"error":{"type","message"}}), a
// refusal with the refusal members added to the inner object; a failed walk
// or no route, and a request the upstream refused, as the OpenAI error
// object that chat completions writes too ({"error":{"code","message",
// "type"}}); a failure after the stream began ends it with
// "response.failed".
//
// Thread safety: the handler runs on many connection threads at once; it
// shares only the configuration and its response store, whose own
// contracts apply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

struct Config;
struct refusalDetail;

inline constexpr std::string_view kUnknownPreviousResponseMessage =
    "previous_response_id is unknown, expired, or belongs to another user";

// cfg is the shared configuration; its response store serves every seat.
void handleResponses(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Config>& cfg);

// The refusal with the status and message of modelRefusal:
// {"error":{"type":code,"message",...refusal members}}.
void writeResponsesRefusal(net::ResponseWriter& w, std::string_view code, std::string_view requested,
                           const refusalDetail& detail);

// The category word of the failure log line: "quota_or_rate_limit",
// "all_routes_cooling", "provider_unavailable" or "request_error".
std::string responseFailureCategory(const base::Error& err);

}  // namespace vastolin::gateway
