#include "gateway/assembly/health_loop.h"

namespace vastolin::gateway {

void startHealthLoop(const std::shared_ptr<Config>&, const base::Context&) {}

}  // namespace vastolin::gateway
