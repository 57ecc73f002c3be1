#include "gateway/serving/client_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace vastolin::gateway {

namespace {

using base::Errorf;

constexpr size_t kClientKeyBytes = 32;
// A key file is one line; anything near this size is not a key file.
constexpr size_t kMaxClientKeyFileBytes = 64 << 10;

// Writes data into path, created with mode 0600 or truncated. The mode is
// set again after opening, so neither the umask nor the mode of an older
// file can leave the key readable by others.
base::Error writeOwnerOnly(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::OSError("open " + path, errno);
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::OSError("chmod " + path, errno);
  if (!err) err = base::WriteAll(fd, data, path);
  if (::close(fd) != 0 && !err) err = base::OSError("close " + path, errno);
  return err;
}

}  // namespace

clientKeyResult EnsureClientKey(const std::string& home) {
  return ensureClientKeyWith(home, [](size_t n) -> base::Result<std::string> { return base::RandomBytes(n); });
}

clientKeyResult ensureClientKeyWith(const std::string& home, const keyRandomSource& random) {
  clientKeyResult out;
  if (base::Error err = base::MkdirAll(home, 0700)) {
    out.err = Errorf("create Vastolin home: {}", err);
    return out;
  }
  out.path = home + "/" + std::string(kClientKeyFile);

  auto content = base::ReadFile(out.path, kMaxClientKeyFileBytes);
  if (!content && base::ErrnoOf(content.error()) != ENOENT) {
    out.err = Errorf("read client key: {}", content.error());
    return out;
  }
  if (content) {
    std::string_view key = base::TrimSpace(*content);
    if (!key.empty()) {
      out.key = std::string(key);
      return out;
    }
  }

  auto bytes = random(kClientKeyBytes);
  if (!bytes) {
    out.err = Errorf("generate client key: {}", bytes.error());
    return out;
  }
  if (bytes->size() != kClientKeyBytes) {
    out.err = Errorf("generate client key: got {} of {} random bytes", bytes->size(), kClientKeyBytes);
    return out;
  }
  std::string key = std::string(kClientKeyPrefix) + base::Base64RawURLEncode(*bytes);
  if (base::Error err = writeOwnerOnly(out.path, key + "\n")) {
    out.err = Errorf("write client key: {}", err);
    return out;
  }
  out.key = std::move(key);
  return out;
}

}  // namespace vastolin::gateway
