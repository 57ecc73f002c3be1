/*
 * Checks that SaturatingAdd and SaturatingSub stop at the limits of int64_t and uint64_t where the
 * exact result lies beyond them. A table covers signed pairs, followed by unsigned, compile-time
 * and running-total checks.
 */
#include "base/saturating.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

TEST(SaturatingTest, SumsStopAtTheBoundsOfTheirType) {
  struct Case {
    int64_t a, b, sum, diff;
  };
  // For {-1, kMin} the difference is 2^63 - 1, exactly kMax, so it fits uncapped; {0, kMin} would
  // need 2^63 and is capped to the same value.
  const Case cases[] = {
      {10, 32, 42, -22},
      {10, kMax, kMax, -kMax + 10},
      {kMax, 10, kMax, kMax - 10},
      {kMax, kMax, kMax, 0},
      {kMax - 1, 1, kMax, kMax - 2},
      {-1, kMin, kMin, kMax},
      {kMin, -1, kMin, kMin + 1},
      {kMin, kMin, kMin, 0},
      {0, kMin, kMin, kMax},
      {kMax, kMin, -1, kMax},
      {kMin, kMax, -1, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " and " << c.b);
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(SaturatingSub(c.a, c.b), c.diff);
  }

  EXPECT_EQ(SaturatingAdd(uint64_t{1}, kUMax), kUMax);
  EXPECT_EQ(SaturatingAdd(kUMax - 5, uint64_t{5}), kUMax);
  EXPECT_EQ(SaturatingAdd(uint64_t{7}, uint64_t{5}), 12u);
  // Unsigned differences stop at 0 instead of wrapping to a huge value.
  EXPECT_EQ(SaturatingSub(uint64_t{5}, uint64_t{7}), 0u);
  EXPECT_EQ(SaturatingSub(kUMax, uint64_t{1}), kUMax - 1);
  static_assert(SaturatingAdd(int64_t{1}, kMax) == kMax);

  // A running total keeps its cap once it reached it.
  int64_t total = 0;
  for (int64_t n : {int64_t{10}, kMax, int64_t{10}, kMax}) total = SaturatingAdd(total, n);
  EXPECT_EQ(total, kMax);
}

}  // namespace
}  // namespace vastolin::base
