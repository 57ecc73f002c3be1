#include "gateway/seats/credential_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/time_format.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kCacheMagic = "VRC1";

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
  if (auto keys = v.find("keys"); keys != v.end() && !keys->is_null()) {
    if (!keys->is_object()) return base::Fail(cacheDecodeError("keys is not an object"));
    for (const auto& [provider, list] : keys->items()) {
      if (!list.is_array()) return base::Fail(cacheDecodeError("keys of a provider are not a list"));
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

// Writes data to path, created or truncated, left with mode 0600.
base::Error writeCacheTemp(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::OSError("open " + path, errno);
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::OSError("chmod " + path, errno);
  if (!err) err = base::WriteAll(fd, data, path);
  if (!err && ::fsync(fd) != 0) err = base::OSError("sync " + path, errno);
  if (::close(fd) != 0 && !err) err = base::OSError("close " + path, errno);
  return err;
}

}  // namespace

std::string encodeCacheDocument(const cacheDocument& doc) {
  nlohmann::ordered_json tenants = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : doc.tenants) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [provider, list] : entry.keys) keys[provider] = list;
    e["keys"] = std::move(keys);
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
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<cacheDocument> decodeCacheDocument(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return base::Fail(cacheDecodeError("not a JSON object"));
  auto version = v.find("version");
  if (version == v.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
    return base::Fail(cacheDecodeError("version is not 1"));
  auto tenants = v.find("tenants");
  if (tenants == v.end() || tenants->is_null()) return base::Fail(cacheDecodeError("no tenants"));
  if (!tenants->is_object()) return base::Fail(cacheDecodeError("tenants is not an object"));
  cacheDocument doc;
  for (const auto& [key, value] : tenants->items()) {
    base::Result<cachedTenant> entry = decodeCachedTenant(value);
    if (!entry) return base::Fail(entry.error());
    doc.tenants.emplace(key, std::move(*entry));
  }
  return doc;
}

cacheDocument credentialCache::read() {
  // The cache holds at most 64 seats; anything far larger is not ours.
  base::Result<std::string> data = base::ReadFile(path, 64u << 20);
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
  base::Result<std::string> sealed = prot->Protect(encodeCacheDocument(doc));
  if (!sealed) return sealed.error();
  const std::string tmp = path + ".tmp";
  if (base::Error err = writeCacheTemp(tmp, std::string(kCacheMagic) + *sealed)) return err;
  if (base::Error err = base::RetrySharing([&] { return base::Rename(tmp, path); })) {
    (void)base::RetrySharing([&] { return base::RemoveFile(tmp); });
    return err;
  }
  return {};
}

base::Error credentialCache::save(const std::string& key, base::Time now, const cachedTenant& entry) {
  std::lock_guard lock(mu);
  cacheDocument doc = read();
  std::erase_if(doc.tenants, [&](const auto& kv) { return !(kv.second.offlineUntil > now); });
  if (!doc.tenants.contains(key) && doc.tenants.size() >= maxCachedTenants)
    return base::Error::New("credential cache is full");
  doc.tenants[key] = entry;
  return write(doc);
}

void credentialCache::forget(const std::string& key) {
  std::lock_guard lock(mu);
  cacheDocument doc = read();
  if (doc.tenants.erase(key) == 0) return;
  (void)write(doc);
}

std::optional<cachedTenant> credentialCache::load(const std::string& key, base::Time now) {
  std::lock_guard lock(mu);
  cacheDocument doc = read();
  auto it = doc.tenants.find(key);
  if (it == doc.tenants.end() || !(now < it->second.offlineUntil) || it->second.keys.empty()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace vastolin::gateway
