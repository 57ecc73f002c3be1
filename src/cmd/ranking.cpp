/*
 * Connects the signed ranking files on disk to the configuration and the command line. Each path
 * first gets a verifier from releaseVerifier or its caller and passes it to the gateway functions
 * that resolve, refuse or install a ranking. Serving code receives a source that resolves the
 * home's ranking anew on each call, while adoption and `ranking install` go through the same
 * InstallRanking. carryRanking alone needs no verifier: it copies bytes and leaves the check to
 * the later adoption.
 */
#include "cmd/ranking.h"

#include <filesystem>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "cmd/executable_path.h"
#include "cmd/flag_set.h"
#include "gateway/config/config.h"

namespace vastolin::cmd {

using base::Error;
using base::Fail;
using base::Result;
using gateway::CodingRanking;
using gateway::RankingVerifier;

namespace {

constexpr std::string_view kRankingUsage = "usage: vastolin ranking install <file> | show";
constexpr std::string_view kInstallUsage = "usage: vastolin ranking install <file>   (expects <file>.sig beside it)";

// Replaces the last component of path: "/opt/bin/vastolin" with "coding-ranking.json" gives
// "/opt/bin/coding-ranking.json". A bare file name has no parent, so the result is then relative
// to the working directory.
std::string beside(const std::string& path, std::string_view name) {
  return (std::filesystem::path(path).parent_path() / name).string();
}

}  // namespace

Result<RankingVerifier> releaseVerifier(std::string_view releaseKey) {
  auto key = gateway::parseReleaseKey(releaseKey);
  if (!key) return Fail(key.error());
  return gateway::rankingVerifierFor(std::move(*key));
}

std::function<Result<RankingVerifier>()> statusRankingVerifier = [] { return releaseVerifier(); };

// home and verify are captured by value, so the returned function stays valid after the caller's
// own are gone.
std::function<CodingRanking()> homeRankingSource(std::string home, RankingVerifier verify) {
  return [home = std::move(home), verify = std::move(verify)] { return gateway::ResolveRanking(home, verify); };
}

Error useRankingFrom(gateway::Config& cfg, const std::string& home, std::string_view releaseKey) {
  auto verify = releaseVerifier(releaseKey);
  if (!verify) return verify.error();
  // ResolveRanking does not tell that a file was passed over, so the refusal is asked for
  // separately and logged with the ranking used in its place.
  if (std::string refusal = gateway::RankingRefusal(home, *verify); !refusal.empty()) {
    const CodingRanking inForce = gateway::ResolveRanking(home, *verify);
    base::Logf("installed ranking refused ({}); using version={} source={}", refusal, inForce.Version,
               inForce.Source);
  }
  std::function<CodingRanking()> source = homeRankingSource(home, *verify);
  // The source is called before it is moved away; after the move there would be nothing left to
  // call.
  cfg.rankings->set(source());
  cfg.rankings->setSource(std::move(source));
  return {};
}

void adoptRanking(const std::string& dir, const std::string& home, const RankingVerifier& verify) {
  const std::string file = (std::filesystem::path(dir) / gateway::kRankingFile).string();
  // A missing file is the ordinary case and returns without a log line; a file that is there but
  // not installed is logged.
  if (!base::Exists(file)) return;
  auto installed = gateway::InstallRanking(home, file, verify);
  if (!installed) {
    base::Logf("ranking beside the binary not adopted: {}", installed.error());
    return;
  }
  base::Logf("ranking version {} adopted from beside the binary", installed->Version);
}

void adoptRankingBesideBinary(const std::string& home) {
  auto exe = executablePath();
  if (!exe) return;
  auto verify = releaseVerifier();
  if (!verify) return;
  adoptRanking(std::filesystem::path(*exe).parent_path().string(), home, *verify);
}

void carryRanking(const std::string& src, const std::string& dst) {
  const std::string ranking(gateway::kRankingFile);
  // The ranking goes first, so when it cannot be read the loop ends before a signature is copied
  // without it.
  for (const std::string& name : {ranking, ranking + std::string(gateway::kSignatureSuffix)}) {
    // Bounded like every read of a ranking pair; a larger file would be
    // refused when adopted anyway.
    auto data = gateway::readRankingFile(beside(src, name));
    if (!data) return;
    (void)base::WriteFileAtomic(beside(dst, name), *data, 0644);
  }
}

// The flags and the release key are handled before the verb is examined, so an unknown verb with a
// bad flag reports the flag.
Error runRanking(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                 const std::string& defaultHome, std::string_view releaseKey) {
  if (args.empty()) return Error::New(std::string(kRankingUsage));
  const std::string& verb = args[0];

  // Preset to the default; the flag overwrites it when --home is given.
  std::string home = defaultHome;
  FlagSet flags("ranking " + verb);
  flags.String("home", &home, "Vastolin machine home");
  auto rest = flags.Parse(args.subspan(1), err);
  if (!rest) return rest.error();

  auto verify = releaseVerifier(releaseKey);
  if (!verify) return verify.error();

  if (verb == "show") {
    const CodingRanking ranking = gateway::ResolveRanking(home, *verify);
    out << fmt::format("ranking version={} source={} families={}\n", ranking.Version, ranking.Source,
                       ranking.Families.size());
    return {};
  }
  if (verb == "install") {
    // Exactly one file must remain after the flags: none and several both give the usage text.
    if (rest->size() != 1) return Error::New(std::string(kInstallUsage));
    auto installed = gateway::InstallRanking(home, rest->front(), *verify);
    if (!installed) return installed.error();
    out << fmt::format("ranking version {} installed\n", installed->Version);
    return {};
  }
  return Error::New(std::string(kRankingUsage));
}

}  // namespace vastolin::cmd
