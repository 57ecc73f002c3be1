// Ageing a file in tests: sweeps and stale-lock checks judge a file by its
// modification time, so a test sets that time instead of waiting.
//
// Thread safety: plain functions over the file system.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace vastolin::testing {

// Sets both the access and the modification time of path to age before now.
inline void AgeFile(const std::string& path, base::Duration age) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((base::Now() - age).time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace vastolin::testing
