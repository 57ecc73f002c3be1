#include "gateway/seats/credential_protector.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace vastolin::gateway {

namespace {

constexpr char kSealVersion = 1;
constexpr std::string_view kSealAD = "VRC1";
// Rounds of finding the key while other processes make or replace it.
constexpr int kKeyRounds = 4;

std::string keyStatProblem(const std::string& path, const struct stat& st, uint32_t uid) {
  const std::string quoted = base::ShellQuote(path);
  if (!S_ISREG(st.st_mode))
    return fmt::format("credential key {} is not a regular file. Fix: rm {} (a new key is made)", path, quoted);
  if (st.st_uid != uid)
    return fmt::format("credential key {} belongs to uid {}, not to uid {} that runs the gateway. Fix: sudo chown {} {}",
                       path, st.st_uid, uid, uid, quoted);
  const mode_t mode = st.st_mode & 07777;
  if (const mode_t others = mode & 077; others != 0) {
    std::vector<std::string> who;
    if (others & 070) who.push_back("group");
    if (others & 007) who.push_back("others");
    const char* verb = (others & 044) != 0 ? "readable" : (others & 022) != 0 ? "writable" : "accessible";
    return fmt::format("credential key {} is {} by {} (mode {:04o}). Fix: chmod 600 {}", path, verb,
                       base::JoinStrings(who, ", "), mode, quoted);
  }
  if ((mode & S_IRUSR) == 0)
    return fmt::format("credential key {} is not readable by its owner (mode {:04o}). Fix: chmod 600 {}", path, mode,
                       quoted);
  return "";
}

// The key file as it was found.
struct foundKey {
  bool missing = false;
  std::string bytes{};  // at most one byte more than a key
  off_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

base::Result<foundKey> openKeyFile(const std::string& path, uint32_t uid) {
  // Judged on the file that was opened, so a swap after the look cannot
  // slip another file in; a link is not followed and a FIFO does not block.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return foundKey{.missing = true};
    // A link, or a file its owner may not read: the rule names it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (std::string problem = keyStatProblem(path, st, uid); !problem.empty())
        return base::Fail(base::Error::New(problem));
    }
    return base::Fail(base::OSError("open " + path, err));
  }
  base::FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::OSError("stat " + path, errno));
  if (std::string problem = keyStatProblem(path, st, uid); !problem.empty())
    return base::Fail(base::Error::New(problem));
  foundKey found{.size = st.st_size, .dev = st.st_dev, .ino = st.st_ino};
  found.bytes.resize(base::kAEADKeyBytes + 1);
  size_t got = 0;
  while (got < found.bytes.size()) {
    const ssize_t n = ::read(fd, found.bytes.data() + got, found.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OSError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  found.bytes.resize(got);
  return found;
}

// Removes the key file found, unless another process has put a new one in
// its place since.
base::Error removeFoundKey(const std::string& path, const foundKey& found) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : base::OSError("stat " + path, errno);
  if (st.st_dev != found.dev || st.st_ino != found.ino) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::OSError("remove " + path, errno);
  return {};
}

}  // namespace

std::string credentialKeyProblem(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing to judge; making the key later names what is in the way.
    if (errno == ENOENT || errno == ENOTDIR) return "";
    return fmt::format("credential key {}: {}", path, base::OSError("stat", errno).Message());
  }
  return keyStatProblem(path, st, uid);
}

std::string credentialKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/vastolin/credential-cache.key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/vastolin/credential-cache.key";
  return {};
}

base::Result<std::string> keyfileProtector::key() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return base::Fail(base::Error::New("no place for the credential key: neither XDG_CONFIG_HOME nor HOME is set"));
  const uint32_t uid = seams_.uid ? seams_.uid() : static_cast<uint32_t>(::geteuid());
  for (int round = 0; round < kKeyRounds; ++round) {
    base::Result<foundKey> found = openKeyFile(path_, uid);
    if (!found) return base::Fail(found.error());
    if (!found->missing) {
      if (found->bytes.size() == base::kAEADKeyBytes && found->size == static_cast<off_t>(base::kAEADKeyBytes))
        return std::move(found->bytes);
      // A key of another length opens nothing and never will; what it
      // sealed is lost either way, so a new key takes its place.
      base::Logf("credential key {} holds {} bytes, not {}: replaced by a new key", path_, found->size,
                 base::kAEADKeyBytes);
      if (base::Error err = removeFoundKey(path_, *found)) return base::Fail(err);
      continue;
    }
    const std::string dir = std::filesystem::path(path_).parent_path().string();
    if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
    std::string fresh = base::RandomBytes(base::kAEADKeyBytes);
    const base::Error err = createOwnerOnly(
        path_, fresh, [](const std::string& tmp) { return base::Chmod(tmp, 0600); }, seams_.make);
    if (!err) return fresh;
    // Another process made the key meanwhile: the next round reads it.
    if (base::ErrnoOf(err) != EEXIST) return base::Fail(err);
  }
  return base::Fail(base::Error::New(fmt::format("credential key {} keeps changing", path_)));
}

base::Result<std::string> keyfileProtector::Protect(std::string_view plain) {
  base::Result<std::string> k = key();
  if (!k) return base::Fail(k.error());
  const std::string nonce = base::RandomBytes(base::kAEADNonceBytes);
  base::Result<std::string> sealed = base::SealAEAD(*k, nonce, plain, kSealAD);
  if (!sealed) return sealed;
  std::string out;
  out.reserve(1 + nonce.size() + sealed->size());
  out += kSealVersion;
  out += nonce;
  out += *sealed;
  return out;
}

base::Result<std::string> keyfileProtector::Unprotect(std::string_view sealed) {
  base::Result<std::string> k = key();
  if (!k) return base::Fail(k.error());
  if (sealed.empty() || sealed[0] != kSealVersion) return base::Fail(base::Error::New("unknown seal version"));
  if (sealed.size() < 1 + base::kAEADNonceBytes) return base::Fail(base::Error::New("seal too short"));
  base::Result<std::string> plain =
      base::OpenAEAD(*k, sealed.substr(1, base::kAEADNonceBytes), sealed.substr(1 + base::kAEADNonceBytes), kSealAD);
  if (!plain) return base::Fail(base::Error::New("seal does not open with the credential key: " + plain.error().Message()));
  return plain;
}

void keyfileProtector::removeStaleTemps() {
  if (!path_.empty()) removeStaleOwnerOnlyTemps(path_);
}

std::shared_ptr<credentialProtector> platformProtector() {
  return std::make_shared<keyfileProtector>(credentialKeyPath());
}

}  // namespace vastolin::gateway

#endif
