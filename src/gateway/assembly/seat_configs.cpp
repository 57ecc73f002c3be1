#include "gateway/assembly/seat_configs.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ai/router.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/assembly/gateway_assembly.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/provider_keys.h"
#include "gateway/seats/credential_cache.h"
#include "gateway/seats/credential_endpoints.h"
#include "gateway/seats/definition_merge.h"
#include "gateway/seats/provider_credentials.h"

namespace vastolin::gateway {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The cache of cfg, or none before the seat sync has started.
std::shared_ptr<credentialCache> credentialCacheOf(const Config& cfg) {
  std::lock_guard lock(cfg.tenantMu);
  return cfg.sync.cache;
}

void forgetCachedTenant(const Config& cfg, const std::string& key) {
  if (std::shared_ptr<credentialCache> cache = credentialCacheOf(cfg)) cache->forget(key);
}

// now is the time taken before the fetch, so the window never outlasts
// what the endpoint granted.
void saveCachedTenant(const Config& cfg, const std::string& key, base::Time now, const providerGrant& grant) {
  std::shared_ptr<credentialCache> cache = credentialCacheOf(cfg);
  if (!cache) return;
  cachedTenant entry;
  entry.keys = grant.keys;
  entry.definitions = grant.definitions;
  entry.savedAt = now;
  entry.offlineUntil = std::min(now + credentialOfflineGrace, grant.expires);
  if (Error err = cache->save(key, now, entry)) base::Logf("credential cache not saved: {}", err);
}

// The seat's configuration rebuilt from its cache entry, reused like a
// fetched one but never past the entry's window; none without a usable entry.
std::shared_ptr<Config> restoreCachedTenant(const Config& cfg, tenantCredentialState& state, const std::string& key,
                                            base::Time now) {
  std::shared_ptr<credentialCache> cache = credentialCacheOf(cfg);
  if (!cache) return nullptr;
  std::optional<cachedTenant> entry = cache->load(key, now);
  if (!entry) return nullptr;
  auto next = buildTenantConfig(cfg, entry->keys, entry->definitions);
  if (!next) return nullptr;
  auto fingerprint = grantFingerprint(entry->keys, entry->definitions);
  if (!fingerprint) return nullptr;
  state.cfg = std::move(*next);
  state.fingerprint = *fingerprint;
  state.grantExpires = entry->offlineUntil;
  state.refreshAfter = std::min(now + providerCredentialRefresh, entry->offlineUntil);
  return state.cfg;
}

bool asksProviderCredentials(const credentialClaims& claims) {
  return std::find(claims.Scopes.begin(), claims.Scopes.end(), kProviderCredentialsScope) != claims.Scopes.end();
}

std::shared_ptr<tenantCredentialState> enterTenant(Config& cfg, const std::string& key) {
  auto state = std::make_shared<tenantCredentialState>();
  state->lastUse = ++cfg.tenantUses;
  cfg.tenants.emplace(key, state);
  return state;
}

// The seat of key, entered when it is new, marked as used now. A full table
// gives up one seat that holds nothing worth keeping: of the seats without
// a configuration (never served, or revoked) or whose bundle has expired,
// the one used longest ago; should it return, it fetches again. A seat
// whose lock is held is in the middle of a fetch, so it counts as alive
// rather than keeping the scan waiting, and so does a seat used since the
// scan began.
Result<std::shared_ptr<tenantCredentialState>> tenantSlot(Config& cfg, const std::string& key) {
  struct scanned {
    std::shared_ptr<tenantCredentialState> state;
    uint64_t lastUse;
  };
  std::map<std::string, scanned> seats;
  {
    std::lock_guard lock(cfg.tenantMu);
    if (auto it = cfg.tenants.find(key); it != cfg.tenants.end()) {
      it->second->lastUse = ++cfg.tenantUses;
      return it->second;
    }
    if (cfg.tenants.size() < maxTenantCredentialRouters) return enterTenant(cfg, key);
    for (const auto& [seatKey, state] : cfg.tenants) seats.emplace(seatKey, scanned{state, state->lastUse});
  }
  const base::Time now = cfg.seatNow();
  std::vector<std::string> spare;
  for (const auto& [seatKey, seat] : seats) {
    std::unique_lock seatLock(seat.state->mu, std::try_to_lock);
    if (!seatLock.owns_lock()) continue;
    const bool expired = seat.state->grantExpires && *seat.state->grantExpires <= now;
    if (seat.state->cfg == nullptr || expired) spare.push_back(seatKey);
  }
  std::lock_guard lock(cfg.tenantMu);
  if (auto it = cfg.tenants.find(key); it != cfg.tenants.end()) {
    it->second->lastUse = ++cfg.tenantUses;
    return it->second;
  }
  auto oldest = cfg.tenants.end();
  for (const std::string& seatKey : spare) {
    auto it = cfg.tenants.find(seatKey);
    const scanned& seen = seats.at(seatKey);
    if (it == cfg.tenants.end() || it->second != seen.state || it->second->lastUse != seen.lastUse) continue;
    if (oldest == cfg.tenants.end() || it->second->lastUse < oldest->second->lastUse) oldest = it;
  }
  if (oldest != cfg.tenants.end()) cfg.tenants.erase(oldest);
  if (cfg.tenants.size() >= maxTenantCredentialRouters) return Fail(Error::New("tenant router capacity reached"));
  return enterTenant(cfg, key);
}

// Logs, once per shared configuration, each key slot of a seat
// configuration that took another name than "name-label" because a
// provider of the seat already had that one.
void logRenamedSlots(const Config& shared, const Config& seat) {
  for (const ProviderEntry& e : seat.settings().Providers) {
    if (e.keyBase.empty() || e.keyLabel == "1") continue;
    const std::string usual = e.keyBase + "-" + e.keyLabel;
    if (e.Name == usual) continue;
    const std::string line =
        fmt::format("provider {}: key {} of a seat is routed as {}, since the name {} is taken",
                    base::Quote(safeLogName(e.keyBase)), e.keyLabel, base::Quote(safeLogName(e.Name)),
                    base::Quote(safeLogName(usual)));
    bool fresh = false;
    {
      std::lock_guard lock(shared.tenantMu);
      fresh = shared.seatSlotRenamesLogged.insert(line).second;
    }
    if (fresh) base::Logf("{}", line);
  }
}

// The seat keys of the declared provider of entry (none: empty).
const std::vector<std::string>& seatKeysOf(const Config& cfg, const ProviderEntry& entry) {
  static const std::vector<std::string> kNone;
  auto it = cfg.RemoteKeys.find(base::TrimmedLower(entry.declaredName()));
  return it == cfg.RemoteKeys.end() ? kNone : it->second;
}

}  // namespace

