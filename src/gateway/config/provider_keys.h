// Provider API keys: the keys.env file, the labelled key slots of a provider
// (its numbered variables from the environment before the file, comma lists,
// or a seat's server-supplied keys), the split of a provider with several
// keys into one entry per key and its undoing, and the provider tier words.
//
// Thread safety: loadKeys, splitKeys and parseTier are pure (loadKeys reads
// one file). The Config methods declared in config.h for this concern read
// only the environment, Keys and RemoteKeys, which do not change once the
// configuration is built, so they may run on any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vastolin::gateway {

// Longest line of keys.env, without its line feed.
inline constexpr size_t kMaxKeyLineBytes = 1u << 20;
// Largest keys.env that is read at all.
inline constexpr size_t kMaxKeyFileBytes = 64u << 20;
// Highest numbered key variable: NAME, NAME_2 ... NAME_32.
inline constexpr int kMaxKeyVariables = 32;

// One key slot of a provider. The label is "i" for the first new key of
// variable i (1 for the base name) and "i.n" for its n-th new key from a
// comma list; seat slots are "1", "2", ... in order.
struct labeledKey {
  std::string label;
  std::string key;
  friend bool operator==(const labeledKey&, const labeledKey&) = default;
};

// The variables of keys.env (NAME=VALUE lines). A missing file is an empty
// map. Error texts name the file and a line number, never a line's content.
base::Result<std::map<std::string, std::string>> loadKeys(const std::string& path);

struct ProviderEntry;

// The declared providers of a key-split list, in its order: the first entry
// of each split provider under its declared name and without slot marks,
// its other entries dropped; entries that were not split stay as they are.
std::vector<ProviderEntry> joinKeySlots(const std::vector<ProviderEntry>& split);

// The items of a comma list, each trimmed, empty ones dropped.
std::vector<std::string> splitKeys(std::string_view raw);

// "free", "cheap" or "local" for those words in any case and with blanks
// around; "premium" for every other word, the empty one included.
std::string parseTier(std::string_view tier);

}  // namespace vastolin::gateway
