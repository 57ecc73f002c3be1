#include "gateway/seats/credential_endpoints.h"

#include <mutex>
#include <optional>

#include "base/text.h"
#include "gateway/seats/seat_urls.h"

namespace vastolin::gateway {

namespace {

// The table's own loopback test takes "localhost" in any letter case, unlike
// isLoopbackHost: the table only says where a seat's credentials are fetched.
bool tableLoopback(const seatURL& u) { return u.loopbackIP || base::ASCIIEqualFold(u.hostname, "localhost"); }

}  // namespace

base::Error validateProviderCredentialsEndpoint(std::string_view issuer, std::string_view endpoint) {
  std::optional<seatURL> iss = parseSeatURL(base::TrimSpace(issuer));
  if (!iss || iss->hostname.empty() || !(iss->scheme == "https" || (iss->scheme == "http" && tableLoopback(*iss))))
    return base::Error::New("issuer must be https or loopback http");
  std::optional<seatURL> end = parseSeatURL(base::TrimSpace(endpoint));
  if (!end || end->hostname.empty() || end->userInfo || end->query || end->fragment)
    return base::Error::New("endpoint must be an absolute URL without user info, query, or fragment");
  if (end->scheme != iss->scheme || !base::ASCIIEqualFold(end->host, iss->host))
    return base::Error::New("endpoint must use the issuer origin");
  if (end->scheme == "https" || (end->scheme == "http" && tableLoopback(*end))) return {};
  return base::Error::New("endpoint requires https except on loopback");
}

base::Error CredentialEndpoints::Set(std::string_view issuer, std::string_view endpoint) {
  const std::string key(base::TrimSpace(issuer));
  const std::string value(base::TrimSpace(endpoint));
  // Removal comes before validation, so it works for any issuer text, and removing an issuer that
  // has no entry succeeds as well.
  if (value.empty()) {
    std::unique_lock lock(mu_);
    if (auto it = endpoints_.find(key); it != endpoints_.end()) endpoints_.erase(it);
    return {};
  }
  // Parsing happens before the lock is taken, so readers do not wait for it, and a refused pair
  // leaves an earlier entry of the issuer in place.
  if (base::Error err = validateProviderCredentialsEndpoint(key, value)) return err;
  std::unique_lock lock(mu_);
  endpoints_.insert_or_assign(key, value);
  return {};
}

std::string CredentialEndpoints::ProviderCredentialsEndpoint(std::string_view issuer) const {
  std::shared_lock lock(mu_);
  auto it = endpoints_.find(base::TrimSpace(issuer));
  // Returned as a copy made under the lock, since a later Set may overwrite or erase the stored
  // string.
  return it == endpoints_.end() ? std::string() : it->second;
}

bool CredentialEndpoints::HasProviderCredentialsEndpoint() const {
  std::shared_lock lock(mu_);
  return !endpoints_.empty();
}

std::shared_ptr<CredentialEndpoints> DefaultCredentialEndpoints() { return std::make_shared<CredentialEndpoints>(); }

bool HasProviderCredentialsEndpoint(const CredentialEndpoints* table) {
  return table != nullptr && table->HasProviderCredentialsEndpoint();
}

}  // namespace vastolin::gateway
