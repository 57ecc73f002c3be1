/*
 * Turns the text of the provider catalog into a Settings value. ParseSettings starts from a
 * default Settings; decodeCatalog parses the YAML, accepts at most one document, expands its
 * aliases and hands the root to decodeConfig, and validateCodingKeys runs on what was decoded. The
 * record decoders nest as the YAML does: each checks that its node is a mapping without repeated
 * keys, then runs one small field decoder per key through firstError. Fields are written in place,
 * so a step may use what an earlier one decoded, as the duration labels of a provider use its
 * name. The first error stops the decoding, and ParseSettings puts the catalog path before it.
 */
#include "gateway/config/settings.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/yaml.h"
#include "gateway/config/entry_decoding.h"
#include "gateway/config/free_plan.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::YAMLKind;
using base::YAMLNode;

namespace {

// The longest value that a type error shows.
constexpr size_t kMaxShownValue = 64;

// A type error in the style of the YAML layer's own, positioned at the node.
Error mismatch(const YAMLNode& n, std::string_view into) {
  std::string what;
  switch (n.kind) {
    case YAMLKind::Sequence: what = "!!seq"; break;
    case YAMLKind::Mapping: what = "!!map"; break;
    case YAMLKind::Scalar: {
      std::string shown(base::CutUTF8(n.value, kMaxShownValue));
      // The value is shown between backquotes in a one-line message, so a backquote or line break
      // inside it would blur where it ends; each becomes a space.
      for (char& c : shown)
        if (c == '`' || c == '\n' || c == '\r') c = ' ';
      what = fmt::format("{} `{}`", n.tag, shown);
      break;
    }
    default: what = "node"; break;
  }
  return Error::WithDetail(fmt::format("yaml: line {}: cannot unmarshal {} into {}", n.line, what, into),
                           std::make_shared<base::YAMLErrorDetail>(n.line, n.column));
}

// Treats a missing key, for which Get gives a null pointer, like an explicit null. The pointer
// test must stay first, since IsNull is called through n.
bool absent(const YAMLNode* n) { return n == nullptr || n->IsNull(); }

// Every decoder leaves its field as it was for an absent key or a null value.

Error decodeText(const YAMLNode* n, std::string& out) {
  if (absent(n)) return Error();
  auto v = n->AsString();
  if (!v) return v.error();
  out = std::move(*v);
  return Error();
}

Error decodeInt(const YAMLNode* n, int64_t& out) {
  if (absent(n)) return Error();
  auto v = n->AsInt();
  if (!v) return v.error();
  out = *v;
  return Error();
}

// The optional form keeps a written 0 apart from an absent key: "auto_top_models: 0" leaves an
// optional that holds 0, a missing key leaves nullopt.
Error decodeInt(const YAMLNode* n, std::optional<int64_t>& out) {
  if (absent(n)) return Error();
  auto v = n->AsInt();
  if (!v) return v.error();
  out = *v;
  return Error();
}

// The duration setting `key` of parent, in units of which perSecond make a
// second. One longer than kMaxSettingSeconds can only be a slip: it is held
// at that and logged rather than refused, since the settings give every
// value a meaning and a file that loaded before must still load. A negative
// value (off, or the default) stays as it is.
Error decodeDuration(const YAMLNode* parent, std::string_view key, std::string_view shown, int64_t perSecond,
                     int64_t& out) {
  // key is what is looked up in parent; shown is the label for the log, which may also name the
  // provider or the enclosing record.
  const YAMLNode* n = parent->Get(key);
  if (Error err = decodeInt(n, out)) return err;
  // The limit is scaled to the unit of the setting, so that both sides of the comparison count the
  // same thing: seconds with perSecond 1, milliseconds with 1000. A value exactly at the limit
  // passes without a log line.
  const int64_t longest = kMaxSettingSeconds * perSecond;
  // For an absent key out still holds its earlier value, which was not read from the file, and n
  // may be null, so the log line could not take a line number from it.
  if (!absent(n) && out > longest) {
    // Logged before out is overwritten, so that the message shows both the value as written and
    // the cap.
    base::Logf("{} {} is longer than ten years; capped at {} (ai.yaml line {})", shown, out, longest, n->line);
    out = longest;
  }
  return Error();
}

// free_plan_start of a provider entry, kept as written. A date outside the
// days the clock holds is held at the nearer one where the plan's start is
// decoded (decodePlanDate); the load logs it, as it does a capped duration,
// and the file still loads.
Error decodePlanStart(const YAMLNode* parent, ProviderEntry& p) {
  const YAMLNode* n = parent->Get("free_plan_start");
  if (Error err = decodeText(n, p.FreePlanStart)) return err;
  if (absent(n)) return Error();
  // Text that gives no date is not an error here: it stays in FreePlanStart and nothing is logged.
  // The decoded date serves only the message; the text is not rewritten when the date is held.
  std::optional<planDate> date = decodePlanDate(p.FreePlanStart);
  // A held date sits at one end of the clock's days, so comparing it with kLastPlanDay tells which
  // side the written date lay on. The first ten characters of the RFC 3339 text are its year,
  // month and day.
  if (date && date->held)
    base::Logf("provider {} free_plan_start {} is {} than the clock holds; capped at {} (ai.yaml line {})", p.Name,
               base::TrimSpace(p.FreePlanStart), date->start == base::Time(kLastPlanDay) ? "later" : "earlier",
               base::FormatRFC3339(date->start).substr(0, 10), n->line);
  return Error();
}

Error decodeBool(const YAMLNode* n, bool& out) {
  if (absent(n)) return Error();
  auto v = n->AsBool();
  if (!v) return v.error();
  out = *v;
  return Error();
}

// As with the optional integer, "supports_tools: false" is stored as a held false, while an absent
// key leaves nullopt, which counts as true.
Error decodeBool(const YAMLNode* n, std::optional<bool>& out) {
  if (absent(n)) return Error();
  auto v = n->AsBool();
  if (!v) return v.error();
  out = *v;
  return Error();
}

Error decodeReal(const YAMLNode* n, double& out) {
  if (absent(n)) return Error();
  auto v = n->AsFloat();
  if (!v) return v.error();
  out = *v;
  return Error();
}

// Two layers are unwrapped: a v without a value is a failure, while a *v without one means that no
// list was given, so out is kept. "coding_clients: []" therefore gives a held, empty list and not
// nullopt.
Error decodeList(const YAMLNode* n, std::optional<std::vector<std::string>>& out) {
  auto v = base::DecodeStringList(n);
  if (!v) return v.error();
  if (*v) out = std::move(**v);
  return Error();
}

// The plain form cannot tell an absent key from an empty list when out starts empty; it suits
// fields where both mean the same.
Error decodeList(const YAMLNode* n, std::vector<std::string>& out) {
  auto v = base::DecodeStringList(n);
  if (!v) return v.error();
  if (*v) out = std::move(**v);
  return Error();
}

// A record must be a mapping without repeated keys: a repeated key would
// silently drop one of the two values.
Error checkRecord(const YAMLNode& n, std::string_view into) {
  if (n.kind != YAMLKind::Mapping) return mismatch(n, into);
  return n.CheckUniqueKeys();
}

// Runs the decoders in order and stops at the first error.
template <class... Steps>
Error firstError(Steps&&... steps) {
  // The fold runs the steps from left to right. Once err holds an error the conditional passes it
  // on without calling steps(), so no later decoder writes its field or logs. Fields decoded
  // before the failure keep their new values.
  Error err;
  ((err = err ? err : steps()), ...);
  return err;
}

// Keep in step with providerEntryKeys below.
Error decodeProvider(const YAMLNode* n, ProviderEntry& p) {
  // A null item of the provider list passes here without an error and stays a default entry: blank
  // name, not enabled.
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "ProviderEntry")) return err;
  // The name has to be decoded first: the later steps see p by reference and put p.Name into their
  // log messages, which would show an empty name if it came after them.
  return firstError(
      [&] { return decodeText(n->Get("name"), p.Name); },
      [&] { return decodeText(n->Get("base_url"), p.BaseURL); },
      [&] { return decodeText(n->Get("api_key_env"), p.APIKeyEnv); },
      [&] { return decodeText(n->Get("model"), p.Model); },
      [&] { return decodeText(n->Get("tier"), p.Tier); },
      [&] { return decodeInt(n->Get("priority"), p.Priority); },
      [&] { return decodeBool(n->Get("enabled"), p.Enabled); },
      [&] { return decodeBool(n->Get("supports_tools"), p.SupportsTools); },
      [&] { return decodeBool(n->Get("slots_probe"), p.SlotsProbe); },
      [&] {
        // The label is formatted when the step runs, not when the lambda is made, so a provider
        // named alpha is logged as "provider alpha stream_idle_timeout_sec".
        return decodeDuration(n, "stream_idle_timeout_sec", fmt::format("provider {} stream_idle_timeout_sec", p.Name),
                              1, p.StreamIdleTimeoutSec);
      },
      [&] {
        return decodeDuration(n, "request_timeout_sec", fmt::format("provider {} request_timeout_sec", p.Name), 1,
                              p.RequestTimeoutSec);
      },
      [&] { return decodeReal(n->Get("cost_per_million_input"), p.CostInput); },
      [&] { return decodeReal(n->Get("cost_per_million_output"), p.CostOutput); },
      [&] { return decodeList(n->Get("models"), p.Models); },
      [&] { return decodeText(n->Get("models_url"), p.ModelsURL); },
      [&] { return decodeBool(n->Get("prompt_cache_key"), p.PromptCacheKey); },
      [&] { return decodeBool(n->Get("anthropic_cache_control"), p.AnthropicCacheControl); },
      [&] { return decodeInt(n->Get("free_plan_tokens"), p.FreePlanTokens); },
      [&] { return decodePlanStart(n, p); });
}

