// The protected credential cache, credential-cache.bin in the machine home:
// the four bytes "VRC1", then the protector's seal of a JSON document that
// maps each seat key to its last good bundle and the end of its offline
// window. A restarted gateway whose credentials endpoint is unreachable
// serves a seat from here until that window ends.
//
// Thread safety: save, forget and load take mu for their whole
// read-modify-write and may run on any thread; read and write are for
// callers that hold mu; removeStaleTemps needs no lock, as it leaves alone
// the temporary file of any write still in progress. The file is replaced by
// rename, so another process sees the old or the new file whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/seats/credential_protector.h"
#include "gateway/seats/provider_definitions.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

// How long after a fetch a cached bundle may serve, never past its expiry.
inline constexpr base::Duration credentialOfflineGrace = std::chrono::minutes(15);
// The seats the cache holds at most.
inline constexpr size_t maxCachedTenants = 64;

// One seat's entry.
struct cachedTenant {
  std::map<std::string, std::vector<std::string>> keys{};  // "keys"
  std::vector<providerDefinition> definitions{};           // "definitions"; left out when empty
  base::Time savedAt{};                                    // "saved_at"
  base::Time offlineUntil{};                               // "offline_until"
};

struct cacheDocument {
  int version = 1;                                // "version"
  std::map<std::string, cachedTenant> tenants{};  // "tenants", by seat key
};

// The compact JSON of a document, members in order, seats by sorted key.
std::string encodeCacheDocument(const cacheDocument& doc);
// Unknown members are ignored; a document that does not decode, whose
// "version" is not 1 or whose "tenants" is absent or null is an error. A
// seat entry that does not decode (a time missing, a member of the wrong
// kind) is dropped alone and logged ("credential cache entry dropped: %v").
base::Result<cacheDocument> decodeCacheDocument(std::string_view text);

class credentialCache {
 public:
  credentialCache(std::string path, std::shared_ptr<credentialProtector> prot,
                  internal::replaceSeams seams = {})
      : path(std::move(path)), prot(std::move(prot)), seams(std::move(seams)) {}

  // The document in the file; a missing, foreign or undecodable file reads
  // as an empty one, and a seal that does not open is also logged
  // ("credential cache unreadable, ignored: %v").
  cacheDocument read();
  // Seals doc into a new temporary file of its own beside path (mode 0600)
  // and renames it over path; on a failure the temporary file is removed.
  base::Error write(const cacheDocument& doc);

  // Sets key's entry, dropping every entry whose window has passed at now;
  // a new seat beyond maxCachedTenants fails with "credential cache is
  // full".
  base::Error save(const std::string& key, base::Time now, const cachedTenant& entry);
  // Removes key's entry; failures are ignored.
  void forget(const std::string& key);
  // key's entry while its window is open at now and it holds some keys.
  std::optional<cachedTenant> load(const std::string& key, base::Time now);

  // Removes the temporary files that writers of the cache and of its
  // protector's key left when they died before their rename, older than
  // base::kStaleTempAge; younger ones may be another process's write in
  // progress. Called once, when the cache is made at start.
  void removeStaleTemps();

  std::mutex mu;
  const std::string path;
  const std::shared_ptr<credentialProtector> prot;
  const internal::replaceSeams seams;
};

}  // namespace vastolin::gateway
