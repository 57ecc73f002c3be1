// The tool-capability store put together from its parts.
#include "gateway/capabilities/capabilities.h"

#include <utility>

namespace vastolin::gateway {

// Answers a probe's cause with or without a store: a null caps falls back on probeCause, which
// sees neither provider nor model, while a store's verdicts get both.
std::string causeFor(const toolCapabilities* caps, std::string_view provider, std::string_view model,
                     ai::FailureClass cls, int status, std::string_view code) {
  if (caps == nullptr) return probeCause(cls, status, code);
  return caps->verdicts().causeFor(provider, model, cls, status, code);
}

toolCapabilities::toolCapabilities(std::string path) : core_(std::move(path)) {}

}  // namespace vastolin::gateway
