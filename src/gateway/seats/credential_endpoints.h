// The table of seat credentials endpoints: for each issuer of seat
// credentials, the endpoint that supplies a seat's provider keys and
// definitions, and the rule every entry obeys. A configuration holds one
// table, shared by its seat configurations; it is filled from the seat
// issuers of ai.yaml (seats/seat_issuers.h), so no seat gets a configuration
// of its own until an issuer is configured.
//
// Thread safety: every method may be called from any thread; readers take the
// table's read lock, Set its write lock.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::gateway {

// Whether an issuer may be given an endpoint (both trimmed first): the
// issuer an https URL, or http on a loopback host ("localhost" in any letter
// case here); the endpoint an absolute URL without user information, query or
// fragment, on the issuer's scheme and host (port included, letter case
// aside), and https unless its host is loopback. The first rule that fails
// gives the error; none when the pair may be stored.
base::Error validateProviderCredentialsEndpoint(std::string_view issuer, std::string_view endpoint);

class CredentialEndpoints {
 public:
  // Stores the trimmed pair when validateProviderCredentialsEndpoint admits
  // it, else returns its error and stores nothing. An empty endpoint removes
  // the issuer's entry.
  base::Error Set(std::string_view issuer, std::string_view endpoint);
  // The endpoint of the trimmed issuer, or empty when it has none.
  std::string ProviderCredentialsEndpoint(std::string_view issuer) const;
  // Whether at least one issuer has a credentials endpoint.
  bool HasProviderCredentialsEndpoint() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> endpoints_;
};

// An empty table.
std::shared_ptr<CredentialEndpoints> DefaultCredentialEndpoints();

// HasProviderCredentialsEndpoint of a table that may be absent (false then).
bool HasProviderCredentialsEndpoint(const CredentialEndpoints* table);

}  // namespace vastolin::gateway
