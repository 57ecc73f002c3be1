/*
 * Checks a file against the detached Ed25519 signature beside it. runVerify accepts exactly one
 * path, parses the release key and hands both to verifyArtifact, which reads the two files,
 * decodes the signature and verifies it over the artifact's bytes. The "verified" line is written
 * only after that check returned no error.
 */
#include "cmd/verify.h"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/flag_set.h"
#include "gateway/config/ranking_verifier.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

namespace {

constexpr size_t kSignatureBytes = 64;

}  // namespace

Error verifyArtifact(const std::string& artifact, std::string_view key) {
  auto data = base::ReadFile(artifact, kMaxArtifactBytes);
  if (!data) return Errorf("read artifact {}: {}", artifact, data.error());

  auto sigText = base::ReadFile(artifact + ".sig", kMaxSignatureFileBytes);
  const Error notASignature =
      Error::New(fmt::format("artifact {}: signature file is not a base64 ed25519 signature", artifact));
  if (!sigText) {
    // An oversized file is there, it just is not a signature.
    if (sigText.error().Is(base::ErrFileTooLarge)) return notASignature;
    return Errorf("artifact {} has no signature file: {}", artifact, sigText.error());
  }
  // Trimmed first so that the file may end in a newline. The decoded length is then compared
  // exactly: 64 signature bytes take 88 characters of padded base64.
  auto sig = base::Base64Decode(base::TrimSpace(*sigText));
  if (!sig || sig->size() != kSignatureBytes) return notASignature;

  if (!base::VerifyEd25519(key, *data, *sig))
    return Error::New(fmt::format("artifact {}: signature does not verify against the shipped release key", artifact));
  return {};
}

Error runVerify(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                std::string_view releaseKey) {
  FlagSet flags("verify");
  auto rest = flags.Parse(args, err);
  if (!rest) return rest.error();
  if (rest->size() != 1)
    return Error::New("usage: vastolin verify <artifact>   (expects <artifact>.sig beside it)");
  auto key = gateway::parseReleaseKey(releaseKey);
  // A key text that does not parse ends the command before the artifact is opened.
  if (!key) return key.error();
  if (Error e = verifyArtifact(rest->front(), *key)) return e;
  out << fmt::format("verified: {}\n", rest->front());
  return {};
}

}  // namespace vastolin::cmd
