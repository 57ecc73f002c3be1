/*
 * Draws real ids from randomID to check their shape and uniqueness, then drives randomIDFrom with
 * substitute byte sources and a fixed clock to pin the exact encoding and the fallback.
 */
#include "gateway/accounting/random_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace vastolin::gateway {
namespace {

TEST(RandomIDTest, TwelveURLSafeCharactersThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = randomID();
    ASSERT_EQ(id.size(), 12u);
    // std::isalnum is undefined for negative values, so a possibly signed char is cast first.
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomIDTest, EncodesTheSourceBytesAsUnpaddedURLSafeBase64) {
  // Nine 0xff bytes are 72 set bits, read as twelve 6-bit groups of 63, which is '_' in the
  // URL-safe alphabet. The clock stays empty because a working source does not need it.
  const auto source = [](size_t n) -> base::Result<std::string> { return std::string(n, '\xff'); };
  EXPECT_EQ(randomIDFrom(source, {}), "____________");
}

TEST(RandomIDTest, FallsBackToTheClockWhenTheRandomSourceFails) {
  const base::Time t{std::chrono::nanoseconds(1'700'000'000'123'456'789)};
  const auto clock = [t] { return t; };
  const std::vector<randomSource> broken = {
      [](size_t) -> base::Result<std::string> { return base::Fail(base::Error::New("no entropy")); },
      // A source that gives fewer bytes than asked is as good as broken.
      [](size_t) -> base::Result<std::string> { return std::string("abc"); },
      randomSource{},
  };
  for (size_t i = 0; i < broken.size(); ++i) EXPECT_EQ(randomIDFrom(broken[i], clock), "1700000000123456789") << i;
}

}  // namespace
}  // namespace vastolin::gateway
