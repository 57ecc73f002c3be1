// Contexts carry cancellation, an optional deadline and typed values across
// API boundaries, in the manner of request-scoped contexts: every wait, sleep
// and upstream call takes one. A child context ends when its parent ends.
//
// Thread safety: Context is a cheap, immutable handle; copies may be used from
// any thread. Cancel functions and callback registrations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::base {

// The two ways a context ends; compare with Is.
inline const Error ErrContextCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// A key for a typed context value; identity is the key object's address, so
// declare keys as namespace-scope constants.
template <class T>
struct ContextKey {
  const char* name = "";
};

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

class CancelCallback;

class Context {
 public:
  // The background context: never ends, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context has ended (non-blocking).
  bool Done() const;
  // Empty while live; ErrContextCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Time> Deadline() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Blocks until the context ends or d has passed; true when it ended.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends. Never returns for a context that cannot end.
  void Wait() const;

  // Runs fn once when the context ends; at once, on this thread, when it has
  // already ended. Dropping (or Remove-ing) the registration unregisters fn.
  [[nodiscard]] CancelCallback OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  std::shared_ptr<const internal::ContextNode> node_;
};

// Unregisters a cancellation callback when removed or destroyed. If the
// callback is running on another thread, Remove waits for it to return, so the
// state it touches may be destroyed right after.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  ~CancelCallback() { Remove(); }
  void Remove();

 private:
  friend class Context;
  CancelCallback(std::shared_ptr<internal::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

// Ends its context with ErrContextCanceled; later calls do nothing. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::CancelState> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded at the deadline (or the parent's, if earlier),
// by the time and a timer of the clock given (the system clock when none is).
ContextWithCancel WithDeadline(const Context& parent, Time deadline);
ContextWithCancel WithDeadline(const Context& parent, Time deadline, Clock& clock);
ContextWithCancel WithTimeout(const Context& parent, Duration timeout);
ContextWithCancel WithTimeout(const Context& parent, Duration timeout, Clock& clock);
// The parent's values, but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return internal::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for d unless ctx ends first; returns ctx.Err() when it did.
Error SleepContext(const Context& ctx, Duration d);
// The same, with d measured by a timer of clock, so that a test moves the
// sleep on with a FakeClock.
Error SleepContext(const Context& ctx, Duration d, Clock& clock);

}  // namespace vastolin::base
