#include "gateway/console/home_import.h"

#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/console/catalog_write.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;

namespace {

Error copyIntoHome(const std::string& source, const std::string& target, bool force, const restrictFunc& restrict,
                   const internal::replaceSeams& seams) {
  if (auto info = base::Stat(source); !info) return Errorf("source file {}: {}", source, info.error());
  if (!force) {
    auto existing = base::Stat(target);
    if (existing) return Error::New(fmt::format("{} already exists; use --force to replace it", target));
    if (base::ErrnoOf(existing.error()) != ENOENT) return existing.error();
  }
  auto data = base::ReadFile(source, SIZE_MAX);
  if (!data) return Errorf("read {}: {}", source, data.error());
  // Replaced whole, never rewritten in place: a crash mid-copy leaves the
  // old file whole, and readers of ai.yaml, who take no lock, see the old
  // or the new text. Nothing needs the target to keep its inode: the
  // gateway reads both files only when it starts, so no open handle waits
  // for the new text; the owner-only access the old file had is given to
  // the new one, before it holds anything, by its mode and restrict; and a
  // link found at the target (hard or symbolic) is replaced by a file of
  // the home's own instead of written through, so the copy lands in the
  // destination home and nowhere else.
  if (Error err = replaceOwnerOnly(target, *data, restrict, seams)) return Errorf("write {}: {}", target, err);
  return Error();
}

}  // namespace

Error Import(const std::string& from, const std::string& to, const std::string& keysFrom, bool force,
             const restrictFunc& restrict, const internal::replaceSeams& seams) {
  if (base::TrimSpace(from).empty() || base::TrimSpace(to).empty())
    return Error::New("source and destination homes are required");
  if (Error err = base::MkdirAll(to, 0700)) return Errorf("create Vastolin home: {}", err);
  auto hold = lockCatalog(to);
  if (!hold) return hold.error();

  const std::string fromKeys = from + "/" + std::string(kKeysFile);
  std::string keysSource(base::TrimSpace(keysFrom));
  if (keysSource.empty()) keysSource = fromKeys;

  if (Error err = copyIntoHome(from + "/" + std::string(kCatalogFile), to + "/" + std::string(kCatalogFile), force,
                               restrict, seams))
    return err;
  // A keys source that does not exist gives way to the source home's own.
  if (auto info = base::Stat(keysSource); !info) {
    if (base::ErrnoOf(info.error()) != ENOENT) return Errorf("source file {}: {}", keysSource, info.error());
    keysSource = fromKeys;
  }
  if (Error err = copyIntoHome(keysSource, to + "/" + std::string(kKeysFile), force, restrict, seams)) return err;

  base::Logf("imported catalog and machine keys into {}; key values were not printed", to);
  return Error();
}

}  // namespace vastolin::gateway
