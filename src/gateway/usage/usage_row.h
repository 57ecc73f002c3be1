// One row of the usage ledger: the record of one upstream attempt, or the
// closing row of a client request that ended without a served attempt, and
// its one-line JSON form with the members in their fixed order.
//
// Thread safety: UsageRow is a plain value; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/usage/internal_client.h"

namespace vastolin::gateway {

// Members in the order of the line format. A zero value of a member that
// may be omitted is left out of the line.
struct UsageRow {
  std::string ID{};                            // "id": decimal, given by Append
  base::Time Time{};                           // "time": UTC
  std::string RequestID{};                     // "request_id"
  std::string Client{};                        // "client", omitted when empty
  std::string Tenant{};                        // "tenant", omitted when empty
  std::string RequestedModel{};                // "requested_model", omitted when empty
  bool RequestedModelMalformed = false;        // "requested_model_malformed", omitted when false
  std::string Provider{};                      // "provider"; empty on a closing row
  std::string Model{};                         // "model"; empty on a closing row
  std::string Tier{};                          // "tier", omitted when empty
  bool Stream = false;                         // "stream"
  int64_t InputTokens = 0;                     // "input_tokens"
  int64_t OutputTokens = 0;                    // "output_tokens"
  std::optional<int64_t> CachedInputTokens{};  // "cached_input_tokens": null when not reported
  int64_t LatencyMs = 0;                       // "latency_ms"
  std::string Outcome{};                       // "outcome"
  double CostUSD = 0;                          // "cost_usd"
  bool CostEstimated = false;                  // "cost_estimated"
  int64_t FailoverCount = 0;                   // "failover_count"
  int64_t CompressionBytesSaved = 0;           // "compression_bytes_saved"
  int64_t CacheWriteTokens = 0;                // "cache_write_tokens"
  int64_t PrepareBytesBefore = 0;              // "prepare_bytes_before", omitted when zero
  int64_t PrepareBytesAfter = 0;               // "prepare_bytes_after", omitted when zero
  bool Degraded = false;                       // "degraded"
  std::string FinalOutcome{};                  // "final_outcome", omitted when empty
  std::string RefusalCode{};                   // "refusal_code", omitted when empty
  std::string Reason{};                        // "reason", omitted when empty

  // A closing row has no provider but a final outcome.
  bool isClosing() const { return Provider.empty() && !FinalOutcome.empty(); }

  friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

// The row belongs to the gateway's own traffic.
bool isInternalUsage(const UsageRow& row);

// The tokens a row counts toward its provider's spend: input plus output,
// a negative count (an older build wrote an upstream's count as it came) as
// none, the sum capped at the largest int64. Both folds of the spend count
// rows by it, so they agree.
int64_t spendTokens(int64_t inputTokens, int64_t outputTokens);

// The row as a JSON object, members in line order.
nlohmann::ordered_json usageRowJSON(const UsageRow& row);

// The line text of a row (no line feed): compact, with <, >, &, U+2028 and
// U+2029 escaped. Fails when the cost is not a finite number.
base::Result<std::string> encodeUsageRow(const UsageRow& row);

// A row from a decoded JSON value: members matched by name exactly, else
// ignoring case; unknown members ignored; null leaves a member as it was; a
// member of the wrong type (or a time that is not RFC 3339) is an error.
base::Result<UsageRow> usageRowFromJSON(const nlohmann::json& v);

// A row from one line of the ledger.
base::Result<UsageRow> decodeUsageRow(std::string_view line);

// A decimal 64-bit integer: an optional sign, then at least one digit, and
// nothing else.
std::optional<int64_t> parseRowID(std::string_view s);

// A paging cursor: empty means 0, else a row id of at least 0; any other
// text is the error "cursor %q is not a row id".
base::Result<int64_t> parseCursor(std::string_view after);

}  // namespace vastolin::gateway
