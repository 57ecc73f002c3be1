// The gateway's central configuration: the settings decoded from ai.yaml
// (settings.h), the parts that loading adds (keys, acceptance key, endpoint
// table, prepare hook, seat table, router) and the parts that change while
// serving. ParseCatalog decodes a catalog text into a configuration without
// building anything; a serving configuration is made in one place,
// assembleGateway (assembly/gateway_assembly.h), for a machine home by
// LoadConfig (assembly/load_config.h) and for a seat by the seat table.
//
// Thread safety: a Config is filled by ParseCatalog or assembleGateway on
// one thread and not written afterwards; the settings, Keys,
// acceptanceKey, allowCredentialless and the lists built at load are read
// without locks from any thread. The settings are an immutable value held by
// shared_ptr<const Settings>; setSettings replaces the pointer only while the
// configuration is built and not yet shared with another thread
// (ParseCatalog, router assembly, the derivation of a seat configuration, a
// test's set-up), never while it serves, so readers need neither a lock nor
// an atomic load. A reference from settings() lasts until the next
// setSettings. What changes while serving is a part with
// its own lock, held by shared_ptr so that a seat configuration can share it:
// the model catalog (catalogStore), the usage ledger with its fold (the
// usage source under usageSignals, whose caches are the configuration's
// own), the coding ranking with its watch (rankingStore), beside
// the capability store, the credentials endpoint table, the response store
// and the resolver of the acceptance fence; the seat table sits under
// tenantMu, route health under health.healthMu. A Config holds locks and
// atomics, so it is neither copied nor moved: it lives behind a shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/config/catalog.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/free_plan.h"
#include "gateway/config/host_resolver.h"
#include "gateway/config/route_health.h"
#include "gateway/config/seams.h"
#include "gateway/config/settings.h"
#include "gateway/config/usage_signals.h"

namespace vastolin::ai {
class LLMRouter;
}
namespace vastolin::net {
class Request;
}

namespace vastolin::gateway {

class CredentialEndpoints;
class PrepareHook;
class responseStateStore;
class seatVerifier;
struct tenantCredentialState;
class toolCapabilities;
class credentialCache;
struct labeledKey;

struct Config {
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // ---- The settings in force; never null (empty defaults until published).
  const Settings& settings() const { return *settings_; }
  const std::shared_ptr<const Settings>& sharedSettings() const { return settings_; }
  // Publishes new settings (a null pointer publishes empty defaults). Only
  // while the configuration is built, before it is shared: see the header.
  void setSettings(Settings next);
  void setSettings(std::shared_ptr<const Settings> next);

  // ---- What serves it, given to assembleGateway by the command line that
  // serves a home (serveIdentity, assembly/gateway_assembly.h).
  std::string BuildVersion{};
  std::string ConsoleSource{};
  std::string ConsoleTrusted{};
  std::string ConsoleHome{};  // the machine home; empty in a seat configuration
  // The owner-only restriction of a new secret file.
  std::function<base::Error(const std::string& path)> ConsoleRestrict{};

  // ---- Added by assembly, from what LoadConfig reads or a seat's bundle.
  std::map<std::string, std::string> Keys{};  // keys.env: variable name to value
  std::string acceptanceKey{};                // trimmed acceptance.key, empty when absent
  std::shared_ptr<gateway::CredentialEndpoints> CredentialEndpoints{};
  bool allowCredentialless = false;           // the endpoint table has an endpoint
  std::shared_ptr<toolCapabilities> toolCaps{};
  std::shared_ptr<gateway::PrepareHook> prepare{};  // none when no hook is configured
  // The pinned keys that authenticate seat credentials; null without a
  // valid seat issuer.
  std::shared_ptr<const seatVerifier> seatTokens{};
  mutable std::mutex tenantMu;
  // The seats by seat key (assembly/seat_configs.h), under tenantMu, with
  // the count of seat lookups that orders them by use, and the renamed key
  // slots of seat configurations already logged.
  std::map<std::string, std::shared_ptr<tenantCredentialState>> tenants{};
  uint64_t tenantUses = 0;
  mutable std::set<std::string> seatSlotRenamesLogged{};
  // The seat sync of this configuration (assembly/credential_sync.h), under
  // tenantMu: whether it has started, and the protected credential cache
  // (none until it starts).
  struct teamSyncState {
    bool started = false;
    std::shared_ptr<credentialCache> cache{};
  };
  teamSyncState sync{};

