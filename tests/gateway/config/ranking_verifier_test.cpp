#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "gateway/config/ranking_signer.h"
#include "gateway/config/ranking_verifier.h"
#include "gateway/config/release_key.h"

namespace vastolin::gateway {
namespace {

using testutil::RankingSigner;

TEST(RankingVerifierTest, AcceptsOnlyA64ByteSignatureOfTheExactBytes) {
  RankingSigner signer, stranger;
  const RankingVerifier verify = signer.verifier();
  const std::string file = R"({"version": 3})";
  const std::string sig = signer.sign(file);

  EXPECT_TRUE(verify(file, sig));
  EXPECT_FALSE(verify(file + " ", sig));
  EXPECT_FALSE(verify(file, stranger.sign(file)));
  EXPECT_FALSE(verify(file, sig.substr(0, 63)));
  EXPECT_FALSE(verify(file, sig + "x"));
  EXPECT_FALSE(verify(file, ""));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(verify(file, flipped));
  // A key of the wrong length never verifies.
  EXPECT_FALSE(rankingVerifierFor(signer.publicKey().substr(0, 31))(file, sig));
}

TEST(RankingVerifierTest, ShippedKeyParses) {
  auto key = parseReleaseKey(releasePublicKeyFile());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);
  auto verify = shippedRankingVerifier();
  ASSERT_TRUE(verify) << verify.error().Message();
  RankingSigner other;
  EXPECT_FALSE((*verify)("data", other.sign("data")));
  EXPECT_EQ(releasePublicKeyFile().find("PRIVATE"), std::string_view::npos);
}

TEST(ParseReleaseKeyTest, Table) {
  RankingSigner signer;
  const std::string pk = base::Base64Encode(signer.publicKey());
  const std::string sk64 = base::Base64Encode(std::string(64, 'k'));
  struct Case {
    std::string text;
    std::string error;  // empty: the key parses
  };
  const std::vector<Case> cases = {
      {"# comment\n# more\n" + pk + "\n", ""},
      {"\r\n  " + pk + "  \r\n# trailing comment", ""},
      {pk, ""},
      {"# only a comment\n", "no release verification key is shipped in this binary; refusing to verify against nothing"},
      {"", "no release verification key is shipped in this binary; refusing to verify against nothing"},
      {pk + "\n" + pk + "\n",
       "release key file must hold exactly one base64 public key line; it looks like PRIVATE key material"},
      {"-----BEGIN PRIVATE KEY-----",
       "release key file must hold exactly one base64 public key line; it looks like PRIVATE key material"},
      {"not base64!", "release key is not base64: "},
      {sk64, "release key file holds a 64-byte value: that is a PRIVATE key. Remove it from the repository and rotate it"},
      {base::Base64Encode(std::string(31, 'k')), "release key must be 32 bytes, got 31"},
  };
  for (const Case& c : cases) {
    auto got = parseReleaseKey(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, signer.publicKey());
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.text << "\n  got: " << got.error().Message();
    }
  }
  EXPECT_TRUE(parseReleaseKey("#\n").error().Is(errNoReleaseKey));
  // The decoder's error stays reachable under the message.
  EXPECT_FALSE(parseReleaseKey("a=b").error().Causes().empty());
}

}  // namespace
}  // namespace vastolin::gateway
