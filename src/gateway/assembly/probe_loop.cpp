#include "gateway/assembly/probe_loop.h"

namespace vastolin::gateway {

void StartProbeLoop(const std::shared_ptr<Config>&, const base::Context&) {}

}  // namespace vastolin::gateway
