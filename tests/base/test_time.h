// Times written in tests as RFC 3339 text.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/time_format.h"

namespace vastolin::testing {

// The time of an RFC 3339 text; a text that does not parse fails the test.
inline base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

}  // namespace vastolin::testing
