/*
 * Converts a provider definition between JSON and its record, and filters a received list down to
 * usable entries. Decoding settles only the types and names of members; limits and the URL rule
 * are applied later by definitionProblem, which cleanDefinitions calls for each entry after
 * normalizing its name. A decoded record is therefore not yet a usable one.
 */
#include "gateway/seats/provider_definitions.h"

#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/seats/seat_urls.h"

namespace vastolin::gateway {

namespace {

// The text limits compare std::string sizes, so they count bytes: 79 ASCII letters and one
// two-byte letter make 81 and are refused.
constexpr size_t kMaxDefinitionName = 80;
constexpr size_t kMaxDefinitionTier = 20;
constexpr size_t kMaxDefinitionModel = 200;
constexpr int64_t kMaxDefinitionIdleSec = 900;

}  // namespace

// Field results are not looked at one by one; Err is asked once after the last of them. A new
// member needs a line here and one in providerDefinitionJSON, or it is lost when a record is
// written and read again.
base::Result<providerDefinition> decodeProviderDefinition(const nlohmann::json& v, unknownMembers unknown) {
  auto r = base::ObjectReader::Of(v, "provider definition");
  if (!r) return base::Fail(r.error());
  providerDefinition d;
  r->Field("name", d.Name);
  r->Field("base_url", d.BaseURL);
  r->Field("tier", d.Tier);
  r->Field("model", d.Model);
  r->Field("models", d.Models);
  r->Field("priority", d.Priority);
  r->Field("enabled", d.Enabled);
  r->Field("supports_tools", d.SupportsTools);
  r->Field("stream_idle_timeout_sec", d.StreamIdleTimeoutSec);
  r->Field("cost_per_million_input", d.CostInput);
  r->Field("cost_per_million_output", d.CostOutput);
  r->Field("prompt_cache_key", d.PromptCacheKey);
  r->Field("anthropic_cache_control", d.AnthropicCacheControl);
  if (base::Error err = r->Err()) return base::Fail(err);
  if (unknown == unknownMembers::refuse) {
    if (base::Error err = r->Strict()) return base::Fail(err);
  }
  return d;
}

// The insertion order of ordered_json is the order of the text, and grantFingerprint hashes these
// records, so reordering or newly omitting a member changes the fingerprint of an unchanged
// bundle.
nlohmann::ordered_json providerDefinitionJSON(const providerDefinition& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = d.Name;
  out["base_url"] = d.BaseURL;
  if (!d.Tier.empty()) out["tier"] = d.Tier;
  if (!d.Model.empty()) out["model"] = d.Model;
  if (!d.Models.empty()) out["models"] = d.Models;
  // These three test whether a value is present, not what it is: a priority of 0 or an enabled of
  // false is written, and only an absent one is left out.
  if (d.Priority) out["priority"] = *d.Priority;
  if (d.Enabled) out["enabled"] = *d.Enabled;
  if (d.SupportsTools) out["supports_tools"] = *d.SupportsTools;
  if (d.StreamIdleTimeoutSec != 0) out["stream_idle_timeout_sec"] = d.StreamIdleTimeoutSec;
  if (d.CostInput != 0) out["cost_per_million_input"] = d.CostInput;
  if (d.CostOutput != 0) out["cost_per_million_output"] = d.CostOutput;
  if (d.PromptCacheKey) out["prompt_cache_key"] = true;
  if (d.AnthropicCacheControl) out["anthropic_cache_control"] = true;
  return out;
}

std::string definitionProblem(const providerDefinition& d) {
  if (d.Name.empty() || d.Name.size() > kMaxDefinitionName) return "name is empty or too long";
  std::optional<seatURL> u = parseSeatURL(d.BaseURL);
  // The hostname test is needed because the parser also takes relative references: "/v1" parses,
  // but has no host.
  if (!u || u->hostname.empty() || u->userInfo) return "base_url is not a valid URL";
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackHost(u->hostname)))
    return "base_url must be https (plain http only for loopback)";
  if (d.Models.size() > maxDefinitionModels || d.Tier.size() > kMaxDefinitionTier ||
      d.Model.size() > kMaxDefinitionModel)
    return "models, tier or model is too large";
  for (const std::string& model : d.Models)
    if (model.size() > kMaxDefinitionModel) return "a model name is too long";
  if (d.CostInput < 0 || d.CostOutput < 0 || d.StreamIdleTimeoutSec < 0 ||
      d.StreamIdleTimeoutSec > kMaxDefinitionIdleSec)
    return "cost or stream_idle_timeout_sec is out of range";
  return "";
}

base::Result<std::vector<providerDefinition>> cleanDefinitions(std::vector<providerDefinition> list) {
  // The count is taken before anything is dropped, so 129 entries fail even if most of them are
  // unusable.
  if (list.size() > maxDefinitions)
    return base::Fail(base::Error::New("provider credential response has too many definitions"));
  std::vector<providerDefinition> kept;
  std::set<std::string, std::less<>> names;
  for (providerDefinition& d : list) {
    d.Name = base::TrimmedLower(d.Name);
    if (std::string problem = definitionProblem(d); !problem.empty()) {
      base::Logf("provider definition {} ignored: {}", base::Quote(safeLogName(d.Name)), problem);
      continue;
    }
    // A name is claimed only by an entry that passed the checks, so a broken "main" does not block
    // a good " Main " after it.
    if (!names.insert(d.Name).second) {
      base::Logf("provider definition {} ignored: duplicate name", base::Quote(d.Name));
      continue;
    }
    kept.push_back(std::move(d));
  }
  return kept;
}

// The cut comes before decoding and may split a character, whose leftover bytes are then replaced.
// Each such byte grows to the three bytes of U+FFFD, so the result can be longer than 80 bytes.
std::string safeLogName(std::string_view name) {
  name = name.substr(0, std::min(name.size(), kMaxDefinitionName));
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name, i);
    if (r == base::kRuneError && n == 1)
      base::AppendRune(out, base::kRuneError);
    else if (r < 0x20 || r == 0x7f)
      out += '?';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vastolin::gateway
