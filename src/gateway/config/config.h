// The gateway's central configuration: the settings decoded from ai.yaml
// (ProviderEntry and the records beside it, every key with its default),
// the parts that loading adds (keys, acceptance key, endpoint table, prepare
// hook, seat table, router), and the two ways to make one: ParseCatalog
// decodes a catalog text without building anything, LoadConfig reads the
// files of a machine home and builds a ready configuration.
//
// Thread safety: a Config is filled by ParseCatalog or LoadConfig (and by the
// command line before serving) on one thread; afterwards the decoded
// settings, Keys, codingClients, acceptanceKey, allowCredentialless and the
// lists built at load are read without locks from any thread. The runtime
// parts that change while serving carry their own lock or are atomic
// (tenants under tenantMu, the usage ledger and ranking references, the
// ranking watch under its own mutex). A Config holds locks
// and atomics, so it is neither copied nor moved: it lives behind a
// shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "gateway/config/coding_ranking.h"

namespace vastolin::ai {
class LLMRouter;
}

namespace vastolin::gateway {

class CredentialEndpoints;
class PrepareHook;
class UsageLedger;
class toolCapabilities;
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

struct PrepareHookConfig {
  std::string URL{};      // "url"; empty: no hook
  int64_t TimeoutMS = 0;  // "timeout_ms"; 0 or less means 300 ms
  friend bool operator==(const PrepareHookConfig&, const PrepareHookConfig&) = default;
};

struct Config {
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // ---- Settings decoded from ai.yaml. Zero values stand for the defaults
  // that the readers apply.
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

  // ---- Resolved from the settings by ParseCatalog (validateCodingKeys):
  // lower-cased, trimmed, first occurrences; nullopt when never resolved.
  std::optional<std::vector<std::string>> codingClients{};

  // ---- Set by the command line before serving.
  std::string BuildVersion{};
  std::string ConsoleSource{};
  std::string ConsoleTrusted{};
  std::string ConsoleHome{};  // the machine home; empty in a seat configuration
  // The owner-only restriction of a new secret file.
  std::function<base::Error(const std::string& path)> ConsoleRestrict{};
  // The coding ranking in force (ResolveRanking over the home); whoever sets
  // it also stores its first result with SetRanking.
  std::function<CodingRanking()> RankingSource{};

  // ---- Added by LoadConfig.
  std::map<std::string, std::string> Keys{};  // keys.env: variable name to value
  std::string acceptanceKey{};                // trimmed acceptance.key, empty when absent
  std::shared_ptr<gateway::CredentialEndpoints> CredentialEndpoints{};
  bool allowCredentialless = false;           // the endpoint table has an endpoint
  std::shared_ptr<toolCapabilities> toolCaps{};
  std::shared_ptr<gateway::PrepareHook> prepare{};  // none when no hook is configured
  std::mutex tenantMu;
  std::map<std::string, std::shared_ptr<Config>> tenants{};  // seat configurations by seat key

  // ---- Built by router assembly.
  std::vector<ProviderEntry> declared{};  // the providers as decoded, before the key split
  std::shared_ptr<ai::LLMRouter> Router{};
  std::vector<ai::ChainEntry> Chain{};            // the default chain
  std::vector<ai::ChainEntry> acceptanceRoute{};  // the acceptance chain

  // ---- Seat configurations.
  std::map<std::string, std::vector<std::string>> RemoteKeys{};  // lower-cased provider name to keys
  bool serverManaged = false;

  // ---- Replaceable seams; unset means the real one.
  // The process environment as keySlots reads it (a missing variable is "").
  std::function<std::string(const std::string& name)> lookupEnv{};
  // The clock of the installed-ranking watch.
  base::NowFunc nowSeam{};

  // ---- Methods, defined beside the concern they serve.

  // Checks auto_top_models and resolves coding_clients into codingClients.
  base::Error validateCodingKeys();
  // Whether a request's client name belongs to a coding client.
  bool isCodingClient(std::string_view name) const;

  // The labelled key slots of an entry, in order.
  std::vector<labeledKey> keySlots(const ProviderEntry& entry) const;
  // The keys of keySlots(entry) in slot order.
  std::vector<std::string> resolveKeys(const ProviderEntry& entry) const;
  // declared with every enabled provider of several slots replaced by one
  // entry per slot, in place; fails on a name clash of a new entry.
  base::Result<std::vector<ProviderEntry>> splitKeyProviders(const std::vector<ProviderEntry>& declared) const;

  // The usage ledger in use; null while none is open.
  std::shared_ptr<UsageLedger> usageLedger() const;
  void SetUsageLedger(std::shared_ptr<UsageLedger> ledger);

  // Load steps completed by the subsystems they belong to. loadToolCaps
  // makes the tool-capability store for the directory of ai.yaml; buildRouter
  // turns the providers and their keys into the router.
  base::Error loadToolCaps(const std::string& dir);
  base::Error buildRouter();

  // Read-only mode of the tool-capability store (capabilities/): from
  // RecordNothing on the store writes nothing; RecordUnless installs a check
  // asked before each write, and the first true answer makes the store
  // read-only for good. Both do nothing without a store.
  void RecordNothing();
  void RecordUnless(std::function<bool()> liveService);

  // The coding ranking in use (ranking_watch.cpp). SetRanking publishes a
  // copy by one atomic store; rankingInUse first lets the watch adopt a
  // newer installed ranking, then answers the ranking in use, or null when
  // none was ever set (routing without ranking guidance). The watch looks
  // at the installed file at most once per rankingRefreshInterval, and
  // only with RankingSource set and ConsoleHome not empty.
  void SetRanking(CodingRanking ranking);
  std::shared_ptr<const CodingRanking> rankingInUse() const;
  void refreshInstalledRanking(base::Time now) const;
  base::Time rankingNow() const;

 private:
  std::atomic<std::shared_ptr<UsageLedger>> usage_{};
  // Changed by the watch from const readers: a cache of the installed file.
  mutable std::atomic<std::shared_ptr<const CodingRanking>> ranking_{};
  mutable rankingWatch rankingWatch_{};
};

// Decodes the catalog text body (configPath is used in messages only) into a
// new configuration and validates its coding-client settings. Keys that the
// schema does not name are ignored; a value of the wrong type is an error.
base::Result<std::shared_ptr<Config>> ParseCatalog(const std::string& configPath, std::string_view body);

// Reads ai.yaml at configPath (acceptance.key and the capability store lie in
// the same directory) and the keys file at keysPath, and builds the
// configuration. The first failure ends the load; nothing is returned then.
base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& configPath, const std::string& keysPath);

}  // namespace vastolin::gateway
