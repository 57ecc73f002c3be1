#include "cmd/log_file.h"

#include <cerrno>

#include "base/files.h"
#include "base/log.h"

namespace vastolin::cmd {

using base::Error;

Error rotateLogFile(const std::string& path) {
  auto info = base::Stat(path);
  if (!info) return base::ErrnoOf(info.error()) == ENOENT ? Error() : info.error();
  if (info->size < maxLogBytes) return {};
  const std::string backup = path + ".1";
  (void)base::RemoveFile(backup);
  return base::RetrySharing([&] { return base::Rename(path, backup); });
}

Error configureLogging(const std::string& home) {
  if (Error err = base::MkdirAll(home, 0700)) return err;
  const std::string path = home + "/" + std::string(kLogFile);
  Error rotated = rotateLogFile(path);
  // The file may predate this process with a wider mode: the log names
  // providers, routes and paths of the home. SetLogFile narrows it on the
  // descriptor it opened.
  if (Error err = base::SetLogFile(path)) return err;
  if (rotated) base::Logf("WARNING log rotation failed, appending to {}: {}", path, rotated);
  return {};
}

}  // namespace vastolin::cmd
