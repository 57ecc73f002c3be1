// The seal of the credential cache's body. On Windows the Data Protection
// API binds it to the current account; elsewhere an XChaCha20-Poly1305 key
// kept in an owner-only file of the user's config folder seals it, so the
// cache never lies on disk in the clear.
//
// Thread safety: every protector may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/secrets/owner_only_file.h"

namespace vastolin::gateway {

class credentialProtector {
 public:
  virtual ~credentialProtector() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::string> Protect(std::string_view plain) = 0;
  virtual base::Result<std::string> Unprotect(std::string_view sealed) = 0;
  // Removes what interrupted writes of the protector's own files left
  // behind; a protector without files has nothing to remove.
  virtual void removeStaleTemps() {}
};

#ifdef _WIN32

// Sealed for the Windows account that runs the gateway; no state.
class dpapiProtector final : public credentialProtector {
 public:
  std::string Name() const override { return "windows-dpapi-current-user"; }
  base::Result<std::string> Protect(std::string_view plain) override;
  base::Result<std::string> Unprotect(std::string_view sealed) override;
};

#else

// A seal is one version byte (1), a random 24-byte nonce and the
// XChaCha20-Poly1305 ciphertext with "VRC1" as associated data. The 32-byte
// key is read from keyPath on every use. A missing key is made whole or not
// at all and never replaces one that another process made meanwhile; a key
// file of another length is logged and replaced by a new key (a cache
// sealed under a lost key no longer opens). A key file that
// credentialKeyProblem refuses is left alone and fails every use.
class keyfileProtector final : public credentialProtector {
 public:
  struct Seams {
    // The user the gateway runs as; empty means geteuid().
    std::function<uint32_t()> uid{};
    // Used when a key is made.
    internal::replaceSeams make{};
  };

  explicit keyfileProtector(std::string keyPath) : path_(std::move(keyPath)) {}
  keyfileProtector(std::string keyPath, Seams seams) : path_(std::move(keyPath)), seams_(std::move(seams)) {}
  std::string Name() const override { return "linux-aead-keyfile"; }
  base::Result<std::string> Protect(std::string_view plain) override;
  base::Result<std::string> Unprotect(std::string_view sealed) override;
  // Removes the temporary files of key makings whose process died before
  // the link (removeStaleOwnerOnlyTemps); each holds a key that nothing was
  // sealed with.
  void removeStaleTemps() override;
  const std::string& keyPath() const { return path_; }

 private:
  base::Result<std::string> key();

  std::mutex mu_;  // serialises making the key
  std::string path_;
  Seams seams_;
};

// Why the key file at path may not seal the cache, or empty when it may: it
// must be a regular file (not a link) that belongs to uid, that its owner
// may read and that no one else may reach at all. A missing file passes, as
// it is made on first use. The sentence names the fix; start-up refuses to
// serve with it and the protector fails with it, so both judge alike.
std::string credentialKeyProblem(const std::string& path, uint32_t uid);

// $XDG_CONFIG_HOME/vastolin/credential-cache.key, else
// $HOME/.config/vastolin/credential-cache.key; empty when neither is set.
std::string credentialKeyPath();

#endif

// This platform's protector.
std::shared_ptr<credentialProtector> platformProtector();

}  // namespace vastolin::gateway
