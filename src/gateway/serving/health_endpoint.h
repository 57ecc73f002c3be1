// The route health endpoint: "GET /v1/health" answers the health report of
// the configuration it was made for (gateway/config/route_health.h). The
// route table makes it for the main configuration, so a request admitted
// with a seat credential sees the same report.
//
// Thread safety: the handler holds only the configuration, whose health
// table and prepare counters carry their own lock and atomics.
#pragma once

#include <memory>

#include "net/handler.h"

namespace vastolin::gateway {

struct Config;

// Writes healthSnapshot(*cfg) with status 200 through writeJSON; with no
// configuration, the report of nothing probed.
net::Handler healthHandler(std::shared_ptr<Config> cfg);

}  // namespace vastolin::gateway
