/*
 * Judges a model by its id text alone and keeps no spend.
 */
#include "gateway/config/free_models.h"

#include "base/text.h"

namespace vastolin::gateway {

bool isFreeModelID(std::string_view model) {
  const std::string m = base::TrimmedLower(model);
  if (m.ends_with(":free") || m.ends_with("-free")) return true;
  // The added slashes let a first or last segment match: "free/x" becomes "/free/x/", while
  // "freedom/x" stays unmatched.
  return ("/" + m + "/").find("/free/") != std::string::npos;
}

bool configuredFreeModels::FreeModel(const std::string&, const std::string& model) { return isFreeModelID(model); }

bool configuredFreeModels::Spent(const std::string&, const std::string&) { return false; }

}  // namespace vastolin::gateway
