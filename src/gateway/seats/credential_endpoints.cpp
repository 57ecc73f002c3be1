#include "gateway/seats/credential_endpoints.h"

#include <mutex>
#include <utility>

namespace vastolin::gateway {

CredentialEndpoints::CredentialEndpoints(std::map<std::string, std::string> endpoints) {
  for (auto& [issuer, endpoint] : endpoints)
    if (!endpoint.empty()) endpoints_.emplace(issuer, std::move(endpoint));
}

void CredentialEndpoints::Set(const std::string& issuer, const std::string& endpoint) {
  std::unique_lock lock(mu_);
  if (endpoint.empty())
    endpoints_.erase(issuer);
  else
    endpoints_.insert_or_assign(issuer, endpoint);
}

std::optional<std::string> CredentialEndpoints::Lookup(std::string_view issuer) const {
  std::shared_lock lock(mu_);
  auto it = endpoints_.find(issuer);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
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
