#include "gateway/secrets/operator_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace vastolin::gateway {

using base::Errorf;

namespace {

// The file is one short line; anything near this size is not a key file.
constexpr size_t kMaxOperatorKeyFileBytes = 64 << 10;

std::string keyPath(const std::string& home) { return home + "/" + std::string(kOperatorKeyFile); }

// Replaces path with data through a new file beside it that is restricted
// before it holds anything and renamed over path only once it is complete,
// so neither a failed restriction nor a failed write touches the old file.
base::Error replaceRestricted(const std::string& path, std::string_view data, const restrictFunc& restrict) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = path + "." + base::RandomID() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::OSError("open " + tmp, errno);
  base::Error err;
  if (restrict) err = restrict(tmp);
  while (!err && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::OSError("write " + tmp, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd) != 0) err = base::OSError("sync " + tmp, errno);
  if (::close(fd) != 0 && !err) err = base::OSError("close " + tmp, errno);
  if (!err) err = base::RetrySharing([&] { return base::Rename(tmp, path); });
  if (err) (void)base::RemoveFile(tmp);
  return err;
}

}  // namespace

std::string readOperatorKey(const std::string& home) {
  if (home.empty()) return "";
  auto content = base::ReadFile(keyPath(home), kMaxOperatorKeyFileBytes);
  if (!content) return "";
  return std::string(base::TrimSpace(*content));
}

operatorKeyResult EnsureOperatorKey(const std::string& home, const restrictFunc& restrict) {
  if (std::string key = readOperatorKey(home); !key.empty()) return {key, keyPath(home), {}};
  return writeOperatorKey(home, restrict);
}

operatorKeyResult writeOperatorKey(const std::string& home, const restrictFunc& restrict) {
  operatorKeyResult out;
  if (base::Error err = base::MkdirAll(home, 0700)) {
    out.err = Errorf("create Vastolin home: {}", err);
    return out;
  }
  out.path = keyPath(home);
  std::string key = std::string(kOperatorKeyPrefix) + base::Base64RawURLEncode(base::RandomBytes(32));
  if (base::Error err = replaceRestricted(out.path, key + "\n", restrict)) {
    out.err = Errorf("write operator key: {}", err);
    return out;
  }
  out.key = std::move(key);
  return out;
}

}  // namespace vastolin::gateway
