// The route-decisions endpoint: "GET /v1/route-decisions/{request_id}"
// answers a caller with its own route trace of one request (the id it got
// in X-Vastolin-Request-Id): the routes tried or passed over, in order, the
// outcome and the times, and never any message content. Every text shown
// is cut to 128 bytes and withheld when it holds a secret of the request or
// looks like a credential. A caller sees only the traces of its own scope;
// any other id answers the same 404 as an unknown one.
//
// Thread safety: the handler holds only immutable values and reads the
// trace store and each trace under their own locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "net/handler.h"

namespace vastolin::gateway {

struct Config;
class routeTrace;
class traceStore;

// The exact body of the not-found answer, without its line feed.
inline constexpr std::string_view kTraceNotFoundBody =
    R"({"error":{"code":"route_decision_not_found","message":"No route decision is available for this request id."}})";

// "req_" and only ASCII letters, digits, "_" and "-", at most 64 bytes.
bool validTraceID(std::string_view id);

// 404 with Content-Type application/json, Cache-Control no-store and
// kTraceNotFoundBody followed by a line feed.
void writeTraceNotFound(net::ResponseWriter& w);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) at a
// fixed offset east of UTC, in seconds; "Z" for offset 0.
std::string rfc3339NanoAt(base::Time t, int offsetSeconds);
// rfc3339NanoAt in the host's local time with its offset at t.
std::string localRFC3339Nano(base::Time t);

// A text as the endpoint shows it: its first 128 bytes, through safeText.
std::string scrubTraceText(std::string_view text, const std::vector<std::string>& secrets);

// The reply for one trace: "object", "content_free", "request_id",
// "status", "requested_model", "selected_model" (when served),
// "started_at", "completed_at" (when finished), "attempts", in this order.
// Provider names and the requested model are scrubbed; each model is shown
// as "vastolin/" and its canonical slug on the entry's tier, scrubbed.
nlohmann::ordered_json routeDecisionView(const routeTrace& trace, const std::vector<std::string>& secrets);

// The handler over the process-wide trace store, or over store (which must
// outlive it). cfg and clientKey name the secrets that are withheld.
net::Handler routeDecisionHandler(std::shared_ptr<Config> cfg, std::string clientKey);
net::Handler routeDecisionHandler(std::shared_ptr<Config> cfg, std::string clientKey, traceStore& store);

}  // namespace vastolin::gateway
