/*
 * Runs a three-state breaker on the times its callers pass in, with no timer of its own: an open
 * breaker becomes half-open only when allow is called at or after openUntil. That call takes the
 * single probe and raises probeGen; failure or reset then ends the probe. A probeTicket carries
 * the generation back to its releaser.
 */
#include "ai/circuit.h"

#include <utility>

namespace vastolin::ai {

using namespace internal;

bool circuitBreaker::allow(base::Time now) {
  switch (state) {
    case CircuitState::Closed:
      return true;
    case CircuitState::Open:
      // The end is exclusive: with openUntil at 100, 99 is refused and 100 admitted, as stateAt
      // and holdsBack also read it.
      if (now < openUntil) return false;
      break;  // the window has passed: this admission is the probe
    case CircuitState::HalfOpen:
      if (halfFlight) return false;
      break;
  }
  state = CircuitState::HalfOpen;
  halfFlight = true;
  ++probeGen;
  return true;
}

void circuitBreaker::failure(base::Time now, base::Duration openFor) {
  if (openFor <= base::Duration::zero()) openFor = cbDefaultOpenSec;
  switch (state) {
    case CircuitState::Closed:
      if (++failures >= cbFailureThreshold) {
        state = CircuitState::Open;
        openUntil = base::DeadlineAfter(now, openFor);
        halfFlight = false;
      }
      return;
    case CircuitState::Open:
      // The count that opened the breaker is kept, so a late failure restarts the window from now.
      if (++failures >= cbFailureThreshold) openUntil = base::DeadlineAfter(now, openFor);
      return;
    case CircuitState::HalfOpen:
      // The probe failed: one failure reopens at once.
      state = CircuitState::Open;
      openUntil = base::DeadlineAfter(now, openFor);
      halfFlight = false;
      failures = cbFailureThreshold;
      return;
  }
}

// Leaves probeGen alone, so a ticket from before the reset cannot match a later probe.
void circuitBreaker::reset() {
  state = CircuitState::Closed;
  failures = 0;
  halfFlight = false;
  openUntil = base::Time();
}

CircuitState circuitBreaker::stateAt(base::Time now) const {
  if (state == CircuitState::Open && now >= openUntil) return CircuitState::HalfOpen;
  return state;
}

bool circuitBreaker::holdsBack(base::Time now) const {
  if (state == CircuitState::Open) return now < openUntil;
  return state == CircuitState::HalfOpen && halfFlight;
}

// ---------------------------------------------------------------------------

probeTicket::probeTicket(probeTicket&& other) noexcept
    : r_(std::exchange(other.r_, nullptr)), provider_(std::move(other.provider_)), gen_(other.gen_) {}

probeTicket& probeTicket::operator=(probeTicket&& other) noexcept {
  if (this != &other) {
    // Frees the probe held so far before its provider and generation are overwritten.
    release();
    r_ = std::exchange(other.r_, nullptr);
    provider_ = std::move(other.provider_);
    gen_ = other.gen_;
  }
  return *this;
}

void probeTicket::release() {
  // Cleared before the call, so a repeated release or the destructor finds null and does nothing.
  probeReleaser* r = std::exchange(r_, nullptr);
  if (r != nullptr) r->ReleaseProbe(provider_, gen_);
}

}  // namespace vastolin::ai
