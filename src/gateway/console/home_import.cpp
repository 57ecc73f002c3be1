#include "gateway/console/home_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/console/catalog_write.h"

namespace vastolin::gateway {

using base::Error;
using base::Errorf;

namespace {

// Writes data over path in place. The file is made owner-only before its old
// contents are cut, so neither the copy nor what it replaces stays open to
// others through a mode that an existing file had.
Error writeInPlace(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::OSError("open " + path, errno);
  base::FdCloser closer(fd);
  if (::fchmod(fd, 0600) != 0) return base::OSError("chmod " + path, errno);
  if (::ftruncate(fd, 0) != 0) return base::OSError("truncate " + path, errno);
  if (Error err = base::WriteAll(fd, data, path)) return err;
  if (closer.Close() != 0) return base::OSError("close " + path, errno);
  return Error();
}

Error copyIntoHome(const std::string& source, const std::string& target, bool force) {
  if (auto info = base::Stat(source); !info) return Errorf("source file {}: {}", source, info.error());
  if (!force) {
    auto existing = base::Stat(target);
    if (existing) return Error::New(fmt::format("{} already exists; use --force to replace it", target));
    if (base::ErrnoOf(existing.error()) != ENOENT) return existing.error();
  }
  auto data = base::ReadFile(source, SIZE_MAX);
  if (!data) return Errorf("read {}: {}", source, data.error());
  if (Error err = writeInPlace(target, *data)) return Errorf("write {}: {}", target, err);
  return Error();
}

}  // namespace

Error Import(const std::string& from, const std::string& to, const std::string& keysFrom, bool force) {
  if (base::TrimSpace(from).empty() || base::TrimSpace(to).empty())
    return Error::New("source and destination homes are required");
  if (Error err = base::MkdirAll(to, 0700)) return Errorf("create Vastolin home: {}", err);
  auto hold = lockCatalog(to);
  if (!hold) return hold.error();

  const std::string fromKeys = from + "/" + std::string(kKeysFile);
  std::string keysSource(base::TrimSpace(keysFrom));
  if (keysSource.empty()) keysSource = fromKeys;

  if (Error err = copyIntoHome(from + "/" + std::string(kCatalogFile), to + "/" + std::string(kCatalogFile), force))
    return err;
  // A keys source that does not exist gives way to the source home's own.
  if (auto info = base::Stat(keysSource); !info) {
    if (base::ErrnoOf(info.error()) != ENOENT) return Errorf("source file {}: {}", keysSource, info.error());
    keysSource = fromKeys;
  }
  if (Error err = copyIntoHome(keysSource, to + "/" + std::string(kKeysFile), force)) return err;

  base::Logf("imported catalog and machine keys into {}; key values were not printed", to);
  return Error();
}

}  // namespace vastolin::gateway