Error decodePin(const YAMLNode* n, PinnedModel& pin) {
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "PinnedModel")) return err;
  return firstError([&] { return decodeText(n->Get("provider"), pin.Provider); },
                    [&] { return decodeText(n->Get("model"), pin.Model); });
}

Error decodeClientPolicy(const YAMLNode* n, ClientPolicy& policy) {
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "ClientPolicy")) return err;
  return firstError([&] { return decodeText(n->Get("compression"), policy.Compression); },
                    [&] { return decodeList(n->Get("protect_tools"), policy.ProtectTools); });
}

Error decodePrepareHook(const YAMLNode* n, PrepareHookConfig& hook) {
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "PrepareHookConfig")) return err;
  // timeout_ms counts milliseconds, hence 1000 per second. The label carries the prepare_hook
  // prefix because the bare key would not show which record it belongs to.
  return firstError([&] { return decodeText(n->Get("url"), hook.URL); },
                    [&] { return decodeDuration(n, "timeout_ms", "prepare_hook.timeout_ms", 1000, hook.TimeoutMS); });
}

// A sequence of records; a null item is a record with every field zero.
template <class T, class Decode>
Error decodeRecords(const YAMLNode* n, std::string_view into, std::vector<T>& out, Decode decode) {
  if (absent(n)) return Error();
  if (n->kind != YAMLKind::Sequence) return mismatch(*n, into);
  // Items are gathered in a local list and moved to out only when all of them decoded, so an error
  // leaves out as it was. The new list replaces the old one rather than extending it; an empty
  // sequence clears it.
  std::vector<T> items;
  items.reserve(n->children.size());
  for (const YAMLNode& item : n->children) {
    // A fresh value for each item, since the decoders leave absent fields untouched: a shared one
    // would carry fields over from the item before.
    T value{};
    if (Error err = decode(&item, value)) return err;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return Error();
}

Error decodeSeatIssuerKey(const YAMLNode* n, SeatIssuerKey& key) {
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "SeatIssuerKey")) return err;
  return firstError([&] { return decodeText(n->Get("kid"), key.Kid); },
                    [&] { return decodeText(n->Get("ed25519"), key.Ed25519); });
}

