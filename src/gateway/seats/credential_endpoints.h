// The table of seat credentials endpoints: for each issuer of seat
// credentials, the endpoint that supplies a seat's provider keys and
// definitions. A configuration holds one table, shared by its seat
// configurations; the gateway ships it empty, so no seat is served until an
// issuer is configured.
//
// Thread safety: every method may be called from any thread; readers take the
// table's read lock, Set its write lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace vastolin::gateway {

class CredentialEndpoints {
 public:
  CredentialEndpoints() = default;
  explicit CredentialEndpoints(std::map<std::string, std::string> endpoints);

  // Sets (or with an empty endpoint, removes) the endpoint of an issuer.
  void Set(const std::string& issuer, const std::string& endpoint);
  // The endpoint of an issuer, when it has one.
  std::optional<std::string> Lookup(std::string_view issuer) const;
  // Whether at least one issuer has a credentials endpoint.
  bool HasProviderCredentialsEndpoint() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> endpoints_;
};

// The table a loaded configuration starts with.
std::shared_ptr<CredentialEndpoints> DefaultCredentialEndpoints();

// HasProviderCredentialsEndpoint of a table that may be absent (false then).
bool HasProviderCredentialsEndpoint(const CredentialEndpoints* table);

}  // namespace vastolin::gateway
