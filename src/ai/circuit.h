// The per-provider circuit breaker and the half-open probe ticket. A breaker
// opens after cbFailureThreshold failures without a success, refuses
// admissions until its window passes, then lets exactly one probe through;
// the probe's success closes it, its failure reopens it at once.
//
// Thread safety: a circuitBreaker is a plain value that the route health
// table (route_health.h) keeps under its lock; none of its methods lock. A
// probeTicket belongs to the one walk that took it and releases through the
// table's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/clock.h"

namespace vastolin::ai {

namespace internal {
// What frees a half-open probe (the route health table); a ticket holds it
// without knowing the table.
class probeReleaser {
 public:
  virtual void ReleaseProbe(std::string_view provider, uint64_t gen) = 0;

 protected:
  ~probeReleaser() = default;
};

inline constexpr int cbFailureThreshold = 3;
inline constexpr base::Duration cbDefaultOpenSec = std::chrono::seconds(60);

struct circuitBreaker {
  CircuitState state = CircuitState::Closed;
  int failures = 0;         // since the last success or reset
  base::Time openUntil;     // end of the open window; the epoch when none
  bool halfFlight = false;  // the single half-open probe is out
  uint64_t probeGen = 0;    // generation of the latest probe ticket

  // Admission at now. An open breaker whose window has passed, or a
  // half-open one with no probe out, hands out the probe: it becomes
  // half-open with the probe out and a new generation.
  bool allow(base::Time now);
  // One failure at now; openFor of 0 or less means cbDefaultOpenSec.
  void failure(base::Time now, base::Duration openFor);
  // Closed, no failures, no probe out, no open window.
  void reset();
  // The state as reported: an open breaker whose window has passed reads
  // as half-open.
  CircuitState stateAt(base::Time now) const;
  // Whether the breaker holds routes back at now: open within its window,
  // or half-open with the probe out.
  bool holdsBack(base::Time now) const;
};

// The half-open probe slot taken by one admission. Releasing it frees the
// probe when the breaker is still half-open with this very probe out; a
// ticket of an older generation frees nothing. Destruction releases, so a
// walk that ends by any path never leaves the probe taken. Move-only; the
// table (and so its router) must outlive it.
class probeTicket {
 public:
  probeTicket() = default;
  probeTicket(probeReleaser* r, std::string provider, uint64_t gen) : r_(r), provider_(std::move(provider)), gen_(gen) {}
  probeTicket(probeTicket&& other) noexcept;
  probeTicket& operator=(probeTicket&& other) noexcept;
  probeTicket(const probeTicket&) = delete;
  probeTicket& operator=(const probeTicket&) = delete;
  ~probeTicket() { release(); }

  // Idempotent: only the first call can free the probe.
  void release();

  bool held() const { return r_ != nullptr; }
  const std::string& provider() const { return provider_; }
  uint64_t gen() const { return gen_; }

 private:
  probeReleaser* r_ = nullptr;
  std::string provider_;  // the provider name as the admission got it
  uint64_t gen_ = 0;
};
}  // namespace internal

}  // namespace vastolin::ai