Error decodeSeatIssuer(const YAMLNode* n, SeatIssuer& issuer) {
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "SeatIssuer")) return err;
  return firstError([&] { return decodeText(n->Get("issuer"), issuer.Issuer); },
                    [&] { return decodeText(n->Get("credentials_endpoint"), issuer.CredentialsEndpoint); },
                    [&] { return decodeText(n->Get("audience"), issuer.Audience); },
                    [&] { return decodeRecords(n->Get("keys"), "[]SeatIssuerKey", issuer.Keys, decodeSeatIssuerKey); });
}

Error decodeClients(const YAMLNode* n, std::map<std::string, ClientPolicy>& out) {
  if (absent(n)) return Error();
  if (Error err = checkRecord(*n, "map[string]ClientPolicy")) return err;
  // The children of a mapping alternate between key and value, so two clients give four children,
  // with pairs starting at 0 and 2. Testing i + 1 against the size keeps the value in range and
  // ends the loop at once for an empty mapping.
  for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
    auto name = n->children[i].AsString();
    if (!name) return name.error();
    // A client whose policy is null is still entered, with a default policy.
    ClientPolicy policy;
    if (Error err = decodeClientPolicy(&n->children[i + 1], policy)) return err;
    // Unlike decodeRecords, this writes straight into out, so clients before a failing one are
    // already there; ParseSettings returns no Settings in that case.
    out[*name] = std::move(policy);
  }
  return Error();
}

