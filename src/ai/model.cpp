/*
 * Compares the normalised request model with a fixed alias table and takes the request's or the
 * route's model by the result.
 */
#include "ai/model.h"

#include <array>

#include "base/text.h"

namespace vastolin::ai {

namespace {
// Entries must stay trimmed and lower case, or the exact comparison can never match them.
constexpr std::array<std::string_view, 10> kClientAliases = {
    "",
    "auto",
    "brov",
    "stub",
    "brov/auto",
    "best-coding",
    "lunderby/auto",
    "auto/best-coding",
    "brov/auto/best-coding",
    "lunderby/auto/best-coding",
};
}  // namespace

bool ClientModelAlias(std::string_view model) {
  const std::string m = base::TrimmedLower(model);
  for (std::string_view alias : kClientAliases)
    if (m == alias) return true;
  return false;
}

std::string ResolveUpstreamModel(std::string_view reqModel, std::string_view entryModel) {
  // The name goes out in the client's own letter case.
  if (!ClientModelAlias(reqModel)) return std::string(base::TrimSpace(reqModel));
  return std::string(base::TrimSpace(entryModel));
}

}  // namespace vastolin::ai
