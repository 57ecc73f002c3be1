/*
 * Counts a tenant's recent usage rows page by page and puts that count in front of a handler. The
 * wrapper takes the tenant from the request's scope, and nothing is kept between requests, so each
 * limited request walks the ledger again.
 */
#include "gateway/serving/seat_limit.h"

#include <chrono>
#include <utility>

#include "gateway/config/config.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/reply.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::gateway {

namespace {
}  // namespace

int64_t seatRequests(const Config& cfg, std::string_view tenant, base::Duration window) {
  std::shared_ptr<UsageLedger> ledger = cfg.usage->ledger();
  if (!ledger) return 0;
  const base::Time since = cfg.statsNow() - window;
  int64_t count = 0;
  std::string cursor;
  while (true) {
    UsagePage page = ledger->Page(since, cursor, maxUsagePage, tenant);
    if (page.err) break;
    for (const UsageRow& row : page.rows)
      if (!isInternalUsage(row) && !row.isClosing() && row.FailoverCount == 0) ++count;
    // Tested after a whole page, so the result may pass the limit: with a limit of 5, 4 counted
    // and 3 more on this page, it returns 7. Callers must compare with >=, not ==.
    if (count >= cfg.settings().SeatLimit || !page.more) break;
    // A cursor that does not move would read the same page for ever.
    if (page.next.empty() || page.next == cursor) break;
    cursor = std::move(page.next);
  }
  return count;
}

net::Handler withSeatLimit(const std::shared_ptr<Config>& cfg, net::Handler next) {
  if (!cfg) return next;
  const int64_t limit = cfg->settings().SeatLimit;
  const int64_t windowSec = cfg->settings().SeatWindowSec;
  if (limit <= 0 || windowSec <= 0) return next;
  return [cfg, limit, windowSec, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    std::string scope = responseScope(r.Context());
    if (scope == "local") {
      next(w, r);
      return;
    }
    if (seatRequests(*cfg, tenantTag(scope), std::chrono::seconds(windowSec)) >= limit) {
      // The whole window is the longest wait: the count keeps no row times, so it cannot tell when
      // the oldest request leaves.
      w.Header().Set("Retry-After", std::to_string(windowSec));
      writeResponseError(w, 429, "rate_limit_error", kSeatLimitMessage);
      return;
    }
    next(w, r);
  };
}

}  // namespace vastolin::gateway
