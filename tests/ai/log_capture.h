// Captures the process log for the length of a test: standard error off,
// every line kept as written; the logger is put back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vastolin::ai::testing {

class LogCapture {
 public:
  LogCapture() {
    oldStderr_ = base::SetLogToStderr(false);
    old_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    base::SetLogSink(old_);
    base::SetLogToStderr(oldStderr_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  base::LogSink old_;
  bool oldStderr_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vastolin::ai::testing
