/*
 * Checks through a recording write function that a BatchQueue hands over its items in order, in
 * batches no larger than its capacity, and off the producer's thread. A WriterHold keeps the
 * writer from taking items, so a test can fill the queue or block a caller, look at the state, and
 * then let the writer go on. Flush comes before the final look at the batches, since writing
 * happens on another thread.
 */
#include "base/batch_queue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/writer_hold.h"

namespace vastolin::base {
namespace {

using ::testing::ElementsAre;
using vastolin::testing::WriterHold;

// A queue that keeps every batch it was given.
class recordingQueue {
 public:
  // Runs on the writer thread while a test may be reading the record, hence the lock.
  explicit recordingQueue(size_t capacity) : queue(capacity, [this](std::vector<int>& batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
  }) {}
  std::vector<std::vector<int>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Takes mu_ through batches(), so it must not be called with mu_ held: the mutex is not
  // recursive.
  size_t items() {
    size_t n = 0;
    for (const auto& b : batches()) n += b.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> batches_;

 public:
  BatchQueue<int> queue;  // last: drained before the record goes
};

TEST(BatchQueueTest, ItemsQueuedWhileTheWriterIsBusyGoInOneBatchInOrder) {
  recordingQueue q(64);
  {
    // The inner scope ends the hold before Flush, which needs the writer to run.
    WriterHold hold;
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(q.queue.Push(i));
    EXPECT_TRUE(q.batches().empty()) << "written on the producer's thread";
  }
  q.queue.Flush();
  EXPECT_THAT(q.batches(), ElementsAre(std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(BatchQueueTest, EveryProducersItemsArriveOnceAndInItsOrder) {
  constexpr int kThreads = 4, kItems = 2000;
  recordingQueue q(16);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      // Each producer has its own range of numbers, so an item names its producer and its place:
      // 4003 is item 3 of producer 2.
      for (int i = 0; i < kItems; ++i) q.queue.Push(t * kItems + i);
    });
  for (auto& p : producers) p.join();
  q.queue.Flush();
  std::map<int, int> next;
  size_t total = 0;
  for (const auto& batch : q.batches()) {
    EXPECT_LE(batch.size(), 16u);
    for (int item : batch) {
      const int t = item / kItems;
      // A new map entry starts at 0, so a lost, repeated or reordered item breaks the count for
      // its producer.
      EXPECT_EQ(item % kItems, next[t]++) << "producer " << t;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kItems));
}

TEST(BatchQueueTest, AFullQueueMakesTheProducerWaitForRoom) {
  recordingQueue q(2);
  WriterHold hold;
  ASSERT_TRUE(q.queue.Push(1));
  ASSERT_TRUE(q.queue.Push(2));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.queue.Push(3);
    pushed = true;
  });
  // Also ends once the push has gone through, so that the check below reports it rather than a
  // timeout.
  ASSERT_TRUE(vastolin::testing::Eventually([&] { return pushed || q.queue.waiters() == 1; }));
  EXPECT_FALSE(pushed) << "a third item went into a queue of two";
  hold.Release();
  producer.join();
  q.queue.Flush();
  // The writer took the two, which made room for the third.
  EXPECT_THAT(q.batches(), ElementsAre(std::vector<int>{1, 2}, std::vector<int>{3}));
}

TEST(BatchQueueTest, CloseWritesWhatIsQueuedThenRefusesItems) {
  recordingQueue q(8);
  WriterHold hold;
  for (int i = 1; i <= 5; ++i) q.queue.Push(i);
  size_t writtenAtClose = 0;
  std::thread closer([&] {
    q.queue.Close();
    // Counted as soon as Close returns, with no Flush between; the join below makes the plain
    // variable readable.
    writtenAtClose = q.items();
  });
  ASSERT_TRUE(vastolin::testing::Eventually([&] { return q.queue.waiters() == 1; })) << "Close did not wait for the queued items";
  EXPECT_EQ(q.items(), 0u);
  hold.Release();
  closer.join();
  EXPECT_EQ(writtenAtClose, 5u);
  EXPECT_FALSE(q.queue.Push(6));
  q.queue.Flush();
  EXPECT_EQ(q.items(), 5u);
}

TEST(BatchQueueTest, TheWriterNeitherWaitsForRoomNorForItself) {
  // A write function that queues more than the other queue holds and flushes
  // it: on the writer thread neither may wait, or nothing moves again.
  recordingQueue small(1);
  // Declared after small, so it is destroyed first: its write function uses small.
  BatchQueue<int> outer(4, [&](std::vector<int>& batch) {
    for (int item : batch) {
      small.queue.Push(item * 10);
      // With room for one item, the second push finds the queue full: item 1 queues 10, then 11.
      small.queue.Push(item * 10 + 1);
    }
    small.queue.Flush();
  });
  outer.Push(1);
  outer.Push(2);
  outer.Flush();
  std::vector<int> all;
  for (const auto& b : small.batches()) all.insert(all.end(), b.begin(), b.end());
  EXPECT_THAT(all, ElementsAre(10, 11, 20, 21));
}

TEST(BatchQueueTest, AForkedChildWritesWithAWriterOfItsOwn) {
  recordingQueue q(8);
  WriterHold hold;  // the parent's writer stays stuck across the fork
  q.queue.Push(1);  // queued in the parent: the parent's to write
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child has its own copy of the record, so its verdict travels as the exit status; _exit
  // skips the exit handlers inherited from the parent.
  if (pid == 0) {
    q.queue.Push(2);
    q.queue.Flush();
    const auto batches = q.batches();
    ::_exit(batches == std::vector<std::vector<int>>{{2}} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's item was not written, or the parent's was written twice";
  hold.Release();
  q.queue.Flush();
  EXPECT_THAT(q.batches(), ElementsAre(std::vector<int>{1}));
}

}  // namespace
}  // namespace vastolin::base
