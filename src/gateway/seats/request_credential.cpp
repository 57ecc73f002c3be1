/*
 * Carries an admitted seat credential in the request context and derives the caller scope from it.
 * responseScope reads what withRequestCredential stored, and tenantTag shortens that scope for
 * usage rows.
 */
#include "gateway/seats/request_credential.h"

#include "base/crypto.h"
#include "base/text.h"

namespace vastolin::gateway {

base::Context withRequestCredential(const base::Context& ctx, std::string token, credentialClaims claims) {
  return base::WithValue(ctx, authContextKey, requestCredential{std::move(token), std::move(claims)});
}

const requestCredential* requestCredentialIn(const base::Context& ctx) { return ctx.Value(authContextKey); }

std::string responseScope(const base::Context& ctx) {
  const requestCredential* cred = requestCredentialIn(ctx);
  if (cred == nullptr) return "local";
  std::string_view issuer = base::TrimSpace(cred->claims.Issuer);
  std::string_view subject = base::TrimSpace(cred->claims.Subject);
  if (issuer.empty() && subject.empty()) return "local";
  std::string material(issuer);
  // The zero byte marks where the issuer ends; without it "ab" with "c" and "a" with "bc" would
  // hash to one scope.
  material.push_back('\0');
  material.append(subject);
  return base::SHA256Hex(material);
}

credentialsAnswer credentialsRefusal(const base::Error& err) {
  if (err.Is(errCredentialRevoked) || err.Is(errCredentialExpired))
    return {401, "vastolin_credential_revoked",
            "The application credential was revoked. Renew it in the application."};
  return {503, "provider_credentials_unavailable", "provider credentials are temporarily unavailable"};
}

// The length to which a long caller scope is cut for usage rows.
constexpr size_t kTenantTagLength = 12;

// Twelve hexadecimal digits keep 48 of the hash's 256 bits, so a tag groups rows but does not
// prove that two scopes are equal.
std::string tenantTag(std::string_view scope) {
  if (scope == "local" || scope.size() < kTenantTagLength) return std::string(scope);
  return std::string(scope.substr(0, kTenantTagLength));
}


}  // namespace vastolin::gateway
