// Waiting in tests for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace vastolin::testing {

// Checks cond until it holds (true) or limit passes (false), pausing
// between checks: by pause, or only yielding when pause is zero (for
// conditions that come within microseconds).
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (pause.count() == 0)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace vastolin::testing
