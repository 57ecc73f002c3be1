#include "gateway/secrets/owner_only_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"

namespace vastolin::gateway {

namespace {

// Random names collide only by accident; a few draws are plenty.
constexpr int kOwnerOnlyTempAttempts = 8;

}  // namespace

base::Error replaceOwnerOnly(const std::string& path, std::string_view data, const restrictFunc& restrict,
                             const internal::replaceSeams& seams) {
  std::string tmp;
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
  if (!err) {
    if (seams.beforeRename) seams.beforeRename(tmp);
    err = base::RetrySharing([&] { return base::Rename(tmp, path); });
  }
  if (err) (void)base::RetrySharing([&] { return base::RemoveFile(tmp); });
  return err;
}

}  // namespace vastolin::gateway
