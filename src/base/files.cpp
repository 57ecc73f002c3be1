#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/crypto.h"

namespace vastolin::base {

const Error ErrFileTooLarge = Error::New("file too large");

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kTempNameAttempts = 100;

// Writes data to the open fd, sets its mode, syncs and closes it.
Error FillAndClose(FdCloser& fd_owner, int fd, std::string_view data, uint32_t mode, const std::string& name) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return OSError(fmt::format("chmod {}", name), errno);
  if (Error err = WriteAll(fd, data, name)) return err;
  if (::fsync(fd) != 0) return OSError(fmt::format("sync {}", name), errno);
  if (fd_owner.Close() != 0) return OSError(fmt::format("close {}", name), errno);
  return Error();
}

// Gives tmp the name path unless path names something already (EEXIST). A
// hard link is the portable way; a file system without hard links may still
// rename without replacing.
Error LinkNew(const std::string& tmp, const std::string& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) return Error();
  int err = errno;
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return Error();
    err = errno;
  }
  return OSError(fmt::format("create {}", path), err);
}

// The first part of the name of a temporary file of a replace of a file
// called name; a random part and options.temp_suffix follow it.
std::string TempPrefixOf(const std::string& name, const ReplaceOptions& options) {
  return options.temp_prefix.empty() ? "." + name + ".tmp-" : options.temp_prefix;
}

// text as a shell pattern that matches only itself.
std::string LiteralPattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError(fmt::format("open {}", dir), errno);
  FdCloser closer(fd);
  // Some file systems cannot sync a directory; the rename stands anyway.
  if (::fsync(fd) != 0 && errno != EINVAL) return OSError(fmt::format("sync {}", dir), errno);
  return Error();
}

}  // namespace

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError(fmt::format("write {}", name), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError(fmt::format("open {}", path), errno));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OSError(fmt::format("stat {}", path), errno));
  if (S_ISDIR(st.st_mode)) return Fail(OSError(fmt::format("read {}", path), EISDIR));

  // Read one byte past the limit to tell "exactly at the limit" from "over".
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), std::min(limit, size_t{64} << 20)));
  while (out.size() < limit) {
    const size_t old = out.size();
    const size_t want = std::min(kReadChunk, limit - old);
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return Fail(OSError(fmt::format("read {}", path), errno));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (out.size() > max_bytes) return Fail(Errorf("read {}: {}", path, ErrFileTooLarge));
  return out;
}

PathParts SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string ReplaceTempPattern(const std::string& name, const ReplaceOptions& options) {
  return LiteralPattern(TempPrefixOf(name, options)) + "*" + LiteralPattern(options.temp_suffix);
}

void RemoveStaleReplaceTemps(const std::string& path, const ReplaceOptions& options) {
  const auto [dir, name] = SplitPath(path);
  if (name.empty()) return;
  auto names = ListFiles(dir, ReplaceTempPattern(name, options));
  if (!names) return;
  const Time cutoff = Now() - kStaleTempAge;
  for (const std::string& entry : *names) {
    // A prefix of the target's own name with no suffix would match it.
    if (entry == name) continue;
    const std::string full = dir + "/" + entry;
    auto st = Stat(full);
    if (st && st->mtime < cutoff) (void)RemoveFile(full);
  }
}

