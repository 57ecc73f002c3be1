/*
 * Keeps stored conversations in one ordered map, and in a second map the key of the entry that
 * names each output item. put measures and copies the messages before locking, then drops expired
 * entries, an entry of the same key and as many old ones as it must, and only then inserts. Every
 * removal goes through erase, which keeps both maps and the byte total in step. get and item prune
 * first and renew the time of the entry they find, which delays its expiry and eviction.
 */
#include "gateway/conversations/response_state.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vastolin::gateway {

namespace {

// The zero byte keeps the parts apart: scope "a" with id "bc" and scope "ab" with id "c" give
// different keys. erase cuts the scope off at the first zero byte, so a scope must not contain
// one.
std::string stateKey(std::string_view scope, std::string_view id) {
  std::string key;
  key.reserve(scope.size() + 1 + id.size());
  key.append(scope);
  key.push_back('\0');
  key.append(id);
  return key;
}

}  // namespace

std::optional<int64_t> responseStateSize(const std::vector<ai::ChatMessage>& messages) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ai::ChatMessage& m : messages) list.push_back(m.ToJSON());
  base::Result<std::string> text = base::WriteJSON(list);
  if (!text) return std::nullopt;
  return static_cast<int64_t>(text->size());
}

std::vector<ai::ChatMessage> cloneChatMessages(const std::vector<ai::ChatMessage>& messages) {
  // The messages are values all the way down: a copy shares nothing.
  return std::vector<ai::ChatMessage>(messages);
}

std::optional<ai::ChatMessage> responseStateStore::item(std::string_view scope, std::string_view itemID,
                                                        base::Time now) {
  std::lock_guard lock(mu_);
  pruneExpired(now);
  auto owner = itemOwners_.find(stateKey(scope, itemID));
  if (owner == itemOwners_.end()) return std::nullopt;
  auto entry = entries_.find(owner->second);
  if (entry == entries_.end()) return std::nullopt;
  responseState& state = entry->second;
  for (const responseItem& it : state.Items) {
    if (it.ID != itemID) continue;
    // Needs no range check, since put dropped the items whose indexes lie outside the stored
    // messages.
    const ai::ChatMessage& said = state.Messages[it.Message];
    ai::ChatMessage m;
    m.Role = said.Role;
    if (it.Call)
      m.ToolCalls.push_back(said.ToolCalls[*it.Call]);
    else
      m.Content = said.Content;
    state.UpdatedAt = now;
    return m;
  }
  return std::nullopt;
}

std::optional<std::vector<ai::ChatMessage>> responseStateStore::get(std::string_view scope, std::string_view id,
                                                                    base::Time now) {
  std::lock_guard lock(mu_);
  pruneExpired(now);
  auto it = entries_.find(stateKey(scope, id));
  if (it == entries_.end()) return std::nullopt;
  it->second.UpdatedAt = now;
  return cloneChatMessages(it->second.Messages);
}

bool responseStateStore::put(std::string_view scope, std::string_view id,
                             const std::vector<ai::ChatMessage>& messages, base::Time now,
                             std::vector<responseItem> items) {
  // The trimmed id is only tested; the key takes the id as given, so " r1" and "r1" name two
  // entries.
  if (base::TrimSpace(id).empty()) return false;
  const std::optional<int64_t> size = responseStateSize(messages);
  if (!size || *size > responseStateEntryMax) return false;
  std::vector<ai::ChatMessage> copy = cloneChatMessages(messages);
  std::erase_if(items, [&](const responseItem& it) {
    if (base::TrimSpace(it.ID).empty() || it.Message >= copy.size()) return true;
    return it.Call && *it.Call >= copy[it.Message].ToolCalls.size();
  });

  std::lock_guard lock(mu_);
  pruneExpired(now);
  std::string key = stateKey(scope, id);
  // The replaced entry goes before room is made, so its size and its place in the count push no
  // other entry out.
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  // One entry holds at most 8 MiB, so at the latest an emptied store has room for it.
  while (entries_.size() >= responseStateMaxCount || bytes_ + *size > responseStateMaxBytes)
    if (!evictOldest()) return false;
  // Must run before the emplace, which moves both key and items away. An item id that the scope
  // already names is pointed at this entry from now on.
  for (const responseItem& it : items) itemOwners_.insert_or_assign(stateKey(scope, it.ID), key);
  entries_.emplace(std::move(key), responseState{std::move(copy), std::move(items), now, *size});
  bytes_ += *size;
  return true;
}

responseStateStore::entryMap::iterator responseStateStore::erase(entryMap::iterator it) {
  // This view looks into the entry's own key, so it may be used only until the entry is erased
  // from the map below.
  const std::string_view scope = std::string_view(it->first).substr(0, it->first.find('\0'));
  for (const responseItem& item : it->second.Items) {
    // An id named again by a later entry of the scope belongs to that one.
    auto owner = itemOwners_.find(stateKey(scope, item.ID));
    if (owner != itemOwners_.end() && owner->second == it->first) itemOwners_.erase(owner);
  }
  bytes_ -= it->second.Bytes;
  return entries_.erase(it);
}

void responseStateStore::pruneExpired(base::Time now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly 24 hours old is already dropped.
    if (now - it->second.UpdatedAt >= responseStateTTL) {
      it = erase(it);
    } else {
      ++it;
    }
  }
}

bool responseStateStore::evictOldest() {
  auto oldest = entries_.end();
  // Scans all entries, at most 512 of them; on equal times the first in key order is evicted.
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (oldest == entries_.end() || it->second.UpdatedAt < oldest->second.UpdatedAt) oldest = it;
  if (oldest == entries_.end()) return false;
  erase(oldest);
  return true;
}

size_t responseStateStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int64_t responseStateStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t responseStateStore::itemCount() const {
  std::lock_guard lock(mu_);
  return itemOwners_.size();
}

std::shared_ptr<responseStateStore> newResponsesStateStore() { return std::make_shared<responseStateStore>(); }

}  // namespace vastolin::gateway
