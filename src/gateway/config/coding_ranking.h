// The coding ranking: an ordered list of model families, best first, that
// automatic routing uses to choose and order models. Holds the ranking
// record, its parser, the model-id tokenizer and family match, and the
// signed files in the machine home: reading them within a size bound, the
// choice between the built-in and an installed ranking, the reason an
// installed ranking is refused, and the install with its backup pair.
// The ranking in use and its watch are a part of their own (rankingStore),
// defined in ranking_watch.cpp.
//
// Thread safety: a CodingRanking is a plain value, treated as immutable once
// published; the free functions keep no state beyond the process-wide
// settings below (set before use) and may be called from any thread. The
// install takes no lock: two installs into one home at once may interleave.
// A rankingWatch is guarded by its own mutex; rankingStore states its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/config/ranking_verifier.h"

namespace vastolin::gateway {

// A ranking file or signature file holding more bytes than this is refused.
inline constexpr size_t MaxRankingBytes = 1'048'576;

inline constexpr std::string_view kRankingFile = "coding-ranking.json";
inline constexpr std::string_view kRankingBackupFile = "coding-ranking.json.prev";
inline constexpr std::string_view kSignatureSuffix = ".sig";

inline constexpr std::string_view kRankingSourceEmbedded = "embedded";
inline constexpr std::string_view kRankingSourceInstalled = "installed";

// Refusal sentinels, found through the wrap chain with Is.
extern const base::Error errRankingTooLarge;   // "too large"
extern const base::Error errRankingUnsigned;   // "unsigned"
extern const base::Error errRankingSignature;  // "signature does not verify against the shipped release key"
extern const base::Error errRankingInvalid;    // "invalid"

// A maker's list prices for input and output tokens; only their order and
// ratios matter.
struct RankingPricePoint {
  double Input = 0;
  double Output = 0;
  friend bool operator==(const RankingPricePoint&, const RankingPricePoint&) = default;
};

struct RankingPrice {
  std::optional<RankingPricePoint> Low{};
  std::optional<RankingPricePoint> Peak{};
  friend bool operator==(const RankingPrice&, const RankingPrice&) = default;
};

struct RankingFamily {
  std::string Name{};                 // display name, as Match reports it
  std::string Match{};                // the family's model-id pattern
  std::optional<RankingPrice> Price{};
  std::vector<std::string> tokens{};  // rankTokens(Match), computed by ParseRanking
  friend bool operator==(const RankingFamily&, const RankingFamily&) = default;
};

struct RankMatch {
  // 2 x family index (from 0) + 2, + 1 for a smaller tier: Position / 2 is
  // the family's rank counted from 1.
  int64_t Position = 0;
  std::string Family{};  // the winning family's Name
  bool Free = false;     // the model id carries a free marker
  bool Smaller = false;  // a smaller-tier word followed the family's tokens
  friend bool operator==(const RankMatch&, const RankMatch&) = default;
};

struct CodingRanking {
  int64_t Version = 0;           // at least 1; the only measure of "newer"
  int64_t PriceCapMultiple = 0;  // 0: the file has none, no price cap
  std::string EffectiveDate{};   // as written, not validated
  std::string Source{};          // "embedded" or "installed"; empty straight after ParseRanking
  std::vector<RankingFamily> Families{};  // best first

  // The best family that model belongs to; nullopt when none does.
  std::optional<RankMatch> Match(std::string_view model) const;

