// Gateway assembly: the one place where a serving configuration is made.
// The machine's configuration (LoadConfig, load_config.h) and every seat's
// (seat_configs.h) come out of assembleGateway, from their settings, their
// keys and the parts they share; what a seat shares with its machine is the
// parameter list sharedParts, taken from the machine's configuration by
// sharedPartsOf. What assembly returns is not changed afterwards: the parts
// that change while serving (the catalog, the usage ledger, the ranking, the
// seat table, route health) do so behind their own locks.
//
// Thread safety: assembleGateway builds a new configuration that no other
// thread sees until it returns; sharedPartsOf reads a built configuration and
// may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/stream_limits.h"
#include "base/error.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/config.h"
#include "gateway/config/seams.h"
#include "gateway/usage/usage_source.h"

namespace vastolin::gateway {

// The parts a configuration is given rather than makes; a seat's are its
// machine's, so both route over one capability store, one conversation
// store, one usage ledger with its one fold, one set of clocks and one
// resolver cache. The caches of what a configuration asks the fold are its
// own (usageSignals), since a seat's key slots give it a plan set-up of its
// own.
struct sharedParts {
  Seams seams{};
  // The resolver of the acceptance fence; null: a new one made from the
  // seams' host look-up and its clock.
  std::shared_ptr<const hostResolver> resolver{};
  std::shared_ptr<toolCapabilities> toolCaps{};
  std::shared_ptr<gateway::CredentialEndpoints> credentialEndpoints{};
  std::shared_ptr<responseStateStore> responseStates{};  // null: a new store
  std::shared_ptr<usageSource> usage{};                  // null: a new one, with no ledger
  std::function<CodingRanking()> rankingSource{};
  // The ranking in use, copied into the new configuration's own ranking
  // store; null leaves that store empty.
  std::shared_ptr<const CodingRanking> ranking{};
};

// What the command line that serves a machine home tells its configuration:
// the version it reports, the console's source and trusted texts, the home,
// and the owner-only restriction of a new secret file. Empty for every other
// configuration (a seat's, a status command's).
struct serveIdentity {
  std::string buildVersion{};
  std::string consoleSource{};
  std::string consoleTrusted{};
  std::string home{};
  std::function<base::Error(const std::string& path)> restrict{};
};

// Everything a configuration is assembled from.
struct gatewayInputs {
  std::shared_ptr<const Settings> settings{};  // null: the empty defaults
  // The providers to route, before the key split; empty: the settings'.
  std::vector<ProviderEntry> declared{};
  std::map<std::string, std::string> keys{};                    // keys.env: variable name to value
  std::map<std::string, std::vector<std::string>> remoteKeys{};  // a seat's: provider name to keys
  bool serverManaged = false;                                     // a seat's key slots
  std::string acceptanceKey{};
  bool allowCredentialless = false;
  std::shared_ptr<const seatVerifier> seatTokens{};
  std::shared_ptr<PrepareHook> prepare{};
  sharedParts shared{};
  serveIdentity identity{};
  ai::StreamLimits streamLimits{};
};

// The configuration of in, its router built over it (router_assembly.h);
// the router's error when it cannot be built.
base::Result<std::shared_ptr<Config>> assembleGateway(gatewayInputs in);

// What a seat's configuration shares with cfg: its seams, fence resolver,
// capability store, endpoint table, conversation store, usage source and
// ranking source, and a copy of the ranking cfg has in use.
sharedParts sharedPartsOf(const Config& cfg);

}  // namespace vastolin::gateway
