#include "cmd/executable_path.h"

#include <unistd.h>

#include <cerrno>

namespace vastolin::cmd {

base::Result<std::string> executablePath() {
  // Paths longer than this are not worth supporting; readlink never writes
  // past the buffer, and a full buffer means the path may have been cut.
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::OSError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) return base::Fail(base::OSError("readlink /proc/self/exe", ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace vastolin::cmd
