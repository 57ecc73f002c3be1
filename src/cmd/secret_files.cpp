#include "cmd/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/access_lists.h"
#include "gateway/seats/credential_protector.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;
using base::OSError;

namespace {

constexpr mode_t kOwnerOnlyMode = 0600;

std::string joinHome(const std::string& home, std::string_view name) {
  return (std::filesystem::path(home) / name).string();
}

// Whether lstat finds an entry. Only "there is nothing" counts as absent: an
// entry that cannot even be looked at is still tested, and the test then
// names the failure.
bool entryExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool isCopyName(std::string_view name) {
  if (name == kCredentialCacheFile) return true;
  for (std::string_view secret : secretFiles)
    if (name.size() > secret.size() && name.starts_with(secret) && name[secret.size()] == '.') return true;
  return false;
}

// Opens path for fchmod without following a link and without blocking on a
// FIFO. A file its owner may not read is opened for writing instead, which
// changes nothing in it.
int openForChmod(const std::string& path) {
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags);
  return fd;
}

}  // namespace

uint32_t PosixConsoleRestrict::currentUID() const {
  return seams_.uid ? seams_.uid() : static_cast<uint32_t>(::geteuid());
}

std::string PosixConsoleRestrict::AccessProblem(const std::string& path) const {
  // The file a secret name leads to is what others could read, so a link is
  // followed here (narrowing never follows one).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("could not read the access list of {}: {}", path, OSError("stat", errno).Message());

  const uint32_t uid = currentUID();
  const bool foreignOwner = st.st_uid != uid && st.st_uid != 0;
  const mode_t others = st.st_mode & 077;
  if (!foreignOwner && others == 0) return "";

  std::vector<std::string> who;
  if (foreignOwner) who.push_back(fmt::format("uid {} (its owner)", st.st_uid));
  if (others & 070) who.push_back("group");
  if (others & 007) who.push_back("others");
  const char* verb = (foreignOwner || (others & 044) != 0) ? "readable" : (others & 022) != 0 ? "writable" : "accessible";

  const std::string quoted = base::ShellQuote(path);
  std::string fix = fmt::format("chmod 600 {}", quoted);
  if (foreignOwner) fix = fmt::format("sudo chown {} {} && {}", uid, quoted, fix);
  return fmt::format("{} is {} by {} (mode {:04o}). Fix: {}", path, verb, base::JoinStrings(who, ", "),
                     st.st_mode & 07777, fix);
}

Error PosixConsoleRestrict::MakeOwnerOnly(const std::string& path) const {
  const int fd = openForChmod(path);
  if (fd < 0) return Errorf("make {} owner-only: {}", path, OSError("open", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("make {} owner-only: {}", path, OSError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("make {} owner-only: not a regular file", path));
  if ((st.st_mode & 07777) != kOwnerOnlyMode && ::fchmod(fd, kOwnerOnlyMode) != 0)
    return Errorf("make {} owner-only: {}", path, OSError("chmod", errno));
  // The mode is narrowed either way; a file of another user stays that
  // user's, which only its owner (or root) can change.
  const uint32_t uid = currentUID();
  if (st.st_uid != uid && st.st_uid != 0)
    return Error::New(fmt::format("make {} owner-only: it belongs to uid {}, not to uid {}", path, st.st_uid, uid));
  return {};
}

const ConsoleRestrict& platformRestrict() {
#if defined(_WIN32)
  static const accessListRestrict restrict;
#else
  static const PosixConsoleRestrict restrict;
#endif
  return restrict;
}

Error makeOwnerOnly(const std::string& path) { return platformRestrict().MakeOwnerOnly(path); }

std::string fileAccessProblem(const std::string& path) { return platformRestrict().AccessProblem(path); }

Error checkSecretFiles(const std::string& home, const ConsoleRestrict& restrict) {
  for (std::string_view name : secretFiles) {
    const std::string path = joinHome(home, name);
    if (!entryExists(path)) continue;
    if (std::string problem = restrict.AccessProblem(path); !problem.empty())
      return Error::New("refusing to start: " + problem);
  }
  return {};
}

#ifndef _WIN32
Error checkCredentialKey(const std::string& path, uint32_t uid) {
  if (path.empty()) return {};
  if (std::string problem = gateway::credentialKeyProblem(path, uid); !problem.empty())
    return Error::New("refusing to start: " + problem);
  return {};
}
#endif

void narrowSecretCopies(const std::string& home, const ConsoleRestrict& restrict) {
  auto names = base::ListFiles(home, "*");
  if (!names) return;
  for (const std::string& name : *names) {
    if (!isCopyName(name)) continue;
    const std::string path = joinHome(home, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (restrict.AccessProblem(path).empty()) continue;
    if (Error err = restrict.MakeOwnerOnly(path))
      base::Logf("could not narrow {}: {}", name, err);
    else
      base::Logf("narrowed {} to owner-only", name);
  }
}

}  // namespace vastolin::cmd
