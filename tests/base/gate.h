// A one-way latch for tests: opened once, waited on by any number of
// threads with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vastolin::testing {

// A one-way latch: opened once, waited on by any number of threads.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when the gate opened within timeout.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vastolin::testing
