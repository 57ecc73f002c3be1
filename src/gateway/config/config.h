// The gateway's central configuration: the settings decoded from ai.yaml
// (Settings: ProviderEntry and the records beside it, every key with its
// default), the parts that loading adds (keys, acceptance key, endpoint
// table, prepare hook, seat table, router) and the parts that change while
// serving. ParseCatalog decodes a catalog text without building anything;
// a serving configuration is made in one place, assembleGateway
// (assembly/gateway_assembly.h), for a machine home by LoadConfig
// (assembly/load_config.h) and for a seat by the seat table.
//
// Thread safety: a Config is filled by ParseCatalog or assembleGateway (and by the
// command line before serving) on one thread; afterwards the settings, Keys,
// acceptanceKey, allowCredentialless and the lists built at load are read
// without locks from any thread. The settings are an immutable value held by
// shared_ptr<const Settings>; setSettings replaces the pointer only while the
// configuration is built and not yet shared with another thread
// (ParseCatalog, router assembly, the derivation of a seat configuration, a
// test's set-up), never while it serves, so readers need neither a lock nor
// an atomic load. A reference from settings() lasts until the next
// setSettings. What changes while serving is a part with
// its own lock, held by shared_ptr so that a seat configuration can share it:
// the model catalog (catalogStore), the usage ledger with its fold
// (usageSignals), the coding ranking with its watch (rankingStore), beside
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

// Largest ai.yaml that is read; a real catalog is a few kilobytes, and the
// node tree of a YAML text costs far more memory than its bytes.
inline constexpr size_t kMaxCatalogBytes = 4u << 20;

// One upstream provider as declared in ai.yaml, in record order. A zero
// field stands for the default named beside it.
struct ProviderEntry {
  std::string Name{};                   // "name"; blank keeps the entry out of routing
  std::string BaseURL{};                // "base_url"; blank keeps the entry out of routing
  std::string APIKeyEnv{};              // "api_key_env"; empty: no key needed
  std::string Model{};                  // "model": the default model
  std::string Tier{};                   // "tier" as written; parseTier reads empty as "premium"
  int64_t Priority = 0;                 // "priority": lower first, ties keep file order
  bool Enabled = false;                 // "enabled"
  std::optional<bool> SupportsTools{};  // "supports_tools"; absent counts as true
  bool SlotsProbe = false;              // "slots_probe"
  int64_t StreamIdleTimeoutSec = 0;     // "stream_idle_timeout_sec"; 0 means 30 s
  int64_t RequestTimeoutSec = 0;        // "request_timeout_sec"; 0 means 12 s
  double CostInput = 0;                 // "cost_per_million_input", US dollars
  double CostOutput = 0;                // "cost_per_million_output", US dollars
  std::vector<std::string> Models{};    // "models": further models
  std::string ModelsURL{};              // "models_url"
  bool PromptCacheKey = false;          // "prompt_cache_key"
  bool AnthropicCacheControl = false;   // "anthropic_cache_control"
  int64_t FreePlanTokens = 0;           // "free_plan_tokens"
  std::string FreePlanStart{};          // "free_plan_start": a date, kept as text

  // Set by the key split only: the declared name and the key slot label of
  // the one API key this entry uses.
  std::string keyBase{};
  std::string keyLabel{};

