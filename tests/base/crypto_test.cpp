/*
 * Checks hashing, signature verification, Base64, constant-time comparison, random values and
 * authenticated encryption against known answers and damaged input. Published digests and
 * signatures pin the exact output, and round trips cover the encoders and the cipher. The
 * rejection tests start from a valid input and change one thing at a time, so that a failure
 * points to the check that let it through. Randomness has no fixed answer, so it is judged by
 * length, alphabet, repeats and the spread of characters.
 */
#include "base/crypto.h"

#include <array>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

// Turns each pair of hex digits into one byte. An odd digit at the end is dropped, and a pair that
// does not start with a hex digit makes std::stoi throw. Comparing i + 1 with the size keeps an
// empty input from wrapping below zero.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(SHA256, KnownDigests) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Embedded zero bytes count.
  EXPECT_NE(SHA256Hex(std::string("a\0b", 3)), SHA256Hex("a"));
  // SHA256 returns the raw bytes and SHA256Hex the same digest as text, hence the FromHex on the
  // expected side.
  const auto digest = SHA256("abc");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()),
            FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The fields hold raw bytes, not hex: 32 for the key and 64 for the signature.
struct Ed25519Vector {
  std::string public_key, message, signature;
};

// The first two test vectors for Ed25519 in RFC 8032, section 7.1.
Ed25519Vector Rfc8032Test1() {
  return {FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
          FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
                  "0595bbe24655141438e7a100b")};
}
Ed25519Vector Rfc8032Test2() {
  return {FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), FromHex("72"),
          FromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
                  "b4302aeeb00d291612bb0c00")};
}

TEST(VerifyEd25519, AcceptsKnownVectorsAndRejectsTampering) {
  for (const auto& v : {Rfc8032Test1(), Rfc8032Test2()}) {
    ASSERT_EQ(v.public_key.size(), 32u);
    ASSERT_EQ(v.signature.size(), 64u);
    EXPECT_TRUE(VerifyEd25519(v.public_key, v.message, v.signature));
    EXPECT_FALSE(VerifyEd25519(v.public_key, v.message + "x", v.signature));
    std::string sig = v.signature;
    // Flips a single bit in a copy, which leaves v intact for the key check that follows.
    sig[10] = static_cast<char>(sig[10] ^ 0x01);
    EXPECT_FALSE(VerifyEd25519(v.public_key, v.message, sig));
    std::string key = v.public_key;
    key[0] = static_cast<char>(key[0] ^ 0x01);
    EXPECT_FALSE(VerifyEd25519(key, v.message, v.signature));
  }
  const auto v1 = Rfc8032Test1();
  const auto v2 = Rfc8032Test2();
  // Both the key and the signature are genuine here, but they do not belong together.
  EXPECT_FALSE(VerifyEd25519(v2.public_key, v1.message, v1.signature));
}

TEST(VerifyEd25519, WrongSizesAreFalse) {
  const auto v = Rfc8032Test1();
  // One byte too few and one too many, for the key and then for the signature. A wrong length
  // gives false like any bad signature, not an exception.
  EXPECT_FALSE(VerifyEd25519(v.public_key.substr(0, 31), v.message, v.signature));
  EXPECT_FALSE(VerifyEd25519(v.public_key + "x", v.message, v.signature));
  EXPECT_FALSE(VerifyEd25519(v.public_key, v.message, v.signature.substr(0, 63)));
  EXPECT_FALSE(VerifyEd25519(v.public_key, v.message, v.signature + "x"));
  EXPECT_FALSE(VerifyEd25519("", "", ""));
}

TEST(Base64, EncodesAllVariants) {
  struct Case {
    std::string in, std, url, raw_url;
  };
  // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are where the
  // alphabets differ: "+/8=" in the standard one, "-_8=" in the URL one, and "-_8" without
  // padding. The zero bytes need an explicit length, since a plain literal would end at the first
  // of them.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.in);
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.in);
    EXPECT_EQ(Base64RawURLDecode(c.raw_url).value(), c.in);
  }
  // Holds each byte value once. Its 256 bytes are 85 groups of three and one byte over, so the
  // round trip covers the padded end too. The counter is an int because a char could never reach
  // 256.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
  EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(all)).value(), all);
}

