// File-system helpers over POSIX: bounded reads, atomic and exclusive
// writes, owner-only directories, status, listing by name pattern, the sweep
// of what interrupted writes left, and the retry wrapper for sharing errors
// (which this platform does not have).
// Errors keep the operating-system error number (ErrnoOf) and read like
// "open /x/y: permission denied".
//
// Thread safety: every function is safe to call from any thread. Concurrent
// replaces of one target never share a temporary file; the target ends up
// holding exactly one of the writes.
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

// WriteFileAtomic (ReplaceFile with its defaults, below): path replaced by
// data whole, with exactly mode; a folder that could not be synced after
// the rename is reported too.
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

// The folder and the last name of path: "." for a path without a slash,
// "/" for one right under the root; the name is empty for a path that ends
// in a slash.
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts SplitPath(const std::string& path);

// The names of the entries of dir that match the shell pattern (fnmatch, no
// flags, so "*" also matches a leading dot), sorted; "." and ".." excluded.
Result<std::vector<std::string>> ListFiles(const std::string& dir, const std::string& pattern);

// A temporary file of a replace that was last modified longer ago than this
// was left by a writer that died between writing and renaming it: no write
// takes this long.
inline constexpr Duration kStaleTempAge = std::chrono::minutes(10);

// Removes the entries of dir that match pattern (as ListFiles does) and were
// last modified before cutoff, so that the temporary files of interrupted
// replaces go while younger ones, which another process may still be
// writing, stay. Every error is ignored: a leftover that cannot be removed
// now is tried again at the next sweep.
void RemoveStaleFiles(const std::string& dir, const std::string& pattern, Time cutoff);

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

// How ReplaceFile names, restricts and places its temporary file.
struct ReplaceOptions {
  // The new file's permission bits, exactly (the umask does not apply).
  uint32_t mode = 0600;
  // The temporary file's name in path's directory: prefix, a random part,
  // suffix. Other code may look for leftovers by this pattern, so a caller
  // that has one keeps it. An empty prefix gives "." + base name + ".tmp-".
  std::string temp_prefix{};
  std::string temp_suffix{};
  // Called on the temporary file while it is still empty, after its mode is
  // set (an owner-only restriction); a failure ends the replace.
  std::function<Error(const std::string& tmp)> restrict{};
  // Called with the temporary file's path once it is closed, whether or
  // not filling it succeeded, before it takes path's name.
  std::function<void(const std::string& tmp)> closed{};
  // With keep_existing the file takes path's name only when nothing has it
  // yet (EEXIST otherwise, and what has the name is left alone).
  bool keep_existing = false;
  // How the rename and the removal of the temporary file are retried.
  SharingRetry sharing{};
};

// The step of ReplaceFile that failed.
enum class ReplaceStep { none, create, write, rename, sync_folder };

struct ReplaceOutcome {
  Error error{};  // empty when every step succeeded
  ReplaceStep failed = ReplaceStep::none;
  // The rename did not happen and the temporary file could not be removed
  // either.
  bool temp_left = false;
  // Whether path holds the new data: the rename happened, even when the
  // folder could not be synced after it.
  bool Replaced() const { return failed == ReplaceStep::none || failed == ReplaceStep::sync_folder; }
};

// Replaces path with data: creates a new file under a unique name in the
// same directory (exclusively, never through a symbolic link), gives it
// exactly mode, restricts it, writes and syncs it, closes it, renames it over
// path through RetrySharing (a symbolic link at path is replaced, not
// followed) and syncs the directory. Readers see the old or the new
// contents, never a mix. When the rename does not happen, the temporary
// file is removed (through RetrySharing) and path is left as it was. Each
// step's error is returned unchanged; the restriction's too. Every replace
// first sweeps the stale temporary files earlier replaces of path with the
// same naming left (RemoveStaleReplaceTemps), so a writer's next write
// takes what an interrupted one left behind.
ReplaceOutcome ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

// The shell pattern (as ListFiles takes it) of the temporary files that
// ReplaceFile names for a target called name with options: the prefix and
// the suffix literally, anything between. This is the one place that knows
// how those names are made.
std::string ReplaceTempPattern(const std::string& name, const ReplaceOptions& options = {});

// Removes the temporary files of replaces of path made with options' naming
// that were last modified more than kStaleTempAge ago: each is a whole or
// partial copy of path's data whose writer died before the rename. Younger
// ones may be a write still under way and stay; path itself never goes.
// Errors are ignored, as in RemoveStaleFiles. Owners of files that may
// not be written again for long call it at start.
void RemoveStaleReplaceTemps(const std::string& path, const ReplaceOptions& options = {});

}  // namespace vastolin::base
