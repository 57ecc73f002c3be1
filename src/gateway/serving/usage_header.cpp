/*
 * Renders a reply's usage figures as one header value, by way of a temporary row that carries them
 * to the same formatter a ledger row would use.
 */
#include "gateway/serving/usage_header_internal.h"

#include <algorithm>

#include "gateway/usage/usage_row.h"

namespace vastolin::gateway::internal {

namespace {

int64_t usageFigure(const UsageRow& row, std::string_view field) {
  if (field == "compression_bytes_saved") return row.CompressionBytesSaved;
  if (field == "cache_write_tokens") return row.CacheWriteTokens;
  if (field == "cache_read_tokens") return row.CachedInputTokens.value_or(0);
  // A name added to usageHeaderFields without a branch here is still written, with the value 0.
  return 0;
}

}  // namespace

std::string usageHeaderValue(const UsageRow& row) {
  std::string out;
  for (std::string_view field : usageHeaderFields) {
    if (!out.empty()) out.push_back(';');
    out.append(field);
    out.push_back('=');
    out.append(std::to_string(std::max<int64_t>(0, usageFigure(row, field))));
  }
  return out;
}

void setUsageHeader(net::Headers& headers, int64_t saved, std::optional<int64_t> cached,
                    std::optional<int64_t> created) {
  UsageRow row;
  row.CompressionBytesSaved = saved;
  row.CachedInputTokens = cached;
  // Absent becomes 0 here, while an absent cached count stays empty until usageFigure reads it.
  row.CacheWriteTokens = created.value_or(0);
  headers.Set(kUsageHeader, usageHeaderValue(row));
}

}  // namespace vastolin::gateway::internal
