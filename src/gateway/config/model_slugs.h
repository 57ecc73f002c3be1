// Model slugs: the normalised, provider-independent names under which the
// gateway compares models and lists them to clients as "vastolin/<slug>",
// with "vastolin/auto" for automatic routing; and the model names that a
// provider entry configures.
//
// Thread safety: every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/names/model_names.h"

namespace vastolin::gateway {

struct ProviderEntry;


// The entry's trimmed Model when not empty, then each non-empty trimmed
// element of Models, in order; duplicates kept.
std::vector<std::string> modelNames(const ProviderEntry& entry);

// canonicalModelSlug(model, parseTier(entry.Tier)).
std::string providerModelSlug(std::string_view model, const ProviderEntry& entry);

// The number of distinct non-empty provider slugs among modelNames(entry).
size_t configuredProviderModelCount(const ProviderEntry& entry);

}  // namespace vastolin::gateway
