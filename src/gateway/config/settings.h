// The settings decoded from ai.yaml: Settings, ProviderEntry and the records
// beside it, every key with its default. ParseSettings decodes a catalog text
// into them without building anything; a Config (config.h) holds the result
// as one immutable value.
//
// Thread safety: plain values, read from any thread once filled;
// ParseSettings shares nothing with other callers (it may log a capped
// duration or plan date).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::gateway {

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

// The longest duration a setting of ai.yaml holds, in seconds: ten years
// (base::kLongestSetting). A longer one is capped where it is decoded, and
// the load logs it, so that no deadline or interval the program sets from a
// setting can pass the range of its clocks.
inline constexpr int64_t kMaxSettingSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(base::kLongestSetting).count();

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

// Decodes the catalog text body (configPath is used in messages only) into
// settings and validates their coding-client settings. Keys that the schema
// does not name are ignored; a value of the wrong type is an error.
base::Result<Settings> ParseSettings(const std::string& configPath, std::string_view body);

}  // namespace vastolin::gateway
