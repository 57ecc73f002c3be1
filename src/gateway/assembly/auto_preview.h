// The offline preview of automatic routing: from a machine home's
// provider-capabilities.json and cooldowns.json alone, whether the default
// route of every enabled provider is cooling, and which route automatic
// routing would try first at each price level and at each level of the
// automatic coding model. No router is asked, no key or upstream checked:
// what the files say may be stale.
//
// Thread safety: the functions keep no state. prepareAuto, AutoChoices and
// AutoCodingChoices replace the configuration's capability store, ranking
// in use and default chain, so they are meant for a configuration made for
// the report alone; the others only read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "gateway/config/coding_ranking.h"

namespace vastolin::gateway {

struct Config;

// The first route automatic routing would try in one level. A live choice
// names its route; a cooling one names none.
struct AutoChoice {
  std::string Level{};     // a price level name, or a coding level's position from 1
  std::string Provider{};
  std::string Model{};
  bool Cooling = false;    // every route of the level is cooling
  base::Duration Back{};   // until the first cooling route comes back; 0 for a live choice

  friend bool operator==(const AutoChoice&, const AutoChoice&) = default;
};

// Cooldown ends by lower-cased, trimmed route key ("provider|model") or
// provider key.
using cooldownEnds = std::map<std::string, base::Time>;

// Price level number to name: 0 "free", 2 "cheap", 3 "paid".
extern const std::map<int, std::string> levelNames;

// The shape of a model id the preview shows.
inline constexpr std::string_view printableModelShape = "^[A-Za-z0-9._:/@~-]{1,64}$";
// The model id has printableModelShape.
bool printableModel(std::string_view model);

// The cooldowns of the file at path that end after now; none when the file
// cannot be read or is not a cooldown file. A later entry replaces an
// earlier one of the same key.
cooldownEnds readCooldownEnds(const std::string& path, base::Time now);

struct autoCooling {
  bool allCooling = false;
  base::Duration firstBack{};  // the shortest time until a default route comes back
  friend bool operator==(const autoCooling&, const autoCooling&) = default;
};
// Whether the default route of every enabled provider (its trimmed model,
// else only its first listed one) is cooling by the file at cooldownPath;
// false as soon as one is live, and when there is none.
autoCooling AutoCooling(const Config& cfg, const std::string& cooldownPath, base::Time now);

// Loads capsPath into a store of its own (with the embedded registry, as a
// loaded configuration has it, and now as its clock) and installs it, the
// ranking in use, and a default chain of one route per enabled provider by
// priority; answers the cooldown ends of cooldownPath.
base::Result<cooldownEnds> prepareAuto(Config& cfg, const std::string& capsPath, const std::string& cooldownPath,
                                       const CodingRanking& ranking, base::Time now);

// The first route that is not cooling (neither its route key nor its
// provider key has an end), else a cooling choice that comes back soonest.
// Level is left empty.
AutoChoice firstLive(const std::vector<ai::ChainEntry>& routes, const cooldownEnds& ends, base::Time now);

// One choice per price level of the ranked automatic chain for a request
// with tools, in ascending level order; a live choice whose model is not
// printable is left out.
base::Result<std::vector<AutoChoice>> AutoChoices(Config& cfg, const std::string& capsPath,
                                                  const std::string& cooldownPath, const CodingRanking& ranking,
                                                  base::Time now);

// One choice per level of the automatic coding model (a coding client's
// request for "vastolin/auto" with tools), numbered from 1; a left-out
// choice keeps its number.
base::Result<std::vector<AutoChoice>> AutoCodingChoices(Config& cfg, const std::string& capsPath,
                                                        const std::string& cooldownPath, const CodingRanking& ranking,
                                                        base::Time now);

}  // namespace vastolin::gateway
