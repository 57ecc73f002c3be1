// The in-memory store of Responses conversations: one per serving process,
// made by router assembly for the main configuration and shared by every
// seat configuration, so that a later Responses request can continue an
// earlier one by its response id. Entries are keyed by the caller scope and
// the response id and are never written to disk; a restart forgets them.
//
// The store is bounded: an entry unused for 24 hours is dropped at the next
// get or put (there is no timer), and room for a new entry is made by
// evicting the least recently used ones until at most 512 entries of at most
// 64 MiB together remain; one entry may hold at most 8 MiB. The size of an
// entry is the length of the JSON text of its messages in their wire form.
//
// Thread safety: one mutex serialises get and put completely, pruning,
// eviction and get's copy of the messages included; put encodes and copies
// the messages before taking it. Nothing calls out of the store under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"
#include "base/clock.h"

namespace vastolin::gateway {

// An entry not used for this long is dropped.
inline constexpr base::Duration responseStateTTL = std::chrono::hours(24);
inline constexpr size_t responseStateMaxCount = 512;
// The largest sum of the entries' sizes, and the largest single entry.
inline constexpr int64_t responseStateMaxBytes = int64_t{64} << 20;
inline constexpr int64_t responseStateEntryMax = int64_t{8} << 20;

// One stored conversation.
struct responseState {
  std::vector<ai::ChatMessage> Messages{};  // oldest first
  base::Time UpdatedAt{};                   // the last put or successful get
  int64_t Bytes = 0;                        // the length of the JSON text of Messages
};

class responseStateStore {
 public:
  // The conversation stored under scope and id (the id as given: the
  // caller trims it), as a copy; none when there is none. A find counts as
  // a use for the age limit and for eviction. Expired entries go first.
  std::optional<std::vector<ai::ChatMessage>> get(std::string_view scope, std::string_view id, base::Time now);

  // Stores a copy of messages under scope and id, replacing an entry of the
  // same key. False, with nothing stored, for an id that is blank, messages
  // that cannot be encoded or whose text exceeds responseStateEntryMax, and
  // when no room can be made.
  bool put(std::string_view scope, std::string_view id, const std::vector<ai::ChatMessage>& messages,
           base::Time now);

  // The number of stored conversations and the sum of their sizes.
  size_t size() const;
  int64_t bytes() const;

 private:
  // Both run with mu_ held.
  void pruneExpired(base::Time now);
  bool evictOldest();

  mutable std::mutex mu_;
  // Guarded by mu_. Keyed by scope, one zero byte and the response id.
  std::map<std::string, responseState> entries_{};
  int64_t bytes_ = 0;
};

// An empty store: no entries, zero bytes.
std::shared_ptr<responseStateStore> newResponsesStateStore();

// The length of the JSON text of a message list, each message in its wire
// form; none when it cannot be encoded.
std::optional<int64_t> responseStateSize(const std::vector<ai::ChatMessage>& messages);

// An independent copy of a message list.
std::vector<ai::ChatMessage> cloneChatMessages(const std::vector<ai::ChatMessage>& messages);

}  // namespace vastolin::gateway
