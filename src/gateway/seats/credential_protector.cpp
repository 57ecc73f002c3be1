#include "gateway/seats/credential_protector.h"

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"

namespace vastolin::gateway {

namespace {

constexpr char kSealVersion = 1;
constexpr std::string_view kSealAD = "VRC1";

// The key at path, or an error; ENOENT when there is none.
base::Result<std::string> readKeyFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return base::Fail(base::Error::New(fmt::format("credential key {}: {}", path, std::strerror(err))));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::New(fmt::format("credential key {} is not a regular file", path)));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error::New(fmt::format("credential key {} is not owned by the current user", path)));
  }
  if ((st.st_mode & 07777) != 0600) {
    return base::Fail(base::Error::New(fmt::format("credential key {} has mode {:04o}, not 0600", path, st.st_mode & 07777)));
  }
  base::Result<std::string> key = base::ReadFile(path, base::kAEADKeyBytes + 1);
  if (!key) return key;
  if (key->size() != base::kAEADKeyBytes) {
    return base::Fail(base::Error::New(fmt::format("credential key {} does not hold 32 bytes", path)));
  }
  return key;
}

}  // namespace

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
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) return readKeyFile(path_);
  if (errno != ENOENT) return readKeyFile(path_);
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  std::string fresh = base::RandomBytes(base::kAEADKeyBytes);
  if (base::Error err = base::WriteFileExclusive(path_, fresh, 0600)) {
    if (base::ErrnoOf(err) == EEXIST) return readKeyFile(path_);
    return base::Fail(err);
  }
  return fresh;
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

std::shared_ptr<credentialProtector> platformProtector() {
  return std::make_shared<keyfileProtector>(credentialKeyPath());
}

}  // namespace vastolin::gateway

#endif
