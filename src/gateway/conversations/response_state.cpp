#include "gateway/conversations/response_state.h"

namespace vastolin::gateway {

size_t responseStateStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int64_t responseStateStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::shared_ptr<responseStateStore> newResponsesStateStore() { return std::make_shared<responseStateStore>(); }

}  // namespace vastolin::gateway
