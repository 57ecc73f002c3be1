/*
 * Tells named models from automatic routing by whole-string comparison.
 */
#include "gateway/frontend/requested_model.h"

#include "base/text.h"
#include "gateway/config/model_slugs.h"

namespace vastolin::gateway {

bool namesAModel(std::string_view requested) {
  const std::string m = base::TrimmedLower(requested);
  // m is lowercased, so kAutoModelID must be lowercase to match.
  return !m.empty() && m != "auto" && m != kAutoModelID;
}

}  // namespace vastolin::gateway
