#include "gateway/serving/client_key.h"

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

namespace {

using base::Errorf;

constexpr size_t kClientKeyBytes = 32;
// A key file is one line; anything near this size is not a key file.
constexpr size_t kMaxClientKeyFileBytes = 64 << 10;

}  // namespace

clientKeyResult EnsureClientKey(const std::string& home) {
  return ensureClientKeyWith(home, [](size_t n) -> base::Result<std::string> { return base::RandomBytes(n); });
}

clientKeyResult ensureClientKeyWith(const std::string& home, const keyRandomSource& random,
                                    const internal::replaceSeams& seams) {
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
  // Written whole beside the key file and renamed over it, never truncated
  // in place: a crash mid-write would leave a short key that the next start
  // takes as it stands, since a key's form is not checked. The new file is
  // exactly 0600 whatever the mode of an empty one it replaces.
  if (base::Error err = replaceOwnerOnly(out.path, key + "\n", {}, seams)) {
    out.err = Errorf("write client key: {}", err);
    return out;
  }
  out.key = std::move(key);
  return out;
}

}  // namespace vastolin::gateway
