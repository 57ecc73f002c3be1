/*
 * Writes JSON replies and turns a failed walk's error into a status and a client text. Both error
 * writers build a json body and hand it to writeJSON, so errors and plain replies leave by one
 * path. routeStatus and safeError each test the error tree from the top and return at the first
 * match, so the order of their checks decides the answer.
 */
#include "gateway/serving/reply.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/context.h"
#include "base/json.h"
#include "gateway/serving/request_refusal.h"
#include "gateway/serving/seat_limit.h"
#include "net/client.h"

namespace vastolin::gateway {

namespace {

// A template, since converting an ordered_json to json would sort its members and lose the order
// built.
template <class JSON>
void writeJSONValue(net::ResponseWriter& w, int status, const JSON& value) {
  // Set before WriteHeader, because headers go out with the status.
  w.Header().Set("Content-Type", "application/json");
  // Encoded before the status goes out, so a value that cannot be written
  // still gets its status and never half a text.
  base::Result<std::string> text = base::WriteJSON(value);
  w.WriteHeader(status);
  if (!text) return;
  text->push_back('\n');
  (void)w.Write(*text);
}

}  // namespace

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::json& value) { writeJSONValue(w, status, value); }

void writeJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSONValue(w, status, value);
}

void writeResponseError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  nlohmann::json body;
  body["error"]["message"] = std::string(message);
  body["error"]["type"] = std::string(type);
  writeJSON(w, status, body);
}

void writeResponseError(net::ResponseWriter& w, int status, std::string_view type, std::string_view code,
                        std::string_view message) {
  nlohmann::json body;
  // Both arms are json values, as null and a string share no type the conditional could yield.
  body["error"]["code"] = code.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(code));
  body["error"]["message"] = std::string(message);
  body["error"]["type"] = std::string(type);
  writeJSON(w, status, body);
}

int routeStatus(const base::Error& err) {
  if (err.As<ai::RequestRefused>() != nullptr) return kRequestRefusedStatus;
  if (err.Is(net::ErrNoDescriptors)) return 503;
  // Quota comes before cooling: an error matching both gives 429, and safeError keeps the same
  // order so that text and status agree.
  if (err.Is(ai::ErrAllRoutesQuota)) return 429;
  if (err.Is(ai::ErrAllRoutesCooling)) return 503;
  return 502;
}

std::string safeError(const base::Error& err) {
  if (!err) return "provider request failed";
  if (err.Is(errSeatLimit)) return "this seat reached its request limit; retry later";
  if (err.Is(net::ErrNoDescriptors)) return "the gateway is out of file descriptors; retry shortly";
  if (err.Is(ai::ErrAllRoutesQuota)) return "all attempted routes were rate-limited or out of quota";
  if (err.Is(ai::ErrAllRoutesCooling)) return "every provider route is cooling; retry shortly";
  // Tested before ErrStreamIncomplete, so an error matching both gets the text that asks for a
  // retry.
  if (err.Is(ai::ErrStreamDropped)) return "provider stream ended before completion; retry the request";
  if (err.Is(ai::ErrStreamIncomplete)) return "provider stream ended before completion";
  // The same deadlines errorCategory counts as a time-out: the stream's idle
  // watchdog, a context's deadline and the client's own time limits.
  if (err.Is(ai::ErrStreamIdleTimeout) || err.Is(base::ErrDeadlineExceeded) || base::IsTimeout(err))
    return "provider request timed out";
  if (err.Is(ai::ErrStreamLengthLimit)) return "provider response reached its output limit before completion";
  if (err.Is(ai::ErrStreamUnsupported)) return "no provider route supports streaming";
  // Tested last, so a more specific cause in the same tree, such as a time-out, gives the text
  // instead.
  if (err.Is(ai::ErrProviderUnavailable)) return "no provider route returned a usable response";
  return "provider request failed";
}

}  // namespace vastolin::gateway
