// The serving instance of a machine home: instance.lock, locked by the
// serving process for its whole life, lets only one process serve a home;
// instance.json, written when serve begins and removed when it ends, tells
// later starts (and the service commands) which process serves the home and
// where; checkInstance refuses a second start while the recorded one still
// answers /healthz. And the rate limit of the "already running" start
// failure in the log, kept in already-running.last.
//
// Thread safety: the functions keep no state; each reads or replaces whole
// files, so concurrent callers see one record or another, never a mix. An
// instanceLock belongs to one thread; a process takes at most one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::cmd {

inline constexpr std::string_view kInstanceFile = "instance.json";
inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kAlreadyRunningFile = "already-running.last";

// How long the recorded instance may take to answer /healthz.
inline constexpr base::Duration kInstanceHealthTimeout = std::chrono::seconds(2);
// How long a start that finds the home locked waits for the holder's
// instance.json (the holder writes it just after its checks).
inline constexpr base::Duration kInstanceLockWait = std::chrono::seconds(10);
// An "already running" failure is logged at most once in this span.
inline constexpr base::Duration kStartFailureQuiet = std::chrono::hours(1);

// "already running": wrapped by checkInstance's refusal.
extern const base::Error errAlreadyRunning;

// instance.json: {"pid":1,"listen":"127.0.0.1:8788","started":"2006-01-02T15:04:05Z"},
// compact, no trailing newline, mode 0600.
struct instanceRecord {
  int64_t pid = 0;
  std::string listen{};
  std::string started{};  // RFC 3339, UTC, whole seconds
};

std::string encodeInstanceRecord(const instanceRecord& rec);
// Members matched by name exactly, else ignoring case; unknown members are
// ignored, null leaves a member empty, a value of the wrong type fails.
base::Result<instanceRecord> decodeInstanceRecord(std::string_view text);

// nil unless home's instance.json names another process whose listen
// address answers GET /healthz with status 200 within 2 seconds; then an
// error wrapping errAlreadyRunning that names the pid, address, start time
// and home. An unreadable record, an empty address, a transport error or
// another status all pass.
base::Error checkInstance(const std::string& home);

// The exclusive lock on <home>/instance.lock. It is a POSIX record lock: the
// system drops it when the process ends, however it ends, and tells another
// start which process holds it. Being the process's, it would also go when
// any other descriptor of the file closed, so a process takes one lock and
// nothing else opens the file. The file is never removed: a start could
// otherwise lock a new file of the same name while the holder keeps the old
// one. Destroying the lock releases it.
class instanceLock {
 public:
  instanceLock() = default;
  instanceLock(instanceLock&& other) noexcept;
  instanceLock& operator=(instanceLock&& other) noexcept;
  ~instanceLock();
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  friend base::Result<instanceLock> lockInstance(const std::string& home, base::Duration wait);
  explicit instanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Locks home's instance.lock (created 0600 when missing) without queueing
// for it. While another process holds it, this start is refused with an
// error wrapping errAlreadyRunning: checkInstance's refusal once the
// holder's instance.json names it, else after wait the holder's pid, the
// lock file and home. A holder that lets go meanwhile leaves the lock to
// this start. A file that cannot be opened or locked is an error.
base::Result<instanceLock> lockInstance(const std::string& home, base::Duration wait = kInstanceLockWait);

// Writes instance.json for this process and returns its clean-up, which
// removes the file. A failed write is not reported; its clean-up does
// nothing.
std::function<void()> recordInstance(const std::string& home, const std::string& listen, base::Time now = base::Now());

// Whether a failed start is to be logged: always, unless err wraps
// errAlreadyRunning and already-running.last holds a time within the last
// hour. When the answer is yes for an "already running" error, the file is
// renewed with now.
bool logStartFailure(const base::Error& err, const std::string& home, base::Time now = base::Now());

}  // namespace vastolin::cmd
