// The normalised, provider-independent names under which the gateway
// compares models and lists them to clients as "vastolin/<slug>", with
// "vastolin/auto" for automatic routing.
//
// Thread safety: every function is pure.
#pragma once

#include <string>
#include <string_view>

namespace vastolin::gateway {

inline constexpr std::string_view kPublicModelPrefix = "vastolin/";
inline constexpr std::string_view kAutoModelID = "vastolin/auto";

// The slug of a model id: trimmed and lower-cased, one leading "~" dropped,
// only the part after the last "/", one free marker ("free/" before the id,
// or a "free-" prefix, ":free" or "-free" suffix of the last part) folded
// into one trailing "-free", "_" and blanks turned into "-", outer "-"
// removed. May be empty (":free").
std::string normalizeModel(std::string_view model);

// normalizeModel(model), with "-free" appended on the tier "free" when the
// slug is not empty and does not end so already.
std::string canonicalModelSlug(std::string_view model, std::string_view tier);

// "vastolin/" and the slug; empty for an empty slug, which has no public id.
std::string publicModelID(std::string_view slug);

}  // namespace vastolin::gateway
