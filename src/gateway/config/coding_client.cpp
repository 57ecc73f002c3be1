/*
 * Turns the configured client list into the lower-case, duplicate-free list that the name test
 * reads, and tests caller names against it. validateCodingKeys writes into the settings, so it
 * comes first; without it the test uses the built-in names.
 */
#include "gateway/config/coding_client.h"

#include <set>

#include "base/text.h"
#include "gateway/config/settings.h"

namespace vastolin::gateway {

const std::vector<std::string>& defaultCodingClients() {
  static const std::vector<std::string> kDefault = {"pi", "opencode", "codex", "claude", "gemini", "cursor"};
  return kDefault;
}

base::Error Settings::validateCodingKeys() {
  if (AutoTopModels && *AutoTopModels < 0)
    return base::Error::New("auto_top_models must be 0 or a positive integer");
  if (!CodingClients) {
    codingClients = defaultCodingClients();
    return base::Error();
  }
  std::vector<std::string> resolved;
  std::set<std::string> seen;
  for (const std::string& raw : *CodingClients) {
    std::string name = base::TrimmedLower(raw);
    if (name.empty()) return base::Error::New("coding_clients contains an empty name");
    // The first spelling keeps its place: "Pi, codex, pi" becomes pi, codex. A present but empty
    // list stays empty and matches no client.
    if (seen.insert(name).second) resolved.push_back(std::move(name));
  }
  codingClients = std::move(resolved);
  return base::Error();
}

bool isCodingClient(const Settings& s, std::string_view name) {
  const std::string lowered = base::ToLower(name);
  if (lowered.empty() || lowered == kInternalClient || lowered == kClaimedInternalClient) return false;
  for (const std::string& entry : s.codingClients ? *s.codingClients : defaultCodingClients()) {
    if (entry == kInternalClient) continue;
    if (lowered == entry) return true;
    // The dash is required: "my-pi" matches pi, "mypi" does not.
    if (lowered.size() > entry.size() && lowered.ends_with(entry) && lowered[lowered.size() - entry.size() - 1] == '-')
      return true;
  }
  return false;
}

}  // namespace vastolin::gateway
