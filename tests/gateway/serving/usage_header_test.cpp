/*
 * Pins the exact text of the usage header, first as built from a row's counters, then as set on
 * headers that already hold a value.
 */
#include "gateway/serving/usage_header_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/usage/usage_row.h"

namespace vastolin::gateway {

using namespace internal;
namespace {

TEST(UsageHeaderTest, ValueFromARowInFieldOrderWithNegativesAsZero) {
  struct Case {
    int64_t saved, write;
    std::optional<int64_t> cached;
    std::string want;
  };
  // An absent cached count prints as 0, just like a negative one; 9'000'000'000 exceeds 32 bits,
  // so narrowing the saved bytes would change the text.
  const std::vector<Case> cases = {
      {300, 12, 40, "compression_bytes_saved=300;cache_write_tokens=12;cache_read_tokens=40"},
      {0, 0, std::nullopt, "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0"},
      {-5, -1, -7, "compression_bytes_saved=0;cache_write_tokens=0;cache_read_tokens=0"},
      {9'000'000'000, 1, 0, "compression_bytes_saved=9000000000;cache_write_tokens=1;cache_read_tokens=0"},
  };
  for (const Case& c : cases) {
    UsageRow row;
    row.CompressionBytesSaved = c.saved;
    row.CacheWriteTokens = c.write;
    row.CachedInputTokens = c.cached;
    EXPECT_EQ(usageHeaderValue(row), c.want);
  }
}

TEST(UsageHeaderTest, SetReplacesAnEarlierValue) {
  net::Headers h;
  h.Add("X-Vastolin-Usage", "stale");
  // The cached count comes before the write count here, unlike in the text: 2 ends up in
  // cache_write_tokens.
  setUsageHeader(h, 3, std::nullopt, 2);
  EXPECT_EQ(h.Values("X-Vastolin-Usage"),
            std::vector<std::string>{"compression_bytes_saved=3;cache_write_tokens=2;cache_read_tokens=0"});
}

}  // namespace
}  // namespace vastolin::gateway
