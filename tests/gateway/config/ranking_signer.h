// A throw-away Ed25519 key pair for tests that sign coding rankings, and
// helpers that write a signed ranking pair.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "gateway/config/ranking_verifier.h"

namespace vastolin::gateway::testutil {

class RankingSigner {
 public:
  RankingSigner() {
    if (sodium_init() < 0) ADD_FAILURE() << "sodium_init failed";
    crypto_sign_keypair(pk_, sk_);
  }
  ~RankingSigner() { sodium_memzero(sk_, sizeof sk_); }
  RankingSigner(const RankingSigner&) = delete;
  RankingSigner& operator=(const RankingSigner&) = delete;

  std::string publicKey() const { return std::string(reinterpret_cast<const char*>(pk_), sizeof pk_); }
  RankingVerifier verifier() const { return rankingVerifierFor(publicKey()); }

  // The raw 64-byte signature of data.
  std::string sign(std::string_view data) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The text of a .sig file for data.
  std::string signatureText(std::string_view data) const { return base::Base64Encode(sign(data)) + "\n"; }

  // Writes data to path and its signature to path + ".sig".
  void writeSigned(const std::string& path, std::string_view data) const {
    ASSERT_FALSE(base::WriteFileAtomic(path, data, 0644));
    ASSERT_FALSE(base::WriteFileAtomic(path + ".sig", signatureText(data), 0644));
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

// A small valid ranking of the given version; note varies the length.
inline std::string rankingJSON(int version, std::string_view note = "") {
  return fmt::format(R"({{"version": {}, "note": "{}", "families": [{{"name": "Alpha One", "match": "alpha 1"}}]}})",
                     version, note);
}

}  // namespace vastolin::gateway::testutil