  // ---- Built by router assembly.
  std::vector<ProviderEntry> declared{};  // the providers as decoded, before the key split
  std::shared_ptr<ai::LLMRouter> Router{};
  std::vector<ai::ChainEntry> Chain{};            // the default chain
  std::vector<ai::ChainEntry> acceptanceRoute{};  // the acceptance chain
  // The store of Responses conversations, made when absent; a seat
  // configuration shares the main one's.
  std::shared_ptr<responseStateStore> responseStates{};
  // The model catalog, seeded by assembly and refreshed on demand: the
  // snapshot in use and the state of its refresh (catalog_snapshot.h);
  // catalogOf (model_catalog.h) refreshes it over this configuration.
  std::shared_ptr<catalogStore> catalog = std::make_shared<catalogStore>();

  // ---- Seat configurations.
  std::map<std::string, std::vector<std::string>> RemoteKeys{};  // lower-cased provider name to keys
  bool serverManaged = false;

  // The key slots of each provider as assembly resolved them
  // (provider_keys.h: buildKeyRing); null until then. Immutable once set.
  // keySourceOf reads them with Keys, RemoteKeys, serverManaged and
  // seams.lookupEnv.
  std::shared_ptr<const std::map<std::string, std::vector<labeledKey>>> keyRing{};

  // ---- Replaceable seams (seams.h); unset members mean the real ones.
  Seams seams{};
  // The seat clock's now.
  base::Time seatNow() const { return seams.syncNow ? seams.syncNow() : base::Now(); }
  // The resolver of the acceptance fence with its cache (host_resolver.h):
  // the system one until assembly (assembly/gateway_assembly.h) makes one
  // from seams; a seat configuration shares its shared configuration's.
  // Never null.
  std::shared_ptr<const hostResolver> resolver = std::make_shared<const hostResolver>();

  // ---- The usage signals: this configuration's own caches over the usage
  // ledger in use and the fold that follows it (its usage source, opened at
  // statsNow and shared with a seat configuration, which holds caches of
  // its own over it); and the coding ranking in use with its watch, shared
  // with a seat configuration. Parts with locks of their own.
  std::shared_ptr<usageSignals> usage = std::make_shared<usageSignals>();
  std::shared_ptr<rankingStore> rankings = std::make_shared<rankingStore>();

  // ---- Route health (route_health.h), under its own mutex.
  routeHealthTable health{};

  // ---- Methods, defined beside the concern they serve.

  // The first entry of Providers whose Name equals name ignoring case
  // (names are not trimmed), or null.
  const ProviderEntry* provider(std::string_view name) const;
  // The base URLs of the acceptance providers among the settings'
  // Providers, found once per publication (route judgement fences with
  // them: route_view.h).
  const std::vector<std::string>& acceptanceURLs() const { return acceptanceURLs_; }

  // now when set, else the system clock: the clock of the usage
  // statistics (usageSignals) and the plan spend (usage_signals.cpp).
  base::Time statsNow() const;

  // The turn counter of the level walk (gateway/planning/plan_inputs.h),
  // shared by every request on this configuration.
  mutable std::atomic<uint64_t> spread{0};

 private:
  std::shared_ptr<const Settings> settings_ = std::make_shared<const Settings>();
  // The base URLs of the acceptance providers among the settings' Providers,
  // found once per publication so that fencing a route does not walk the
  // whole provider list on every request.
  std::vector<std::string> acceptanceURLs_{};
};

// Decodes the catalog text body (configPath is used in messages only) into a
// new configuration and validates its coding-client settings. Keys that the
// schema does not name are ignored; a value of the wrong type is an error.
base::Result<std::shared_ptr<Config>> ParseCatalog(const std::string& configPath, std::string_view body);

}  // namespace vastolin::gateway
