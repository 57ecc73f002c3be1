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
// An entry also names the output items of its response ("msg_...",
// "fc_..."), each by the place in its messages of what the item said, so a
// later request may refer to an item by its id in place of repeating it.
// An item is found within its scope only, and lives and dies with its
// entry: the index of items holds nothing of an entry that is gone. The
// items' names are small beside the messages and are not counted in the
// entry's size.
//
// Thread safety: one mutex serialises get, item and put completely, pruning,
// eviction and the copies they hand out included; put encodes and copies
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

// An output item of a stored response: its id and what it said, the text
// of one of the conversation's messages or one tool call of it.
struct responseItem {
  std::string ID{};
  size_t Message = 0;          // the index in the conversation's messages
  std::optional<size_t> Call;  // the index in that message's tool calls; none: its text
};

// One stored conversation.
struct responseState {
  std::vector<ai::ChatMessage> Messages{};  // oldest first
  std::vector<responseItem> Items{};        // the response's output items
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
  // same key, with the response's output items; an item with a blank id or
  // a place that is not in messages is left out. False, with nothing
  // stored, for an id that is blank, messages that cannot be encoded or
  // whose text exceeds responseStateEntryMax, and when no room can be made.
  bool put(std::string_view scope, std::string_view id, const std::vector<ai::ChatMessage>& messages,
           base::Time now, std::vector<responseItem> items = {});

  // What the output item of that id, stored under scope, said, as an
  // assistant message: the text of a message item, or a function call
  // item's one tool call. None when no entry of the scope names the item.
  // A find counts as a use of its entry; expired entries go first.
  std::optional<ai::ChatMessage> item(std::string_view scope, std::string_view itemID, base::Time now);

  // The number of stored conversations and the sum of their sizes.
  size_t size() const;
  int64_t bytes() const;
  // The number of output items that can be found.
  size_t itemCount() const;

 private:
  using entryMap = std::map<std::string, responseState>;

  // All run with mu_ held.
  void pruneExpired(base::Time now);
  bool evictOldest();
  // Deletes an entry with its items and its size; the next entry.
  entryMap::iterator erase(entryMap::iterator it);

  mutable std::mutex mu_;
  // Guarded by mu_. Keyed by scope, one zero byte and the response id.
  entryMap entries_{};
  int64_t bytes_ = 0;
  // Guarded by mu_. The key of the entry that names an item, by scope, one
  // zero byte and the item's id: an entry's items come and go with it.
  std::map<std::string, std::string, std::less<>> itemOwners_{};
};

// An empty store: no entries, zero bytes.
std::shared_ptr<responseStateStore> newResponsesStateStore();

// The length of the JSON text of a message list, each message in its wire
// form; none when it cannot be encoded.
std::optional<int64_t> responseStateSize(const std::vector<ai::ChatMessage>& messages);

// An independent copy of a message list.
std::vector<ai::ChatMessage> cloneChatMessages(const std::vector<ai::ChatMessage>& messages);

}  // namespace vastolin::gateway
