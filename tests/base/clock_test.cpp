#include "base/clock.h"

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock;
  NowFunc now = clock.Func();
  Time t0 = now();
  EXPECT_EQ(now(), t0);
  clock.Advance(seconds(90));
  EXPECT_EQ(now() - t0, seconds(90));
  clock.Set(t0);
  EXPECT_EQ(now(), t0);
}

}  // namespace
}  // namespace vastolin::base
