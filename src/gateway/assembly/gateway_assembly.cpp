/*
 * Moves the inputs into a new Config, makes a resolver when none is given, and builds the router
 * last, over the filled fields. sharedPartsOf goes the other way: it reads a built Config back
 * into the parts that another assembly can take as its shared inputs. The inputs are moved from as
 * they are stored, so a later step must read them from cfg and not from in.
 */
#include "gateway/assembly/gateway_assembly.h"

#include <utility>

#include "gateway/assembly/router_assembly.h"

namespace vastolin::gateway {

base::Result<std::shared_ptr<Config>> assembleGateway(gatewayInputs in) {
  auto cfg = std::make_shared<Config>();
  cfg->setSettings(std::move(in.settings));
  cfg->declared = std::move(in.declared);
  // Before the router: the key slots read the environment through them, and
  // it fences routes with the resolver.
  cfg->seams = std::move(in.shared.seams);
  // The fallback takes the look-up and the clock from cfg->seams, because in.shared.seams was
  // moved from just above.
  cfg->resolver = in.shared.resolver != nullptr
                      ? std::move(in.shared.resolver)
                      : std::make_shared<const hostResolver>(cfg->seams.lookupHost, cfg->seams.lookupNow);
  cfg->Keys = std::move(in.keys);
  cfg->RemoteKeys = std::move(in.remoteKeys);
  cfg->serverManaged = in.serverManaged;
  cfg->acceptanceKey = std::move(in.acceptanceKey);
  cfg->allowCredentialless = in.allowCredentialless;
  cfg->seatTokens = std::move(in.seatTokens);
  cfg->prepare = std::move(in.prepare);
  cfg->toolCaps = std::move(in.shared.toolCaps);
  cfg->CredentialEndpoints = std::move(in.shared.credentialEndpoints);
  cfg->responseStates = std::move(in.shared.responseStates);
  cfg->BuildVersion = std::move(in.identity.buildVersion);
  cfg->ConsoleSource = std::move(in.identity.consoleSource);
  cfg->ConsoleTrusted = std::move(in.identity.consoleTrusted);
  cfg->ConsoleHome = std::move(in.identity.home);
  cfg->ConsoleRestrict = std::move(in.identity.restrict);
  // With no source given, cfg keeps the usage signals it was made with; sharedPartsOf reads them
  // without a null check.
  if (in.shared.usage != nullptr) cfg->usage = std::make_shared<usageSignals>(std::move(in.shared.usage));
  cfg->rankings->setSource(std::move(in.shared.rankingSource));
  if (in.shared.ranking != nullptr) cfg->rankings->set(*in.shared.ranking);
  // An Error tests true when it holds a failure; cfg is then dropped and only the error goes back.
  if (base::Error err = buildRouter(*cfg, in.streamLimits)) return base::Fail(err);
  return cfg;
}

sharedParts sharedPartsOf(const Config& cfg) {
  return sharedParts{.seams = cfg.seams,
                     .resolver = cfg.resolver,
                     .toolCaps = cfg.toolCaps,
                     .credentialEndpoints = cfg.CredentialEndpoints,
                     .responseStates = cfg.responseStates,
                     .usage = cfg.usage->source(),
                     .rankingSource = cfg.rankings->source(),
                     .ranking = cfg.rankings->inUse(cfg.ConsoleHome, cfg.seams.nowSeam)};
}

}  // namespace vastolin::gateway
