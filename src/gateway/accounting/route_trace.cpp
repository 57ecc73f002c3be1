/*
 * Records the route attempts and skips of a request in a bounded list, and keeps these lists in
 * memory per owner for later lookup. The store hands out shared ownership, so a request can go on
 * filling a trace that the store has already dropped. Entries arrive through free functions that
 * ignore a null trace, and finishing stamps the end time. The store's mutex guards its maps, while
 * each trace's own mutex guards its entries and end time, so adding an entry doesn't wait on the
 * store.
 */
#include "gateway/accounting/route_trace.h"

#include <algorithm>
#include <utility>

#include "ai/failover.h"
#include "gateway/capabilities/markup.h"

namespace vastolin::gateway {

// Members without a value are left out: a successful attempt has no reason or http_status, and a
// failure that got no HTTP answer has no http_status either.
nlohmann::ordered_json traceAttempt::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["provider"] = provider;
  out["model"] = model;
  if (!tier.empty()) out["tier"] = tier;
  out["status"] = status;
  if (!reason.empty()) out["reason"] = reason;
  out["elapsed_ms"] = elapsedMs;
  if (httpStatus != 0) out["http_status"] = httpStatus;
  return out;
}

std::string traceReason(const ai::ProviderResult& res) {
  switch (ai::OutcomeOf(res)) {
    case ai::FailureClass::Quota:
    case ai::FailureClass::KeyCap: return "quota";
    case ai::FailureClass::Timeout: return "timeout";
    case ai::FailureClass::RateLimited: return "rate_limited";
    case ai::FailureClass::CapabilityMiss:
    case ai::FailureClass::RawMarkup: return "unsupported_tools";
    case ai::FailureClass::StreamIncomplete: return "stream_incomplete";
    case ai::FailureClass::KeyRefused: return "invalid_configuration";
    case ai::FailureClass::Unusable:
      // Status 0 means no HTTP answer came, so nothing was learnt about the model itself; a 404
      // here gives "model_unavailable".
      return res.HTTPStatus == 0 ? "provider_error" : "model_unavailable";
    case ai::FailureClass::Inconclusive:
      if (!res.Err) return "inconclusive";
      return "provider_error";
    case ai::FailureClass::None:
    case ai::FailureClass::RequestFault:
    case ai::FailureClass::RouteLimit:
    case ai::FailureClass::ProviderFault:
    case ai::FailureClass::ServerError: return "provider_error";
  }
  // The switch has no default, so compilers can warn about an unhandled class; this return covers
  // a value outside the enumerators.
  return "provider_error";
}

// started_ is read through now_, so the class must declare now_ first: members initialise in
// declaration order.
routeTrace::routeTrace(std::string id, std::string_view requested, base::NowFunc now)
    : id_(std::move(id)),
      requested_(requested.substr(0, maxTraceText)),
      now_(now ? std::move(now) : base::NowFunc(base::Now)),
      started_(now_()) {}

void routeTrace::add(traceAttempt a) {
  std::lock_guard lock(mu_);
  // A full trace keeps its earliest entries and drops later ones.
  if (attempts_.size() >= maxTraceAtt) return;
  attempts_.push_back(std::move(a));
}

void routeTrace::attempt(std::string_view provider, std::string_view model, std::string_view tier,
                         const ai::ProviderResult& res, base::Duration elapsed, bool clientGone) {
  traceAttempt a;
  a.provider = std::string(provider);
  a.model = std::string(model);
  a.tier = std::string(tier);
  a.status = std::string(kTraceSucceeded);
  // Rounds down to whole milliseconds, 1999 microseconds giving 1, and a clock that stepped back
  // gives 0.
  a.elapsedMs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Tested before the error, so a failure after the client left carries neither a reason nor an
  // HTTP status.
  if (clientGone) {
    a.status = std::string(kTraceClientGone);
  } else if (res.Err || ai::isBlankAnswer(res)) {
    a.status = std::string(kTraceFailed);
    a.reason = traceReason(res);
    a.httpStatus = res.HTTPStatus;
  }
  add(std::move(a));
}