TEST(Base64, DecodingIsStrict) {
  // In "Zg==" the g is 32, binary 100000, and its low four bits are unused. In "Zh==" the h is 33,
  // so one of those bits is set; a lenient decoder would read both as "f" and give one value two
  // spellings.
  const char* bad_std[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // extra padding
      "Zm9v=",     // padding where none belongs
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "Z",         // a lone character
      "Z===",      // padding cannot stand for three characters
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zm 9v",     //
      "Zm9v!",     // outside the alphabet
      "-_8=",      // URL-safe characters
      "Zm8=Zm8=",  // padding in the middle
  };
  for (const char* in : bad_std) {
    auto got = Base64Decode(in);
    EXPECT_FALSE(got.has_value()) << in;
    if (!got) {
      EXPECT_EQ(got.error().Message(), "illegal base64 data");
    }
  }
  // The URL form refuses the standard alphabet but still demands padding; the raw form below
  // refuses padding and also checks the unused bits.
  for (const char* in : {"+/8=", "Zg", "Zh==", "Zg==="}) EXPECT_FALSE(Base64URLDecode(in).has_value()) << in;
  for (const char* in : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "+/8", "Zm9v\n"})
    EXPECT_FALSE(Base64RawURLDecode(in).has_value()) << in;
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret2", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Checked in both orders, so that a shorter first argument and a shorter second one are both
    // covered.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.want);
  }
}

TEST(RandomID, TwelveCharactersSpreadEvenlyOverTheAlphabet) {
  constexpr int kIDs = 10000;
  std::map<char, int> counts;
  std::set<std::string> seen;
  for (int i = 0; i < kIDs; ++i) {
    const std::string id = RandomID();
    ASSERT_EQ(id.size(), 12u);
    for (char c : id) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
      ++counts[c];
    }
    seen.insert(id);
  }
  // With 36 to the power of 12 possible IDs, a repeat among 10,000 sound draws has a chance of
  // about one in 100 billion.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kIDs));
  ASSERT_EQ(counts.size(), 36u);
  // Each character is expected 3333 times (standard deviation about 57). A
  // remainder-of-a-byte draw would give the first four characters 12.5% more
  // than the others; the 10% band catches that and a sound draw stays
  // inside it with overwhelming probability.
  const double expected = kIDs * 12.0 / 36.0;
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, expected * 0.9) << c;
    EXPECT_LT(n, expected * 1.1) << c;
  }
}

TEST(RandomBytes, GivesTheLengthAskedFor) {
  EXPECT_EQ(RandomBytes(0), "");
  const std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomBytes(1000).size(), 1000u);
}

TEST(AEAD, OpensOnlyWhatItSealedUnderTheSameKeyNonceAndData) {
  const std::string key(kAEADKeyBytes, 'k');
  const std::string nonce(kAEADNonceBytes, 'n');
  // The length counts the zero byte in the middle: 6 + 1 + 5 = 12. Without it the message would
  // end after "secret".
  const std::string plain = std::string("secret\0bytes", 12);
  Result<std::string> sealed = SealAEAD(key, nonce, plain, "VRC1");
  ASSERT_TRUE(sealed.has_value());
  // The sealed text is as long as the message plus a 16-byte tag; the nonce is not part of it, so
  // the caller has to keep it for opening.
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  Result<std::string> opened = OpenAEAD(key, nonce, *sealed, "VRC1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  // An empty message seals to its tag alone and opens again.
  Result<std::string> empty = SealAEAD(key, nonce, "", "");
  ASSERT_TRUE(empty.has_value());
  // The fallback "x" tells a failed open apart from a message that is truly empty.
  EXPECT_EQ(OpenAEAD(key, nonce, *empty, "").value_or("x"), "");

  std::string flipped = *sealed;
  flipped[3] ^= 1;
  std::string otherKey = key;
  otherKey[0] = 'K';
  std::string otherNonce = nonce;
  // Index 23 is the last byte of the 24-byte nonce, so this also shows that the nonce counts to
  // its end.
  otherNonce[23] = 'N';
  struct Case {
    const char* name;
    std::string key, nonce, sealed, ad;
  } cases[] = {
      {"flipped byte", key, nonce, flipped, "VRC1"},
      {"other key", otherKey, nonce, *sealed, "VRC1"},
      {"other nonce", key, otherNonce, *sealed, "VRC1"},
      {"other data", key, nonce, *sealed, "VRC2"},
      {"no data", key, nonce, *sealed, ""},
      {"cut tag", key, nonce, sealed->substr(0, sealed->size() - 1), "VRC1"},
      {"shorter than a tag", key, nonce, "abc", "VRC1"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = OpenAEAD(c.key, c.nonce, c.sealed, c.ad);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Each kind of failure gives the same message, so a caller cannot learn from it which input
    // was wrong.
    EXPECT_EQ(got.error().Message(), "message forged or damaged") << c.name;
  }
}

TEST(AEAD, RefusesKeysAndNoncesOfOtherSizes) {
  // The sizes are a 32-byte key and a 24-byte nonce; each line gets one of the two wrong.
  EXPECT_FALSE(SealAEAD(std::string(31, 'k'), std::string(24, 'n'), "x", "").has_value());
  EXPECT_FALSE(SealAEAD(std::string(32, 'k'), std::string(12, 'n'), "x", "").has_value());
  EXPECT_FALSE(OpenAEAD(std::string(33, 'k'), std::string(24, 'n'), std::string(20, 'x'), "").has_value());
}

}  // namespace
}  // namespace vastolin::base
