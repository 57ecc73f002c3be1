/*
 * Turns cooldown records into a map of end times and picks, for each level of planned routes, the
 * first route without one. AutoChoices and AutoCodingChoices must run prepareAuto before
 * planInputsOf, because the planner works from the configuration that prepareAuto has just
 * changed; both then pass each level through firstLive and keepShown. AutoCooling plans nothing
 * and leaves the configuration alone. Cooldown ends are read and measured against the same now,
 * which keeps every computed wait above zero.
 */
#include "gateway/assembly/auto_preview.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "ai/cooldown_state.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/assembly/probe_summary.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capability_registry.h"
#include "gateway/config/config.h"
#include "gateway/config/pinned_models.h"
#include "gateway/names/model_names.h"
#include "gateway/planning/chain_plan.h"
#include "gateway/planning/plan_inputs.h"
#include "gateway/planning/route_levels.h"

namespace vastolin::gateway {

namespace {

// The later of the route's and its provider's cooldown ends; none when
// neither has one.
std::optional<base::Time> previewEnd(const cooldownEnds& ends, std::string_view provider, std::string_view model) {
  // Keys are normalized as in readCooldownEnds, or lookups would miss: provider " Foo" with model
  // "Bar " looks up "foo|bar", then "foo".
  const std::string pk = base::TrimmedLower(provider);
  std::optional<base::Time> end;
  if (auto it = ends.find(pk + "|" + base::TrimmedLower(model)); it != ends.end()) end = it->second;
  // The later end wins because a route is usable only once both are over: 2 minutes for the route
  // and 5 for its provider give 5.
  if (auto it = ends.find(pk); it != ends.end() && (!end || it->second > *end)) end = it->second;
  return end;
}

// Keeps a choice that is cooling or names a printable model.
void keepShown(std::vector<AutoChoice>& out, AutoChoice choice) {
  // A cooling choice has an empty Model, which the shape's minimum of one character would reject,
  // so the flag is tested first.
  if (choice.Cooling || printableModel(choice.Model)) out.push_back(std::move(choice));
}

}  // namespace

const std::map<int, std::string> levelNames = {{0, "free"}, {2, "cheap"}, {3, "paid"}};

bool printableModel(std::string_view model) {
  static const RE2 shape{std::string(printableModelShape)};
  return RE2::FullMatch(model, shape);
}

cooldownEnds readCooldownEnds(const std::string& path, base::Time now) {
  cooldownEnds ends;
  auto text = base::ReadFile(path, ai::kMaxCooldownFileBytes);
  // An empty map makes every route count as live, so an unreadable file reads as no cooldowns.
  if (!text) return ends;
  auto records = ai::DecodeCooldownFile(*text);
  if (!records) return ends;
  // Ended records and those without an end stay out, so mere presence in the map means cooling.
  for (const ai::cooldownRecord& rec : *records)
    if (rec.until && *rec.until > now) ends[base::TrimmedLower(rec.key)] = *rec.until;
  return ends;
}

autoCooling AutoCooling(const Config& cfg, const std::string& cooldownPath, base::Time now) {
  std::vector<ai::ChainEntry> routes;
  for (const ProviderEntry& entry : cfg.settings().Providers) {
    if (!entry.Enabled) continue;
    std::string model(base::TrimSpace(entry.Model));
    if (model.empty() && !entry.Models.empty()) model = std::string(base::TrimSpace(entry.Models.front()));
    // A provider with no model to try has no say in whether all are cooling.
    if (model.empty()) continue;
    routes.push_back(ai::ChainEntry{.ProviderName = entry.Name, .Model = std::move(model)});
  }
  // Past this point the loop runs at least once, so first is set when it is dereferenced at the
  // end.
  if (routes.empty()) return {};
  const cooldownEnds ends = readCooldownEnds(cooldownPath, now);
  std::optional<base::Duration> first;
  for (const ai::ChainEntry& route : routes) {
    const std::optional<base::Time> end = previewEnd(ends, route.ProviderName, route.Model);
    if (!end) return {};
    if (!first || *end - now < *first) first = *end - now;
  }
  return autoCooling{.allCooling = true, .firstBack = *first};
}

base::Result<cooldownEnds> prepareAuto(Config& cfg, const std::string& capsPath, const std::string& cooldownPath,
                                       const CodingRanking& ranking, base::Time now) {
  // Both loads come before the first write to cfg, so a failure of either leaves it unchanged.
  auto caps = loadSummaryStore(capsPath, [now] { return now; });
  if (!caps) return base::Fail(caps.error());
  // Route planning falls back on the registry where the file has no verdict.
  auto declared = loadCapabilityRegistry(embeddedCapabilityRegistry);
  if (!declared) return base::Fail(declared.error());
  (*caps)->setDeclared(std::move(*declared));
  cfg.toolCaps = *caps;
  cfg.rankings->set(ranking);

  std::vector<ai::ChainEntry> chain;
  for (const ProviderEntry& entry : cfg.settings().Providers)
    if (entry.Enabled)
      chain.push_back(ai::ChainEntry{
          .ProviderName = entry.Name, .Model = std::string(base::TrimSpace(entry.Model)), .Priority = entry.Priority});
  // Lower numbers go first and ties keep the configured order: priorities 2, 1, 1 put the second
  // entry first, then the third, then the first.
  std::stable_sort(chain.begin(), chain.end(),
                   [](const ai::ChainEntry& a, const ai::ChainEntry& b) { return a.Priority < b.Priority; });
  cfg.Chain = std::move(chain);
  return readCooldownEnds(cooldownPath, now);
}

AutoChoice firstLive(const std::vector<ai::ChainEntry>& routes, const cooldownEnds& ends, base::Time now) {
  AutoChoice cooling{.Cooling = true};
  for (const ai::ChainEntry& route : routes) {
    const std::optional<base::Time> end = previewEnd(ends, route.ProviderName, route.Model);
    if (!end) return AutoChoice{.Provider = route.ProviderName, .Model = route.Model};
    // A zero Back stands for no wait seen yet, which works only while every end lies after now.
    // Routes with 40, 10 and 25 seconds left take Back to 40, then 10, where it stays.
    if (const base::Duration left = *end - now; cooling.Back == base::Duration::zero() || left < cooling.Back)
      cooling.Back = left;
  }
  return cooling;
}

base::Result<std::vector<AutoChoice>> AutoChoices(Config& cfg, const std::string& capsPath,
                                                  const std::string& cooldownPath, const CodingRanking& ranking,
                                                  base::Time now) {
  auto ends = prepareAuto(cfg, capsPath, cooldownPath, ranking, now);
  if (!ends) return base::Fail(ends.error());
  const planInputs in = planInputsOf(cfg);
  const rankedSplit split = chainPlanner(in).rankedAutoSplit(ranking, true, false);
  const routeLevels plan(in);
  std::map<int, std::vector<ai::ChainEntry>> byLevel;
  // The map yields levels in ascending order, and appending keeps the planned order inside each
  // level, on which firstLive depends.
  for (const ai::ChainEntry& route : split.chain) byLevel[plan.priceLevel(route)].push_back(route);

  std::vector<AutoChoice> out;
  for (const auto& [level, routes] : byLevel) {
    AutoChoice choice = firstLive(routes, *ends, now);
    auto name = levelNames.find(level);
    // A level without a name shows its number, so level 1 becomes "1".
    choice.Level = name != levelNames.end() ? name->second : std::to_string(level);
    keepShown(out, std::move(choice));
  }
  return out;
}

base::Result<std::vector<AutoChoice>> AutoCodingChoices(Config& cfg, const std::string& capsPath,
                                                        const std::string& cooldownPath, const CodingRanking& ranking,
                                                        base::Time now) {
  auto ends = prepareAuto(cfg, capsPath, cooldownPath, ranking, now);
  if (!ends) return base::Fail(ends.error());
  const planInputs in = planInputsOf(cfg);
  const rankedSplit split = chainPlanner(in).rankedAutoSplit(ranking, true, true);
  const std::vector<std::vector<ai::ChainEntry>> levels = routeLevels(in).splitLevels(kAutoModelID, split.chain, true);

  std::vector<AutoChoice> out;
  for (size_t i = 0; i < levels.size(); ++i) {
    AutoChoice choice = firstLive(levels[i], *ends, now);
    // The number comes from the level's index, not from the size of out: if the second of three is
    // left out, the others still read "1" and "3".
    choice.Level = std::to_string(i + 1);
    keepShown(out, std::move(choice));
  }
  return out;
}

}  // namespace vastolin::gateway