  // keyBase when set, else Name.
  const std::string& declaredName() const { return keyBase.empty() ? Name : keyBase; }
  // Midnight UTC of FreePlanStart when the entry declares a plan (a size
  // above 0 and a valid date), else none (free_plan.cpp).
  std::optional<base::Time> planStart() const;

  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

struct PinnedModel {
  std::string Provider{};  // "provider"
  std::string Model{};     // "model"
  friend bool operator==(const PinnedModel&, const PinnedModel&) = default;
};

struct ClientPolicy {
  std::string Compression{};                // "compression"
  std::vector<std::string> ProtectTools{};  // "protect_tools"
  friend bool operator==(const ClientPolicy&, const ClientPolicy&) = default;
};

// One key of a seat issuer: its key id and the standard base64 text of its
// 32-byte Ed25519 public key.
struct SeatIssuerKey {
  std::string Kid{};      // "kid"
  std::string Ed25519{};  // "ed25519"
  friend bool operator==(const SeatIssuerKey&, const SeatIssuerKey&) = default;
};

// One issuer of seat credentials as written; checked when a home is loaded
// (seats/seat_issuers.h), where an entry that fails is left out.
struct SeatIssuer {
  std::string Issuer{};               // "issuer"
  std::string CredentialsEndpoint{};  // "credentials_endpoint"
  std::string Audience{};             // "audience"
  std::vector<SeatIssuerKey> Keys{};  // "keys"
  friend bool operator==(const SeatIssuer&, const SeatIssuer&) = default;
};

struct PrepareHookConfig {
  std::string URL{};      // "url"; empty: no hook
  int64_t TimeoutMS = 0;  // "timeout_ms"; 0 or less means 300 ms
  friend bool operator==(const PrepareHookConfig&, const PrepareHookConfig&) = default;
};

// The longest duration a setting of ai.yaml holds, ten years. A longer one
// is capped where it is decoded, and the load logs it, so that no deadline
// or interval the program sets from a setting can pass the range of its
// clocks.
inline constexpr int64_t kMaxSettingSeconds = int64_t{10} * 365 * 24 * 3600;

// The settings decoded from ai.yaml: a plain value, filled by ParseCatalog
// and published to a Config, which holds it as const; router assembly
// publishes a copy whose Providers is the key-split list, and a seat
// configuration starts from the shared pointer of the main one. Zero values
// stand for the defaults that the readers apply.
struct Settings {
  std::string Mode{};                          // "mode"; "off" refuses the load
  std::vector<ProviderEntry> Providers{};      // "providers"; the key-split list after router assembly
  int64_t ProbePaidCap = 0;                    // "probe_paid_cap"
  std::vector<PinnedModel> PinnedModels{};     // "pinned_models"
  int64_t ProbeSpendLimit = 0;                 // "probe_spend_limit"
  int64_t ProbeConcurrency = 0;                // "probe_concurrency"
  int64_t ProbeMinIntervalMs = 0;              // "probe_min_interval_ms"
  std::string ProbeSweepTime{};                // "probe_sweep_time": local hours and minutes
  int64_t ProbeSweepHourUTC = 0;               // "probe_sweep_hour_utc"; 0 means unset
  int64_t DemoteAfterFailures = 0;             // "demote_after_failures"; 0 or less means 3
  // "coding_clients" as written: absent (or null) is distinct from an empty
  // list, which means no coding client at all.
  std::optional<std::vector<std::string>> CodingClients{};
  std::optional<int64_t> AutoTopModels{};      // "auto_top_models"; absent means 3, 0 no limit
  int64_t SeatLimit = 0;                       // "seat_limit"
  int64_t SeatWindowSec = 0;                   // "seat_window_sec"
  int64_t WalkBudgetSec = 0;                   // "walk_budget_sec"; 0 or less means 30 s
  int64_t HealthProbeIntervalSec = 0;          // "health_probe_interval_sec"
  std::map<std::string, ClientPolicy> Clients{};  // "clients"
  PrepareHookConfig PrepareHook{};             // "prepare_hook"
  std::vector<SeatIssuer> SeatIssuers{};       // "seat_issuers"

  // ---- Resolved from the settings by ParseCatalog (validateCodingKeys):
  // lower-cased, trimmed, first occurrences; nullopt when never resolved.
  std::optional<std::vector<std::string>> codingClients{};

  // Checks auto_top_models and resolves coding_clients into codingClients
  // (coding_client.cpp).
  base::Error validateCodingKeys();
};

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

  // ---- Added by LoadConfig.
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

  // ---- The usage ledger in use with the fold that follows it (opened
  // with the plan set-up of the settings' Providers and statsNow), and the
  // coding ranking in use with its watch: parts with locks of their own,
  // shared with a seat configuration.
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
