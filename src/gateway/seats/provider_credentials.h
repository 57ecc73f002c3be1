// The client of a seat credentials endpoint: fetchProviderCredentials asks
// the endpoint for one seat's bundle with the seat's own token and checks
// every member of the answer, and grantFingerprint tells whether a bundle
// changed. Nothing here logs a failure, retries or caches: the seat table
// (assembly/seat_configs.h) decides what a failure means.
//
// Thread safety: pure functions over their arguments; fetches may run on
// many threads at once (they share one connection pool).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/seats/provider_definitions.h"

namespace vastolin::gateway {

inline constexpr base::Duration providerCredentialTimeout = std::chrono::seconds(8);
inline constexpr size_t maxProviderCredentialBody = 2u << 20;
inline constexpr size_t maxProviderCredentialProviders = 128;
inline constexpr size_t maxProviderCredentialKeys = 10;
inline constexpr size_t maxProviderCredentialKeyBytes = 4096;

// The endpoint answered with a status other than 200; the error carrying it
// reads "provider credential endpoint returned HTTP <status>".
struct providerCredentialHTTPError : base::ErrorDetail {
  explicit providerCredentialHTTPError(int s) : status(s) {}
  int status;
};
base::Error providerCredentialHTTPFailure(int status);

// A validated bundle.
struct providerGrant {
  // Lower-cased, trimmed provider name to its trimmed keys, in the order
  // the endpoint sent them.
  std::map<std::string, std::vector<std::string>> keys{};
  std::vector<providerDefinition> definitions{};  // as cleanDefinitions kept them
  base::Time expires{};
};

// Fetches the bundle of the seat whose raw token is token and whose
// credential expires at tokenExpires (Unix seconds): one GET of endpoint
// with "Authorization: Bearer <token>", at most 8 s, no redirect followed,
// at most 2 MiB read, the answer decoded strictly. now is the seat clock,
// read for the expiry test. On any error the bundle is empty.
base::Result<providerGrant> fetchProviderCredentials(const base::Context& ctx, const std::string& endpoint,
                                                     const std::string& token, int64_t tokenExpires,
                                                     const base::NowFunc& now);

// The SHA-256 of the compact JSON {"k": keys, "d": definitions}, keys by
// sorted name, each definition as its record.
base::Result<std::array<uint8_t, 32>> grantFingerprint(const std::map<std::string, std::vector<std::string>>& keys,
                                                       const std::vector<providerDefinition>& definitions);

}  // namespace vastolin::gateway
