// The seat issuers of ai.yaml turned into what serving uses: the table of
// credentials endpoints and the verifier of seat credentials. Each entry
// fills both or neither: an entry that breaks a rule is logged with
// "WARNING" and left out, so a mistyped issuer admits no one.
//
// Thread safety: a pure function apart from its log lines.
#pragma once

#include <memory>
#include <vector>

namespace vastolin::gateway {

class CredentialEndpoints;
class seatVerifier;
struct SeatIssuer;

struct seatIssuerSetup {
  std::shared_ptr<CredentialEndpoints> endpoints{};  // never null
  std::shared_ptr<const seatVerifier> verifier{};    // null without a valid issuer
};

// An entry is valid when its issuer and credentials endpoint pass
// validateProviderCredentialsEndpoint, its trimmed audience is not empty,
// and it has keys, each with a kid of its own and the standard base64 text
// of a 32-byte public key (both trimmed). A second entry of an issuer is
// left out.
seatIssuerSetup loadSeatIssuers(const std::vector<SeatIssuer>& issuers);

}  // namespace vastolin::gateway
