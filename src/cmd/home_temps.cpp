#include "cmd/home_temps.h"

#include <array>
#include <string>
#include <string_view>

#include "base/files.h"
#include "cmd/instance.h"
#include "cmd/secret_files.h"
#include "cmd/serve.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::cmd {

void removeStaleHomeTemps(const std::string& home) {
  auto inHome = [&home](std::string_view name) { return home + "/" + std::string(name); };
  // Secret files go through the owner-only replace, which names its
  // temporary files after the target ("keys.env.<random>.tmp").
  for (std::string_view name : secretFiles) gateway::removeStaleOwnerOnlyTemps(inHome(name));
  gateway::removeStaleOwnerOnlyTemps(inHome(kCredentialCacheFile));
  // The others take ReplaceFile's own naming.
  const std::string ranking(gateway::kRankingFile);
  const std::array<std::string, 5> plain = {kCooldownFile, std::string(kInstanceFile), std::string(kAlreadyRunningFile),
                                            ranking, ranking + std::string(gateway::kSignatureSuffix)};
  for (const std::string& name : plain) base::RemoveStaleReplaceTemps(inHome(name));
}

}  // namespace vastolin::cmd