ReplaceOutcome ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options) {
  ReplaceOutcome out;
  auto fail = [&out](ReplaceStep step, Error err) {
    out.failed = step;
    out.error = std::move(err);
    return out;
  };
  const auto [dir, base] = SplitPath(path);
  if (base.empty()) return fail(ReplaceStep::create, OSError(fmt::format("open {}", path), EISDIR));
  RemoveStaleReplaceTemps(path, options);
  // The temporary file stands beside the target: path up to its last name.
  const std::string prefix = path.substr(0, path.size() - base.size()) + TempPrefixOf(base, options);

  // A random name taken with O_EXCL, which never follows a link planted
  // under that name: a concurrent writer can never pick up this file,
  // whatever name it draws.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tmp = prefix + RandomID() + options.temp_suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(ReplaceStep::create, OSError(fmt::format("open {}", tmp), errno));

  Error err;
  {
    FdCloser closer(fd);
    // The mode and the restriction come while the file is empty, so the
    // data never sits in a file that others may read.
    if (::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) err = OSError(fmt::format("chmod {}", tmp), errno);
    if (!err && options.restrict) err = options.restrict(tmp);
    if (!err) err = WriteAll(fd, data, tmp);
    // The data is on the disk before the name moves, so a crash never
    // leaves an empty or partial file under path.
    if (!err && ::fsync(fd) != 0) err = OSError(fmt::format("sync {}", tmp), errno);
    if (closer.Close() != 0 && !err) err = OSError(fmt::format("close {}", tmp), errno);
  }
  if (options.closed) options.closed(tmp);

  ReplaceStep step = ReplaceStep::write;
  if (!err) {
    step = ReplaceStep::rename;
    err = options.keep_existing ? LinkNew(tmp, path) : RetrySharing([&] { return Rename(tmp, path); }, options.sharing);
  }
  // After a link the file has both names, and the temporary one goes too.
  if (err || options.keep_existing) {
    const bool removed = !RetrySharing([&] { return RemoveFile(tmp); }, options.sharing);
    if (err) {
      out.temp_left = !removed;
      return fail(step, std::move(err));
    }
  }
  if (Error synced = SyncDir(dir)) return fail(ReplaceStep::sync_folder, std::move(synced));
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return ReplaceFile(path, data, {.mode = mode}).error;
}

Error WriteFileExclusive(const std::string& path, std::string_view data, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return OSError(fmt::format("open {}", path), errno);
  Error err;
  {
    FdCloser closer(fd);
    err = FillAndClose(closer, fd, data, mode, path);
  }
  if (err) ::unlink(path.c_str());
  return err;
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  if (path.empty()) return OSError("mkdir", ENOENT);
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  auto existing_dir = [](const std::string& q, bool& is_dir) {
    struct stat st {};
    if (::stat(q.c_str(), &st) != 0) return false;
    is_dir = S_ISDIR(st.st_mode);
    return true;
  };

  // Each prefix that ends before a slash, then the whole path.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    if (p[i - 1] == '/') continue;  // a run of slashes
    const std::string prefix = p.substr(0, i);
    bool is_dir = false;
    if (existing_dir(prefix, is_dir)) {
      if (!is_dir) return OSError(fmt::format("mkdir {}", prefix), ENOTDIR);
      continue;
    }
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && existing_dir(prefix, is_dir) && is_dir) continue;
    return OSError(fmt::format("mkdir {}", prefix), e);
  }
  return Error();
}

Error Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return OSError(fmt::format("chmod {}", path), errno);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return OSError(fmt::format("remove {}", path), errno);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return OSError(fmt::format("rename {} {}", from, to), errno);
  return Error();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(OSError(fmt::format("stat {}", path), errno));
  FileInfo info;
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

Result<std::vector<std::string>> ListFiles(const std::string& dir, const std::string& pattern) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(OSError(fmt::format("open {}", dir), errno));
  std::vector<std::string> names;
  Error err;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) err = OSError(fmt::format("readdir {}", dir), errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int rc = ::fnmatch(pattern.c_str(), entry->d_name, 0);
    if (rc == 0) {
      names.emplace_back(name);
    } else if (rc != FNM_NOMATCH) {
      err = Error::New(fmt::format("list {}: bad pattern {}", dir, pattern));
      break;
    }
  }
  ::closedir(d);
  if (err) return Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveStaleFiles(const std::string& dir, const std::string& pattern, Time cutoff) {
  auto names = ListFiles(dir, pattern);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string full = dir + "/" + name;
    auto st = Stat(full);
    if (st && st->mtime < cutoff) (void)RemoveFile(full);
  }
}

Error RetrySharing(const std::function<Error()>& op, const SharingRetry& retry) {
  Error err = op();
  for (int i = 0; i < kSharingRetries && err && retry.is_sharing_error && retry.is_sharing_error(err); ++i) {
    if (retry.sleep) {
      retry.sleep(kSharingRetryDelay);
    } else {
      std::this_thread::sleep_for(kSharingRetryDelay);
    }
    err = op();
  }
  return err;
}

int FdCloser::Close() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd);
}

void FdCloser::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vastolin::base
