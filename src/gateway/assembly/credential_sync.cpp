#include "gateway/assembly/credential_sync.h"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/timer.h"
#include "base/time_format.h"
#include "gateway/assembly/seat_configs.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/seats/credential_cache.h"

namespace vastolin::gateway {

base::Duration jitteredBy(base::Duration d, double u) {
  const double factor = 1 + 0.2 * (2 * u - 1);
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) * factor;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(ns)));
}

base::Duration jittered(base::Duration d) {
  static std::mutex mu;
  static std::mt19937_64 bits{std::random_device{}()};
  uint64_t draw = 0;
  {
    std::lock_guard lock(mu);
    draw = bits() >> 11;
  }
  return jitteredBy(d, std::ldexp(static_cast<double>(draw), -53));
}

void syncTenants(Config& cfg, const base::Context& ctx) {
  std::vector<std::pair<std::string, std::shared_ptr<tenantCredentialState>>> seats;
  {
    std::lock_guard lock(cfg.tenantMu);
    seats.assign(cfg.tenants.begin(), cfg.tenants.end());
  }
  for (const auto& [key, state] : seats) {
    if (ctx.Done()) return;
    std::lock_guard lock(state->mu);
    const base::Time now = cfg.seatNow();
    const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (state->token.empty() || nowUnix >= state->claims.ExpiresAt) continue;
    if (auto refreshed = refreshTenant(cfg, ctx, *state, key, now); !refreshed)
      base::Logf("background credential refresh failed: {}", refreshed.error());
  }
}

namespace {

// The sync task's rounds until ctx ends. Unlike the health loop, the timer
// is armed before the pass: the period runs from one pass start to the
// next, not from the end of a pass.
void seatSyncRounds(const base::Context& ctx, Config& cfg, base::Duration period,
                    const credentialSyncOptions& opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  while (!ctx.Done()) {
    const base::Duration wait = opts.jitter ? jitteredBy(period, opts.jitter()) : jittered(period);
    auto [round, due] = base::WithCancel(ctx);
    std::unique_ptr<base::Timer> timer = clock.AfterFunc(wait, [due = due] { due(); });
    syncTenants(cfg, ctx);
    round.Wait();
    timer->Stop();
    due();
  }
}

}  // namespace

CredentialSync& CredentialSync::operator=(CredentialSync&& other) noexcept {
  if (this != &other) {
    Stop();
    cancel_ = std::move(other.cancel_);
    task_ = std::move(other.task_);
  }
  return *this;
}

void CredentialSync::Stop() {
  cancel_();
  if (task_.joinable()) task_.join();
}

CredentialSync StartCredentialSync(const std::shared_ptr<Config>& cfg, const base::Context& ctx,
                                   credentialSyncOptions opts) {
  CredentialSync sync;
  if (!cfg) return sync;
  std::shared_ptr<credentialCache> made;
  {
    std::lock_guard lock(cfg->tenantMu);
    if (cfg->sync.started) return sync;
    cfg->sync.started = true;
    if (!cfg->sync.cache && cfg->toolCaps && !cfg->toolCaps->path().empty()) {
      const std::string path =
          (std::filesystem::path(cfg->toolCaps->path()).parent_path() / "credential-cache.bin").string();
      cfg->sync.cache = made = std::make_shared<credentialCache>(path, platformProtector());
      base::Logf("credential cache path={} protector={} offline_grace={}", path, cfg->sync.cache->prot->Name(),
                 base::FormatDuration(credentialOfflineGrace));
    }
  }
  // What writers that died before their rename left of the cache and of
  // its key goes, as the capability store does with its own; requests that
  // save meanwhile keep theirs, being young. Outside tenantMu, which
  // requests take to find the cache.
  if (made) made->removeStaleTemps();
  auto bound = base::WithCancel(ctx);
  sync.cancel_ = bound.cancel;
  try {
    sync.task_ = std::thread([cfg, task = bound.ctx, period = syncInterval, opts = std::move(opts)] {
      seatSyncRounds(task, *cfg, period, opts);
    });
  } catch (const std::system_error& e) {
    base::Logf("seat sync not started: {}", e.what());
  }
  return sync;
}

}  // namespace vastolin::gateway
