/*
 * Folds the spellings of a model id into one slug, on which the tier-aware slug builds:
 * "~Free/Acme/Big_Model" becomes "big-model-free".
 */
#include "gateway/names/model_names.h"

#include "base/text.h"

namespace vastolin::gateway {

namespace {

constexpr std::string_view kFreeSuffix = "-free";

}  // namespace

std::string normalizeModel(std::string_view model) {
  std::string id = base::TrimmedLower(model);
  std::string_view s = id;
  if (s.starts_with('~')) s.remove_prefix(1);
  // Tested before the cut at the last slash, which would drop this marker.
  bool free = s.starts_with("free/");
  // With nothing after the last slash there is no cut: "acme/" stays whole.
  if (const size_t slash = s.rfind('/'); slash != std::string_view::npos && slash + 1 < s.size())
    s.remove_prefix(slash + 1);
  // At most one marker of the last part goes; each test needs the whole
  // five-character marker.
  if (s.size() >= 5) {
    if (s.starts_with("free-")) {
      s.remove_prefix(5);
      free = true;
    } else if (s.ends_with(":free") || s.ends_with("-free")) {
      s.remove_suffix(5);
      free = true;
    }
  }
  std::string slug(s);
  for (char& c : slug)
    if (c == '_' || c == ' ') c = '-';
  // An id that was only a marker must stay empty; "-free" would be trimmed to "free" below.
  if (free && !slug.empty()) slug += kFreeSuffix;
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string canonicalModelSlug(std::string_view model, std::string_view tier) {
  std::string slug = normalizeModel(model);
  // The tier must match exactly, in lower case; "m:free" already ends in "-free" and gets no
  // second one.
  if (tier == "free" && !slug.empty() && !slug.ends_with(kFreeSuffix)) slug += kFreeSuffix;
  return slug;
}

std::string publicModelID(std::string_view slug) {
  if (slug.empty()) return {};
  return std::string(kPublicModelPrefix) + std::string(slug);
}

}  // namespace vastolin::gateway
