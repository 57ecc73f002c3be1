// Captures the process log while it lives: standard error off, every line
// kept as written (with its time prefix); the logger it replaced is put
// back afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vastolin::testing {

class LogCapture {
 public:
  LogCapture() {
    oldStderr_ = base::SetLogToStderr(false);
    oldSink_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    base::SetLogSink(std::move(oldSink_));
    base::SetLogToStderr(oldStderr_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, as written.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The lines so far without their time prefix, and forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::exchange(lines_, {});
    for (std::string& l : out) l.erase(0, std::min(l.size(), kPrefixSize));
    return out;
  }

  // The first line so far that contains text, as written; "" when none does.
  std::string Find(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return "";
  }

  // True once a line containing text was logged, within the limit.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(text) > 0; });
  }

  // The lines so far that contain text.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }

 private:
  // "2006/01/02 15:04:05.000000 "
  static constexpr size_t kPrefixSize = 27;

  int countLocked(std::string_view text) const {
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::LogSink oldSink_;
  bool oldStderr_ = true;
};

}  // namespace vastolin::testing
