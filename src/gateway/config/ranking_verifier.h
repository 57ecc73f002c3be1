// The signature check of coding ranking files: a RankingVerifier answers
// whether a signature is a valid Ed25519 signature of a file's exact bytes
// under one public key. The command line builds the shipped one over the
// release key embedded in the executable and hands it to the ranking
// functions; tests bind their own key with rankingVerifierFor.
//
// Thread safety: verifiers hold only their immutable key and may be called
// from any thread; the functions are pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::gateway {

// True only when signature (the decoded bytes of a .sig file) is a valid
// signature of file. An empty function stands for "no verifier".
using RankingVerifier = std::function<bool(std::string_view file, std::string_view signature)>;

// A release key text without any key line.
extern const base::Error errNoReleaseKey;

// The 32-byte Ed25519 public key held by a release key text: comment lines
// beginning "#" and exactly one line of standard base64. Refuses anything
// that looks like private key material.
base::Result<std::string> parseReleaseKey(std::string_view text);

// A verifier bound to a 32-byte public key: false unless the signature has
// exactly 64 bytes and verifies (plain Ed25519, no pre-hashing).
RankingVerifier rankingVerifierFor(std::string publicKey);

// The verifier over the release key embedded in this executable; fails only
// when that key text does not parse (a broken build).
base::Result<RankingVerifier> shippedRankingVerifier();

}  // namespace vastolin::gateway
