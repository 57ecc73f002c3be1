#include "gateway/secrets/owner_only_file.h"

#include <string>

#include "base/files.h"

namespace vastolin::gateway {

namespace {

// The temporary file is named after the target ("ai.yaml.<random>.tmp").
base::ReplaceOptions ownerOnlyNaming(const std::string& path) {
  return {.temp_prefix = base::SplitPath(path).name + ".", .temp_suffix = ".tmp"};
}

// 0600 from its first byte and restricted while still empty.
base::ReplaceOutcome placeOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                                    const internal::replaceSeams& seams, bool keepExisting) {
  base::ReplaceOptions options = ownerOnlyNaming(path);
  options.mode = 0600;
  options.restrict = restrict;
  options.closed = seams.beforeRename;
  options.keep_existing = keepExisting;
  return base::ReplaceFile(path, data, options);
}

}  // namespace

base::Error replaceOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                             const internal::replaceSeams& seams) {
  base::ReplaceOutcome out = placeOwnerOnly(path, data, restrict, seams, false);
  // The new contents are in place under path; a folder that could not be
  // synced after the rename does not make the replace undone.
  return out.Replaced() ? base::Error() : out.error;
}

base::Error createOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                            const internal::replaceSeams& seams) {
  base::ReplaceOutcome out = placeOwnerOnly(path, data, restrict, seams, true);
  return out.Replaced() ? base::Error() : out.error;
}

void removeStaleOwnerOnlyTemps(const std::string& path) { base::RemoveStaleReplaceTemps(path, ownerOnlyNaming(path)); }

}  // namespace vastolin::gateway