  friend bool operator==(const CodingRanking&, const CodingRanking&) = default;
};

// Decodes (leniently: unknown keys ignored, key names matched without regard
// to case, wrong JSON types refused) and validates a ranking file, and
// computes every family's tokens.
base::Result<CodingRanking> ParseRanking(std::string_view raw);

struct RankTokens {
  std::vector<std::string> tokens;
  bool free = false;
};
// Tokenizes a model id or a family pattern: the last path segment, lower
// case, without a version after "@", a ":" suffix, a "-free" suffix or a
// trailing date; letters and digits split, digits joined by "-" read as a
// dotted version.
RankTokens rankTokens(std::string_view id);

// Fails when a price point present holds a negative price.
base::Error checkPrice(const RankingPrice& price, std::string_view family);

// The built-in ranking's JSON text.
std::string_view embeddedCodingRanking();
// The built-in ranking, parsed, with Source "embedded".
const CodingRanking& embeddedRanking();

// A ranking or signature file's bytes, at most MaxRankingBytes; a larger
// file fails wrapping errRankingTooLarge; open and read errors are returned
// as they are.
base::Result<std::string> readRankingFile(const std::string& path);

// The ranking at path, signed in path + ".sig" under verify, with Source
// "installed".
base::Result<CodingRanking> loadSigned(const std::string& path, const RankingVerifier& verify);

// The ranking in force for a machine home: the installed file, else the
// backup, whichever loads first with a version above the built-in one; else
// the built-in ranking. Never fails.
CodingRanking ResolveRanking(const std::string& home, const RankingVerifier& verify);

// Why the home's installed ranking (never the backup) is not used: empty
// when there is none or it is used, else "too_large", "unsigned",
// "signature", "invalid", "unreadable" or "not_newer".
std::string RankingRefusal(const std::string& home, const RankingVerifier& verify);

// Installs the signed ranking at src (with src + ".sig") into home when its
// version is above the one in use there: a valid installed pair becomes the
// backup pair first. Returns the new ranking.
base::Result<CodingRanking> InstallRanking(const std::string& home, const std::string& src,
                                           const RankingVerifier& verify);

// ---- The on-demand watch of the installed ranking (ranking_watch.cpp).

// How often at most a configuration looks at its installed ranking file.
// Process-wide; replace only before use.
extern base::Duration rankingRefreshInterval;

// Process-wide counts of the watch's stat calls and of its calls of the
// ranking source; only for observation.
extern std::atomic<uint64_t> RankingFileStats;
extern std::atomic<uint64_t> RankingFileReads;

// Modification time and size of a file; the zero value when stat fails.
struct fileStat {
  base::Time mtime{};
  int64_t size = 0;
  friend bool operator==(const fileStat&, const fileStat&) = default;
};
fileStat statRankingFile(const std::string& home);

// One configuration's watch record.
struct rankingWatch {
  mutable std::mutex mu;
  std::function<CodingRanking()> source;  // guarded by mu: what a check asks
  std::string home;    // guarded by mu
  fileStat stat;       // guarded by mu: the installed file as last seen
  base::Time checked;  // guarded by mu: time of the last check
  bool seen = false;   // guarded by mu: a first check was made
};

// The ranking store of a configuration: the coding ranking in use and the
// watch through which it adopts a newer installed one. The ranking is
// published by one atomic store and read without a lock; the watch has its
// own mutex, held across a check's stat and source reads so that
// concurrent askers wait for one check. Safe from any thread. A seat
// configuration has a store of its own, holding a copy of its machine's
// ranking and the same source, and asks with no home, so only the machine
// configuration's askers look at the files.
class rankingStore {
 public:
  // Publishes a copy.
  void set(CodingRanking ranking);
  // The source that a check asks for the ranking in force (for a machine
  // home: ResolveRanking over it); whoever sets it also publishes its first
  // answer with set. Empty: none, and the watch does nothing.
  void setSource(std::function<CodingRanking()> source);
  std::function<CodingRanking()> source() const;
  // The ranking in use, or null when none was ever set.
  std::shared_ptr<const CodingRanking> current() const { return ranking_.load(); }
  // Looks at home's installed file at most once per rankingRefreshInterval
  // by clock (unset: the system clock) and, when it changed, asks the
  // source and adopts what it answers if its version is higher than the one
  // in use. Does nothing without a source or a home.
  void refresh(const std::string& home, const base::NowFunc& clock);
  // refresh, then the ranking in use, or null when none was ever set
  // (routing without ranking guidance). A configuration asks with its
  // ConsoleHome and seams.nowSeam.
  std::shared_ptr<const CodingRanking> inUse(const std::string& home, const base::NowFunc& clock);

 private:
  std::atomic<std::shared_ptr<const CodingRanking>> ranking_{};
  rankingWatch watch_{};
};

}  // namespace vastolin::gateway
