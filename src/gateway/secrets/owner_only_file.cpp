#include "gateway/secrets/owner_only_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"

namespace vastolin::gateway {

namespace {

// Random names collide only by accident; a few draws are plenty.
constexpr int kOwnerOnlyTempAttempts = 8;

// Writes data into a new temporary file beside path and names it in tmp.
// On a failure the file is removed again.
base::Error writeOwnerOnlyTemp(const std::string& path, std::string_view data, const restrictFunc& restrict,
                               std::string& tmp) {
  int fd = -1;
  for (int attempt = 0; attempt < kOwnerOnlyTempAttempts && fd < 0; ++attempt) {
    tmp = path + "." + base::RandomID() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::OSError("open " + tmp, errno);

  // Restricted while still empty, so the secret never sits in a file that
  // others may read.
  base::Error err;
  if (restrict) err = restrict(tmp);
  if (!err) err = base::WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = base::OSError("sync " + tmp, errno);
  if (::close(fd) != 0 && !err) err = base::OSError("close " + tmp, errno);
  if (err) (void)base::RetrySharing([&] { return base::RemoveFile(tmp); });
  return err;
}

// Gives tmp the name path unless path names something already (EEXIST).
// A hard link is the portable way; a file system without hard links may
// still rename without replacing.
base::Error linkOwnerOnly(const std::string& tmp, const std::string& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) return {};
  int err = errno;
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = errno;
  }
  return base::OSError("create " + path, err);
}

}  // namespace

base::Error replaceOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                             const internal::replaceSeams& seams) {
  std::string tmp;
  if (base::Error err = writeOwnerOnlyTemp(path, data, restrict, tmp)) return err;
  if (seams.beforeRename) seams.beforeRename(tmp);
  base::Error err = base::RetrySharing([&] { return base::Rename(tmp, path); });
  if (err) (void)base::RetrySharing([&] { return base::RemoveFile(tmp); });
  return err;
}

base::Error createOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                            const internal::replaceSeams& seams) {
  std::string tmp;
  if (base::Error err = writeOwnerOnlyTemp(path, data, restrict, tmp)) return err;
  if (seams.beforeRename) seams.beforeRename(tmp);
  base::Error err = linkOwnerOnly(tmp, path);
  // After a link the file has both names; after a rename tmp is gone.
  (void)base::RetrySharing([&] { return base::RemoveFile(tmp); });
  return err;
}

}  // namespace vastolin::gateway
