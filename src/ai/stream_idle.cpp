#include "ai/stream_idle.h"

namespace vastolin::ai {

StreamIdleGuard::StreamIdleGuard(const base::Context& parent, base::Duration limit)
    : limit_(limit > base::Duration::zero() ? limit : DefaultStreamIdleTimeout), last_progress_(steadyNanos()) {
  auto child = base::WithCancel(parent);
  ctx_ = child.ctx;
  cancel_ = child.cancel;
  task_ = std::thread([this] { watch(); });
}

StreamIdleGuard::~StreamIdleGuard() { Close(); }

int64_t StreamIdleGuard::steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void StreamIdleGuard::Progress() { last_progress_.store(steadyNanos(), std::memory_order_relaxed); }

void StreamIdleGuard::Close() {
  cancel_();
  if (task_.joinable()) task_.join();
}

// Instead of restarting a timer at every progress signal, the task sleeps
// until the last progress plus the limit and looks again: the same deadline,
// without any hand-over between the relay and the watchdog.
void StreamIdleGuard::watch() {
  const int64_t limit = limit_.count();
  for (;;) {
    const int64_t now = steadyNanos();
    const int64_t last = last_progress_.load(std::memory_order_relaxed);
    const int64_t left = limit - (now - last);  // no overflow for any limit
    if (left <= 0) {
      // Marked before the cancellation, so a read that fails because of it
      // already sees the expiry.
      timed_out_.store(true);
      cancel_();
      return;
    }
    if (ctx_.WaitFor(base::Duration(left))) return;
  }
}

std::unique_ptr<StreamIdleGuard> NewStreamIdleGuard(const base::Context& parent, base::Duration limit) {
  return std::make_unique<StreamIdleGuard>(parent, limit);
}

}  // namespace vastolin::ai
