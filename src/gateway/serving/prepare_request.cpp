#include "gateway/serving/prepare_request.h"

#include <utility>

namespace vastolin::gateway {

preparedBody prepareRequest(const Config&, const net::Request&, std::string_view, std::string body) {
  return preparedBody{std::move(body), PrepareResult{}};
}

}  // namespace vastolin::gateway