Error decodeConfig(const YAMLNode& root, Settings& c) {
  if (root.IsNull()) return Error();
  if (Error err = checkRecord(root, "Config")) return err;
  const YAMLNode* n = &root;
  // With several wrong values, the order of this list decides which is reported, not their order
  // in the YAML: a bad mode comes before a bad provider wherever the two are written.
  return firstError(
      [&] { return decodeText(n->Get("mode"), c.Mode); },
      [&] { return decodeRecords(n->Get("providers"), "[]ProviderEntry", c.Providers, decodeProvider); },
      [&] { return decodeInt(n->Get("probe_paid_cap"), c.ProbePaidCap); },
      [&] { return decodeRecords(n->Get("pinned_models"), "[]PinnedModel", c.PinnedModels, decodePin); },
      [&] { return decodeInt(n->Get("probe_spend_limit"), c.ProbeSpendLimit); },
      [&] { return decodeInt(n->Get("probe_concurrency"), c.ProbeConcurrency); },
      [&] { return decodeDuration(n, "probe_min_interval_ms", "probe_min_interval_ms", 1000, c.ProbeMinIntervalMs); },
      [&] { return decodeText(n->Get("probe_sweep_time"), c.ProbeSweepTime); },
      [&] { return decodeInt(n->Get("probe_sweep_hour_utc"), c.ProbeSweepHourUTC); },
      [&] { return decodeInt(n->Get("demote_after_failures"), c.DemoteAfterFailures); },
      [&] { return decodeList(n->Get("coding_clients"), c.CodingClients); },
      [&] { return decodeInt(n->Get("auto_top_models"), c.AutoTopModels); },
      [&] { return decodeInt(n->Get("seat_limit"), c.SeatLimit); },
      [&] { return decodeDuration(n, "seat_window_sec", "seat_window_sec", 1, c.SeatWindowSec); },
      [&] { return decodeDuration(n, "walk_budget_sec", "walk_budget_sec", 1, c.WalkBudgetSec); },
      [&] {
        return decodeDuration(n, "health_probe_interval_sec", "health_probe_interval_sec", 1,
                              c.HealthProbeIntervalSec);
      },
      [&] { return decodeClients(n->Get("clients"), c.Clients); },
      [&] { return decodePrepareHook(n->Get("prepare_hook"), c.PrepareHook); },
      [&] { return decodeRecords(n->Get("seat_issuers"), "[]SeatIssuer", c.SeatIssuers, decodeSeatIssuer); });
}

// The catalog is one YAML document; a second one would be silently dropped.
Error decodeCatalog(std::string_view body, Settings& c) {
  auto docs = base::ParseYAMLDocuments(body);
  if (!docs) return docs.error();
  if (docs->size() > 1) return Error::New(fmt::format("yaml: expected one document, found {}", docs->size()));
  // An empty text is a valid catalog that leaves every setting at its default. empty() is tested
  // first because front() needs an element.
  if (docs->empty() || docs->front().Root() == nullptr) return Error();
  // Aliases are replaced by what they refer to before decoding, because the decoders have no case
  // of their own for an alias node.
  auto root = base::ExpandYAMLAliases(*docs->front().Root());
  if (!root) return root.error();
  return decodeConfig(*root, c);
}

}  // namespace

Result<Settings> ParseSettings(const std::string& configPath, std::string_view body) {
  // Local until both steps succeed, so the caller gets either a fully decoded and validated value
  // or an error, never a half-filled one.
  Settings settings;
  if (Error err = decodeCatalog(body, settings)) return Fail(Errorf("parse provider catalog {}: {}", configPath, err));
  // Must follow the decoding, since it reads the decoded auto_top_models and coding_clients. Its
  // message lacks the word "parse", which tells a refused setting from a text that could not be
  // decoded.
  if (Error err = settings.validateCodingKeys()) return Fail(Errorf("provider catalog {}: {}", configPath, err));
  return settings;
}

std::span<const std::string_view> providerEntryKeys() {
  // The keys that decodeProvider reads, in its order.
  static constexpr std::string_view kKeys[] = {
      "name", "base_url", "api_key_env", "model", "tier", "priority", "enabled", "supports_tools", "slots_probe",
      "stream_idle_timeout_sec", "request_timeout_sec", "cost_per_million_input", "cost_per_million_output",
      "models", "models_url", "prompt_cache_key", "anthropic_cache_control", "free_plan_tokens", "free_plan_start",
  };
  // The array is static, so the returned span stays valid after the call and may be kept.
  return kKeys;
}

// Decodes a single entry by the same rules as the catalog. Keys absent from node keep what out
// held, so a filled out supplies the defaults; after an error, out may be partly changed.
Error decodeProviderEntry(const YAMLNode& node, ProviderEntry& out) { return decodeProvider(&node, out); }

}  // namespace vastolin::gateway
