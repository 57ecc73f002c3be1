// A clean-up run when a scope is left, however it is left (return, an
// early error, an exception).
//
// Thread safety: a guard belongs to the scope that declares it.
#pragma once

#include <utility>

namespace vastolin::base {

// Runs fn once, from the destructor. Neither copied nor moved, so the
// clean-up cannot run twice or from another scope.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F fn_;
};

}  // namespace vastolin::base
