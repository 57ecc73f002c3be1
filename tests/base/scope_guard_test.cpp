#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <functional>

namespace vastolin::base {
namespace {

int leaveEarly(bool early, int& ran) {
  ScopeGuard count{[&ran] { ++ran; }};
  if (early) return 1;
  return 2;
}

TEST(ScopeGuard, RunsOnceWhicheverWayTheScopeIsLeft) {
  int ran = 0;
  EXPECT_EQ(leaveEarly(true, ran), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(leaveEarly(false, ran), 2);
  EXPECT_EQ(ran, 2);

  // Not before the scope ends, and with a stored std::function as well.
  {
    ScopeGuard guard(std::function<void()>([&ran] { ++ran; }));
    EXPECT_EQ(ran, 2);
  }
  EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace vastolin::base
