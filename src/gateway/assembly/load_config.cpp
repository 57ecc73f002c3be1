#include "gateway/assembly/load_config.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "gateway/assembly/router_assembly.h"
#include "gateway/config/prepare_hook.h"
#include "gateway/config/provider_keys.h"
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

}  // namespace

Result<std::shared_ptr<Config>> LoadConfig(const std::string& configPath, const std::string& keysPath,
                                           Seams seams) {
  auto body = base::ReadFile(configPath, kMaxCatalogBytes);
  if (!body)
    return Fail(Errorf("read provider catalog {}: {} (run vastolin import --from PATH or place ai.yaml there)",
                       configPath, body.error()));

  auto parsed = ParseCatalog(configPath, *body);
  if (!parsed) return Fail(parsed.error());
  std::shared_ptr<Config> cfg = std::move(*parsed);
  // Before everything below: the key slots read the environment through them.
  cfg->seams = std::move(seams);
  // Router assembly below publishes new settings, so the reference ends
  // before it.
  const Settings& settings = cfg->settings();

  if (base::EqualFold(base::TrimSpace(settings.Mode), "off")) return Fail(Errorf("mode is off in {}", configPath));

  auto keys = loadKeys(keysPath);
  if (!keys) return Fail(keys.error());
  cfg->Keys = std::move(*keys);

  const std::string dir = dirOf(configPath);
  // A missing or unreadable acceptance key only leaves the acceptance route
  // closed.
  if (auto key = base::ReadFile(dir + "/acceptance.key", kMaxAcceptanceKeyBytes))
    cfg->acceptanceKey = std::string(base::TrimSpace(*key));

  seatIssuerSetup seats = loadSeatIssuers(settings.SeatIssuers);
  cfg->CredentialEndpoints = std::move(seats.endpoints);
  cfg->seatTokens = std::move(seats.verifier);

  if (Error err = cfg->loadToolCaps(dir)) return Fail(err);

  auto hook = newPrepareHook(settings.PrepareHook.URL, settings.PrepareHook.TimeoutMS);
  if (!hook) return Fail(Errorf("{}: {}", configPath, hook.error()));
  cfg->prepare = std::move(*hook);

  cfg->allowCredentialless = HasProviderCredentialsEndpoint(cfg->CredentialEndpoints.get());

  {
    std::lock_guard lock(cfg->tenantMu);
    cfg->tenants.clear();
  }

  if (Error err = buildRouter(*cfg)) return Fail(err);
  return cfg;
}

}  // namespace vastolin::gateway
