// Probe and sweep summaries: what the tool probes and the ranking sweeps
// recorded in a machine home's provider-capabilities.json, per configured
// provider, for a status report made without the running service. Each call
// loads the file afresh into a store of its own that writes nothing; ages
// are not looked at, so an expired rejection or record counts like a live
// one.
//
// Thread safety: the functions keep no state. SummarizeSweep sets the
// configuration's ranking in use, so it is meant for a configuration made
// for the report alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/config/coding_ranking.h"

namespace vastolin::gateway {

struct Config;
class toolCapabilities;

// What the probes found for one configured provider.
struct ProbeSummary {
  std::string Provider{};                       // the name as configured
  int64_t Supported = 0;                        // models with a proof
  int64_t Rejected = 0;                         // models with a rejection and no proof
  std::map<std::string, int64_t> Inconclusive{};  // models with only an inconclusive record, by cause
  int64_t NeverProbed = 0;                      // models with none of these
  std::string Stop{};                           // the probe stop reason, "unknown" for an unfamiliar one
  std::vector<std::string> StaleConfigured{};   // configured models the listed ones no longer offer, sorted

  friend bool operator==(const ProbeSummary&, const ProbeSummary&) = default;
};

// A pinned model that its recent failures demoted.
struct DemotedPin {
  std::string Model{};  // as written in the pin
  std::string Cause{};  // the demotion cause text

  friend bool operator==(const DemotedPin&, const DemotedPin&) = default;
};

// How the last sweeps went for one configured provider.
struct SweepSummary {
  std::string Provider{};                    // the name as configured
  std::string Tier{};                        // parseTier of its tier
  int64_t Listed = 0;                        // the listed model ids, duplicates counted
  int64_t Candidates = 0;                    // listed ids that automatic routing may offer
  int64_t Probed = 0;                        // candidates with a rejection, a proof or a record
  int64_t Proven = 0;                        // candidates with a proof and no rejection
  int64_t Rejected = 0;                      // candidates with a rejection
  std::map<std::string, int64_t> Refused{};  // candidates with only an inconclusive record, by cause
  std::vector<std::string> Families{};       // the ranked families the candidates match, first met first
  std::vector<std::string> StalePinned{};    // pins the listed models no longer offer, in pin order
  int64_t SpentToday = 0;                    // paid probes of today (UTC)
  int64_t SpendLimit = 0;                    // probe_spend_limit, 10 below 1
  std::vector<DemotedPin> DemotedPins{};     // in pin order

  friend bool operator==(const SweepSummary&, const SweepSummary&) = default;
};

struct SweepReport {
  std::vector<SweepSummary> Providers{};  // one per configured provider, in configuration order
  CodingRanking Ranking{};                // the ranking the report was made against
  base::Time Next{};                      // the next sweep; zero when none is recorded
};

// The nine cause words of inconclusive probe records.
bool knownCause(std::string_view cause);
// The three probe stop words.
bool knownStop(std::string_view stop);

// A store on the capability file at path, loaded, that never writes and
// reads now (the system clock when empty); the load's error as it is.
base::Result<std::shared_ptr<toolCapabilities>> loadSummaryStore(const std::string& path, base::NowFunc now);

// One summary per configured provider (enabled or not), in configuration
// order, over its configured models and every model the file holds for it.
base::Result<std::vector<ProbeSummary>> SummarizeProbes(const Config& cfg, const std::string& path);

// One summary per configured provider of the sweep candidates among its
// listed models, against ranking, which becomes the configuration's ranking
// in use.
base::Result<SweepReport> SummarizeSweep(Config& cfg, const std::string& path, const CodingRanking& ranking);

}  // namespace vastolin::gateway
