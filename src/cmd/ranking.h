// The signed coding ranking on the command line: the verifier over the
// release key, the ranking source that a serving configuration asks for the
// ranking in force, the adoption at serve start of a signed ranking lying
// beside the executable, its copy at install, and the `ranking show` and
// `ranking install <file>` command.
//
// Thread safety: the functions keep no state of their own and may be called
// from any thread, except statusRankingVerifier, a process-wide setting that
// is replaced only before use (tests). The ranking source that
// homeRankingSource returns may be called from any thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/ranking_verifier.h"
#include "gateway/config/release_key.h"

namespace vastolin::gateway {
struct Config;
}

namespace vastolin::cmd {

// The verifier over a release key text; the embedded key by default. The key
// is parsed anew on every call.
base::Result<gateway::RankingVerifier> releaseVerifier(
    std::string_view releaseKey = gateway::releasePublicKeyFile());

// How the status command obtains its ranking verifier; by default the one
// over the embedded release key.
extern std::function<base::Result<gateway::RankingVerifier>()> statusRankingVerifier;

// The ranking in force for home on every call: ResolveRanking(home, verify).
std::function<gateway::CodingRanking()> homeRankingSource(std::string home, gateway::RankingVerifier verify);

// Installs the home's ranking source into cfg and makes its first answer the
// ranking in use. A refused installed ranking is logged, never fatal; only a
// release key that does not parse fails.
base::Error useRankingFrom(gateway::Config& cfg, const std::string& home,
                           std::string_view releaseKey = gateway::releasePublicKeyFile());

// Installs "coding-ranking.json" of dir (signed beside it) into home when it
// is newer than the ranking in use there; the outcome is logged, nothing is
// returned.
void adoptRanking(const std::string& dir, const std::string& home, const gateway::RankingVerifier& verify);
// adoptRanking from the directory of the running executable under the
// embedded release key; silently nothing when either cannot be had.
void adoptRankingBesideBinary(const std::string& home);

// Copies the ranking and then its signature from beside the executable src
// to beside the executable dst (mode 0644). A missing ranking copies nothing,
// a missing signature only the ranking; write failures are ignored.
void carryRanking(const std::string& src, const std::string& dst);

// `vastolin ranking show|install <file> [--home PATH]`: args are the words
// after "ranking"; results go to out, flag-parse output to err. defaultHome
// is the home used without --home.
base::Error runRanking(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                       const std::string& defaultHome,
                       std::string_view releaseKey = gateway::releasePublicKeyFile());

}  // namespace vastolin::cmd
