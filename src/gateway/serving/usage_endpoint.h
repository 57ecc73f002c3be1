// The usage endpoint "GET /v1/usage": one page of the usage ledger as the
// caller may see it (the local caller every tenant's rows, a seat only its
// own tenant's), narrowed by the query's time bound, traffic kind and client
// name, with a summary counted over that page alone. Rows hold no message
// content, only accounting.
//
// Thread safety: the handler keeps only the configuration pointer and reads
// the ledger through the ledger's own locking, so it may run on many
// connection threads at once. The other functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/usage/usage_ledger.h"
#include "gateway/usage/usage_row.h"
#include "net/handler.h"

namespace vastolin::gateway {

struct Config;

// What a client is told for a query parameter it got wrong; a bad cursor
// gets the ledger's own "cursor %q is not a row id".
inline constexpr std::string_view kUsageSinceMessage = "since must be an RFC 3339 time";
inline constexpr std::string_view kUsageLimitMessage = "limit must be a positive integer";
inline constexpr std::string_view kUsageTrafficMessage = "traffic must be all, caller or internal";
inline constexpr std::string_view kUsageClientMessage =
    "client must be printable ASCII without spaces, at most 64 characters";

// The traffic kinds: every row, the rows of client requests, or the rows of
// the gateway's own traffic.
inline constexpr std::string_view kUsageTrafficAll = "all";
inline constexpr std::string_view kUsageTrafficCaller = "caller";
inline constexpr std::string_view kUsageTrafficInternal = "internal";

// A checked usage query. Empty parameters (after trimming) take their
// defaults.
struct usageQuery {
  base::Time since{};                // zero: no lower bound
  int limit = defaultUsagePage;      // 1 to maxUsagePage
  std::string traffic{kUsageTrafficAll};
  std::string client{};              // empty: no client filter
  std::string cursor{};              // empty: from the first row
  friend bool operator==(const usageQuery&, const usageQuery&) = default;
};

// The query of a usage request, each parameter trimmed of white space and
// checked in the order since, limit, traffic, client, cursor. The error of
// the first bad one carries the text the client is told.
base::Result<usageQuery> parseUsageQuery(const net::Request& r);

// Whether the row passes the query: of the tenant (empty: of any tenant),
// of the client when one is asked for (exactly), and of the traffic kind.
bool usageRowVisible(const usageQuery& q, std::string_view tenant, const UsageRow& row);

// The counts of one traffic kind: how many rows, and how many per outcome
// word (sorted by word).
struct usageSummaryPart {
  int64_t rows = 0;
  std::map<std::string, int64_t, std::less<>> byOutcome{};
  friend bool operator==(const usageSummaryPart&, const usageSummaryPart&) = default;
};

struct usageSummary {
  usageSummaryPart caller{};    // every row that is not the gateway's own
  usageSummaryPart internal{};  // the gateway's own traffic
  friend bool operator==(const usageSummary&, const usageSummary&) = default;
};

usageSummary summarizeUsage(const std::vector<UsageRow>& rows);

// {"caller":{"rows":..,"by_outcome":{..}},"internal":{..}} in that order.
nlohmann::ordered_json usageSummaryJSON(const usageSummary& s);

// "GET /v1/usage" over the ledger of cfg (the main configuration, whose
// ledger every seat configuration shares). Runs behind client admission.
// Answers 400 with an invalid_request_error for a bad query, else 200 with
// content_free, has_more, next_cursor, object, rows, summary and traffic in
// that order. Without a ledger the page is empty.
net::Handler usageHandler(std::shared_ptr<Config> cfg);

}  // namespace vastolin::gateway
