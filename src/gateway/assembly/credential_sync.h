// The background seat sync: started once by the server after it listens, it
// makes the configuration's protected credential cache and refreshes every
// seat with an unexpired credential about once a minute, the first pass at
// once, until its context ends or its handle stops it.
//
// Thread safety: StartCredentialSync returns at once; one sync task per
// configuration. A pass copies the seat table under tenantMu, releases it
// and then takes each seat's mu in turn, so a background refresh never
// overlaps a request's refresh of the same seat. A CredentialSync handle
// belongs to the one thread that started the sync.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace vastolin::gateway {

struct Config;

inline constexpr base::Duration credentialSyncInterval = std::chrono::seconds(60);
// The period of the sync; tests may replace it before the sync starts.
inline base::Duration syncInterval = credentialSyncInterval;

// d × (1 + 0.2 × (2u − 1)) in double precision, truncated to whole
// nanoseconds: within [0.8 d, 1.2 d], the top reached only where the
// product rounds up (a u just below 1 gives 72 s of 60 s). jittered draws u
// from 53 random bits.
base::Duration jitteredBy(base::Duration d, double u);
base::Duration jittered(base::Duration d);

// One pass: refreshes every seat whose stored token is set and whose
// credential has not expired at the seat clock's now, logging a failure.
void syncTenants(Config& cfg, const base::Context& ctx);

// The clock of the wait between passes and the draw of u for jitteredBy;
// empty ones are the system clock and the draw of jittered.
struct credentialSyncOptions {
  base::Clock* clock = nullptr;
  std::function<double()> jitter{};
};

// Owns the sync task: Stop (and the destructor) ends its context and waits
// for it, so a pass never outlives the server that began it.
class CredentialSync {
 public:
  CredentialSync() = default;
  CredentialSync(CredentialSync&& other) noexcept = default;
  CredentialSync& operator=(CredentialSync&& other) noexcept;
  ~CredentialSync() { Stop(); }

  void Stop();
  // A sync task was started and has not been stopped.
  bool running() const { return task_.joinable(); }

 private:
  friend CredentialSync StartCredentialSync(const std::shared_ptr<Config>& cfg, const base::Context& ctx,
                                            credentialSyncOptions opts);
  base::CancelFunc cancel_{};
  std::thread task_{};
};

// Starts the seat sync of cfg, ending with ctx or with the handle; only the
// first call of a configuration does anything (later ones hand back an
// empty handle). The cache is made beside the capability store's file,
// announced in the log, and the stale temporary files of the cache and of
// its key are removed; without one the sync runs alone. Each round arms a
// timer of jitteredBy(syncInterval, u), runs a pass and waits for the
// timer, so a pass longer than the period is followed by the next at once.
CredentialSync StartCredentialSync(const std::shared_ptr<Config>& cfg, const base::Context& ctx,
                                   credentialSyncOptions opts = {});

}  // namespace vastolin::gateway
