#include "ai/circuit.h"

#include <utility>

#include "ai/router.h"

namespace vastolin::ai {

using namespace internal;

bool circuitBreaker::allow(base::Time now) {
  switch (state) {
    case CircuitState::Closed:
      return true;
    case CircuitState::Open:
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
    release();
    r_ = std::exchange(other.r_, nullptr);
    provider_ = std::move(other.provider_);
    gen_ = other.gen_;
  }
  return *this;
}

void probeTicket::release() {
  LLMRouter* r = std::exchange(r_, nullptr);
  if (r != nullptr) r->releaseProbe(provider_, gen_);
}

// ---------------------------------------------------------------------------
// The router's breakers. Windows are read on the router's clock, the same
// clock that admission uses, so a replaced clock drives both alike.

circuitBreaker& LLMRouter::circuitLocked(const std::string& pkey) { return circuits[pkey]; }

void LLMRouter::releaseProbe(std::string_view provider, uint64_t gen) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu);
  auto it = circuits.find(pk);
  if (it == circuits.end()) return;
  circuitBreaker& cb = it->second;
  if (cb.state == CircuitState::HalfOpen && cb.halfFlight && cb.probeGen == gen) cb.halfFlight = false;
}

void LLMRouter::cbSuccess(std::string_view provider) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu);
  circuitLocked(pk).reset();
}

void LLMRouter::cbFailure(std::string_view provider, base::Duration openFor) {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu);
  circuitLocked(pk).failure(clock(), openFor);
}

CircuitState LLMRouter::CircuitStateOf(std::string_view provider) const {
  const std::string pk = providerKey(provider);
  std::lock_guard lock(mu);
  auto it = circuits.find(pk);
  if (it == circuits.end()) return CircuitState::Closed;
  return it->second.stateAt(clock());
}

}  // namespace vastolin::ai