Result<std::shared_ptr<Config>> forRequest(const std::shared_ptr<Config>& cfg, const base::Context& ctx) {
  const requestCredential* cred = requestCredentialIn(ctx);
  if (cfg == nullptr || cred == nullptr || cfg->CredentialEndpoints == nullptr) return cfg;
  if (!asksProviderCredentials(cred->claims)) return cfg;
  std::string endpoint = cfg->CredentialEndpoints->ProviderCredentialsEndpoint(cred->claims.Issuer);
  if (endpoint.empty() || cred->claims.Subject.empty()) return cfg;

  std::string key = cred->claims.Issuer;
  key.push_back('\0');
  key += cred->claims.Subject;
  auto slot = tenantSlot(*cfg, key);
  if (!slot) return Fail(slot.error());
  tenantCredentialState& state = **slot;

  std::lock_guard seatLock(state.mu);
  const base::Time now = cfg->seatNow();
  state.token = cred->token;
  state.claims = cred->claims;
  state.endpoint = std::move(endpoint);
  if (state.cfg && now < state.refreshAfter && state.grantExpires && now < *state.grantExpires) return state.cfg;
  return refreshTenant(*cfg, ctx, state, key, now);
}

Result<std::shared_ptr<Config>> refreshTenant(const Config& shared, const base::Context& ctx,
                                              tenantCredentialState& state, const std::string& key, base::Time now) {
  // No bundle may outlive the credential, so one past its expiry (admission
  // grants a short leeway) cannot get one: the endpoint is not asked, and
  // unless what the seat holds still serves, the client is told to renew.
  const int64_t nowUnix = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const bool expired = state.claims.ExpiresAt != 0 && nowUnix >= state.claims.ExpiresAt;
  auto grant = expired ? Result<providerGrant>(Fail(errCredentialExpired))
                       : fetchProviderCredentials(ctx, state.endpoint, state.token, state.claims.ExpiresAt,
                                                  [&shared] { return shared.seatNow(); });
  if (!grant) {
    const auto* refusal = grant.error().As<providerCredentialHTTPError>();
    if (refusal != nullptr && (refusal->status == 401 || refusal->status == 403)) {
      state.cfg.reset();
      state.fingerprint = {};
      state.refreshAfter = {};
      state.grantExpires.reset();
      forgetCachedTenant(shared, key);
      return Fail(errCredentialRevoked);
    }
    if (state.cfg && state.grantExpires && now < *state.grantExpires) return state.cfg;
    if (!state.grantExpires)
      if (std::shared_ptr<Config> restored = restoreCachedTenant(shared, state, key, now)) return restored;
    if (expired) return Fail(errCredentialExpired);
    return Fail(Error::New("provider credentials unavailable"));
  }

  auto fingerprint = grantFingerprint(grant->keys, grant->definitions);
  if (!fingerprint) return Fail(Error::New("provider credentials invalid"));
  if (!state.cfg || *fingerprint != state.fingerprint) {
    auto next = buildTenantConfig(shared, grant->keys, grant->definitions);
    if (!next) return Fail(Error::New("provider credentials do not match the configured catalog"));
    carryRouterState(state.cfg.get(), next->get());
    state.cfg = std::move(*next);
    state.fingerprint = *fingerprint;
  }
  state.grantExpires = grant->expires;
  state.refreshAfter = std::min(now + providerCredentialRefresh, grant->expires);
  saveCachedTenant(shared, key, now, *grant);
  return state.cfg;
}

