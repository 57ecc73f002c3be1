/*
 * Formats the output of two commands and decides when they fail. runProbe loads the configuration,
 * puts a liveServiceCheck in front of the capabilities file, lets the gateway probe the providers
 * and prints the results. runStatus prints what probeStatusReport composes from the home's files,
 * then waits for the service over HTTP. That report is one string grown section by section; once
 * the probe summary exists, a section that fails ends the text or is skipped, and what came before
 * stays. Two orders matter: the recording guard is set before the first probe, and the usage
 * ledger is attached before the free plans are computed.
 */
#include "cmd/probe_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/time_format.h"
#include "cmd/dispatch.h"
#include "cmd/health_wait.h"
#include "cmd/instance.h"
#include "cmd/listen.h"
#include "cmd/ranking.h"
#include "cmd/serve.h"
#include "gateway/assembly/auto_preview.h"
#include "gateway/assembly/load_config.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/config/config.h"
#include "gateway/usage/usage_ledger.h"

namespace vastolin::cmd {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kLocalProbeCap = "local_probe_cap";

// The two lines that close the status text.
constexpr std::string_view kClosingNotes =
    "note: rank inside a price level is not applied yet (the router re-sorts the routes of a level); price order and pinned models are\n"
    "note: a request that meets freshly dead routes can wait about three seconds per dead route once; after that they are cooling and skipped\n";

// text followed by blanks up to width characters (code points; a byte that
// is not UTF-8 counts as one), so that names outside ASCII keep the columns.
std::string padRunes(std::string_view text, size_t width) {
  // A two-byte letter such as "é" counts as one character, so with width 3 it gets two blanks.
  // Text longer than width is neither cut nor padded and pushes the later columns to the right.
  size_t runes = 0;
  // The lower bound of 1 guarantees progress: a decoded size of 0 would otherwise keep the loop on
  // the same byte forever.
  for (size_t i = 0; i < text.size(); ++runes) i += std::max<size_t>(base::DecodeRune(text, i).size, 1);
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

// d rounded to the minute, halves away from zero.
base::Duration roundedToMinute(base::Duration d) {
  // The division truncates, so half a minute is added first: 1m29s becomes 1m59s and then 1m,
  // while 1m30s becomes 2m. The sign is taken off before and put back after, which makes -1m30s
  // round to -2m, the mirror of the positive case.
  constexpr base::Duration m = std::chrono::minutes(1);
  const bool negative = d < base::Duration::zero();
  base::Duration a = negative ? -d : d;
  a = (a + m / 2) / m * m;
  return negative ? -a : a;
}

// The remaining time of the all-cooling line: rounded to the minute, its
// trailing "0s" cut ("1h4m"); a time that rounds to nothing stays "0s".
std::string minutesWithoutSeconds(base::Duration d) {
  // After rounding, the seconds are zero, so cutting two characters loses nothing: 1h3m40s rounds
  // to "1h4m0s" and is shown as "1h4m". Without the rounding, "10s" would also end in "0s" and be
  // cut to "1".
  std::string text = base::FormatDuration(roundedToMinute(d));
  if (text != "0s" && text.ends_with("0s")) text.resize(text.size() - 2);
  return text;
}

// " %s=%d" for each cause in the order of the stored names.
std::string causeCounts(const std::map<std::string, int64_t>& counts) {
  // The map is sorted by the stored word, and the shown word replaces it only in the output. A
  // renamed cause therefore keeps the position of its stored name, and an empty map adds nothing.
  std::string out;
  for (const auto& [cause, n] : counts) out += fmt::format(" {}={}", shownProbeWord(cause), n);
  return out;
}

// The supported, rejected and never_probed counts are printed even at zero, with the inconclusive
// causes between them. The last cycle's stop and the stale configured models appear only when
// there is something to tell.
std::string probeSummaryText(const gateway::ProbeSummary& s) {
  std::string line = fmt::format("probe {} supported={} rejected={}", s.Provider, s.Supported, s.Rejected);
  line += causeCounts(s.Inconclusive);
  line += fmt::format(" never_probed={}", s.NeverProbed);
  if (!s.Stop.empty()) line += fmt::format(" last_cycle={}", s.Stop);
  if (!s.StaleConfigured.empty()) line += fmt::format(" stale_config={}", base::JoinStrings(s.StaleConfigured, ","));
  return line + "\n";
}

// Builds the line from left to right, with the refusal causes directly after the fixed counts.
// Families, demoted pins and stale pins add no field when their lists are empty, whereas the paid
// probe budget is always shown as spent/limit.
std::string sweepSummaryText(const gateway::SweepSummary& s) {
  std::string line = fmt::format("sweep {} listed={} candidates={} probed={} proven={} rejected={}", s.Provider,
                                 s.Listed, s.Candidates, s.Probed, s.Proven, s.Rejected);
  line += causeCounts(s.Refused);
  if (!s.Families.empty()) {
    // The one tier of the summary is attached to each family without its "tier_" prefix: tier
    // "tier_b" with families x and y gives "families=x(b),y(b)". A tier without that prefix is
    // shown unchanged.
    std::string_view tier = s.Tier;
    if (tier.starts_with("tier_")) tier.remove_prefix(5);
    std::vector<std::string> families;
    for (const std::string& f : s.Families) families.push_back(fmt::format("{}({})", f, tier));
    line += " families=" + base::JoinStrings(families, ",");
  }
  line += fmt::format(" paid_probes_today={}/{}", s.SpentToday, s.SpendLimit);
  for (const gateway::DemotedPin& pin : s.DemotedPins) line += fmt::format(" demoted_pin={}({})", pin.Model, pin.Cause);
  if (!s.StalePinned.empty()) line += " stale_pinned=" + base::JoinStrings(s.StalePinned, ",");
  return line + "\n";
}

// A plan can be overspent, so a negative remainder is shown as 0. The first ten characters of the
// RFC 3339 start are its date.
std::string freePlanText(const gateway::FreePlan& plan) {
  // The start is midnight UTC of the plan's date.
  std::string line = fmt::format("free plan {} size={} spent={} remaining={} since={}", plan.Provider, plan.Size,
                                 plan.Spent, plan.Remaining < 0 ? 0 : plan.Remaining,
                                 base::FormatRFC3339(plan.Start).substr(0, 10));
  // Tests the raw remainder, so a plan that is exactly used up and one that is overspent both get
  // the note.
  if (plan.Remaining < 1) line += " spent: its free models walk at the cheap level";
  return line + "\n";
}

// Both lists hold the same type, but Level is printed as a price level for choices and as a model
// name for coding. An empty choices list is reported in words; an empty coding list prints
// nothing.
std::string autoChoicesText(const std::vector<gateway::AutoChoice>& choices,
                            const std::vector<gateway::AutoChoice>& coding) {
  std::string text = "auto now, from the files (what they say now, not a promise; keys and live state are not checked):\n";
  if (choices.empty()) text += "  no candidate route\n";
  for (const gateway::AutoChoice& c : choices) {
    // A cooling entry shows only when its first candidate is back, rounded to the minute; its
    // provider and model are not printed.
    if (c.Cooling)
      text += fmt::format("  auto {} level: every candidate is cooling; first back in {}\n", c.Level,
                          base::FormatDuration(roundedToMinute(c.Back)));
    else
      text += fmt::format("  auto {} level: first candidate {} {}\n", c.Level, c.Provider, c.Model);
  }
  for (const gateway::AutoChoice& c : coding) {
    if (c.Cooling)
      text += fmt::format("  auto coding model {}: every provider is cooling; first back in {}\n", c.Level,
                          base::FormatDuration(roundedToMinute(c.Back)));
    else
      text += fmt::format("  auto coding model {}: first candidate {} {}\n", c.Level, c.Provider, c.Model);
  }
  return text;
}

}  // namespace

// The order here is the order of the fields in the summary line. The words must match the stored
// statuses exactly, because probeSummaryLine looks them up before any renaming by shownProbeWord.
const std::vector<std::string_view> kProbeSummaryStatuses = {
    "ok", "quota", "rate-limited", "unsupported_tools", "missing_credentials", "missing_model", "bad_base_url",
    "timeout", "unusable", "request_rejected", "inconclusive", "empty_response", "invalid_config", "not_configured",
};

std::string_view shownProbeWord(std::string_view word) {
  return word == gateway::kProbeSpendLimitReached ? kLocalProbeCap : word;
}

// Assembles the padded columns first and the optional fields after them, so the optional ones
// never shift a column. An empty model and a duration that is not positive are shown as "-", which
// keeps the number of columns constant.
std::string probeLine(const gateway::ProviderProbe& r) {
  std::string line = fmt::format("{} enabled={} {} {} {} keys_tried={}", padRunes(r.Provider, 18),
                                 padRunes(r.ConfiguredEnabled ? "on" : "off", 3),
                                 padRunes(r.Model.empty() ? "-" : r.Model, 44), padRunes(shownProbeWord(r.Status), 20),
                                 r.Duration > base::Duration::zero() ? base::FormatDuration(r.Duration) : "-",
                                 r.KeyAttempts);
  if (r.HTTPStatus > 0) line += fmt::format(" http={}", r.HTTPStatus);
  if (!r.ErrorCode.empty()) line += fmt::format(" error_code={}", r.ErrorCode);
  // Tool and token counts are printed for "ok" alone, compared with the stored status and not the
  // shown word.
  if (r.Status == "ok")
    line += fmt::format(" tools={} prompt={} completion={}", r.ToolCalls, r.PromptTokens, r.CompletionTokens);
  return line + "\n";
}

// Counts by status first, then walks the fixed list, so the output order does not depend on the
// results. Two "ok" and one "timeout" give "summary: total=3 ok=2 timeout=1". The map keys only
// view the text in results, which outlives the map.
std::string probeSummaryLine(const std::vector<gateway::ProviderProbe>& results) {
  std::map<std::string_view, int64_t> counts;
  for (const gateway::ProviderProbe& r : results) ++counts[r.Status];
  std::string line = fmt::format("summary: total={}", results.size());
  for (std::string_view status : kProbeSummaryStatuses)
    if (auto it = counts.find(status); it != counts.end()) line += fmt::format(" {}={}", status, it->second);
  return line + "\n";
}

// The state sits behind a shared pointer because the check is handed to the capabilities recorder
// while the caller keeps one too; what either finds is visible to both.
liveServiceCheck::liveServiceCheck(std::string home, bool found)
    : state_(std::make_shared<state>(std::move(home), found)) {}

// The flag is read first, so checkInstance is not asked again once a service was found. The flag
// only ever goes from false to true, so threads that race here can at worst ask twice and store
// the same value.
bool liveServiceCheck::operator()() const {
  if (state_->found.load()) return true;
  if (checkInstance(state_->home)) state_->found.store(true);
  return state_->found.load();
}

// Must run before anything is probed, as it changes how cfg records. A configuration without
// toolCaps has nothing to hold back, but the check is still made and returned.
liveServiceCheck recordUnlessServed(gateway::Config& cfg, const std::string& home) {
  // A service that serves this home records its own probes; two writers of
  // provider-capabilities.json would undo each other's verdicts.
  const liveServiceCheck live(home, static_cast<bool>(checkInstance(home)));
  if (cfg.toolCaps) {
    // Both calls are needed for the two cases: this one covers a service that was there from the
    // start, the next one a service that starts while the probes run.
    if (live.found()) cfg.toolCaps->recordNothing();
    cfg.toolCaps->recordUnless(live);
  }
  return live;
}

// Fails when the configuration cannot be loaded or the output cannot be flushed. A provider that
// fails its probe is a printed result and not an error of the command.
Error runProbe(const std::string& home, const std::string& only, base::Duration timeout, bool force,
               std::ostream& out) {
  auto cfg = gateway::LoadConfig(home + "/ai.yaml", home + "/keys.env");
  if (!cfg) return cfg.error();
  const liveServiceCheck live = recordUnlessServed(**cfg, home);

  const std::vector<gateway::ProviderProbe> results =
      gateway::ProbeProviders(base::Context::Background(), **cfg, only, timeout, force);
  for (const gateway::ProviderProbe& r : results) out << probeLine(r);
  out << probeSummaryLine(results);
  // Asked after the probes, so it also reports a service that was first noticed during the run.
  if (live.found()) out << kNotRecordedLine;
  return flushed(out);
}

std::function<Result<gateway::SweepReport>(gateway::Config&, const std::string&, const gateway::CodingRanking&)>
    statusSweepSummary = [](gateway::Config& cfg, const std::string& path, const gateway::CodingRanking& ranking) {
      return gateway::SummarizeSweep(cfg, path, ranking);
    };

// stat follows symbolic links, so a link to a directory counts. Any failure, such as a missing
// path or a denied lookup, answers false.
bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Parses ai.yaml alone and never loads keys.env, which is why the text says that keys are not
// checked. The order of the steps is the order of the sections.
Result<std::string> probeStatusReport(const std::string& home, base::Time now) {
  const std::string catalogPath = home + "/ai.yaml";
  auto body = base::ReadFile(catalogPath, gateway::kMaxCatalogBytes);
  if (!body) return Fail(body.error());
  auto parsed = gateway::ParseCatalog(catalogPath, *body);
  if (!parsed) return Fail(parsed.error());
  gateway::Config& cfg = **parsed;
  // One instant for the whole text: cooldowns, plans and today's spend.
  cfg.seams.now = [now] { return now; };
  const std::string capsPath = home + "/" + std::string(gateway::kCapabilitiesFileName);
  const std::string cooldownPath = home + "/" + kCooldownFile;

  auto probes = gateway::SummarizeProbes(cfg, capsPath);
  if (!probes) return Fail(probes.error());
  std::string text;
  for (const gateway::ProbeSummary& s : *probes) text += probeSummaryText(s);

  // The line appears only when every default route is cooling; otherwise the text says nothing
  // about cooldowns here.
  if (const gateway::autoCooling cooling = gateway::AutoCooling(cfg, cooldownPath, now); cooling.allCooling)
    text += fmt::format(
        "auto: the default route of every enabled provider is cooling (other models are not counted); first back in {}\n",
        minutesWithoutSeconds(cooling.firstBack));

  // Everything that follows needs the verifier or comes after it in the text, so without one the
  // report ends here. It is still a success and keeps the probe lines above.
  auto verify = statusRankingVerifier();
  if (!verify) return text + "sweep: could not be shown (the release key for the ranking is unavailable)\n";

  // Stays null when the usage directory is missing or the ledger does not open; the report then
  // goes on without it.
  std::shared_ptr<gateway::UsageLedger> ledger;
  if (const std::string usageDir = home + "/usage"; dirExists(usageDir))
    if (auto opened = gateway::OpenUsageLedger(usageDir)) ledger = std::move(*opened);
  // Runs on every return below, including the early one for a failed sweep. It detaches the ledger
  // before closing it, so that cfg.usage is not left with a closed one. Being declared after cfg
  // and ledger, it runs while both still exist.
  const base::ScopeGuard closeLedger([&] {
    if (!ledger) return;
    cfg.usage->setLedger(nullptr, cfg.statsNow());
    (void)ledger->Close();
  });
  if (ledger) cfg.usage->setLedger(ledger, cfg.statsNow());

  // Takes its figures from cfg.usage, so it has to stand after setLedger.
  for (const gateway::FreePlan& plan : gateway::FreePlans(cfg.settings().Providers, *cfg.usage, cfg.statsNow()))
    text += freePlanText(plan);

  // Resolved once and passed to the choices and the sweep, so that all of them speak about the
  // same ranking.
  const gateway::CodingRanking ranking = gateway::ResolveRanking(home, *verify);
  auto choices = gateway::AutoChoices(cfg, capsPath, cooldownPath, ranking, now);
  auto coding = gateway::AutoCodingChoices(cfg, capsPath, cooldownPath, ranking, now);
  auto sweep = statusSweepSummary(cfg, capsPath, ranking);
  // An error that carries an OS detail came from reading the file, any other from its content. The
  // choices computed above are not printed in this case.
  if (!sweep)
    return text + fmt::format("sweep: could not be shown ({})\n", sweep.error().As<base::OSErrorDetail>()
                                                                      ? "the capabilities file could not be read"
                                                                      : "the capabilities file is not valid");

  // The two kinds of choices fail separately: without coding the level lines still appear, but
  // without choices both are left out.
  if (choices) text += autoChoicesText(*choices, coding ? *coding : std::vector<gateway::AutoChoice>{});
  for (const gateway::SweepSummary& s : sweep->Providers) text += sweepSummaryText(s);
  text += fmt::format("ranking version={} source={} next_sweep={}\n", sweep->Ranking.Version, sweep->Ranking.Source,
                      sweep->Next == base::Time{} ? "not scheduled until the service starts"
                                                  : base::FormatRFC3339(sweep->Next));
  // A refused file does not stop the report; this line names the ranking that is used in its
  // place.
  if (const std::string refusal = gateway::RankingRefusal(home, *verify); !refusal.empty())
    text += fmt::format("ranking: the installed file was refused ({}); in use: version={} source={}\n", refusal,
                        ranking.Version, ranking.Source);
  text += kClosingNotes;
  return text;
}

// Only the health wait and the final flush decide the result.
Error runStatus(const std::string& home, const std::string& listen, base::Duration timeout, std::ostream& out) {
  // A text that cannot be built is left out: the health wait still decides.
  if (auto text = probeStatusReport(home)) out << *text;
  // Shows the offline text now, since the wait below can last for the whole timeout.
  out.flush();
  const std::string url = healthURL(listen);
  if (Error err = waitHealthy(url, timeout)) return err;
  out << fmt::format("running: {} answers\n", url);
  return flushed(out);
}

}  // namespace vastolin::cmd
