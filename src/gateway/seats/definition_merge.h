// The merge of provider definitions sent by a seat credentials endpoint over
// the local providers, which gives a seat configuration its provider list,
// and the rules it applies: the key variable of a provider the server alone
// defines, and which base URLs a server may set.
//
// Thread safety: pure functions apart from their log lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config/settings.h"
#include "gateway/seats/provider_definitions.h"

namespace vastolin::gateway {

// local (the key-split providers of the shared configuration) with each
// cleaned definition applied in order. A definition of a provider that
// local holds (its first entry whose trimmed declared name matches, letter
// case aside) replaces the endpoint fields of every entry of that declared
// provider, so each key slot of it goes to the server's URL; any other
// definition, one named like a key slot included, is appended as a new
// provider. A definition whose base URL serverBaseURLAllowed refuses is
// logged and skipped.
std::vector<ProviderEntry> mergeDefinitions(const std::vector<ProviderEntry>& local,
                                            const std::vector<providerDefinition>& definitions);

// The key variable of a provider that only the server defines: the name
// upper-cased, every character other than A-Z and 0-9 made one "_", and
// "_API_KEY" appended.
std::string envNameFor(std::string_view name);

// Whether a server may set raw as a base URL: https always; plain http only
// in place of the local entry at index, when that entry's own base URL is
// http on a loopback host. False when raw does not parse.
bool serverBaseURLAllowed(std::string_view raw, const std::vector<ProviderEntry>& local, std::optional<size_t> index);

}  // namespace vastolin::gateway