Result<std::shared_ptr<Config>> buildTenantConfig(const Config& shared,
                                                  const std::map<std::string, std::vector<std::string>>& keys,
                                                  const std::vector<providerDefinition>& definitions) {
  gatewayInputs in;
  // The seat shares the main settings; router assembly publishes its own
  // copy, whose providers are the split of the merged list.
  in.settings = shared.sharedSettings();
  // The merge runs over the shared key slots; the seat's own keys then
  // split each provider anew, however many local keys it has.
  in.declared = joinKeySlots(mergeDefinitions(shared.settings().Providers, definitions));
  for (const auto& [name, list] : keys) {
    const bool carried = std::any_of(in.declared.begin(), in.declared.end(), [&](const ProviderEntry& e) {
      return base::TrimmedLower(e.declaredName()) == name;
    });
    if (!carried)
      base::Logf(
          "provider credentials for {} not routed: no provider definition locally or in the server response (the server must send definitions[] with name and base_url)",
          base::Quote(safeLogName(name)));
  }
  in.remoteKeys = keys;
  in.serverManaged = true;
  in.shared = sharedPartsOf(shared);
  auto seat = assembleGateway(std::move(in));
  if (!seat) return base::Fail(seat.error());
  logRenamedSlots(shared, **seat);
  return seat;
}

void carryRouterState(const Config* old, const Config* next) {
  if (old == nullptr || next == nullptr || old->Router == nullptr || next->Router == nullptr) return;
  std::map<std::string, const ProviderEntry*> oldEntries;
  for (const ProviderEntry& entry : old->settings().Providers)
    oldEntries.emplace(base::TrimmedLower(entry.Name), &entry);
  std::map<std::string, base::Time> coolingUntil;
  for (const ai::ProviderStats& stats : old->Router->Stats())
    if (stats.CooldownUntil) coolingUntil[base::TrimmedLower(stats.Provider)] = *stats.CooldownUntil;
  const base::Time now = old->Router->clock();

  for (const ProviderEntry& entry : next->settings().Providers) {
    const std::string name = base::TrimmedLower(entry.Name);
    auto was = oldEntries.find(name);
    if (was == oldEntries.end() || !(*was->second == entry)) continue;
    if (seatKeysOf(*old, entry) != seatKeysOf(*next, entry)) continue;
    auto until = coolingUntil.find(name);
    if (until == coolingUntil.end()) continue;
    const base::Duration remaining = until->second - now;
    if (remaining <= base::Duration::zero()) continue;

    const std::string whole = old->Router->RouteCooldownReason(entry.Name, "");
    if (!whole.empty()) {
      next->Router->CoolRoute(entry.Name, "", remaining, whole);
      continue;
    }
    std::vector<std::string> models{entry.Model};
    for (const std::string& model : modelNames(entry)) models.push_back(model);
    for (const std::string& raw : models) {
      const std::string_view model = base::TrimSpace(raw);
      if (model.empty()) continue;
      const std::string reason = old->Router->RouteCooldownReason(entry.Name, model);
      if (!reason.empty()) next->Router->CoolRoute(entry.Name, model, remaining, reason);
    }
  }
}

}  // namespace vastolin::gateway
