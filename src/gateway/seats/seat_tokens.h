// Authentication of seat credentials: short-lived tokens in the compact JWS
// form ("header.payload.signature", each part unpadded base64url), signed
// with Ed25519 ("alg" "EdDSA") under a public key pinned for the token's
// issuer. A token is authentic only when it is at most 8 KiB, names a
// pinned key of a configured issuer ("kid"), verifies over
// "header.payload", carries a plain non-empty subject, names the issuer's
// audience, and is within its validity ("exp" required, "nbf" honoured, both
// with 60 s of leeway). "scope" (space-separated) and "scp" (a list or a
// space-separated text) give the scopes.
//
// Thread safety: a seatVerifier is immutable once made; verify may run on
// many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/seats/request_credential.h"

namespace vastolin::gateway {

inline constexpr size_t maxSeatTokenBytes = 8u << 10;
inline constexpr base::Duration seatTokenLeeway = std::chrono::seconds(60);
inline constexpr size_t maxSeatSubjectBytes = 256;

// The pinned material of one issuer.
struct seatIssuerKeys {
  std::string issuer{};                                    // compared exactly with "iss"
  std::string audience{};                                  // one of "aud" must equal it
  std::map<std::string, std::string, std::less<>> keys{};  // kid to the raw 32-byte public key
};

class seatVerifier {
 public:
  // Issuers by name; a later issuer of a name already given is ignored.
  explicit seatVerifier(std::vector<seatIssuerKeys> issuers);

  // The claims of an authentic token at now, else the reason it is not
  // one. The reason never quotes the token.
  base::Result<credentialClaims> verify(std::string_view token, base::Time now) const;

  bool empty() const { return issuers_.empty(); }

 private:
  std::map<std::string, seatIssuerKeys, std::less<>> issuers_;
};

}  // namespace vastolin::gateway
