#include "gateway/serving/usage_endpoint.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time_format.h"
#include "gateway/config/client_name.h"
#include "gateway/config/config.h"
#include "gateway/seats/request_credential.h"
#include "gateway/serving/reply.h"
#include "gateway/serving/seat_limit.h"
#include "net/request.h"

namespace vastolin::gateway {

// Named rather than anonymous, so that several sources built as one unit
// keep their helpers apart.
namespace usage_endpoint_impl {

using base::Error;

// The cleaned form of a client name: only "!" to "~" kept, at most 64 bytes.
// A name that differs from it could never be found on a row.
// A positive decimal integer (an optional "+", then digits) with every
// value above the page cap counted as the cap; none for anything else.
// Digits are read with saturation, so no length of them can overflow.
std::optional<int> pageLimit(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > maxUsagePage) v = maxUsagePage + 1;
  }
  if (v <= 0) return std::nullopt;
  return static_cast<int>(v > maxUsagePage ? maxUsagePage : v);
}

nlohmann::ordered_json summaryPartJSON(const usageSummaryPart& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rows"] = p.rows;
  nlohmann::ordered_json by = nlohmann::ordered_json::object();
  for (const auto& [outcome, n] : p.byOutcome) by[outcome] = n;
  j["by_outcome"] = std::move(by);
  return j;
}

void answerBadQuery(net::ResponseWriter& w, const Error& err) {
  writeResponseError(w, 400, "invalid_request_error", err.Message());
}

}  // namespace usage_endpoint_impl

base::Result<usageQuery> parseUsageQuery(const net::Request& r) {
  namespace impl = usage_endpoint_impl;
  auto param = [&r](std::string_view name) { return std::string(base::TrimSpace(r.Query(name))); };
  usageQuery q;

  if (std::string since = param("since"); !since.empty()) {
    // A valid time before or after what Time holds is a bound all the
    // same: clamped, not refused.
    auto t = base::ParseRFC3339Clamped(since);
    if (!t) return base::Fail(base::Error::New(std::string(kUsageSinceMessage)));
    q.since = *t;
  }
  if (std::string limit = param("limit"); !limit.empty()) {
    auto n = impl::pageLimit(limit);
    if (!n) return base::Fail(base::Error::New(std::string(kUsageLimitMessage)));
    q.limit = *n;
  }
  if (std::string traffic = param("traffic"); !traffic.empty()) {
    if (traffic != kUsageTrafficAll && traffic != kUsageTrafficCaller && traffic != kUsageTrafficInternal)
      return base::Fail(base::Error::New(std::string(kUsageTrafficMessage)));
    q.traffic = std::move(traffic);
  }
  q.client = param("client");
  if (q.client != cleanClient(q.client))
    return base::Fail(base::Error::New(std::string(kUsageClientMessage)));
  // Checked here as well as by the ledger, so that a bad cursor is refused
  // the same way while no ledger is open.
  q.cursor = param("cursor");
  if (auto cursor = parseCursor(q.cursor); !cursor) return base::Fail(cursor.error());
  return q;
}

bool usageRowVisible(const usageQuery& q, std::string_view tenant, const UsageRow& row) {
  if (!tenant.empty() && row.Tenant != tenant) return false;
  if (!q.client.empty() && row.Client != q.client) return false;
  if (q.traffic == kUsageTrafficInternal) return isInternalUsage(row);
  if (q.traffic == kUsageTrafficCaller) return !isInternalUsage(row);
  return true;
}

usageSummary summarizeUsage(const std::vector<UsageRow>& rows) {
  usageSummary s;
  for (const UsageRow& row : rows) {
    usageSummaryPart& part = isInternalUsage(row) ? s.internal : s.caller;
    ++part.rows;
    ++part.byOutcome[row.Outcome];
  }
  return s;
}

nlohmann::ordered_json usageSummaryJSON(const usageSummary& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["caller"] = usage_endpoint_impl::summaryPartJSON(s.caller);
  j["internal"] = usage_endpoint_impl::summaryPartJSON(s.internal);
  return j;
}

net::Handler usageHandler(std::shared_ptr<Config> cfg) {
  return [cfg = std::move(cfg)](net::ResponseWriter& w, net::Request& r) {
    auto q = parseUsageQuery(r);
    if (!q) {
      usage_endpoint_impl::answerBadQuery(w, q.error());
      return;
    }
    // A seat sees its own tenant's rows only, whatever else it asks for.
    const std::string scope = responseScope(r.Context());
    const std::string tenant = scope == "local" ? std::string() : tenantTag(scope);

    UsagePage page;
    page.next = q->cursor;
    if (std::shared_ptr<UsageLedger> ledger = cfg ? cfg->usage->ledger() : nullptr) {
      page = ledger->PageWhere(q->since, q->cursor, q->limit,
                               [&](const UsageRow& row) { return usageRowVisible(*q, tenant, row); });
      if (page.err) {
        usage_endpoint_impl::answerBadQuery(w, page.err);
        return;
      }
    }

    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const UsageRow& row : page.rows) rows.push_back(usageRowJSON(row));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["content_free"] = true;
    body["has_more"] = page.more;
    body["next_cursor"] = page.next;
    body["object"] = "vastolin.usage";
    body["rows"] = std::move(rows);
    body["summary"] = usageSummaryJSON(summarizeUsage(page.rows));
    body["traffic"] = q->traffic;
    writeJSON(w, 200, body);
  };
}

}  // namespace vastolin::gateway
