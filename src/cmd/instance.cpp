#include "cmd/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time_format.h"
#include "cmd/listen.h"
#include "net/client.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

const Error errAlreadyRunning = Error::New("already running");

namespace {

// Both files are a line of JSON or a time; anything longer is not theirs.
constexpr size_t kMaxRecordBytes = 64 << 10;

// The member of obj named name exactly, else the first whose name matches
// ignoring case; nullptr when there is none.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), name)) return &*it;
  return nullptr;
}

Error decodeText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::FieldTypeError(*v, name, "string");
  out = v->get<std::string>();
  return {};
}

Error decodePID(const nlohmann::json& obj, int64_t& out) {
  const nlohmann::json* v = member(obj, "pid");
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
      return base::FieldTypeError(*v, "pid", "int");
    out = v->get<int64_t>();
    return {};
  }
  return base::FieldTypeError(*v, "pid", "int");
}

// The refusal of a start while the process of rec serves home.
Error alreadyRunning(const instanceRecord& rec, const std::string& home) {
  return Errorf(
      "{}: Vastolin pid {}, listening on {}, started {}, owns {}; stop it (vastolin restart / stop the Vastolin service) or use another --home",
      errAlreadyRunning, rec.pid, rec.listen, rec.started, home);
}

// A write lock on the whole file.
struct flock wholeFileLock() {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

constexpr auto kLockRetry = std::chrono::milliseconds(50);

}  // namespace

std::string encodeInstanceRecord(const instanceRecord& rec) {
  nlohmann::ordered_json j;
  j["pid"] = rec.pid;
  j["listen"] = rec.listen;
  j["started"] = rec.started;
  return base::MustWriteJSON(j);
}

base::Result<instanceRecord> decodeInstanceRecord(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::FieldTypeError(*parsed, "instance record", "object"));
  instanceRecord rec;
  if (Error err = decodePID(*parsed, rec.pid)) return base::Fail(err);
  if (Error err = decodeText(*parsed, "listen", rec.listen)) return base::Fail(err);
  if (Error err = decodeText(*parsed, "started", rec.started)) return base::Fail(err);
  return rec;
}

Error checkInstance(const std::string& home) {
  auto text = base::ReadFile(home + "/" + std::string(kInstanceFile), kMaxRecordBytes);
  if (!text) return {};
  auto rec = decodeInstanceRecord(*text);
  if (!rec || rec->listen.empty()) return {};
  if (rec->pid == static_cast<int64_t>(::getpid())) return {};

  // The recorded address is on this machine: a proxy from the environment
  // must not answer for it.
  net::ClientOptions options;
  options.proxy = "";
  options.max_idle_handles = 0;
  net::HTTPClient client(options);
  net::ClientRequest req;
  req.url = healthURL(rec->listen);
  req.timeout = kInstanceHealthTimeout;
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return {};
  const int status = resp->status;
  resp->body->Close();
  if (status != 200) return {};
  return alreadyRunning(*rec, home);
}

instanceLock::instanceLock(instanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

instanceLock& instanceLock::operator=(instanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

instanceLock::~instanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<instanceLock> lockInstance(const std::string& home, base::Duration wait) {
  const std::string path = home + "/" + std::string(kInstanceLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OSError(fmt::format("open {}", path), errno));
  instanceLock lock(fd);  // closes the file on every way out but success
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    struct flock want = wholeFileLock();
    if (::fcntl(fd, F_SETLK, &want) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return base::Fail(base::OSError(fmt::format("lock {}", path), errno));
    struct flock held = wholeFileLock();
    if (::fcntl(fd, F_GETLK, &held) != 0) return base::Fail(base::OSError(fmt::format("lock {}", path), errno));
    if (held.l_type == F_UNLCK) continue;  // let go in between
    const int64_t holder = held.l_pid;
    // The record counts only once it is the holder's: one left by a process
    // that was killed names a pid that no longer serves.
    if (auto text = base::ReadFile(home + "/" + std::string(kInstanceFile), kMaxRecordBytes)) {
      if (auto rec = decodeInstanceRecord(*text); rec && holder > 0 && rec->pid == holder)
        return base::Fail(alreadyRunning(*rec, home));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(Errorf("{}: Vastolin pid {} holds {}, owns {}; stop it (vastolin restart / stop the Vastolin "
                               "service) or use another --home",
                               errAlreadyRunning, holder, path, home));
    }
    (void)base::SleepContext(base::Context::Background(), kLockRetry);
  }
}

std::function<void()> recordInstance(const std::string& home, const std::string& listen, base::Time now) {
  const std::string path = home + "/" + std::string(kInstanceFile);
  instanceRecord rec{static_cast<int64_t>(::getpid()), listen, base::FormatRFC3339(now)};
  if (base::WriteFileAtomic(path, encodeInstanceRecord(rec), 0600)) return [] {};
  return [path] { (void)base::RemoveFile(path); };
}

bool logStartFailure(const Error& err, const std::string& home, base::Time now) {
  if (!err.Is(errAlreadyRunning)) return true;
  const std::string path = home + "/" + std::string(kAlreadyRunningFile);
  if (auto text = base::ReadFile(path, kMaxRecordBytes)) {
    if (auto last = base::ParseRFC3339(base::TrimSpace(*text))) {
      // A time ahead of the clock (a clock set back, a copied home) counts
      // as stale: honouring it would silence the log until long after the
      // instance stopped mattering.
      const base::Duration since = now - *last;
      if (since >= base::Duration::zero() && since < kStartFailureQuiet) return false;
    }
  }
  (void)base::WriteFileAtomic(path, base::FormatRFC3339(now), 0600);
  return true;
}

}  // namespace vastolin::cmd
