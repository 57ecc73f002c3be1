// Seat credentials: the compact JWS checks under the pinned keys of the
// seat issuers, and the issuers of ai.yaml turned into the endpoint table
// and the verifier.
#include "gateway/seats/seat_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log_capture.h"
#include "gateway/config/settings.h"
#include "gateway/seats/credential_endpoints.h"
#include "gateway/seats/seat_fixture.h"
#include "gateway/seats/seat_issuers.h"

namespace vastolin::gateway {
namespace {

using gateway::testing::seatPayload;
using gateway::testing::seatSigner;
using gateway::testing::unixSeconds;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks seat credentials from two sides: the verifier that judges a signed token against pinned
// issuer keys, and the loader that builds that verifier and the endpoint table from configured
// issuers. Tokens are signed on the spot with throw-away keys, so a test can change one claim or
// header member and still have a genuine signature. Time is passed to verify() as an argument,
// which makes the expiry and not-before limits exact to the second. Refusals are compared by their
// reason, so the tests also fix which check answers first.
constexpr char kIssuer[] = "https://team.example";
const base::Time kTokenNow = base::Time(std::chrono::seconds(1'750'000'000));

// The verifier knows two issuers with one key each, k1 and o1. Having both pinned lets a test show
// that a key is valid for its own issuer alone.
class SeatTokenTest : public ::testing::Test {
 protected:
  SeatTokenTest() {
    // The verifier takes the raw key bytes. The base64 form that pinned() gives belongs to the
    // configuration and is decoded by the loader.
    seatIssuerKeys team{kIssuer, "vastolin", {{signer_.kid(), signer_.publicKey()}}};
    seatIssuerKeys other{"https://other.example", "vastolin", {{"o1", otherSigner_.publicKey()}}};
    verifier_ = std::make_unique<seatVerifier>(std::vector<seatIssuerKeys>{team, other});
  }
  json payload() const { return seatPayload(kIssuer, "alice", kTokenNow); }

  seatSigner signer_;
  seatSigner otherSigner_{"o1"};
  std::unique_ptr<seatVerifier> verifier_;
};

TEST_F(SeatTokenTest, AuthenticTokenGivesItsClaims) {
  auto claims = verifier_->verify(signer_.token(payload()), kTokenNow);
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->Issuer, kIssuer);
  EXPECT_EQ(claims->Subject, "alice");
  // The "scope" claim is one string with spaces between scopes, and it must come back as separate
  // entries.
  EXPECT_THAT(claims->Scopes, ElementsAre("vastolin:chat", "vastolin:provider-credentials"));
  EXPECT_EQ(claims->ExpiresAt, unixSeconds(kTokenNow) + 3600);

  // An audience list, "scp" as a list, and "nbf" already passed.
  json p = payload();
  // A list is enough if it contains the expected audience. The second claim form, "scp", is read
  // when "scope" is absent, which is why "scope" is erased first.
  p["aud"] = json::array({"elsewhere", "vastolin"});
  p.erase("scope");
  p["scp"] = json::array({"vastolin:provider-credentials"});
  p["nbf"] = unixSeconds(kTokenNow) - 10;
  claims = verifier_->verify(signer_.token(p), kTokenNow);
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_THAT(claims->Scopes, ElementsAre("vastolin:provider-credentials"));

  // Within the minute of leeway on both ends.
  p = payload();
  // Expiry 59 seconds ago and a start 59 seconds ahead both fall inside the 60 seconds of leeway.
  // Each claim is compared with the current time on its own, so a start later than the expiry does
  // not matter here.
  p["exp"] = unixSeconds(kTokenNow) - 59;
  p["nbf"] = unixSeconds(kTokenNow) + 59;
  EXPECT_TRUE(verifier_->verify(signer_.token(p), kTokenNow).has_value());
}

TEST_F(SeatTokenTest, RefusedTokens) {
  const int64_t now = unixSeconds(kTokenNow);
  // Returns a properly signed token with one claim replaced, or removed when the value is null.
  // The signature stays valid, so the changed claim is the reason for the refusal.
  auto with = [&](const char* member, json value) {
    json p = payload();
    if (value.is_null())
      p.erase(member);
    else
      p[member] = std::move(value);
    return signer_.token(p);
  };
  const std::string good = signer_.token(payload());
  // Everything before the last dot, header and payload, is the text that the signature covers.
  const std::string signedPart = good.substr(0, good.rfind('.'));
  std::string flipped = good;
  // The offset skips the dot and lands on the fifth signature character. An early character
  // carries six full bits, so the decoded bytes surely change; the final one of an 86-character
  // signature has spare bits. Swapping A and B keeps the text valid base64url.
  flipped[signedPart.size() + 5] = flipped[signedPart.size() + 5] == 'A' ? 'B' : 'A';
  // The bytes are still signed with the Ed25519 key; only the header claims HMAC. The refusal must
  // therefore rest on the declared algorithm, before the signature matters.
  const std::string hmacSigned = signer_.token(json{{"alg", "HS256"}, {"kid", "k1"}}, payload());
  // The closing dot leaves an empty third part, so the token still has three parts and gets as far
  // as the algorithm check.
  const std::string unsignedToken = base::Base64RawURLEncode(json{{"alg", "none"}, {"kid", "k1"}}.dump()) + "." +
                                    base::Base64RawURLEncode(payload().dump()) + ".";

  struct Case {
    const char* name;
    std::string token;
    const char* reason;
  };
  // The reasons pin the order of checks. The payload that is not JSON carries a signature over
  // other data, yet the payload is what gets reported, so it is parsed before the signature is
  // verified. For expiry, 60 seconds ago is already refused, while 59 passes in the test above.
  const Case cases[] = {
      {"alg none without a signature", unsignedToken, "alg is not EdDSA"},
      {"alg none with a signature", signer_.token(json{{"alg", "none"}, {"kid", "k1"}}, payload()), "alg is not EdDSA"},
      {"HMAC", hmacSigned, "alg is not EdDSA"},
      {"alg in another case", signer_.token(json{{"alg", "eddsa"}, {"kid", "k1"}}, payload()), "alg is not EdDSA"},
      {"no kid", signer_.token(json{{"alg", "EdDSA"}}, payload()), "no kid"},
      {"unknown kid", signer_.token(json{{"alg", "EdDSA"}, {"kid", "k9"}}, payload()),
       "kid is not a pinned key of the issuer"},
      {"a key of another issuer", signer_.token(json{{"alg", "EdDSA"}, {"kid", "o1"}}, payload()),
       "kid is not a pinned key of the issuer"},
      {"bad signature", flipped, "signature does not verify"},
      {"signed by a stranger under a pinned kid", otherSigner_.token(json{{"alg", "EdDSA"}, {"kid", "k1"}}, payload()),
       "signature does not verify"},
      {"wrong issuer", with("iss", "https://evil.example"), "issuer is not configured"},
      {"issuer with a trailing slash", with("iss", std::string(kIssuer) + "/"), "issuer is not configured"},
      {"no issuer", with("iss", nullptr), "issuer is not configured"},
      {"expired", with("exp", now - 61), "expired"},
      {"expired exactly a minute ago", with("exp", now - 60), "expired"},
      {"no expiry", with("exp", nullptr), "no expiry"},
      {"expiry as text", with("exp", std::to_string(now + 100)), "no expiry"},
      {"not yet valid", with("nbf", now + 61), "not yet valid"},
      {"wrong audience", with("aud", "someone-else"), "audience does not match"},
      {"no audience", with("aud", nullptr), "audience does not match"},
      {"empty subject", with("sub", ""), "subject is empty, too long or padded"},
      {"no subject", with("sub", nullptr), "subject is empty, too long or padded"},
      {"padded subject", with("sub", " alice"), "subject is empty, too long or padded"},
      {"subject of 257 bytes", with("sub", std::string(257, 's')), "subject is empty, too long or padded"},
      {"oversized", with("pad", std::string(9000, 'x')), "too large"},
      {"two parts", signedPart, "not three parts"},
      {"four parts", good + ".x", "not three parts"},
      {"padded base64", good + "=", "signature is not base64url"},
      {"payload not JSON",
       signedPart.substr(0, signedPart.find('.')) + ".bm90IGpzb24." + base::Base64RawURLEncode(signer_.signature("x")),
       "payload is not a JSON object"},
      {"the client key's shape", "vln_abcdefghijklmnopqrstuvwxyz0123456789abcdefg", "not three parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifier_->verify(c.token, kTokenNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), std::string("seat credential refused: ") + c.reason);
    // The start of the token must not appear in the error, so a refused credential does not reach
    // a log through its message.
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr(c.token.substr(0, 20))));
  }
  // A subject of 256 bytes is still a seat.
  EXPECT_TRUE(verifier_->verify(with("sub", std::string(256, 's')), kTokenNow).has_value());
}

TEST(SeatIssuers, EachValidEntryFillsTheTableAndTheVerifier) {
  vastolin::testing::LogCapture log;
  seatSigner signer;
  // Entries made here differ in issuer and endpoint but share one key and kid, so a refusal comes
  // from what a test then changes.
  auto entry = [&](std::string issuer, std::string endpoint) {
    return SeatIssuer{std::move(issuer), std::move(endpoint), "vastolin", {signer.pinned()}};
  };
  SeatIssuer noAudience = entry("https://b.example", "https://b.example/creds");
  // An audience of blanks counts as empty.
  noAudience.Audience = " ";
  SeatIssuer shortKey = entry("https://c.example", "https://c.example/creds");
  // This is valid base64 but decodes to 5 bytes, not the 32 of an Ed25519 public key.
  shortKey.Keys[0].Ed25519 = base::Base64Encode("short");
  SeatIssuer urlSafeKey = entry("https://d.example", "https://d.example/creds");
  // Unpadded base64url of 32 bytes has 43 characters, where standard base64 has 44 with its
  // padding, so this form is refused whatever the key bytes are.
  urlSafeKey.Keys[0].Ed25519 = base::Base64RawURLEncode(signer.publicKey());
  SeatIssuer noKeys = entry("https://e.example", "https://e.example/creds");
  noKeys.Keys.clear();
  SeatIssuer twiceKid = entry("https://f.example", "https://f.example/creds");
  // A repeated kid rejects the whole issuer, even though both entries hold the same key.
  twiceKid.Keys.push_back(signer.pinned());

  // The first and last entries name the same issuer once blanks are trimmed. The earlier one wins,
  // and the later endpoint must not replace it.
  seatIssuerSetup setup = loadSeatIssuers({
      entry(" https://a.example ", "https://a.example/v1/provider-credentials"),
      entry("http://a2.example", "http://a2.example/creds"),
      noAudience,
      shortKey,
      urlSafeKey,
      noKeys,
      twiceKid,
      entry("https://a.example", "https://a.example/other"),
  });
  ASSERT_NE(setup.endpoints, nullptr);
  ASSERT_NE(setup.verifier, nullptr);
  EXPECT_EQ(setup.endpoints->ProviderCredentialsEndpoint("https://a.example"),
            "https://a.example/v1/provider-credentials");
  // A skipped issuer looks the same as an unknown one: the lookup gives an empty string.
  for (const char* skipped : {"http://a2.example", "https://b.example", "https://c.example", "https://d.example",
                              "https://e.example", "https://f.example"})
    EXPECT_EQ(setup.endpoints->ProviderCredentialsEndpoint(skipped), "") << skipped;

  EXPECT_TRUE(
      setup.verifier->verify(signer.token(seatPayload("https://a.example", "al", kTokenNow)), kTokenNow).has_value());
  // The signature and kid are the same as in the accepted token, so the refusal shows that a
  // skipped issuer is missing from the verifier as well as from the table.
  EXPECT_FALSE(
      setup.verifier->verify(signer.token(seatPayload("https://b.example", "al", kTokenNow)), kTokenNow).has_value());

  EXPECT_NE(log.Find(R"(WARNING: seat issuer "http://a2.example" ignored: issuer must be https or loopback http)"), "");
  EXPECT_NE(log.Find(R"(WARNING: seat issuer "https://b.example" ignored: audience is empty)"), "");
  EXPECT_NE(log.Find(R"(WARNING: seat issuer "https://c.example" ignored: key "k1" is not a 32-byte Ed25519 public )"
                     R"(key in standard base64)"),
            "");
  EXPECT_NE(log.Find(R"(WARNING: seat issuer "https://d.example" ignored: key "k1")"), "");
  EXPECT_NE(log.Find(R"(WARNING: seat issuer "https://e.example" ignored: no keys)"), "");
  EXPECT_NE(log.Find(R"(WARNING: seat issuer "https://f.example" ignored: kid "k1" is given twice)"), "");
  EXPECT_NE(log.Find(R"(WARNING: seat issuer "https://a.example" ignored: the issuer is configured twice)"), "");

  // Without a valid entry there is no verifier, and the table stays empty.
  seatIssuerSetup none = loadSeatIssuers({noAudience});
  // The two results differ when nothing is usable: the verifier pointer is null and must be tested
  // before use, while the endpoint table exists and is empty.
  EXPECT_EQ(none.verifier, nullptr);
  ASSERT_NE(none.endpoints, nullptr);
  EXPECT_FALSE(none.endpoints->HasProviderCredentialsEndpoint());
}

}  // namespace
}  // namespace vastolin::gateway
