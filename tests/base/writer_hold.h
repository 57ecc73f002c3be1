// Holds the process's writer thread (base/batch_queue.h) until released, so
// that a test sees what is still queued behind it: a queue of its own whose
// one batch waits on a gate. While held, no queue of the process is written.
#pragma once

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/batch_queue.h"
#include "base/gate.h"

namespace vastolin::testing {

class WriterHold {
 public:
  WriterHold() {
    queue_.Push(0);
    EXPECT_TRUE(entered_.Wait()) << "the writer thread did not take the hold";
  }
  ~WriterHold() { Release(); }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

  void Release() { release_.Open(); }

 private:
  Gate entered_, release_;
  // Last: its destructor waits for the held batch, which Release ends.
  base::BatchQueue<int> queue_{1, [this](std::vector<int>&) {
                                 entered_.Open();
                                 (void)release_.Wait(std::chrono::minutes(2));
                               }};
};

}  // namespace vastolin::testing
