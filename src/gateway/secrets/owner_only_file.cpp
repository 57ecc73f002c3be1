#include "gateway/secrets/owner_only_file.h"

#include "base/files.h"

namespace vastolin::gateway {

namespace {

// The temporary file is named after the target ("ai.yaml.<random>.tmp"),
// 0600 from its first byte and restricted while still empty.
base::ReplaceOutcome placeOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                                    const internal::replaceSeams& seams, bool keepExisting) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return base::ReplaceFile(path, data,
                           {.mode = 0600,
                            .temp_prefix = name + ".",
                            .temp_suffix = ".tmp",
                            .restrict = restrict,
                            .closed = seams.beforeRename,
                            .keep_existing = keepExisting});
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

}  // namespace vastolin::gateway
