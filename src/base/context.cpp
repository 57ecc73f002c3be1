/*
 * Keeps a context as a chain of nodes linked to their parents, with what can change, the end and
 * its reason, in a separate shared CancelState. A cancellable child has a state of its own and
 * registers a callback on its parent's state, so an end travels down the tree, reason included, on
 * the thread that cancelled. Value nodes share the parent's state, and lookups walk the chain
 * upward. Deadline timers and CancelFunc both go through CancelState::Cancel, where the first call
 * decides the error.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <atomic>

#include "base/timer.h"

namespace vastolin::base {

namespace internal {

struct CancelState {
  // Set after err and under mu, so Done can look without the lock, and an Err call made after Done
  // returned true finds the reason.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  Error err;
  bool running_callbacks = false;
  std::thread::id runner;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::unique_ptr<Timer> timer;

  // The parent's state and our registration there, set once at creation.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_registration = 0;

  Error ErrLocked() {
    std::lock_guard lock(mu);
    return err;
  }

  // Registers fn; returns 0 (after running fn) when already ended.
  uint64_t Register(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    // Outside mu, because fn may come back to this state, as a child's callback does through
    // ErrLocked.
    fn();
    return 0;
  }

  // If Cancel has already taken the callback, this waits until the whole batch has returned, not
  // just the one asked about. The thread running the batch does not wait, or a callback removing
  // its own registration would block forever.
  void Unregister(uint64_t id) {
    if (id == 0) return;
    std::unique_lock lock(mu);
    if (callbacks.erase(id)) return;
    if (running_callbacks && runner != std::this_thread::get_id())
      cv.wait(lock, [&] { return !running_callbacks; });
  }

  // The first call wins: it fixes err and takes the callbacks and the timer under mu, then works
  // without the lock. Waiters are woken before the callbacks run, and these run in order of
  // registration, since ids rise and the map is sorted by them.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> to_run;
    std::unique_ptr<Timer> stopped_timer;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      done.store(true, std::memory_order_release);
      to_run.swap(callbacks);
      // Taken out so that Stop runs without mu: the timer's callback may be blocked on mu in a
      // Cancel of its own, and Stop waits for that callback.
      stopped_timer = std::move(timer);
      running_callbacks = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    // Stopping is safe from the timer's own callback: Stop does not wait then.
    if (stopped_timer) stopped_timer->Stop();
    if (parent) parent->Unregister(parent_registration);
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu);
      running_callbacks = false;
    }
    cv.notify_all();
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or self)
  std::optional<Time> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

struct ContextFactory {
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
  static CancelFunc Cancel(std::shared_ptr<CancelState> st) { return CancelFunc(std::move(st)); }

  static ContextWithCancel NewCancelChild(const Context& parent, std::optional<Time> deadline) {
    auto st = std::make_shared<CancelState>();
    auto node = std::make_shared<ContextNode>();
    const auto& pnode = parent.node_;
    node->parent = pnode;
    node->cancel = st;
    node->deadline = deadline;
    if (pnode && pnode->cancel) {
      st->parent = pnode->cancel;
      // Weak, because the child's state owns a pointer to the parent's: a strong one here would
      // close a cycle.
      std::weak_ptr<CancelState> weak = st;
      CancelState* pstate = pnode->cancel.get();
      // The parent runs this while it is alive, so the raw pointer is valid.
      st->parent_registration = pnode->cancel->Register([weak, pstate] {
        if (auto child = weak.lock()) child->Cancel(pstate->ErrLocked());
      });
    }
    return {Context(std::move(node)), CancelFunc(st)};
  }
};

Context::Context() = default;

bool Context::Done() const {
  return node_ && node_->cancel && node_->cancel->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!node_ || !node_->cancel) return Error();
  return node_->cancel->ErrLocked();
}

std::optional<Time> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

// The nearest node wins, so a child's value hides an ancestor's under the same key. Nodes made
// without a value have a null key, which no key object's address equals.
const void* Context::FindValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

bool Context::WaitFor(Duration d) const {
  if (!node_ || !node_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto& st = *node_->cancel;
  std::unique_lock lock(st.mu);
  return st.cv.wait_for(lock, d, [&] { return static_cast<bool>(st.err); });
}

void Context::Wait() const {
  if (!node_ || !node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto& st = *node_->cancel;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return static_cast<bool>(st.err); });
}

CancelCallback Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return CancelCallback();
  uint64_t id = node_->cancel->Register(std::move(fn));
  if (id == 0) return CancelCallback();
  return CancelCallback(node_->cancel, id);
}

CancelCallback::CancelCallback(CancelCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    Remove();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelCallback::Remove() {
  if (state_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrContextCanceled);
}

ContextWithCancel WithCancel(const Context& parent) {
  return ContextFactory::NewCancelChild(parent, parent.Deadline());
}

ContextWithCancel WithDeadline(const Context& parent, Time deadline) {
  return WithDeadline(parent, deadline, SystemClock());
}

ContextWithCancel WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  auto parent_deadline = parent.Deadline();
  // The parent ends the child early enough, so no timer is armed: with the parent due at 5 s and 9
  // s asked for, the child ends at 5 s and reports that deadline.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto child = ContextFactory::NewCancelChild(parent, deadline);
  const auto& st = ContextFactory::Node(child.ctx)->cancel;
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    st->Cancel(ErrDeadlineExceeded);
    return child;
  }
  std::weak_ptr<CancelState> weak = st;
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(st->mu);
    // Cancel collects the timer only once, so one stored after it would stay armed until the state
    // is destroyed.
    if (!st->err) {
      st->timer = std::move(timer);
      return child;
    }
  }
  // Ended (through the parent) before the timer was stored.
  timer->Stop();
  return child;
}

ContextWithCancel WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, timeout, SystemClock());
}

ContextWithCancel WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, DeadlineAfter(clock.Now(), timeout), clock);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextFactory::Node(parent);
  // No cancel state and no deadline: values are still found through parent.
  return ContextFactory::Make(std::move(node));
}

Context internal::WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  const auto& pnode = ContextFactory::Node(parent);
  node->parent = pnode;
  if (pnode) {
    node->cancel = pnode->cancel;
    node->deadline = pnode->deadline;
  }
  node->key = key;
  node->value = std::move(value);
  return ContextFactory::Make(std::move(node));
}

Error SleepContext(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

Error SleepContext(const Context& ctx, Duration d, Clock& clock) {
  // The timer ends only this child, so Wait returns after d or when ctx ends, and ctx.Err() stays
  // empty if ctx is still live. With a FakeClock another thread must move the time, as this one is
  // blocked.
  auto [slept, wake] = WithCancel(ctx);
  std::unique_ptr<Timer> timer = clock.AfterFunc(d, [wake = wake] { wake(); });
  slept.Wait();
  timer->Stop();
  return ctx.Err();
}

}  // namespace vastolin::base
