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

namespace vastolin::gateway {

struct ProviderEntry;

inline constexpr std::string_view kPublicModelPrefix = "vastolin/";
inline constexpr std::string_view kAutoModelID = "vastolin/auto";

// The entry's trimmed Model when not empty, then each non-empty trimmed
// element of Models, in order; duplicates kept.
std::vector<std::string> modelNames(const ProviderEntry& entry);

// The slug of a model id: trimmed and lower-cased, one leading "~" dropped,
// only the part after the last "/", one free marker ("free/" before the id,
// or a "free-" prefix, ":free" or "-free" suffix of the last part) folded
// into one trailing "-free", "_" and blanks turned into "-", outer "-"
// removed. May be empty (":free").
std::string normalizeModel(std::string_view model);

// normalizeModel(model), with "-free" appended on the tier "free" when the
// slug is not empty and does not end so already.
std::string canonicalModelSlug(std::string_view model, std::string_view tier);

// canonicalModelSlug(model, parseTier(entry.Tier)).
std::string providerModelSlug(std::string_view model, const ProviderEntry& entry);

// The number of distinct non-empty provider slugs among modelNames(entry).
size_t configuredProviderModelCount(const ProviderEntry& entry);

// "vastolin/" and the slug; empty for an empty slug, which has no public id.
std::string publicModelID(std::string_view slug);

}  // namespace vastolin::gateway
