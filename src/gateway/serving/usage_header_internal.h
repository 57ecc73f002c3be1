// The X-Vastolin-Usage reply header: what preparation and prompt caching
// saved on a routed reply, as "compression_bytes_saved=N;
// cache_write_tokens=N;cache_read_tokens=N" without the blanks. The parts
// come from one field list and their values from a usage row, so the header
// and the ledger never disagree on a figure.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.h"

namespace vastolin::gateway {
struct UsageRow;
}  // namespace vastolin::gateway

namespace vastolin::gateway::internal {

inline constexpr std::string_view kUsageHeader = "X-Vastolin-Usage";

// The parts of the header, in order.
inline constexpr std::array<std::string_view, 3> usageHeaderFields{
    "compression_bytes_saved", "cache_write_tokens", "cache_read_tokens"};

// Each field, "=" and the row's figure for it (the cached input tokens for
// "cache_read_tokens", 0 when not reported), joined by ";"; a negative
// figure is written as 0.
std::string usageHeaderValue(const UsageRow& row);

// Sets the header from the bytes saved and the cached and cache-creation
// token counts (each absent when the upstream did not report it).
void setUsageHeader(net::Headers& headers, int64_t saved, std::optional<int64_t> cached,
                    std::optional<int64_t> created);

}  // namespace vastolin::gateway::internal
