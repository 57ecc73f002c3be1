/*
 * Gets the operator key from the machine home or makes one: EnsureOperatorKey returns the key on
 * disk when there is one and otherwise hands over to writeOperatorKey, which draws a fresh key
 * without looking at the old file.
 */
#include "gateway/secrets/operator_key.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace vastolin::gateway {

using base::Errorf;

namespace {

// The file is one short line; anything near this size is not a key file.
constexpr size_t kMaxOperatorKeyFileBytes = 64 << 10;

std::string keyPath(const std::string& home) { return home + "/" + std::string(kOperatorKeyFile); }

}  // namespace

std::string readOperatorKey(const std::string& home) {
  if (home.empty()) return "";
  auto content = base::ReadFile(keyPath(home), kMaxOperatorKeyFileBytes);
  if (!content) return "";
  return std::string(base::TrimSpace(*content));
}

operatorKeyResult EnsureOperatorKey(const std::string& home, const restrictFunc& restrict) {
  // A file that cannot be read or holds only white space counts as no key, so it too leads to a
  // new one.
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
  if (base::Error err = replaceOwnerOnly(out.path, key + "\n", restrict)) {
    out.err = Errorf("write operator key: {}", err);
    return out;
  }
  // The key is handed out only once the file holds it; after a failed write the result has the
  // path and err but an empty key.
  out.key = std::move(key);
  return out;
}

}  // namespace vastolin::gateway
