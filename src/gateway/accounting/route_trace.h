// Route traces: for every routed client request, a short-lived record in
// memory of which routes were tried or passed over, in which order, with
// which result, and when the request began and ended. The request
// accounting begins a trace per request, the routed provider adds one entry
// per upstream attempt, the router's cooling-skip observer adds the routes
// it passes over, and the request's end finishes it. A client reads its own
// traces back through the route-decisions endpoint.
//
// Traces are kept per owner (the caller scope: "local" for the client key,
// a hexadecimal scope per seat), at most 256 per owner and for 15 minutes
// after they began; an owner's old traces are pruned only when that owner
// begins or looks up a trace.
//
// Thread safety: traceStore's mutex guards the owner table, each owner's
// order and index, and pruning. Each routeTrace has its own mutex over its
// entries and completion time; a trace handed out by begin is written
// without the store's lock, from the request's task and from the tasks the
// router runs attempts on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "base/clock.h"

namespace vastolin::gateway {

// Traces kept per owner; the oldest goes first beyond it.
inline constexpr size_t traceCapPerApp = 256;
// A trace is dropped once it began longer ago than this.
inline constexpr base::Duration traceTTL = std::chrono::minutes(15);
// Entries kept per trace; later ones are dropped.
inline constexpr size_t maxTraceAtt = 64;
// Bytes kept of every trace text shown to a client.
inline constexpr size_t maxTraceText = 128;

inline constexpr std::string_view kTraceSucceeded = "succeeded";
inline constexpr std::string_view kTraceFailed = "failed";
inline constexpr std::string_view kTraceSkipped = "skipped";
// An attempt cut short by its client's leaving, which says nothing of the
// route (clientGoneAttempt in request_accounting.h).
inline constexpr std::string_view kTraceClientGone = "client_gone";
// The reason of every skipped entry, whatever cooling cause the router gave.
inline constexpr std::string_view kTraceReasonCooldown = "cooldown";

// One entry of a trace.
struct traceAttempt {
  std::string provider{};
  std::string model{};   // the upstream model
  std::string tier{};    // the provider's own tier; empty for skipped routes
  std::string status{};  // "succeeded", "failed", "skipped" or "client_gone"
  std::string reason{};  // traceReason for "failed", "cooldown" for "skipped"
  int64_t elapsedMs = 0;
  int httpStatus = 0;  // the upstream status of a failed attempt; 0 without an answer

  // "provider", "model", "tier" (unless empty), "status", "reason" (unless
  // empty), "elapsed_ms", "http_status" (unless 0), in this order.
  nlohmann::ordered_json ToJSON() const;

  friend bool operator==(const traceAttempt&, const traceAttempt&) = default;
};

// The reason word of a failed attempt, the first that applies:
// "inconclusive" (an answer without error but with blank content and no
// tool call), "unsupported_tools" (a capability miss or raw tool-call markup),
// "stream_incomplete" (a dropped, incomplete or over-long stream), "quota",
// "timeout", "rate_limited", "invalid_configuration" (unusable with 401 or
// 403), "model_unavailable" (unusable with 404, 410 or 422), else
// "provider_error".
std::string traceReason(const ai::ProviderResult& res);

// The trace of one request.
class routeTrace {
 public:
  // requested is cut to its first maxTraceText bytes; started is now().
  routeTrace(std::string id, std::string_view requested, base::NowFunc now);

  const std::string& id() const { return id_; }
  const std::string& requested() const { return requested_; }
  base::Time started() const { return started_; }

  // Appends a; dropped once the trace holds maxTraceAtt entries.
  void add(traceAttempt a);
  // The entry of one upstream attempt: "client_gone" when clientGone (the
  // attempt failed after its client went away), else "failed" with
  // traceReason and the HTTP status when res has an error or is a blank
  // answer, else "succeeded"; elapsed in whole milliseconds.
  void attempt(std::string_view provider, std::string_view model, std::string_view tier,
               const ai::ProviderResult& res, base::Duration elapsed, bool clientGone = false);
  // A route the router passed over because it was cooling.
  void skip(std::string_view provider, std::string_view model);
  // Marks the trace finished at now(); later calls change nothing.
  void finish();

  // One consistent moment of the trace: its entries and, once finished,
  // when it was.
  struct state {
    std::vector<traceAttempt> attempts;
    std::optional<base::Time> completed;
  };
  state snapshot() const;

 private:
  const std::string id_;
  const std::string requested_;
  const base::NowFunc now_;
  const base::Time started_;

  mutable std::mutex mu_;
  std::vector<traceAttempt> attempts_;    // guarded by mu_
  std::optional<base::Time> completed_;   // guarded by mu_
};

// The null-safe forms the accounting uses: each does nothing without a trace.
void addTraceEntry(routeTrace* t, traceAttempt a);
void addTraceAttempt(routeTrace* t, std::string_view provider, std::string_view model, std::string_view tier,
                     const ai::ProviderResult& res, base::Duration elapsed, bool clientGone = false);
void addTraceSkip(routeTrace* t, std::string_view provider, std::string_view model);
void finishTrace(routeTrace* t);

// The traces of the process, by owner.
class traceStore {
 public:
  // now is the store's clock, handed to every trace it begins; the system
  // clock when empty.
  explicit traceStore(base::NowFunc now = {});

  // Prunes the owner's traces, creates and registers a new one (a trace of
  // the same id is replaced), and drops the owner's oldest beyond
  // traceCapPerApp.
  std::shared_ptr<routeTrace> begin(std::string_view owner, std::string id, std::string_view requested);
  // The owner's trace with that id after pruning, or null.
  std::shared_ptr<routeTrace> lookup(std::string_view owner, std::string_view id);

 private:
  struct appTraces {
    std::deque<std::string> order;  // request ids, oldest first
    std::map<std::string, std::shared_ptr<routeTrace>, std::less<>> byID;
  };
  void pruneLocked(appTraces& app, base::Time now);

  const base::NowFunc now_;
  std::mutex mu_;
  std::map<std::string, appTraces, std::less<>> apps_;  // guarded by mu_
};

// The process-wide store that the request handlers and the route-decisions
// endpoint share.
traceStore& routeTraces();

}  // namespace vastolin::gateway
