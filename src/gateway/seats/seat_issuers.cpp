/*
 * Builds the endpoint table and the token verifier from the configured issuers, keeping the two in
 * step. Each entry is checked by issuerKeys, tested for a repeated issuer and entered in the
 * table; only then are its keys collected for the verifier. A failure at any of these steps is
 * logged and skips that entry alone.
 */
#include "gateway/seats/seat_issuers.h"

#include <set>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/config/settings.h"
#include "gateway/seats/credential_endpoints.h"
#include "gateway/seats/seat_tokens.h"

namespace vastolin::gateway {

namespace {

constexpr size_t kEd25519PublicKeyBytes = 32;

// The pinned material of a valid entry, or the reason it is not one.
base::Result<seatIssuerKeys> issuerKeys(const SeatIssuer& entry) {
  if (base::Error err = validateProviderCredentialsEndpoint(entry.Issuer, entry.CredentialsEndpoint))
    return base::Fail(err);
  seatIssuerKeys out;
  out.issuer = std::string(base::TrimSpace(entry.Issuer));
  out.audience = std::string(base::TrimSpace(entry.Audience));
  if (out.audience.empty()) return base::Fail(base::Error::New("audience is empty"));
  if (entry.Keys.empty()) return base::Fail(base::Error::New("no keys"));
  // One bad key rejects the whole entry, not just that key. Kids are compared after trimming, so
  // "k1" and " k1 " count as the same.
  for (const SeatIssuerKey& key : entry.Keys) {
    std::string kid(base::TrimSpace(key.Kid));
    if (kid.empty()) return base::Fail(base::Error::New("a key has no kid"));
    auto raw = base::Base64Decode(base::TrimSpace(key.Ed25519));
    if (!raw || raw->size() != kEd25519PublicKeyBytes)
      return base::Fail(
          base::Errorf("key {} is not a 32-byte Ed25519 public key in standard base64", base::Quote(kid)));
    if (!out.keys.emplace(kid, std::move(*raw)).second)
      return base::Fail(base::Errorf("kid {} is given twice", base::Quote(kid)));
  }
  return out;
}

}  // namespace

seatIssuerSetup loadSeatIssuers(const std::vector<SeatIssuer>& issuers) {
  seatIssuerSetup setup;
  setup.endpoints = DefaultCredentialEndpoints();
  std::vector<seatIssuerKeys> valid;
  std::set<std::string> seen;
  for (const SeatIssuer& entry : issuers) {
    // The name is shortened and quoted because it is logged even for entries that failed
    // validation.
    const std::string shown = base::Quote(base::CutServerName(base::TrimSpace(entry.Issuer)));
    auto keys = issuerKeys(entry);
    if (!keys) {
      base::Logf("WARNING: seat issuer {} ignored: {}", shown, keys.error().Message());
      continue;
    }
    // Only an entry that passed issuerKeys claims its issuer, so a valid entry may still follow an
    // invalid one of the same name.
    if (!seen.insert(keys->issuer).second) {
      base::Logf("WARNING: seat issuer {} ignored: the issuer is configured twice", shown);
      continue;
    }
    // The table comes before the key list, so an entry the table refuses never gets keys in the
    // verifier.
    if (base::Error err = setup.endpoints->Set(keys->issuer, entry.CredentialsEndpoint)) {
      base::Logf("WARNING: seat issuer {} ignored: {}", shown, err.Message());
      continue;
    }
    valid.push_back(std::move(*keys));
  }
  if (!valid.empty()) setup.verifier = std::make_shared<const seatVerifier>(std::move(valid));
  return setup;
}

}  // namespace vastolin::gateway
