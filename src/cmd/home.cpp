/*
 * Works out default paths by trying sources in a fixed order and taking the first that is not
 * empty. Each lookup goes through homeSources, which falls back to the process environment and
 * userHomeDir when its functions are unset. Nothing here creates a path or checks that it exists.
 */
#include "cmd/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "base/text.h"

namespace vastolin::cmd {

namespace {

std::string env(const homeSources& from, const std::string& name) {
  if (from.getenv) return from.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string userHome(const homeSources& from) { return from.userHome ? from.userHome() : userHomeDir(); }

// base joined with parts and cleaned lexically, without a trailing slash.
std::string joinPath(const std::string& base, std::initializer_list<const char*> parts) {
  std::filesystem::path p(base);
  for (const char* part : parts) p /= part;
  // Purely textual, so symbolic links are not resolved. "/home/u/" with ".local", "share" and
  // "vastolin" gives "/home/u/.local/share/vastolin"; a lone "/" is kept.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string userHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // The database entry of the effective user, for services started without
  // a HOME in their environment.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with found left null, so both are tested. pw_dir points into
  // buf and must be copied out before buf goes.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

std::string defaultHome(const homeSources& from) {
  // Taken as written apart from the trimming: unlike the joined paths below, a trailing slash
  // stays.
  if (std::string v(base::TrimSpace(env(from, "VASTOLIN_HOME"))); !v.empty()) return v;
  if (std::string v(base::TrimSpace(env(from, "LOCALAPPDATA"))); !v.empty())
    return joinPath(v, {kLocalAppDataFolder});
  if (std::string home = userHome(from); !home.empty()) return joinPath(home, {".local", "share", "vastolin"});
  return kFallbackHome;
}

std::string defaultLLMSecretsFile(const homeSources& from) {
  std::string root(base::TrimSpace(env(from, "OneDrive")));
  if (root.empty()) {
    std::string home = userHome(from);
    if (home.empty()) return "";
    root = joinPath(home, {"OneDrive"});
  }
  return joinPath(root, {"secrets", "llms", "llms.env"});
}

}  // namespace vastolin::cmd
