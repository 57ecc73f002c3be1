#include "gateway/serving/prepare_request_internal.h"

#include <utility>

namespace vastolin::gateway::internal {

preparedBody prepareRequest(const Config&, const net::Request&, std::string_view, std::string body) {
  return preparedBody{std::move(body), PrepareResult{}};
}

}  // namespace vastolin::gateway::internal
