// Provider API keys: the keys.env file, the labelled key slots of a provider
// (its numbered variables from the environment before the file, comma lists,
// or a seat's server-supplied keys), the key ring that router assembly
// resolves once so that serving never reads the environment, the split of a
// provider with several keys into one entry per key and its undoing, and the
// provider tier words.
//
// Thread safety: loadKeys, splitKeys and parseTier are pure (loadKeys reads
// one file). keySlots, resolveKeys, buildKeyRing and splitKeyProviders read
// only what their keySource shows (the environment, keys.env, a seat's keys
// and the ring), none of which changes once the configuration is built, so
// they may run on any thread; a keySource is a view and must not outlive the
// configuration it was taken from.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

struct Config;
struct ProviderEntry;

// The resolved key slots of every provider, by a name made of the entry's
// fields that keySlots reads.
using keyRingSlots = std::map<std::string, std::vector<labeledKey>>;

// What the key slots of a provider are read from: the ring that router
// assembly resolved (null before), keys.env, a seat's keys by lower-cased
// provider name and whether a server supplies them, and the environment
// (unset: the process environment; a missing variable is "").
struct keySource {
  const keyRingSlots* ring = nullptr;
  const std::map<std::string, std::string>& file;
  const std::map<std::string, std::vector<std::string>>& remote;
  bool serverManaged = false;
  const std::function<std::string(const std::string& name)>& lookupEnv;
};

// The key source of a configuration: its keyRing, Keys, RemoteKeys,
// serverManaged and seams.lookupEnv.
keySource keySourceOf(const Config& cfg);

// The labelled key slots of an entry, in order: from the ring when it holds
// the entry (so serving never reads the environment), else read from the
// keys file, the environment and the seat keys now.
std::vector<labeledKey> keySlots(const keySource& from, const ProviderEntry& entry);
// The keys of keySlots(from, entry) in slot order.
std::vector<std::string> resolveKeys(const keySource& from, const ProviderEntry& entry);
// The key slots of every provider, read now (from's ring is not asked).
std::shared_ptr<const keyRingSlots> buildKeyRing(const keySource& from, const std::vector<ProviderEntry>& providers);
// declared with every enabled provider of several slots replaced by one
// entry per slot, in place. A slot after the first is named after its
// provider and label ("name-2"); that name taken by another provider fails
// the split, except for a server-managed seat, where the slot takes the
// first free "name-2-n" from n = 2.
base::Result<std::vector<ProviderEntry>> splitKeyProviders(const keySource& from,
                                                           const std::vector<ProviderEntry>& declared);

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
