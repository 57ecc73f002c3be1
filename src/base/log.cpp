#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace vastolin::base {

namespace {

struct Logger {
  std::mutex mu;  // guards the fields below and the writes
  int file_fd = -1;
  bool to_stderr = true;
  NowFunc now;

  // Separate from mu so that a sink may log: the nested call takes mu
  // afresh and re-enters this recursive lock on the same thread.
  std::recursive_mutex sink_mu;
  LogSink sink;  // guarded by sink_mu
};

Logger& TheLogger() {
  // Never destroyed: threads may still log while static objects go away.
  static Logger* logger = new Logger;
  return *logger;
}

// Writes all of data, retrying after interruptions and short writes; a
// failing destination is skipped (there is nowhere to report it).
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(Time t) {
  namespace chr = std::chrono;
  const auto micros = chr::floor<chr::microseconds>(t);
  const auto day_start = chr::floor<chr::days>(micros);
  const chr::year_month_day ymd(day_start);
  const chr::hh_mm_ss tod(micros - day_start);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

void LogLine(std::string_view message) {
  Logger& lg = TheLogger();
  std::string line;
  {
    std::lock_guard lock(lg.mu);
    line = LogPrefix(lg.now ? lg.now() : Now());
    line.append(message);
    if (line.back() != '\n') line += '\n';
    if (lg.file_fd >= 0) WriteAll(lg.file_fd, line);
    if (lg.to_stderr) WriteAll(STDERR_FILENO, line);
  }
  std::lock_guard sink_lock(lg.sink_mu);
  if (lg.sink) {
    // A copy, so that a sink that replaces itself does not destroy the
    // function while it runs.
    LogSink sink = lg.sink;
    line.pop_back();
    sink(line);
  }
}

Error SetLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return OSError(fmt::format("open {}", path), errno);
  // An existing file may have a wider mode. Narrowed through the descriptor,
  // so the mode lands on the file written to even if the path has changed.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return OSError(fmt::format("chmod {}", path), e);
  }
  Logger& lg = TheLogger();
  int old;
  {
    std::lock_guard lock(lg.mu);
    old = lg.file_fd;
    lg.file_fd = fd;
  }
  if (old >= 0) ::close(old);
  return Error();
}

void CloseLogFile() {
  Logger& lg = TheLogger();
  int old;
  {
    std::lock_guard lock(lg.mu);
    old = lg.file_fd;
    lg.file_fd = -1;
  }
  if (old >= 0) ::close(old);
}

LogSink SetLogSink(LogSink sink) {
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.sink_mu);
  std::swap(lg.sink, sink);
  return sink;
}

bool SetLogToStderr(bool enabled) {
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.mu);
  return std::exchange(lg.to_stderr, enabled);
}

NowFunc SetLogClock(NowFunc now) {
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.mu);
  std::swap(lg.now, now);
  return now;
}

}  // namespace vastolin::base
