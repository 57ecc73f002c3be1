// Seat configurations: the seat table of a shared configuration, and for
// each seat whose credential asks for provider credentials a configuration
// and router of its own, built from the bundle that its issuer's
// credentials endpoint supplies merged over the local catalog. A seat's
// configuration is reused for 30 s (never past its bundle's expiry) and then
// refreshed by its next request; running cooldowns survive a rebuild.
//
// Thread safety: forRequest may run on many
// request threads. Locks are taken in this order: a seat's mu, then
// tenantMu; tenantMu is never held while a seat's mu is taken, and a seat's
// mu is held across its fetch (at most 8 s), so one seat never fetches
// twice at once while other seats and the shared configuration go on. A
// seat configuration, once built, is never changed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/seats/provider_definitions.h"
#include "gateway/seats/request_credential.h"

namespace vastolin::gateway {

struct Config;

// The configuration that serves a request: the shared one (cfg), or the
// seat's own, built or refreshed now when its credential asks for provider
// credentials.
base::Result<std::shared_ptr<Config>> forRequest(const std::shared_ptr<Config>& cfg, const base::Context& ctx);

// How long a seat configuration is reused without asking the endpoint.
inline constexpr base::Duration providerCredentialRefresh = std::chrono::seconds(30);
// The seats a configuration keeps at most; a full table makes room from
// the seats that hold no configuration or an expired one.
inline constexpr size_t maxTenantCredentialRouters = 64;

// One seat of the table.
struct tenantCredentialState {
  std::mutex mu;
  // ---- State below is protected by mu.
  std::shared_ptr<Config> cfg{};             // the seat's configuration, or none
  std::array<uint8_t, 32> fingerprint{};     // of the bundle that built cfg
  base::Time refreshAfter{};                 // cfg is reused until then
  std::optional<base::Time> grantExpires{};  // cfg may serve until then; none: never set
  // The latest credential and endpoint seen for the seat: every request
  // overwrites them, so a refresh uses the newest token.
  std::string token{};
  credentialClaims claims{};
  std::string endpoint{};

  // Under the shared configuration's tenantMu: its tenantUses count at the
  // seat's latest request, which orders the seats by use.
  uint64_t lastUse = 0;
};

// Refreshes one seat whose mu the caller holds, at the seat clock's now: a
// revoked credential (the endpoint answered 401 or 403) clears the seat
// and fails with errCredentialRevoked; another failure keeps serving an
// unexpired configuration; a bundle that cannot be built fails and leaves
// the seat as it was. A credential past its expiry is not sent to the
// endpoint, and fails with errCredentialExpired where nothing serves.
base::Result<std::shared_ptr<Config>> refreshTenant(const Config& shared, const base::Context& ctx,
                                                    tenantCredentialState& state, const std::string& key,
                                                    base::Time now);

// A seat configuration, assembled (gateway_assembly.h) from the shared
// settings with the merged provider list (split into key slots by the seat's
// keys alone), no local keys, the bundle's keys as RemoteKeys, server-managed
// key slots and the parts it shares with the shared configuration
// (sharedPartsOf: seams, fence resolver, capability store, endpoint table,
// response store, usage ledger, ranking source and a copy of the ranking in
// use). The router's error is returned.
base::Result<std::shared_ptr<Config>> buildTenantConfig(const Config& shared,
                                                        const std::map<std::string, std::vector<std::string>>& keys,
                                                        const std::vector<providerDefinition>& definitions);

// Copies the running cooldowns of providers whose entry and seat keys did
// not change from old's router to next's, each for what is left of its
// provider's cooldown. Nothing without both routers.
void carryRouterState(const Config* old, const Config* next);

}  // namespace vastolin::gateway
