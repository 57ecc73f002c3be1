// The seat credential of a request. Client admission attaches a seat
// credential to the request context when it admits a bearer token that
// authenticates as one (seats/seat_tokens.h); the handlers then ask
// forRequest (assembly/seat_configs.h) which configuration routes the
// request, and derive the caller scope (the owner of conversations, traces
// and usage rows) from it.
//
// Thread safety: pure functions over immutable context values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vastolin::gateway {

struct Config;

// What an authentic seat credential says about its holder.
struct credentialClaims {
  std::string Issuer{};
  std::string Subject{};
  std::vector<std::string> Scopes{};
  int64_t ExpiresAt = 0;  // Unix seconds; 0 means none
  friend bool operator==(const credentialClaims&, const credentialClaims&) = default;
};

// A seat credential carried in a request context.
struct requestCredential {
  std::string token{};  // the raw bearer text the client sent
  credentialClaims claims{};
};

inline const base::ContextKey<requestCredential> authContextKey{"seat credential"};

// A child of ctx carrying the seat credential.
base::Context withRequestCredential(const base::Context& ctx, std::string token, credentialClaims claims);
// The seat credential in ctx, or null for a request admitted by the client key.
const requestCredential* requestCredentialIn(const base::Context& ctx);

// The caller scope: "local" without a seat credential or when its issuer and
// subject are both empty, else the lower-case hexadecimal SHA-256 of the
// trimmed issuer, one zero byte and the trimmed subject.
std::string responseScope(const base::Context& ctx);

// The tenant of usage rows for a caller scope: "local" and scopes shorter
// than 12 characters as they are, any other scope cut to its first 12.
std::string tenantTag(std::string_view scope);

// The credentials endpoint refused the seat token.
inline const base::Error errCredentialRevoked = base::Error::New("credential revoked");
// The seat token has passed its expiry (admission grants a short leeway),
// so no bundle can be fetched with it.
inline const base::Error errCredentialExpired = base::Error::New("credential expired");

// The scope a seat credential carries when it asks for a configuration of
// its own, built from its issuer's credentials endpoint.
inline constexpr std::string_view kProviderCredentialsScope = "vastolin:provider-credentials";

// How a failure of forRequest is answered.
struct credentialsAnswer {
  int status = 0;
  std::string type{};
  std::string message{};
};
// 401 "vastolin_credential_revoked", which tells the client to renew its
// credential, for a revoked or expired one, else 503
// "provider_credentials_unavailable".
credentialsAnswer credentialsRefusal(const base::Error& err);

}  // namespace vastolin::gateway
