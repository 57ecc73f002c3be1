// The signed ranking files of a machine home: bounded reads, the signed
// load, the choice of the ranking in force, refusal reasons and the install.

#include <filesystem>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/config/coding_ranking.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

const Error errRankingTooLarge = Error::New("too large");
const Error errRankingUnsigned = Error::New("unsigned");
const Error errRankingSignature = Error::New("signature does not verify against the shipped release key");
const Error errRankingInvalid = Error::New("invalid");

namespace {

const Error errNoVerifier = Error::New("no verifier");

std::string joinHome(const std::string& home, std::string_view name) {
  return (std::filesystem::path(home) / name).string();
}

std::string signaturePath(const std::string& path) { return path + std::string(kSignatureSuffix); }

// A signed ranking with the exact bytes that were checked.
struct signedRanking {
  CodingRanking ranking;
  std::string file;       // the ranking file's bytes
  std::string signature;  // the signature file's bytes, undecoded
};

// Whether the text of a signature file is a valid signature of file.
bool signatureHolds(const RankingVerifier& verify, std::string_view file, std::string_view signatureText) {
  auto signature = base::Base64Decode(base::TrimSpace(signatureText));
  return signature && verify(file, *signature);
}

Result<signedRanking> loadSignedBytes(const std::string& path, const RankingVerifier& verify) {
  if (!verify) return Fail(errNoVerifier);
  signedRanking out;
  auto file = readRankingFile(path);
  if (!file) return Fail(file.error());
  out.file = std::move(*file);
  auto signature = readRankingFile(signaturePath(path));
  if (!signature) {
    if (signature.error().Is(errRankingTooLarge)) return Fail(signature.error());
    // The read error stays a cause, so its errno can still be asked for.
    return Fail(Error::Wrap(fmt::format("no signature file: {}", errRankingUnsigned),
                            {errRankingUnsigned, signature.error()}));
  }
  out.signature = std::move(*signature);
  if (!signatureHolds(verify, out.file, out.signature)) return Fail(errRankingSignature);
  auto parsed = ParseRanking(out.file);
  if (!parsed) return Fail(Errorf("{}: {}", errRankingInvalid, parsed.error()));
  out.ranking = std::move(*parsed);
  out.ranking.Source = kRankingSourceInstalled;
  return out;
}

Error renameRetrying(const std::string& from, const std::string& to) {
  return base::RetrySharing([&] { return base::Rename(from, to); });
}

}  // namespace

Result<std::string> readRankingFile(const std::string& path) {
  auto data = base::ReadFile(path, MaxRankingBytes);
  if (!data && data.error().Is(base::ErrFileTooLarge))
    return Fail(Errorf("ranking file is {} (more than {} bytes)", errRankingTooLarge, MaxRankingBytes));
  return data;
}

Result<CodingRanking> loadSigned(const std::string& path, const RankingVerifier& verify) {
  auto loaded = loadSignedBytes(path, verify);
  if (!loaded) return Fail(loaded.error());
  return std::move(loaded->ranking);
}

CodingRanking ResolveRanking(const std::string& home, const RankingVerifier& verify) {
  const CodingRanking& builtIn = embeddedRanking();
  for (std::string_view name : {kRankingFile, kRankingBackupFile}) {
    auto loaded = loadSigned(joinHome(home, name), verify);
    if (loaded && loaded->Version > builtIn.Version) return std::move(*loaded);
  }
  return builtIn;
}

std::string RankingRefusal(const std::string& home, const RankingVerifier& verify) {
  const std::string path = joinHome(home, kRankingFile);
  if (!base::Stat(path)) return "";
  auto loaded = loadSigned(path, verify);
  if (!loaded) {
    const Error& err = loaded.error();
    if (err.Is(errRankingTooLarge)) return "too_large";
    if (err.Is(errRankingUnsigned)) return "unsigned";
    if (err.Is(errRankingSignature)) return "signature";
    if (err.Is(errRankingInvalid)) return "invalid";
    return "unreadable";
  }
  return loaded->Version > embeddedRanking().Version ? "" : "not_newer";
}

Result<CodingRanking> InstallRanking(const std::string& home, const std::string& src,
                                     const RankingVerifier& verify) {
  auto incoming = loadSignedBytes(src, verify);
  if (!incoming) return Fail(Errorf("ranking not installed: {}", incoming.error()));
  const int64_t version = incoming->ranking.Version;

  const int64_t inUse = ResolveRanking(home, verify).Version;
  if (inUse >= version)
    return Fail(Error::New(
        fmt::format("ranking not installed: version {} is not higher than the version {} in use", version, inUse)));

  // Read the pair once more and write exactly what was read. The bytes must
  // be the ones checked above: a file replaced meanwhile by another validly
  // signed ranking would otherwise be written under the version compared.
  auto file = readRankingFile(src);
  if (!file) return Fail(file.error());
  auto signature = readRankingFile(signaturePath(src));
  if (!signature) return Fail(signature.error());
  if (*file != incoming->file || !signatureHolds(verify, *file, *signature))
    return Fail(Error::New("ranking not installed: the file changed while being installed"));

  if (Error err = base::MkdirAll(home, 0700)) return Fail(err);

  const std::string current = joinHome(home, kRankingFile);
  const std::string backup = joinHome(home, kRankingBackupFile);
  if (loadSigned(current, verify)) {
    if (Error err = renameRetrying(current, backup))
      return Fail(Errorf("ranking not installed: backup of the ranking in use failed: {}", err));
    if (Error err = renameRetrying(signaturePath(current), signaturePath(backup))) {
      (void)renameRetrying(backup, current);
      return Fail(Errorf("ranking not installed: backup of the signature in use failed: {}", err));
    }
  }

  // Signature first: a reader that sees the new ranking file finds its
  // signature already there. Each file is replaced whole, so a running
  // service never reads half a file.
  if (Error err = base::WriteFileAtomic(signaturePath(current), *signature, 0600)) return Fail(err);
  if (Error err = base::WriteFileAtomic(current, *file, 0600)) return Fail(err);
  return std::move(incoming->ranking);
}

}  // namespace vastolin::gateway
