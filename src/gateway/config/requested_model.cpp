#include "gateway/config/requested_model.h"

#include "base/text.h"
#include "gateway/config/acceptance_route.h"
#include "gateway/config/catalog_snapshot.h"
#include "gateway/config/model_slugs.h"
#include "gateway/config/route_vocabulary.h"

namespace vastolin::gateway {

bool namesAModel(std::string_view requested) {
  const std::string m = base::TrimmedLower(requested);
  return !m.empty() && m != "auto" && m != kAutoModelID;
}

cleanedModel cleanRequestedModel(const catalogSnapshot& catalog, std::string_view requested) {
  const std::string_view trimmed = base::TrimSpace(requested);
  if (trimmed.empty()) return {};
  if (isAutoModel(trimmed) || namesAcceptanceRoute(trimmed)) return cleanedModel{.model = base::ToLower(trimmed)};
  // The same matching as named planning: a configured or live model name
  // of some provider entry with the requested slug on that entry's tier.
  const std::string slug = normalizeModel(trimmed);
  if (!slug.empty()) {
    if (!catalog.holders(slug).empty()) return cleanedModel{.model = publicModelID(slug)};
  }
  return cleanedModel{.unheld = true};
}

std::string loggedModel(const catalogSnapshot& catalog, std::string_view requested) {
  cleanedModel cleaned = cleanRequestedModel(catalog, requested);
  return cleaned.unheld ? std::string(kUnheldModel) : std::move(cleaned.model);
}

}  // namespace vastolin::gateway
