#include "base/batch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

namespace vastolin::base::internal {

namespace {
// How long the writer lets items gather once the first of a burst arrives:
// at one request at a time a row and a log line come every few hundred
// microseconds, and writing each on its own costs more system calls than
// the request itself makes. Nobody waits for it: a flush, a close or a full
// queue cuts the gathering short.
constexpr std::chrono::milliseconds kGatherWindow{5};
}  // namespace

// The one thread that writes for every queue, and the state all queues
// share: one mutex, the writer's wake-up and the producers' progress.
class writerThread {
 public:
  static writerThread& get() {
    // Never destroyed: queues of objects that outlive main (the logger's)
    // keep using it while static objects go away.
    static writerThread* writer = [] {
      auto* w = new writerThread;
      ::pthread_atfork([] { get().mu.lock(); }, [] { get().mu.unlock(); }, [] { get().afterFork(); });
      return w;
    }();
    return *writer;
  }

  std::mutex mu;
  // Guarded by mu.
  std::vector<batchQueueCore*> queues;
  bool running = false;  // the thread was started
  bool failed = false;   // it could not be: producers write themselves
  bool idle = false;       // it waits for work
  bool woken = false;      // a producer has woken it since
  bool gathering = false;  // it lets a burst gather before writing it
  bool hurry = false;      // someone waits for it: write without gathering
  std::thread::id id{};
  // notify_one only when the writer is idle and not yet woken, so that a
  // producer makes at most one wake-up call per burst.
  std::condition_variable work;
  // Notified after a batch is taken and after it is written, when threads
  // wait on its queue: room for producers, progress for flushers.
  std::condition_variable progress;

  bool onWriter() const { return running && std::this_thread::get_id() == id; }

  // A caller is about to wait for the writer; mu is held.
  void hurryLocked() {
    hurry = true;
    if (idle || gathering) work.notify_one();
  }

  // Starts the thread if none runs; mu is held.
  void startLocked() {
    if (running || failed) return;
    try {
      std::thread t([this] { loop(); });
      id = t.get_id();
      t.detach();
      running = true;
    } catch (const std::system_error&) {
      failed = true;
    }
  }

  // Takes q's batch, writes it without mu, and counts it; mu is held (by
  // lock) before and after.
  void runBatch(batchQueueCore* q, std::unique_lock<std::mutex>& lock) {
    const size_t n = q->queued_;
    q->takeLocked();
    q->queued_ = 0;
    q->busy_ = true;
    if (q->waiters_ > 0) progress.notify_all();  // room
    lock.unlock();
    try {
      q->writeTaken();
    } catch (...) {
      // A write function that throws loses its batch, not the writer.
    }
    lock.lock();
    q->written_ += n;
    q->busy_ = false;
    if (q->waiters_ > 0) progress.notify_all();
  }

 private:
  writerThread() = default;

  bool anyQueuedLocked() const {
    for (const batchQueueCore* q : queues)
      if (q->queued_ > 0 && !q->busy_) return true;
    return false;
  }

  void loop() {
    std::unique_lock lock(mu);
    while (true) {
      if (!anyQueuedLocked()) {
        idle = true;
        woken = false;
        work.wait(lock);
        idle = false;
        continue;
      }
      if (!hurry) {
        gathering = true;
        work.wait_for(lock, kGatherWindow, [this] { return hurry; });
        gathering = false;
      }
      hurry = false;
      // By index: queues come and go while a batch is written unlocked.
      for (size_t i = 0; i < queues.size(); ++i) {
        batchQueueCore* q = queues[i];
        if (q->queued_ == 0 || q->busy_) continue;
        runBatch(q, lock);
      }
    }
  }

  // In the child of a fork: only the forking thread lives on, holding mu
  // (taken before the fork). The writer is gone, and so is whatever a
  // parent's thread waited for: the condition variables start anew.
  void afterFork() {
    running = false;
    failed = false;
    idle = false;
    woken = false;
    gathering = false;
    hurry = false;
    id = {};
    new (&work) std::condition_variable();
    new (&progress) std::condition_variable();
    for (batchQueueCore* q : queues) {
      q->dropLocked(q->busy_);
      q->queued_ = 0;
      q->busy_ = false;
      q->waiters_ = 0;
      q->written_ = q->pushed_;
    }
    mu.unlock();
  }
};

batchQueueCore::batchQueueCore(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {
  writerThread& w = writerThread::get();
  std::lock_guard lock(w.mu);
  w.queues.push_back(this);
}

batchQueueCore::~batchQueueCore() {
  writerThread& w = writerThread::get();
  std::lock_guard lock(w.mu);
  std::erase(w.queues, this);
}

int batchQueueCore::waiters() const {
  writerThread& w = writerThread::get();
  std::lock_guard lock(w.mu);
  return waiters_;
}

void batchQueueCore::waitForWriter(std::unique_lock<std::mutex>& lock) {
  writerThread& w = writerThread::get();
  ++waiters_;
  w.hurryLocked();
  w.progress.wait(lock);
  --waiters_;
}

std::unique_lock<std::mutex> batchQueueCore::beginPush() {
  writerThread& w = writerThread::get();
  std::unique_lock lock(w.mu);
  w.startLocked();
  // The writer never waits for itself.
  if (!w.onWriter()) {
    while (!closed_ && queued_ >= capacity_) {
      if (w.failed && !busy_) {
        w.runBatch(this, lock);
        continue;
      }
      waitForWriter(lock);
    }
  }
  if (closed_) lock.unlock();
  return lock;
}

void batchQueueCore::endPush(std::unique_lock<std::mutex> lock) {
  writerThread& w = writerThread::get();
  ++queued_;
  ++pushed_;
  if (w.failed) {
    // No writer: whoever finds the queue free writes it, until it is empty.
    while (queued_ > 0 && !busy_) w.runBatch(this, lock);
    return;
  }
  const bool wake = w.idle && !w.woken;
  if (wake) w.woken = true;
  lock.unlock();
  if (wake) w.work.notify_one();
}

void batchQueueCore::flush() {
  writerThread& w = writerThread::get();
  std::unique_lock lock(w.mu);
  const uint64_t target = pushed_;
  while (written_ < target) {
    // The writer, or producers without one, write the batch themselves;
    // the writer cannot wait for a batch of its own.
    if (w.onWriter() || w.failed) {
      if (busy_) {
        if (w.onWriter()) return;
        waitForWriter(lock);
      } else {
        w.runBatch(this, lock);
      }
      continue;
    }
    waitForWriter(lock);
  }
}

void batchQueueCore::close() {
  {
    writerThread& w = writerThread::get();
    std::lock_guard lock(w.mu);
    if (closed_) return;
    closed_ = true;
    // Producers waiting for room give up.
    w.progress.notify_all();
  }
  flush();
}

}  // namespace vastolin::base::internal
