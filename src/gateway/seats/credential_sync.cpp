/*
 * Accepts a configuration and a context and returns without starting work.
 */
#include "gateway/seats/credential_sync.h"

namespace vastolin::gateway {

void StartCredentialSync(const std::shared_ptr<Config>&, const base::Context&) {}

}  // namespace vastolin::gateway
