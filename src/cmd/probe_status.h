// The probe and status commands. `probe` sends one forced tool call to each
// configured provider, prints one line per provider and a summary, and
// records the verdicts in provider-capabilities.json unless a live service
// holds the home (that service records its own). `status` prints what the
// home's files say (probe verdicts, cooldowns, free token plans, the
// automatic choices, the sweep against the coding ranking) without asking
// the service, then requires the service to answer /healthz.
//
// Thread safety: the commands run on the calling thread. statusSweepSummary
// is a process-wide setting replaced only before use (tests); a
// liveServiceCheck may be asked from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "gateway/assembly/probe_summary.h"
#include "gateway/assembly/tool_probe.h"

namespace vastolin::cmd {

// The statuses that the probe summary counts by name, in its order; any
// other status counts only in the total.
extern const std::vector<std::string_view> kProbeSummaryStatuses;

// How a probe status or cause is shown: "spend_limit_reached" (the daily
// budget of paid probes refused the send) as "local_probe_cap", every other
// word as it is.
std::string_view shownProbeWord(std::string_view word);

// One result line of probe, with its line feed: "%-18s enabled=%-3s %-44s
// %-20s %s keys_tried=%d" (padded with blanks to that many characters), then
// " http=%d", " error_code=%s" and " tools=%d prompt=%d completion=%d" where
// they apply.
std::string probeLine(const gateway::ProviderProbe& r);
// "summary: total=%d" and " %s=%d" for each status of kProbeSummaryStatuses
// with a count above 0, with its line feed.
std::string probeSummaryLine(const std::vector<gateway::ProviderProbe>& results);

// Whether a live service holds the home: asks checkInstance until it finds
// one, then answers true for good. Copies share one flag.
class liveServiceCheck {
 public:
  liveServiceCheck(std::string home, bool found);
  bool operator()() const;
  bool found() const { return state_->found.load(); }

 private:
  struct state {
    std::string home;
    std::atomic<bool> found;
  };
  std::shared_ptr<state> state_;
};

// What probe and sweep print when a live service held the home: their
// verdicts were not written, as that service records its own.
inline constexpr std::string_view kNotRecordedLine =
    "not recorded: the running service records its own probes; provider-capabilities.json is unchanged\n";

// Makes cfg write nothing to provider-capabilities.json while a live
// service holds home: at once when one holds it now, else from the first
// write after one has started. The check answers afterwards whether one
// was found.
liveServiceCheck recordUnlessServed(gateway::Config& cfg, const std::string& home);

// `vastolin probe`: only names one provider (empty: all), timeout limits
// each try, force re-probes models marked as not supporting tools.
base::Error runProbe(const std::string& home, const std::string& only, base::Duration timeout, bool force,
                     std::ostream& out);

// The sweep summary of the status text; gateway::SummarizeSweep by default.
extern std::function<base::Result<gateway::SweepReport>(gateway::Config&, const std::string& path,
                                                        const gateway::CodingRanking& ranking)>
    statusSweepSummary;

// True when path exists and is a directory.
bool dirExists(const std::string& path);

// The offline status text of home, built in memory; fails only when ai.yaml
// cannot be read or decoded or the probe summary cannot be made. now is the
// time the cooldowns and the sweep are measured against.
base::Result<std::string> probeStatusReport(const std::string& home, base::Time now = base::Now());

// `vastolin status`: the offline text (left out when it cannot be built),
// then the wait for /healthz of listen (already resolved) within timeout, and
// "running: %s answers".
base::Error runStatus(const std::string& home, const std::string& listen, base::Duration timeout, std::ostream& out);

}  // namespace vastolin::cmd