void routeTrace::skip(std::string_view provider, std::string_view model) {
  traceAttempt a;
  a.provider = std::string(provider);
  a.model = std::string(model);
  a.status = std::string(kTraceSkipped);
  a.reason = std::string(kTraceReasonCooldown);
  add(std::move(a));
}

void routeTrace::finish() {
  // The clock is read outside the lock; only the first finish keeps it.
  const base::Time at = now_();
  std::lock_guard lock(mu_);
  if (!completed_) completed_ = at;
}

// Copies under the lock, so a reader gets a consistent state while attempts are still being added.
routeTrace::state routeTrace::snapshot() const {
  std::lock_guard lock(mu_);
  return state{attempts_, completed_};
}

void addTraceEntry(routeTrace* t, traceAttempt a) {
  if (t != nullptr) t->add(std::move(a));
}

void addTraceAttempt(routeTrace* t, std::string_view provider, std::string_view model, std::string_view tier,
                     const ai::ProviderResult& res, base::Duration elapsed, bool clientGone) {
  if (t != nullptr) t->attempt(provider, model, tier, res, elapsed, clientGone);
}

void addTraceSkip(routeTrace* t, std::string_view provider, std::string_view model) {
  if (t != nullptr) t->skip(provider, model);
}

void finishTrace(routeTrace* t) {
  if (t != nullptr) t->finish();
}

traceStore::traceStore(base::NowFunc now) : now_(now ? std::move(now) : base::NowFunc(base::Now)) {}

// The caller must hold mu_. Traces are queued in the order they started, so the scan stops at the
// first one young enough; one started exactly at the cutoff stays.
void traceStore::pruneLocked(appTraces& app, base::Time now) {
  const base::Time cutoff = now - traceTTL;
  while (!app.order.empty()) {
    auto it = app.byID.find(app.order.front());
    if (it != app.byID.end() && it->second->started() >= cutoff) break;
    if (it != app.byID.end()) app.byID.erase(it);
    app.order.pop_front();
  }
}

std::shared_ptr<routeTrace> traceStore::begin(std::string_view owner, std::string id, std::string_view requested) {
  std::lock_guard lock(mu_);
  auto appIt = apps_.find(owner);
  if (appIt == apps_.end()) appIt = apps_.emplace(std::string(owner), appTraces{}).first;
  appTraces& app = appIt->second;
  // Only this owner's expired traces go; another owner's wait for that owner's next begin or
  // lookup.
  pruneLocked(app, now_());

  auto trace = std::make_shared<routeTrace>(id, requested, now_);
  // A repeated id (ids are random, so only by accident) keeps one place in
  // the order, so dropping the oldest never removes the newer trace.
  if (auto old = app.byID.find(id); old != app.byID.end()) {
    if (auto at = std::find(app.order.begin(), app.order.end(), id); at != app.order.end()) app.order.erase(at);
    app.byID.erase(old);
  }
  app.byID.emplace(id, trace);
  // The id is moved only here, after the trace and the map have used it.
  app.order.push_back(std::move(id));
  // The newest id sits at the back, so trimming from the front takes the oldest first.
  while (app.order.size() > traceCapPerApp) {
    app.byID.erase(app.order.front());
    app.order.pop_front();
  }
  return trace;
}

std::shared_ptr<routeTrace> traceStore::lookup(std::string_view owner, std::string_view id) {
  std::lock_guard lock(mu_);
  auto appIt = apps_.find(owner);
  if (appIt == apps_.end()) return nullptr;
  // Pruning before the search keeps an expired trace from being returned.
  pruneLocked(appIt->second, now_());
  auto it = appIt->second.byID.find(id);
  return it == appIt->second.byID.end() ? nullptr : it->second;
}

traceStore& routeTraces() {
  // Built on first use, which C++ makes thread-safe, and shared by the whole process.
  static traceStore store;
  return store;
}

}  // namespace vastolin::gateway
