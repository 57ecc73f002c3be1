// One provider entry decoded on its own, as ParseCatalog decodes each item
// of `providers`, and the keys that a ProviderEntry declares, so that a
// caller can refuse every other key (the strict decoding of an entry that is
// about to be added to the catalog).
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/yaml.h"

namespace vastolin::gateway {

struct ProviderEntry;

// The YAML keys of ProviderEntry, in record order.
std::span<const std::string_view> providerEntryKeys();

// Decodes node into out, leaving a field as it was for an absent key or a
// null value; keys that are not declared are ignored. A null node is an
// entry with every field zero.
base::Error decodeProviderEntry(const base::YAMLNode& node, ProviderEntry& out);

}  // namespace vastolin::gateway
