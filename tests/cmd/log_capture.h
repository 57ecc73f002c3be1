// Captures the process log for one test: standard error off, every line
// kept without its time prefix; the logger is put back afterwards.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vastolin::cmd::testutil {

class LogCapture {
 public:
  LogCapture() {
    oldStderr_ = base::SetLogToStderr(false);
    oldSink_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(std::min(line.size(), kPrefixSize)));
    });
  }
  ~LogCapture() {
    base::SetLogSink(oldSink_);
    base::SetLogToStderr(oldStderr_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  // "2006/01/02 15:04:05.000000 "
  static constexpr size_t kPrefixSize = 27;
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::LogSink oldSink_;
  bool oldStderr_ = true;
};

}  // namespace vastolin::cmd::testutil
