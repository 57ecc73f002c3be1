// Signed artifacts: a file with a signature file of the same name plus
// ".sig" beside it, holding the standard base64 of the 64-byte Ed25519
// signature (plain, no pre-hashing) of the file's exact bytes. The check and
// the `vastolin verify <artifact>` command.
//
// Thread safety: pure functions over the files they read; safe from any
// thread.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/config/release_key.h"

namespace vastolin::cmd {

// Artifacts larger than this are refused rather than read into memory.
inline constexpr size_t kMaxArtifactBytes = size_t{256} << 20;
// A signature file is a line of base64; anything this long is not one.
inline constexpr size_t kMaxSignatureFileBytes = 64 << 10;

// Checks artifact against artifact + ".sig" under the 32-byte Ed25519 key.
base::Error verifyArtifact(const std::string& artifact, std::string_view key);

// `vastolin verify <artifact>`: args are the words after "verify"; prints
// "verified: <artifact>" to out; flag-parse output goes to err. The release
// key text is the embedded one unless given.
base::Error runVerify(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                      std::string_view releaseKey = gateway::releasePublicKeyFile());

}  // namespace vastolin::cmd
