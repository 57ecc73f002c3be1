/*
 * Turns the capability store file into two reports per configured provider, one over its
 * configured and recorded models and one over the sweep's candidates. Both load a fresh store that
 * records nothing, copy its proofs, rejections and inconclusive records once, and look models up
 * by normalized key, so spellings that normalize alike meet. Each model lands in one outcome,
 * chosen by a fixed order of precedence. Cause and stop words outside the known lists are reported
 * under one common word.
 */
#include "gateway/assembly/probe_summary.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/text.h"
#include "gateway/assembly/probe_settings.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/config/config.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/pinned_models.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/route_view.h"
#include "gateway/names/route_keys.h"
#include "gateway/planning/route_judgement.h"

namespace vastolin::gateway {

namespace {

// A cause missing from this list is still counted, but under "unknown", so a new cause word must
// be added here to show by name.
constexpr std::array<std::string_view, 9> kSummaryCauses = {
    kCauseForbidden,     kCauseNoAnswer,       kCauseRateLimited,     kCauseAuthRejected,      kCauseOutOfBalance,
    kCauseNotFoundListed, kCauseRequestRejected, kCauseModelNotOffered, kCauseSpendLimitReached,
};
constexpr std::array<std::string_view, 3> kSummaryStops = {kStopNoModelsKnown, kStopAuthRejected, kStopOutOfBalance};

constexpr std::string_view kUnknownWord = "unknown";

// The cause word under which a record is counted.
std::string countedCause(std::string_view cause) {
  return knownCause(cause) ? std::string(cause) : std::string(kUnknownWord);
}

// The model maps of one provider key, empty when the file has none.
template <class V>
const std::map<std::string, V>& modelsOf(const ProviderModelMap<V>& all, const std::string& pk) {
  // The empty map is static because a reference to it is returned. Otherwise the reference points
  // into the caller's map, which must outlive it.
  static const std::map<std::string, V> none;
  auto it = all.find(pk);
  return it == all.end() ? none : it->second;
}

// Both sides of a comparison must go through the same normalization, so a configured name is
// looked up here by its key, not as written.
std::set<std::string> modelKeysOf(const std::vector<std::string>& ids) {
  std::set<std::string> keys;
  for (const std::string& id : ids) keys.insert(normalizeCapabilityModel(id));
  return keys;
}

}  // namespace

bool knownCause(std::string_view cause) {
  return std::find(kSummaryCauses.begin(), kSummaryCauses.end(), cause) != kSummaryCauses.end();
}

bool knownStop(std::string_view stop) {
  return std::find(kSummaryStops.begin(), kSummaryStops.end(), stop) != kSummaryStops.end();
}

base::Result<std::shared_ptr<toolCapabilities>> loadSummaryStore(const std::string& path, base::NowFunc now) {
  auto caps = std::make_shared<toolCapabilities>(path);
  // An empty clock leaves the store with its own.
  if (now) caps->setNow(std::move(now));
  // A report never writes the file it reads.
  caps->recordNothing();
  if (base::Error err = caps->load()) return base::Fail(err);
  return caps;
}

base::Result<std::vector<ProbeSummary>> SummarizeProbes(const Config& cfg, const std::string& path) {
  auto caps = loadSummaryStore(path, cfg.seams.now);
  if (!caps) return base::Fail(caps.error());
  // Held as locals for the whole loop, since modelsOf hands out references into them.
  const ProviderModelMap<base::Time> proofs = (*caps)->views().proofs();
  const ProviderModelMap<std::string> rejections = (*caps)->views().rejections();
  const ProviderModelMap<probeInconclusive> records = (*caps)->views().inconclusiveRecords();

  const std::vector<ProviderEntry>& providers = cfg.settings().Providers;
  std::vector<ProbeSummary> out;
  out.reserve(providers.size());
  for (const ProviderEntry& entry : providers) {
    const std::string pk = normalizeProvider(entry.Name);
    const auto& proven = modelsOf(proofs, pk);
    const auto& rejected = modelsOf(rejections, pk);
    const auto& recorded = modelsOf(records, pk);
    const std::vector<std::string> configured = modelNames(entry);

    // The union of configured and recorded models, each key once. With a and b configured, a proof
    // for a and an inconclusive record for c, the counts are one Supported, one NeverProbed and
    // one Inconclusive.
    std::set<std::string> keys;
    for (const std::string& name : configured)
      if (std::string mk = normalizeCapabilityModel(name); !mk.empty()) keys.insert(std::move(mk));
    for (const auto& [mk, at] : proven) keys.insert(mk);
    for (const auto& [mk, text] : rejected) keys.insert(mk);
    for (const auto& [mk, rec] : recorded) keys.insert(mk);

    ProbeSummary s{.Provider = entry.Name};
    for (const std::string& mk : keys) {
      // A proof outranks a rejection, and both outrank an inconclusive record, so the counts add
      // up to the number of keys.
      if (proven.contains(mk))
        ++s.Supported;
      else if (rejected.contains(mk))
        ++s.Rejected;
      else if (auto it = recorded.find(mk); it != recorded.end())
        ++s.Inconclusive[countedCause(it->second.Cause)];
      else
        ++s.NeverProbed;
    }

    // No stop, or one with an empty reason, leaves the field empty; a reason outside the known
    // stops still shows that the provider was stopped.
    if (std::optional<probeStopRecord> stop = (*caps)->probes().probeStop(entry.Name); stop && !stop->Reason.empty())
      s.Stop = knownStop(stop->Reason) ? stop->Reason : std::string(kUnknownWord);

    // An empty listing says nothing about what is offered, so it marks no model stale; otherwise
    // every configured model would be.
    if (const std::vector<std::string> listed = (*caps)->probes().listedModels(pk); !listed.empty()) {
      const std::set<std::string> offered = modelKeysOf(listed);
      for (const std::string& name : configured)
        if (!offered.contains(normalizeCapabilityModel(name))) s.StaleConfigured.push_back(name);
      std::sort(s.StaleConfigured.begin(), s.StaleConfigured.end());
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<SweepReport> SummarizeSweep(Config& cfg, const std::string& path, const CodingRanking& ranking) {
  auto caps = loadSummaryStore(path, cfg.seams.now);
  if (!caps) return base::Fail(caps.error());
  // Put into cfg before the route view is taken from it, and only once the store has loaded, so a
  // failed load leaves cfg as it was. The ranking stays in cfg after the return.
  cfg.rankings->set(ranking);
  const ProviderModelMap<base::Time> proofs = (*caps)->views().proofs();
  const ProviderModelMap<std::string> rejections = (*caps)->views().rejections();
  const ProviderModelMap<probeInconclusive> records = (*caps)->views().inconclusiveRecords();

  // A zero Next stands for no recorded sweep time.
  SweepReport report{.Ranking = ranking, .Next = (*caps)->probes().nextSweep().value_or(base::Time{})};
  const Settings& settings = cfg.settings();
  const routeView view = routeViewOf(cfg);
  report.Providers.reserve(settings.Providers.size());
  for (const ProviderEntry& entry : settings.Providers) {
    const std::string pk = normalizeProvider(entry.Name);
    const auto& proven = modelsOf(proofs, pk);
    const auto& rejected = modelsOf(rejections, pk);
    const auto& recorded = modelsOf(records, pk);

    SweepSummary s{.Provider = entry.Name,
                   .Tier = parseTier(entry.Tier),
                   .SpentToday = (*caps)->probes().spendToday(pk),
                   .SpendLimit = probeSpendLimit(cfg)};
    // Pins are matched by normalized provider name, and only those with a demotion cause are
    // reported.
    for (const PinnedModel& pin : settings.PinnedModels) {
      if (normalizeProvider(pin.Provider) != pk) continue;
      if (std::string cause = demotionCause(view, entry.Name, pin.Model); !cause.empty())
        s.DemotedPins.push_back(DemotedPin{.Model = pin.Model, .Cause = std::move(cause)});
    }

    const std::vector<std::string> listed = (*caps)->probes().listedModels(pk);
    // Counts the whole listing, also the models that the candidate test below passes over.
    s.Listed = static_cast<int64_t>(listed.size());
    for (const std::string& id : listed) {
      if (!isCandidate(view, entry.Name, id)) continue;
      ++s.Candidates;
      // Each family is kept once, in the order the listing first reaches it; a candidate that
      // matches none still counts as a candidate.
      if (std::optional<RankMatch> match = ranking.Match(id);
          match && std::find(s.Families.begin(), s.Families.end(), match->Family) == s.Families.end())
        s.Families.push_back(match->Family);
      const std::string mk = normalizeCapabilityModel(id);
      // A rejection is looked at first, so a model that also has a proof counts as Rejected here.
      // Each outcome raises Probed too, so Candidates less Probed is what remains: five candidates
      // with one rejected, two proven and one refused leave one.
      if (rejected.contains(mk)) {
        ++s.Rejected;
        ++s.Probed;
      } else if (proven.contains(mk)) {
        ++s.Proven;
        ++s.Probed;
      } else if (auto it = recorded.find(mk); it != recorded.end()) {
        ++s.Refused[countedCause(it->second.Cause)];
        ++s.Probed;
      }
    }

    // Stale pins are sought against the full listing, not just the candidates, so a pin that is
    // listed but not a candidate is not called stale.
    if (!listed.empty()) {
      const std::set<std::string> offered = modelKeysOf(listed);
      for (const PinnedModel& pin : settings.PinnedModels)
        if (normalizeProvider(pin.Provider) == pk && !offered.contains(normalizeCapabilityModel(pin.Model)))
          s.StalePinned.push_back(pin.Model);
    }
    report.Providers.push_back(std::move(s));
  }
  return report;
}

}  // namespace vastolin::gateway
