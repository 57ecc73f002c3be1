/*
 * Answers a request id with what its trace holds at that moment, while the request may still be
 * running. The handler checks the id's form, looks the trace up under the caller's scope, and only
 * for a trace it finds gathers the secrets that routeDecisionView withholds. The view works from
 * one snapshot, so that attempts, status and completion time agree. Malformed, unknown and foreign
 * ids end alike in writeTraceNotFound, so the answer does not tell them apart.
 */
#include "gateway/serving/route_decisions.h"

#include <ctime>
#include <utility>

#include "base/time_format.h"
#include "gateway/accounting/route_trace.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/seats/request_credential.h"
#include "gateway/secrets/withholding.h"
#include "gateway/serving/reply.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace vastolin::gateway {

namespace {

constexpr size_t kMaxTraceIDBytes = 64;
constexpr std::string_view kTraceIDPrefix = "req_";

bool traceIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The secrets of a request whose handler was built without a configuration:
// those of an empty one (the client key and the request's own headers).
const Config& emptyDecisionConfig() {
  static const Config empty;
  return empty;
}

}  // namespace

bool validTraceID(std::string_view id) {
  // The 64 bytes include the prefix, which leaves 60 for the rest; "req_" alone passes.
  if (!id.starts_with(kTraceIDPrefix) || id.size() > kMaxTraceIDBytes) return false;
  for (char c : id)
    if (!traceIDChar(c)) return false;
  return true;
}

void writeTraceNotFound(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(404);
  std::string body(kTraceNotFoundBody);
  body.push_back('\n');
  (void)w.Write(body);
}

std::string rfc3339NanoAt(base::Time t, int offsetSeconds) {
  // The civil time with its fraction, shifted by the offset, and the offset
  // text of the same instant: the two agree up to the seconds.
  std::string out = base::FormatRFC3339Nano(t + std::chrono::seconds(offsetSeconds));
  out.pop_back();  // its "Z"
  const std::string zoned = base::FormatRFC3339Offset(t, offsetSeconds);
  constexpr size_t kClockEnd = 19;  // "2006-01-02T15:04:05"
  // For 03:04:05.5 UTC and offset 7200, out now ends in "05:04:05.5" and zoned in
  // "05:04:05+02:00", of which "+02:00" is appended. The index counts on a four-digit year and on
  // zoned having no fraction.
  out.append(zoned, kClockEnd, std::string::npos);
  return out;
}

std::string localRFC3339Nano(base::Time t) {
  // Floored rather than truncated: half a second before the epoch belongs to second -1, not 0.
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm local {};
  int offset = 0;
  // The offset is the one in force at t, so summer time follows the trace and not the moment of
  // the call. If the conversion fails, offset 0 shows the time in UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int>(local.tm_gmtoff);
  return rfc3339NanoAt(t, offset);
}

std::string scrubTraceText(std::string_view text, const std::vector<std::string>& secrets) {
  return safeText(text.substr(0, maxTraceText), secrets);
}

nlohmann::ordered_json routeDecisionView(const routeTrace& trace, const std::vector<std::string>& secrets) {
  const routeTrace::state st = trace.snapshot();

  nlohmann::ordered_json attempts = nlohmann::ordered_json::array();
  std::string lastModel;
  for (const traceAttempt& a : st.attempts) {
    traceAttempt shown = a;
    shown.provider = scrubTraceText(a.provider, secrets);
    shown.model = scrubTraceText(std::string(kPublicModelPrefix) + canonicalModelSlug(a.model, a.tier), secrets);
    lastModel = shown.model;
    attempts.push_back(shown.ToJSON());
  }

  std::string status = "in_progress";
  std::string selected;
  if (st.completed) {
    status = std::string(kTraceFailed);
    // Only the last attempt decides: failed then succeeded shows succeeded with the second route's
    // model, and a finished trace without attempts shows failed. Until completed is set, even a
    // succeeded attempt leaves the status in_progress and no model selected.
    if (!st.attempts.empty() && st.attempts.back().status == kTraceSucceeded) {
      status = std::string(kTraceSucceeded);
      selected = lastModel;
    }
  }

  // ordered_json keeps the order of insertion, so the statements below fix the order of the
  // reply's members.
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["object"] = "vastolin.route_decision";
  view["content_free"] = true;
  view["request_id"] = trace.id();
  view["status"] = status;
  view["requested_model"] = scrubTraceText(trace.requested(), secrets);
  if (!selected.empty()) view["selected_model"] = selected;
  view["started_at"] = localRFC3339Nano(trace.started());
  if (st.completed) view["completed_at"] = localRFC3339Nano(*st.completed);
  view["attempts"] = std::move(attempts);
  return view;
}

net::Handler routeDecisionHandler(std::shared_ptr<Config> cfg, std::string clientKey) {
  return routeDecisionHandler(std::move(cfg), std::move(clientKey), routeTraces());
}

net::Handler routeDecisionHandler(std::shared_ptr<Config> cfg, std::string clientKey, traceStore& store) {
  return [cfg = std::move(cfg), clientKey = std::move(clientKey), &store](net::ResponseWriter& w, net::Request& r) {
    const std::string id = r.PathValue("request_id");
    if (!validTraceID(id)) {
      writeTraceNotFound(w);
      return;
    }
    // A caller reads only under its own scope: another scope's trace is as
    // unknown as a missing one.
    std::shared_ptr<routeTrace> trace = store.lookup(responseScope(r.Context()), id);
    if (trace == nullptr) {
      writeTraceNotFound(w);
      return;
    }
    const std::vector<std::string> secrets = consoleSecrets(cfg ? *cfg : emptyDecisionConfig(), clientKey, r);
    nlohmann::ordered_json view = routeDecisionView(*trace, secrets);
    // A cached in_progress answer would hide the later outcome.
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, view);
  };
}

}  // namespace vastolin::gateway
