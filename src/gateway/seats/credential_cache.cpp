/*
 * Keeps the bundles of all seats in one sealed file that is read and rewritten as a whole. save
 * and forget read the file, change the decoded document and write it back, holding mu throughout
 * so that two threads of this process do not undo each other's change. No decoded copy stays in
 * memory between calls. Where read finds nothing it can use, it returns an empty document, so the
 * next save starts the file anew with its own entry.
 */
#include "gateway/seats/credential_cache.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/time_format.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kCacheMagic = "VRC1";

// Callers pass fixed texts and member names, not values from the document, because the error of a
// seat entry is written to the log.
base::Error cacheDecodeError(std::string_view what) {
  return base::Error::New("credential cache document: " + std::string(what));
}

base::Result<base::Time> cacheTime(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return base::Fail(cacheDecodeError(std::string(name) + " missing"));
  return base::ParseRFC3339(it->get_ref<const std::string&>());
}

base::Result<cachedTenant> decodeCachedTenant(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail(cacheDecodeError("entry is not an object"));
  cachedTenant entry;
  // Absent or null keys still decode, to an entry without keys that load does not serve; keys of
  // another kind fail the whole entry.
  if (auto keys = v.find("keys"); keys != v.end() && !keys->is_null()) {
    if (!keys->is_object()) return base::Fail(cacheDecodeError("keys is not an object"));
    for (const auto& [provider, list] : keys->items()) {
      if (!list.is_array()) return base::Fail(cacheDecodeError("keys of a provider are not a list"));
      // Created before the list is walked, so a provider with an empty list keeps its place in the
      // map.
      std::vector<std::string>& out = entry.keys[provider];
      for (const nlohmann::json& k : list) {
        if (!k.is_string()) return base::Fail(cacheDecodeError("a key is not a string"));
        out.push_back(k.get<std::string>());
      }
    }
  }
  if (auto defs = v.find("definitions"); defs != v.end() && !defs->is_null()) {
    if (!defs->is_array()) return base::Fail(cacheDecodeError("definitions is not a list"));
    for (const nlohmann::json& d : *defs) {
      // A definition may carry unknown members, but one that fails to decode costs the whole seat
      // entry, keys included.
      base::Result<providerDefinition> def = decodeProviderDefinition(d, unknownMembers::skip);
      if (!def) return base::Fail(def.error());
      entry.definitions.push_back(std::move(*def));
    }
  }
  base::Result<base::Time> saved = cacheTime(v, "saved_at");
  if (!saved) return base::Fail(saved.error());
  base::Result<base::Time> until = cacheTime(v, "offline_until");
  if (!until) return base::Fail(until.error());
  entry.savedAt = *saved;
  entry.offlineUntil = *until;
  return entry;
}

}  // namespace

std::string encodeCacheDocument(const cacheDocument& doc) {
  nlohmann::ordered_json tenants = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : doc.tenants) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [provider, list] : entry.keys) keys[provider] = list;
    e["keys"] = std::move(keys);
    // The decoder reads an absent member as an empty list, so leaving it out loses nothing.
    if (!entry.definitions.empty()) {
      nlohmann::ordered_json defs = nlohmann::ordered_json::array();
      for (const providerDefinition& d : entry.definitions) defs.push_back(providerDefinitionJSON(d));
      e["definitions"] = std::move(defs);
    }
    e["saved_at"] = base::FormatRFC3339Nano(entry.savedAt);
    e["offline_until"] = base::FormatRFC3339Nano(entry.offlineUntil);
    tenants[key] = std::move(e);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = doc.version;
  out["tenants"] = std::move(tenants);
  // By default dump throws on text that is not valid UTF-8. Here the bad bytes are replaced, so
  // such a string does not come back byte for byte.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<cacheDocument> decodeCacheDocument(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which the next line tests.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::Fail(cacheDecodeError("not a JSON object"));
  auto version = v.find("version");
  // The order matters, as get is reached only for an integer. A version written as 1.0 is a
  // floating-point number and is refused.
  if (version == v.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
    return base::Fail(cacheDecodeError("version is not 1"));
  auto tenants = v.find("tenants");
  if (tenants == v.end() || tenants->is_null()) return base::Fail(cacheDecodeError("no tenants"));
  if (!tenants->is_object()) return base::Fail(cacheDecodeError("tenants is not an object"));
  cacheDocument doc;
  for (const auto& [key, value] : tenants->items()) {
    base::Result<cachedTenant> entry = decodeCachedTenant(value);
    // One damaged seat costs only its own offline window. The seat key
    // names a person, so the line does not carry it.
    if (!entry) {
      base::Logf("credential cache entry dropped: {}", entry.error());
      continue;
    }
    doc.tenants.emplace(key, std::move(*entry));
  }
  return doc;
}

