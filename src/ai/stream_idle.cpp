#include "ai/stream_idle.h"

namespace vastolin::ai {

StreamIdleGuard::StreamIdleGuard(const base::Context& parent, base::Duration limit, base::Clock& clock)
    : clock_(clock),
      limit_(limit > base::Duration::zero() ? limit : DefaultStreamIdleTimeout),
      last_progress_(monotonicNanos()) {
  auto child = base::WithCancel(parent);
  ctx_ = child.ctx;
  cancel_ = child.cancel;
  arm(limit_.count());
}

StreamIdleGuard::~StreamIdleGuard() { Close(); }

int64_t StreamIdleGuard::monotonicNanos() const { return clock_.Monotonic().count(); }

void StreamIdleGuard::Progress() { last_progress_.store(monotonicNanos(), std::memory_order_relaxed); }

void StreamIdleGuard::Close() {
  std::unique_ptr<base::Timer> timer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer = std::move(timer_);
  }
  cancel_();
  // Outside the lock: a callback that is running may be waiting for it.
  if (timer) timer->Stop();
}

void StreamIdleGuard::arm(int64_t leftNanos) {
  std::unique_ptr<base::Timer> previous;
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The timer being replaced may be the one whose callback is running this;
  // it is destroyed after the lock is released (declared first), and a
  // timer may be destroyed from inside its own callback.
  previous = std::move(timer_);
  timer_ = clock_.AfterFunc(base::Duration(leftNanos), [this] { check(); });
}

// Instead of restarting a timer at every progress signal, the callback
// compares the last progress with the limit when it comes due: the same
// deadline, without any hand-over between the relay and the watchdog.
void StreamIdleGuard::check() {
  const int64_t now = monotonicNanos();
  const int64_t last = last_progress_.load(std::memory_order_relaxed);
  const int64_t left = limit_.count() - (now - last);  // no overflow for any limit
  if (left > 0) {
    arm(left);
    return;
  }
  // Marked before the cancellation, so a read that fails because of it
  // already sees the expiry.
  timed_out_.store(true);
  cancel_();
}

std::unique_ptr<StreamIdleGuard> NewStreamIdleGuard(const base::Context& parent, base::Duration limit,
                                                    base::Clock& clock) {
  return std::make_unique<StreamIdleGuard>(parent, limit, clock);
}

}  // namespace vastolin::ai
