/*
 * Authenticates a signed seat token and extracts its claims. The constructor fills the issuer map,
 * which verify only reads. verify splits the token, uses the header and the issuer name to find a
 * pinned key, checks the signature, and only then judges subject, audience and dates. Failures are
 * worded through refused, which gives them a common prefix.
 */
#include "gateway/seats/seat_tokens.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace vastolin::gateway {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The reasons reach callers as error text, so they must stay free of token content, as verify
// promises.
Error refused(std::string reason) { return Error::New("seat credential refused: " + reason); }

// A base64url part decoded and read as one JSON object.
Result<nlohmann::json> jsonPart(std::string_view part, std::string_view what) {
  auto raw = base::Base64RawURLDecode(part);
  if (!raw) return Fail(refused(fmt::format("{} is not base64url", what)));
  auto doc = base::ParseJSON(*raw);
  if (!doc || !doc->is_object()) return Fail(refused(fmt::format("{} is not a JSON object", what)));
  return std::move(*doc);
}

// A string member, or none when absent or of another type.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A NumericDate member in whole seconds (a fraction rounded down); none
// when absent, not a number, or beyond what 64-bit seconds hold.
std::optional<int64_t> dateMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (!it->is_number_float()) return std::nullopt;
  const double v = std::floor(it->get<double>());
  // 2^63 as a double: anything from there up does not fit.
  if (!(v >= -9.2e18 && v <= 9.2e18)) return std::nullopt;
  // The range test above must come first, since converting a double outside the 64-bit range is
  // undefined. NaN fails that test too, because its comparisons are false.
  return static_cast<int64_t>(v);
}

constexpr int64_t kLeewaySec = std::chrono::duration_cast<std::chrono::seconds>(seatTokenLeeway).count();

// The match is exact, including letter case. With the audience "b", both "b" and ["a", "b"] pass;
// list items that are not strings are skipped.
bool audienceHolds(const nlohmann::json& payload, std::string_view audience) {
  auto it = payload.find("aud");
  if (it == payload.end()) return false;
  if (it->is_string()) return it->get<std::string>() == audience;
  if (!it->is_array()) return false;
  for (const auto& item : *it)
    if (item.is_string() && item.get<std::string>() == audience) return true;
  return false;
}

void addScopes(std::vector<std::string>& out, std::string_view text) {
  for (const std::string& word : base::Split(text, " "))
    if (!word.empty()) out.push_back(word);
}

// "scope" and then "scp"; a member of another type gives no scopes.
std::vector<std::string> scopesOf(const nlohmann::json& payload) {
  std::vector<std::string> scopes;
  if (auto scope = stringMember(payload, "scope")) addScopes(scopes, *scope);
  auto scp = payload.find("scp");
  if (scp != payload.end()) {
    if (scp->is_string()) addScopes(scopes, scp->get<std::string>());
    if (scp->is_array())
      for (const auto& item : *scp)
        if (item.is_string()) scopes.push_back(item.get<std::string>());
  }
  return scopes;
}

}  // namespace

seatVerifier::seatVerifier(std::vector<seatIssuerKeys> issuers) {
  for (seatIssuerKeys& issuer : issuers) {
    // The name is copied out first because the whole record is then moved into the map.
    std::string name = issuer.issuer;
    issuers_.emplace(std::move(name), std::move(issuer));
  }
}

Result<credentialClaims> seatVerifier::verify(std::string_view token, base::Time now) const {
  // Checked first, so the decoding and parsing below work on at most 8 KiB.
  if (token.size() > maxSeatTokenBytes) return Fail(refused("too large"));
  const size_t dot1 = token.find('.');
  // Without the npos case, dot1 + 1 would wrap to 0 and search from the start again. For "a.b.c"
  // the dots are at 1 and 3; a further dot is refused.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Fail(refused("not three parts"));
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  auto signature = base::Base64RawURLDecode(token.substr(dot2 + 1));
  if (!signature) return Fail(refused("signature is not base64url"));

  auto header = jsonPart(headerPart, "header");
  if (!header) return Fail(header.error());
  // An absent "alg" compares unequal as well, so it is refused here. The token cannot choose
  // another way of being checked.
  if (stringMember(*header, "alg") != "EdDSA") return Fail(refused("alg is not EdDSA"));
  std::optional<std::string> kid = stringMember(*header, "kid");
  if (!kid) return Fail(refused("no kid"));

  // The payload is read before the signature is checked only to find the
  // issuer, whose pinned keys decide; nothing else of it counts until then.
  auto payload = jsonPart(payloadPart, "payload");
  if (!payload) return Fail(payload.error());
  std::optional<std::string> iss = stringMember(*payload, "iss");
  auto issuer = iss ? issuers_.find(*iss) : issuers_.end();
  if (issuer == issuers_.end()) return Fail(refused("issuer is not configured"));
  // The kid is looked up only among this issuer's keys, so the same kid under another issuer does
  // not count.
  auto key = issuer->second.keys.find(*kid);
  if (key == issuer->second.keys.end()) return Fail(refused("kid is not a pinned key of the issuer"));
  // The signature covers the encoded text as received, up to the second dot, so the parsed JSON
  // must not be written out again for this check.
  if (!base::VerifyEd25519(key->second, token.substr(0, dot2), *signature))
    return Fail(refused("signature does not verify"));

  // Padding is refused rather than trimmed: responseScope trims the subject, so "u1" and "u1 "
  // would otherwise share one caller scope.
  std::optional<std::string> sub = stringMember(*payload, "sub");
  if (!sub || sub->empty() || sub->size() > maxSeatSubjectBytes || base::TrimSpace(*sub) != *sub)
    return Fail(refused("subject is empty, too long or padded"));
  if (!audienceHolds(*payload, issuer->second.audience)) return Fail(refused("audience does not match"));
  std::optional<int64_t> exp = dateMember(*payload, "exp");
  if (!exp) return Fail(refused("no expiry"));
  // Whole seconds on both sides: the dates may lie beyond what a
  // nanosecond time holds.
  const int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // With an expiry of 1000 the token passes at 1059 and is refused at 1060. The leeway is taken
  // from the clock, not added to the expiry, which could overflow for a huge date.
  if (nowSec - kLeewaySec >= *exp) return Fail(refused("expired"));
  // An absent "nbf" sets no limit, but one of the wrong type refuses the token instead of being
  // ignored. With 1000 the token passes from 940 on.
  if (payload->contains("nbf")) {
    std::optional<int64_t> nbf = dateMember(*payload, "nbf");
    if (!nbf) return Fail(refused("nbf is not a date"));
    if (nowSec + kLeewaySec < *nbf) return Fail(refused("not yet valid"));
  }

  credentialClaims claims;
  claims.Issuer = std::move(*iss);
  claims.Subject = std::move(*sub);
  claims.Scopes = scopesOf(*payload);
  // This is the expiry as signed, without the leeway, so the claims of an admitted token may show
  // a time up to 59 seconds past.
  claims.ExpiresAt = *exp;
  return claims;
}

}  // namespace vastolin::gateway