cacheDocument credentialCache::read() {
  // The cache holds at most 64 seats; anything far larger is not ours.
  base::Result<std::string> data = base::ReadFile(path, 64u << 20);
  // The length is tested before the prefix is cut off. A file of just the four bytes passes and
  // hands the protector an empty seal.
  if (!data || data->size() < kCacheMagic.size() || std::string_view(*data).substr(0, 4) != kCacheMagic) return {};
  base::Result<std::string> plain = prot->Unprotect(std::string_view(*data).substr(kCacheMagic.size()));
  if (!plain) {
    base::Logf("credential cache unreadable, ignored: {}", plain.error());
    return {};
  }
  base::Result<cacheDocument> doc = decodeCacheDocument(*plain);
  if (!doc) return {};
  return std::move(*doc);
}

base::Error credentialCache::write(const cacheDocument& doc) {
  // Sealing comes before any file is touched, so a failure here leaves the old cache in place.
  base::Result<std::string> sealed = prot->Protect(encodeCacheDocument(doc));
  if (!sealed) return sealed.error();
  // Each write has a temporary file of its own, so a writer in another
  // process never renames or truncates this one's half-written file.
  return replaceOwnerOnly(
      path, std::string(kCacheMagic) + *sealed, [](const std::string& tmp) { return base::Chmod(tmp, 0600); }, seams);
}

base::Error credentialCache::save(const std::string& key, base::Time now, const cachedTenant& entry) {
  std::lock_guard lock(mu);
  cacheDocument doc = read();
  // Expired entries go before the size test, so they make room for a new seat. A window ending
  // exactly at now counts as over, as it does in load.
  std::erase_if(doc.tenants, [&](const auto& kv) { return !(kv.second.offlineUntil > now); });
  // A seat already held can be renewed with all 64 places taken; a 65th is refused before the
  // write, so the file stays unchanged.
  if (!doc.tenants.contains(key) && doc.tenants.size() >= maxCachedTenants)
    return base::Error::New("credential cache is full");
  doc.tenants[key] = entry;
  return write(doc);
}

void credentialCache::forget(const std::string& key) {
  std::lock_guard lock(mu);
  cacheDocument doc = read();
  // An unknown seat ends here, which spares sealing and replacing the file for no change.
  if (doc.tenants.erase(key) == 0) return;
  (void)write(doc);
}

void credentialCache::removeStaleTemps() {
  removeStaleOwnerOnlyTemps(path);
  prot->removeStaleTemps();
}

std::optional<cachedTenant> credentialCache::load(const std::string& key, base::Time now) {
  std::lock_guard lock(mu);
  cacheDocument doc = read();
  auto it = doc.tenants.find(key);
  // A window ending at 12:15:00 still serves at 12:14:59 but not at 12:15:00. An expired entry is
  // only passed over; it stays in the file until a later save drops it.
  if (it == doc.tenants.end() || !(now < it->second.offlineUntil) || it->second.keys.empty()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace vastolin::gateway
