#include "gateway/serving/health_endpoint.h"

#include <utility>

#include "gateway/config/route_health.h"
#include "gateway/serving/reply.h"

namespace vastolin::gateway {

net::Handler healthHandler(std::shared_ptr<Config> cfg) {
  return [cfg = std::move(cfg)](net::ResponseWriter& w, net::Request&) {
    const healthReport report = cfg != nullptr ? healthSnapshot(*cfg) : healthReport{};
    writeJSON(w, 200, report.ToJSON());
  };
}

}  // namespace vastolin::gateway
