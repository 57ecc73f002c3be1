// The in-memory store of Responses conversations: one per serving process,
// made by router assembly for the main configuration and shared by every
// seat configuration, so that a later Responses request can continue an
// earlier one by its response id. Entries are keyed by the caller scope and
// the response id and are never written to disk.
//
// Thread safety: one mutex guards the entry table and the byte count; the
// store is shared by every request task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"

namespace vastolin::gateway {

// One stored conversation.
struct responseState {
  std::vector<ai::ChatMessage> Messages{};  // oldest first
  base::Time UpdatedAt{};
  int64_t Bytes = 0;  // the length of the JSON text of Messages
};

class responseStateStore {
 public:
  // The number of stored conversations and the sum of their sizes.
  size_t size() const;
  int64_t bytes() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_. Keyed by scope, one zero byte and the response id.
  std::map<std::string, responseState> entries_{};
  int64_t bytes_ = 0;
};

// An empty store: no entries, zero bytes.
std::shared_ptr<responseStateStore> newResponsesStateStore();

}  // namespace vastolin::gateway
