/*
 * Turns the text of a public key file into a function that checks Ed25519 signatures over a file's
 * bytes. The text is parsed down to 32 raw key bytes, which the returned verifier then carries
 * with it. A text without a usable key ends in an error, so no verifier is made from it.
 */
#include "gateway/config/ranking_verifier.h"

#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "gateway/config/release_key.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

const Error errNoReleaseKey =
    Error::New("no release verification key is shipped in this binary; refusing to verify against nothing");

namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;  // the seed and the public key, as libraries store a signing key
constexpr size_t kSignatureBytes = 64;

}  // namespace

Result<std::string> parseReleaseKey(std::string_view text) {
  std::vector<std::string_view> lines;
  // The bound is <= so that empty text and text ending in a line feed still get a last, empty
  // pass; substr at text.size() is valid, and start then becomes size + 1.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty() && !line.starts_with('#')) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return Fail(errNoReleaseKey);
  if (lines.size() > 1 || lines[0].find("PRIVATE") != std::string_view::npos)
    return Fail(Error::New(
        "release key file must hold exactly one base64 public key line; it looks like PRIVATE key material"));
  auto key = base::Base64Decode(lines[0]);
  if (!key) return Fail(Errorf("release key is not base64: {}", key.error()));
  // Tested ahead of the general length check, which would otherwise report this case as a mere
  // wrong size.
  if (key->size() == kSecretKeyBytes)
    return Fail(Error::New(
        "release key file holds a 64-byte value: that is a PRIVATE key. Remove it from the repository and rotate it"));
  if (key->size() != kPublicKeyBytes)
    return Fail(Errorf("release key must be {} bytes, got {}", kPublicKeyBytes, key->size()));
  return std::move(*key);
}

RankingVerifier rankingVerifierFor(std::string publicKey) {
  // The closure owns the key bytes, so it may outlive the caller's string; a signature of another
  // length gives false before any cryptography runs.
  return [key = std::move(publicKey)](std::string_view file, std::string_view signature) {
    return signature.size() == kSignatureBytes && base::VerifyEd25519(key, file, signature);
  };
}

Result<RankingVerifier> shippedRankingVerifier() {
  auto key = parseReleaseKey(releasePublicKeyFile());
  if (!key) return Fail(key.error());
  return rankingVerifierFor(std::move(*key));
}

}  // namespace vastolin::gateway
