// Reply helpers shared by every routed endpoint: the JSON reply writer, the
// gateway's generic error body, and how a failed walk is shown to the client
// (its status and a text that never carries an upstream's own words).
//
// Thread safety: the functions hold no state; a writer passed in belongs to
// the caller's handler call.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

// Sets "Content-Type: application/json" (replacing any value), sends the
// status and writes the value as one JSON text and a newline: map members
// sorted, ordered_json members in the order built, "<", ">" and "&"
// escaped. A value that cannot be encoded (a NaN) leaves the body empty.
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// {"error":{"message":message,"type":type}} through writeJSON.
void writeResponseError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message);
// The same with a code, as the OpenAI error object carries one:
// {"error":{"code":code,"message":message,"type":type}}, an empty code
// written as null, as the OpenAI API writes it. The one writer of that
// object for both OpenAI endpoints (chat completions and Responses).
void writeResponseError(net::ResponseWriter& w, int status, std::string_view type, std::string_view code,
                        std::string_view message);

// The status of a failed walk: 400 when it ended on a route's refusal of
// the request itself (request_refusal.h), 503 when the gateway had no file
// descriptor for the upstream, 429 when every route ran out of quota, 503
// when every route is cooling, else 502.
int routeStatus(const base::Error& err);

// The client-safe text of a failed walk, by the first sentinel found in its
// cause tree: the seat limit, no file descriptors, all routes out of quota,
// all cooling, a
// dropped, incomplete or idle stream, a deadline, an output limit, no
// streaming route, no usable route; else "provider request failed".
std::string safeError(const base::Error& err);

}  // namespace vastolin::gateway
