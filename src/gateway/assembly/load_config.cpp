#include "gateway/assembly/load_config.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "gateway/assembly/gateway_assembly.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/capabilities/capability_registry.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/config/provider_keys.h"
#include "gateway/config/settings.h"
#include "gateway/seats/credential_endpoints.h"
#include "gateway/seats/seat_issuers.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// acceptance.key holds one short secret; anything longer is not one.
constexpr size_t kMaxAcceptanceKeyBytes = 64 << 10;

std::string dirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The tool-capability store beside ai.yaml, loaded, with the registry's
// declared verdicts under it.
Result<std::shared_ptr<toolCapabilities>> loadToolCapabilities(const std::string& dir) {
  auto caps = std::make_shared<toolCapabilities>(dir + "/" + std::string(kCapabilitiesFileName));
  // Both errors go back unchanged: a status command tells a file that could
  // not be read (an OS error in the chain) from one that is not valid.
  if (Error err = caps->load()) return Fail(err);
  auto declared = loadCapabilityRegistry(embeddedCapabilityRegistry);
  if (!declared) return Fail(declared.error());
  caps->setDeclared(std::move(*declared));
  return caps;
}

}  // namespace

Result<std::shared_ptr<Config>> LoadConfig(const std::string& configPath, const std::string& keysPath,
                                           Seams seams, serveIdentity identity) {
  auto body = base::ReadFile(configPath, kMaxCatalogBytes);
  if (!body)
    return Fail(Errorf("read provider catalog {}: {} (run vastolin import --from PATH or place ai.yaml there)",
                       configPath, body.error()));

  auto parsed = ParseSettings(configPath, *body);
  if (!parsed) return Fail(parsed.error());
  gatewayInputs in;
  in.settings = std::make_shared<const Settings>(std::move(*parsed));
  const Settings& settings = *in.settings;

  if (base::EqualFold(base::TrimSpace(settings.Mode), "off")) return Fail(Errorf("mode is off in {}", configPath));

  auto keys = loadKeys(keysPath);
  if (!keys) return Fail(keys.error());
  in.keys = std::move(*keys);

  const std::string dir = dirOf(configPath);
  // A missing or unreadable acceptance key only leaves the acceptance route
  // closed.
  if (auto key = base::ReadFile(dir + "/acceptance.key", kMaxAcceptanceKeyBytes))
    in.acceptanceKey = std::string(base::TrimSpace(*key));

  seatIssuerSetup seats = loadSeatIssuers(settings.SeatIssuers);
  in.allowCredentialless = HasProviderCredentialsEndpoint(seats.endpoints.get());
  in.shared.credentialEndpoints = std::move(seats.endpoints);
  in.seatTokens = std::move(seats.verifier);

  auto caps = loadToolCapabilities(dir);
  if (!caps) return Fail(caps.error());
  in.shared.toolCaps = std::move(*caps);

  auto hook = newPrepareHook(settings.PrepareHook.URL, settings.PrepareHook.TimeoutMS);
  if (!hook) return Fail(Errorf("{}: {}", configPath, hook.error()));
  in.prepare = std::move(*hook);

  in.shared.seams = std::move(seams);
  in.identity = std::move(identity);
  return assembleGateway(std::move(in));
}

}  // namespace vastolin::gateway
