#include "gateway/secrets/owner_only_file.h"

#include <string>

#include "base/files.h"

namespace vastolin::gateway {

namespace {

// name as a shell pattern that matches only itself.
std::string literalPattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The temporary file is named after the target ("ai.yaml.<random>.tmp"),
// 0600 from its first byte and restricted while still empty.
base::ReplaceOutcome placeOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                                    const internal::replaceSeams& seams, bool keepExisting) {
  const std::string name = base::SplitPath(path).name;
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

void removeStaleOwnerOnlyTemps(const std::string& path) {
  const auto [dir, name] = base::SplitPath(path);
  if (name.empty()) return;
  base::RemoveStaleFiles(dir, literalPattern(name) + ".*.tmp", base::Now() - base::kStaleTempAge);
}

}  // namespace vastolin::gateway
