// Shared pieces of the tool-capability store tests: a fixed clock, captured
// log lines, and a count of the file writes of the stores it makes (through
// the hook that runs after each temporary file is written).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/test_time.h"
#include "base/time_format.h"
#include "gateway/capabilities/capabilities.h"

namespace vastolin::gateway::testing {

using vastolin::testing::At;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldStderr_ = base::SetLogToStderr(false);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetLogSink({});
    base::SetLogToStderr(oldStderr_);
  }

  // A store on path (blank: no file) reading the fixed clock, whose file
  // writes Writes counts.
  std::unique_ptr<toolCapabilities> Store(const std::string& path = {}) {
    auto caps = std::make_unique<toolCapabilities>(path);
    caps->setNow(clock_.Func());
    caps->onTempWritten([this](const std::string&) { ++writes_; });
    return caps;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Captured lines that contain text.
  std::vector<std::string> LinesWith(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  int Writes() const { return writes_.load(); }

  base::FakeClock clock_{At("2031-11-07T13:33:22.75Z")};

 private:
  bool oldStderr_ = true;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> writes_{0};
};

}  // namespace vastolin::gateway::testing
