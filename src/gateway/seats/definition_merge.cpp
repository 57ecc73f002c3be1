#include "gateway/seats/definition_merge.h"

#include "base/log.h"
#include "base/text.h"
#include "gateway/seats/seat_urls.h"

namespace vastolin::gateway {

namespace {

// Priorities of providers that only the server defines start here, behind
// every local one.
constexpr int64_t kServerPriorityBase = 1000;

// The fields that take the definition's value even when it sends none
// (undecided, zero or false), for a local provider and a new one alike.
void takeDefinitionSettings(ProviderEntry& entry, const providerDefinition& d) {
  entry.SupportsTools = d.SupportsTools;
  entry.StreamIdleTimeoutSec = d.StreamIdleTimeoutSec;
  entry.CostInput = d.CostInput;
  entry.CostOutput = d.CostOutput;
  entry.PromptCacheKey = d.PromptCacheKey;
  entry.AnthropicCacheControl = d.AnthropicCacheControl;
}

// The endpoint fields of a definition over an entry of a local provider;
// its name, key variable, key-slot marks and the fields a definition does
// not carry stay.
void applyToLocal(ProviderEntry& entry, const providerDefinition& d) {
  entry.BaseURL = d.BaseURL;
  entry.Tier = d.Tier;
  if (!d.Model.empty()) entry.Model = d.Model;
  if (!d.Models.empty()) entry.Models = d.Models;
  if (d.Priority) entry.Priority = *d.Priority;
  if (d.Enabled) entry.Enabled = *d.Enabled;
  takeDefinitionSettings(entry, d);
}

ProviderEntry serverProvider(const providerDefinition& d, size_t position) {
  ProviderEntry entry;
  entry.Name = d.Name;
  entry.APIKeyEnv = envNameFor(d.Name);
  entry.BaseURL = d.BaseURL;
  entry.Tier = d.Tier;
  entry.Model = d.Model;
  entry.Models = d.Models;
  entry.Priority = d.Priority ? *d.Priority : static_cast<int64_t>(position) + kServerPriorityBase;
  entry.Enabled = d.Enabled.value_or(true);
  takeDefinitionSettings(entry, d);
  return entry;
}

}  // namespace

std::vector<ProviderEntry> mergeDefinitions(const std::vector<ProviderEntry>& local,
                                            const std::vector<providerDefinition>& definitions) {
  std::vector<ProviderEntry> out = local;
  for (const providerDefinition& d : definitions) {
    // Only declared names count: the name of a key slot ("alpha-2") is the
    // gateway's own, and a server provider of that name is another one.
    std::optional<size_t> known;
    for (size_t i = 0; i < out.size() && !known; ++i)
      if (base::EqualFold(base::TrimSpace(out[i].declaredName()), d.Name)) known = i;
    if (!serverBaseURLAllowed(d.BaseURL, local, known && *known < local.size() ? known : std::nullopt)) {
      base::Logf(
          "provider definition {} ignored: plain http base_url is allowed only for a loopback provider already in ai.yaml",
          base::Quote(safeLogName(d.Name)));
      continue;
    }
    if (!known) {
      out.push_back(serverProvider(d, out.size()));
      continue;
    }
    if (out[*known].BaseURL != d.BaseURL)
      base::Logf("provider {} base_url changed by the server: old host {}, new host {}",
                 base::Quote(safeLogName(d.Name)), urlHost(out[*known].BaseURL), urlHost(d.BaseURL));
    // Every key slot of the provider takes the definition: a slot left on
    // the local URL would send a server's key where the server never said.
    const std::string declared = out[*known].declaredName();
    for (ProviderEntry& entry : out)
      if (entry.declaredName() == declared) applyToLocal(entry, d);
  }
  return out;
}

std::string envNameFor(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name, i);
    i += n == 0 ? 1 : n;
    // The only characters whose upper case is an ASCII letter without
    // being one: dotless i and long s.
    if (r == U'\u0131') r = U'I';
    if (r == U'\u017F') r = U'S';
    if (r >= 'a' && r <= 'z') r = r - 'a' + 'A';
    if ((r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9'))
      out += static_cast<char>(r);
    else
      out += '_';
  }
  return out + "_API_KEY";
}

bool serverBaseURLAllowed(std::string_view raw, const std::vector<ProviderEntry>& local, std::optional<size_t> index) {
  std::optional<seatURL> u = parseSeatURL(raw);
  if (!u) return false;
  if (u->scheme == "https") return true;
  if (!index || *index >= local.size()) return false;
  std::optional<seatURL> own = parseSeatURL(local[*index].BaseURL);
  return own && own->scheme == "http" && isLoopbackHost(own->hostname);
}

}  // namespace vastolin::gateway
