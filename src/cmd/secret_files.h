// Owner-only secret files of the machine home: the list of files whose
// contents are secrets, the test of who besides the owner can reach one, the
// restriction that leaves a file to its owner alone, the start-up check that
// refuses to serve while a secret file is open to others (or the credential
// cache's key is one its protector would refuse), and the narrowing
// of leftover copies (backups, temporary and lock files, the credential
// cache).
//
// The platform work sits behind ConsoleRestrict: the POSIX form (owner and
// permission bits) here, the access-list form (icacls, access_lists.h) on
// Windows.
//
// Thread safety: a PosixConsoleRestrict holds only its seams and may be used
// from any thread; the free functions keep no state. Two narrowings of one
// file at once are harmless (both set the same mode).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vastolin::cmd {

// The secret files of a machine home, in the order the start-up check
// visits them.
inline constexpr std::array<std::string_view, 6> secretFiles = {
    "keys.env",           // provider API keys
    "ai.yaml",            // the provider catalog and settings
    "gateway.agent.key",  // the local client key
    "release-signing.key",
    "acceptance.key",     // the key of the acceptance route
    "operator.key",       // the console's operator key
};

// The credential cache is narrowed like a copy of a secret file.
inline constexpr std::string_view kCredentialCacheFile = "credential-cache.bin";

// How the platform tests and restricts who can reach a file.
class ConsoleRestrict {
 public:
  virtual ~ConsoleRestrict() = default;
  // Empty when only the file's rightful owner (and the system's
  // administrators) can reach it; else a sentence that names the others and
  // the command that fixes it.
  virtual std::string AccessProblem(const std::string& path) const = 0;
  // Leaves the file readable and writable by its owner only, or fails.
  virtual base::Error MakeOwnerOnly(const std::string& path) const = 0;
};

// Owner and permission bits. A file is open to others when its group or
// other bits grant anything, or when another user than the running one (or
// root) owns it. Narrowing sets mode 0600 through a descriptor opened without
// following a symbolic link, so a link planted under a secret name never
// redirects the change to another file.
class PosixConsoleRestrict final : public ConsoleRestrict {
 public:
  struct Seams {
    // The user the gateway runs as; empty means geteuid().
    std::function<uint32_t()> uid;
  };
  PosixConsoleRestrict() = default;
  explicit PosixConsoleRestrict(Seams seams) : seams_(std::move(seams)) {}

  std::string AccessProblem(const std::string& path) const override;
  base::Error MakeOwnerOnly(const std::string& path) const override;

 private:
  uint32_t currentUID() const;
  Seams seams_;
};

// The restriction of this platform.
const ConsoleRestrict& platformRestrict();

// Through platformRestrict(). makeOwnerOnly fits Config::ConsoleRestrict and
// every writer of secret files.
base::Error makeOwnerOnly(const std::string& path);
std::string fileAccessProblem(const std::string& path);

// The start-up check of the secret files themselves: the first one present in
// home (any kind of entry) that is open to others fails with "refusing to
// start: " and the problem sentence. Secret files are never changed here:
// the operator fixes them.
base::Error checkSecretFiles(const std::string& home, const ConsoleRestrict& restrict = platformRestrict());

#ifndef _WIN32
// The start-up check of the credential cache's key outside the home, by the
// rule its protector applies (gateway::credentialKeyProblem) for the user
// uid: a key file the protector would refuse fails with "refusing to start:
// " and that sentence. A missing one passes, an empty path skips it.
base::Error checkCredentialKey(const std::string& path, uint32_t uid);
#endif

// Narrows leftover copies in home: regular files named "credential-cache.bin"
// or a secret file's name followed by "." and anything, when open to others.
// Each narrowing is logged ("narrowed %s to owner-only" or "could not narrow
// %s: %v"); failures never stop the caller.
void narrowSecretCopies(const std::string& home, const ConsoleRestrict& restrict = platformRestrict());

}  // namespace vastolin::cmd
