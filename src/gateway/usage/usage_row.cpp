/*
 * Turns a ledger row into its JSON line and back, and reads the decimal ids and cursors that point
 * at rows. A row goes out through encodeUsageRow, which checks the cost and hands the object from
 * usageRowJSON to the writer; a line comes in through decodeUsageRow, which parses it and passes
 * the value to usageRowFromJSON. Both directions spell out the same member names, so a new member
 * needs a line in each, or it is lost between writing and reading.
 */
#include "gateway/usage/usage_row.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time_format.h"

namespace vastolin::gateway {

using base::Error;
using base::Fail;
using base::Result;

bool isInternalUsage(const UsageRow& row) { return row.Client == kInternalClient; }

int64_t spendTokens(int64_t inputTokens, int64_t outputTokens) {
  // Each side is raised to zero before the sum, so a negative count cannot eat into the other:
  // (-5, 40) gives 40, not 35.
  return base::SaturatingAdd(std::max<int64_t>(inputTokens, 0), std::max<int64_t>(outputTokens, 0));
}

nlohmann::ordered_json usageRowJSON(const UsageRow& row) {
  // ordered_json keeps members in the order they are inserted, so the order of the assignments
  // below is the order in the line; moving one changes the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = row.ID;
  j["time"] = base::FormatRFC3339Nano(row.Time);
  j["request_id"] = row.RequestID;
  if (!row.Client.empty()) j["client"] = row.Client;
  if (!row.Tenant.empty()) j["tenant"] = row.Tenant;
  if (!row.RequestedModel.empty()) j["requested_model"] = row.RequestedModel;
  if (row.RequestedModelMalformed) j["requested_model_malformed"] = true;
  j["provider"] = row.Provider;
  j["model"] = row.Model;
  if (!row.Tier.empty()) j["tier"] = row.Tier;
  j["stream"] = row.Stream;
  j["input_tokens"] = row.InputTokens;
  j["output_tokens"] = row.OutputTokens;
  // The test is for presence, not value: a reported count of 0 is written as 0, and stays distinct
  // from null.
  if (row.CachedInputTokens) {
    j["cached_input_tokens"] = *row.CachedInputTokens;
  } else {
    j["cached_input_tokens"] = nullptr;
  }
  j["latency_ms"] = row.LatencyMs;
  j["outcome"] = row.Outcome;
  j["cost_usd"] = row.CostUSD;
  j["cost_estimated"] = row.CostEstimated;
  j["failover_count"] = row.FailoverCount;
  j["compression_bytes_saved"] = row.CompressionBytesSaved;
  j["cache_write_tokens"] = row.CacheWriteTokens;
  // Zero is also what a fresh UsageRow holds, so leaving it out loses nothing when the line is
  // read back; a negative value is still written.
  if (row.PrepareBytesBefore != 0) j["prepare_bytes_before"] = row.PrepareBytesBefore;
  if (row.PrepareBytesAfter != 0) j["prepare_bytes_after"] = row.PrepareBytesAfter;
  j["degraded"] = row.Degraded;
  if (!row.FinalOutcome.empty()) j["final_outcome"] = row.FinalOutcome;
  if (!row.RefusalCode.empty()) j["refusal_code"] = row.RefusalCode;
  if (!row.Reason.empty()) j["reason"] = row.Reason;
  return j;
}

Result<std::string> encodeUsageRow(const UsageRow& row) {
  // Checked first: the writer would name the value, not the row.
  if (!std::isfinite(row.CostUSD)) return Fail(Error::New("json: unsupported value: cost_usd is not finite"));
  return base::WriteJSON(usageRowJSON(row));
}

Result<UsageRow> usageRowFromJSON(const nlohmann::json& v) {
  auto r = base::ObjectReader::Of(v, "usage row");
  if (!r) return Fail(r.error());
  UsageRow row;
  r->Field("id", row.ID);
  // An absent or null time leaves the default in place. Errors found in this block return at once,
  // ahead of any the reader holds from id.
  if (const nlohmann::json* t = r->Find("time"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return Fail(Error::New("json: cannot unmarshal non-string into usage row field time"));
    // get_ref needs the value to be a string, which the check above ensures.
    auto parsed = base::ParseRFC3339(t->get_ref<const std::string&>());
    if (!parsed) return Fail(parsed.error());
    row.Time = *parsed;
  }
  r->Field("request_id", row.RequestID);
  r->Field("client", row.Client);
  r->Field("tenant", row.Tenant);
  r->Field("requested_model", row.RequestedModel);
  r->Field("requested_model_malformed", row.RequestedModelMalformed);
  r->Field("provider", row.Provider);
  r->Field("model", row.Model);
  r->Field("tier", row.Tier);
  r->Field("stream", row.Stream);
  r->Field("input_tokens", row.InputTokens);
  r->Field("output_tokens", row.OutputTokens);
  r->Field("cached_input_tokens", row.CachedInputTokens);
  r->Field("latency_ms", row.LatencyMs);
  r->Field("outcome", row.Outcome);
  r->Field("cost_usd", row.CostUSD);
  r->Field("cost_estimated", row.CostEstimated);
  r->Field("failover_count", row.FailoverCount);
  r->Field("compression_bytes_saved", row.CompressionBytesSaved);
  r->Field("cache_write_tokens", row.CacheWriteTokens);
  r->Field("prepare_bytes_before", row.PrepareBytesBefore);
  r->Field("prepare_bytes_after", row.PrepareBytesAfter);
  r->Field("degraded", row.Degraded);
  r->Field("final_outcome", row.FinalOutcome);
  r->Field("refusal_code", row.RefusalCode);
  r->Field("reason", row.Reason);
  // Errors of the Field calls are looked at only here, so row must not be relied on before this
  // line.
  if (Error err = r->Err()) return Fail(err);
  return row;
}

Result<UsageRow> decodeUsageRow(std::string_view line) {
  auto doc = base::ParseJSON(line);
  if (!doc) return Fail(doc.error());
  return usageRowFromJSON(*doc);
}

std::optional<int64_t> parseRowID(std::string_view s) {
  bool negative = false;
  // At most one sign comes off, so "+-5" fails the digit test below and a lone "-" the empty test.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Magnitudes are gathered as unsigned so that the least int64 still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest uint64 and is
  // refused through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // The magnitude 9223372036854775808 does not fit a positive int64, so the cast and negation
  // below could not produce this value; one more has already failed the line before.
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

base::Result<int64_t> parseCursor(std::string_view after) {
  if (after.empty()) return 0;
  auto v = parseRowID(after);
  // "+7" gives 7 and "-0" gives 0, while "-7" is a valid id but no cursor.
  if (!v || *v < 0)
    return base::Fail(base::Error::New(fmt::format("cursor {} is not a row id", base::Quote(after))));
  return *v;
}

}  // namespace vastolin::gateway
