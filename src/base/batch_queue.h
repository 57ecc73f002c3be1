// Writing behind the caller. A BatchQueue<T> is a bounded FIFO whose items
// one process-wide writer thread hands to the queue's write function, oldest
// first and as many as are queued at once, so a producer makes no write of
// its own and a busy queue is written with one call per batch. Every queue of
// the process shares the one thread: a request that logs a line and records
// a usage row wakes it once, and once woken it lets a burst gather for a few
// milliseconds before writing it. A full queue makes its producer wait for room,
// so nothing is dropped; Flush waits until everything queued before it is
// written, and Close (and so the destructor) writes what is queued and
// refuses items from then on.
//
// Thread safety: Push, Flush and Close are safe from any thread. A queue's
// write function runs on the writer thread, one batch at a time and never
// two queues' at once; it may push to any queue (the writer never waits for
// room, so its own pushes can take a queue past its capacity by what one
// batch adds) and Flush another queue (which it then writes itself), but
// must not Close one. Should the thread fail to start, each producer writes
// the batch it completes itself. In a child made by fork the writer starts
// afresh, and what was queued at the fork is left to the parent to write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vastolin::base {

namespace internal {

// The part of a queue that the writer thread sees. Its state is guarded by
// the writer's one mutex.
class batchQueueCore {
 public:
  batchQueueCore(const batchQueueCore&) = delete;
  batchQueueCore& operator=(const batchQueueCore&) = delete;

  // Threads waiting on the queue (producers for room, flushers and closers
  // for their items), for tests.
  int waiters() const;

 protected:
  explicit batchQueueCore(size_t capacity);
  virtual ~batchQueueCore();

  // Waits for room and returns the writer's lock held; an unlocked lock
  // once the queue is closed (the item is then refused).
  std::unique_lock<std::mutex> beginPush();
  // Counts the item just queued under lock, releases it and wakes the writer.
  void endPush(std::unique_lock<std::mutex> lock);
  void flush();
  void close();
  // Waits, under the writer's lock, until the writer has made progress,
  // telling it not to let the items gather.
  void waitForWriter(std::unique_lock<std::mutex>& lock);

 private:
  friend class writerThread;
  // Under the writer's lock: moves what is queued into the batch.
  virtual void takeLocked() = 0;
  // Without it: writes the batch taken and empties it.
  virtual void writeTaken() = 0;
  // Under the writer's lock, in a forked child: forgets what was queued;
  // writing when the writer held the batch at the fork.
  virtual void dropLocked(bool writing) = 0;

  const size_t capacity_;
  // Guarded by the writer's mutex.
  size_t queued_ = 0;
  uint64_t pushed_ = 0;   // items queued since the queue began
  uint64_t written_ = 0;  // of those, written
  bool busy_ = false;     // a batch is being written
  bool closed_ = false;
  int waiters_ = 0;       // threads waiting on the queue
};

}  // namespace internal

template <class T>
class BatchQueue final : public internal::batchQueueCore {
 public:
  // Writes a batch, oldest item first; may leave the items moved from.
  using WriteFunc = std::function<void(std::vector<T>& batch)>;

  // capacity 0 counts as 1.
  BatchQueue(size_t capacity, WriteFunc write) : batchQueueCore(capacity), write_(std::move(write)) {}
  ~BatchQueue() override { close(); }

  // Queues item, waiting while the queue is full; false once closed.
  bool Push(T item) {
    return Emplace([&]() -> T&& { return std::move(item); });
  }
  // Queues make(), called under the queue's lock once there is room, so that
  // what it reads (a clock, a counter) is in the order of the queue.
  template <class Make>
  bool Emplace(Make&& make) {
    std::unique_lock<std::mutex> lock = beginPush();
    if (!lock.owns_lock()) return false;
    queued_items_.push_back(make());
    endPush(std::move(lock));
    return true;
  }
  // Returns once every item queued before the call is written.
  void Flush() { flush(); }
  // Writes what is queued, then refuses further items.
  void Close() { close(); }

 private:
  void takeLocked() override { std::swap(batch_, queued_items_); }
  void writeTaken() override {
    write_(batch_);
    batch_.clear();
  }
  void dropLocked(bool writing) override {
    queued_items_.clear();
    // The writer may have died halfway through the batch (writing it, or
    // clearing it): whatever state it left is not ours to free, so the
    // batch is let go of as it stands.
    if (writing)
      new (&batch_) std::vector<T>();
    else
      batch_.clear();
  }

  const WriteFunc write_;
  std::vector<T> queued_items_;  // guarded by the writer's mutex
  std::vector<T> batch_;         // the writer's own while busy_
};

}  // namespace vastolin::base
