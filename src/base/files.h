// File-system helpers over POSIX: bounded reads, atomic and exclusive
// writes, owner-only directories, status, listing by name pattern, and the
// retry wrapper for sharing errors (which this platform does not have).
// Errors keep the operating-system error number (ErrnoOf) and read like
// "open /x/y: permission denied".
//
// Thread safety: every function is safe to call from any thread. Concurrent
// WriteFileAtomic calls on one target never share a temporary file; the
// target ends up holding exactly one of the writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::base {

// ReadFile on a file holding more than max_bytes.
extern const Error ErrFileTooLarge;

// Writes all of data to fd, again after interruptions and short writes;
// a failure is "write <name>: <system error>".
Error WriteAll(int fd, std::string_view data, const std::string& name);

// The whole file, when it holds at most max_bytes.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Replaces path with data: writes a new file with a unique name in the same
// directory, syncs it, renames it over path and syncs the directory. Readers
// see the old or the new contents, never a mix. The file gets exactly mode
// (the umask does not apply). On failure the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0600);

// Creates path with data, failing (EEXIST) when it exists already. The file
// gets exactly mode; on a failure after creation it is removed again.
Error WriteFileExclusive(const std::string& path, std::string_view data, uint32_t mode = 0600);

// Creates path and its missing parents with mode (less the umask). Existing
// directories are left as they are; an existing non-directory is ENOTDIR.
Error MkdirAll(const std::string& path, uint32_t mode = 0700);

Error Chmod(const std::string& path, uint32_t mode);
// Removes a file (not a directory); a missing one is an error with ENOENT.
Error RemoveFile(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
// Whether path names something that stat can reach.
bool Exists(const std::string& path);

struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  Time mtime;
  uint32_t mode = 0;  // permission bits only (07777)
  bool is_dir = false;
};

// Follows symbolic links.
Result<FileInfo> Stat(const std::string& path);
// Whether both describe the same file (device and inode).
bool SameFile(const FileInfo& a, const FileInfo& b);

// The names of the entries of dir that match the shell pattern (fnmatch, no
// flags, so "*" also matches a leading dot), sorted; "." and ".." excluded.
Result<std::vector<std::string>> ListFiles(const std::string& dir, const std::string& pattern);

inline constexpr int kSharingRetries = 10;
inline constexpr Duration kSharingRetryDelay = std::chrono::milliseconds(40);

// Owns a file descriptor and closes it when it leaves scope; a negative one
// is left alone.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { Reset(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and reports the result of close.
  int Close();
  // Closes the one owned, if any, ignoring the result, and takes fd.
  void Reset(int fd = -1);

 private:
  int fd_;
};

struct SharingRetry {
  // Whether err is a sharing error worth another try. Empty means never:
  // this platform has no sharing violations, and errno values that share
  // their numbers with them elsewhere mean something else here.
  std::function<bool(const Error&)> is_sharing_error;
  // Waits between tries; empty sleeps the calling thread.
  std::function<void(Duration)> sleep;
};

// Runs op; while it fails with a sharing error, waits kSharingRetryDelay
// and tries again, at most kSharingRetries more times. Returns the last
// error (empty on success).
Error RetrySharing(const std::function<Error()>& op, const SharingRetry& retry = {});

}  // namespace vastolin::base
