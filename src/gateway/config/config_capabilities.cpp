// The configuration's side of the tool-capability store: the load step that
// makes the store beside ai.yaml.
#include <memory>
#include <utility>

#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/capabilities/capability_registry.h"
#include "gateway/config/config.h"

namespace vastolin::gateway {

base::Error Config::loadToolCaps(const std::string& dir) {
  auto caps = std::make_shared<toolCapabilities>(dir + "/" + std::string(kCapabilitiesFileName));
  toolCaps = caps;
  // Both errors go back unchanged: a status command tells a file that could
  // not be read (an OS error in the chain) from one that is not valid.
  if (base::Error err = caps->load()) return err;
  auto declared = loadCapabilityRegistry(embeddedCapabilityRegistry);
  if (!declared) return declared.error();
  caps->setDeclared(std::move(*declared));
  return base::Error();
}

}  // namespace vastolin::gateway
