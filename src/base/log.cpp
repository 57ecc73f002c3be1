#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/batch_queue.h"

namespace vastolin::base {

namespace {

// Lines queued at most; a caller that finds them all waiting waits too.
constexpr size_t kLogQueueLines = 4096;

// A line as queued: its time and its message.
struct queuedLine {
  Time at;
  std::string message;
};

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

struct Logger {
  std::mutex mu;  // guards now
  NowFunc now;

  // Held by the writer while it writes a batch, and by the changes of
  // destination (after a flush).
  std::mutex out_mu;
  int file_fd = -1;        // guarded by out_mu
  bool to_stderr = true;   // guarded by out_mu
  std::string out;         // the writer's buffer, guarded by out_mu

  // Separate from mu so that a sink may log: the nested call takes mu
  // afresh and re-enters this recursive lock on the same thread.
  std::recursive_mutex sink_mu;
  LogSink sink;  // guarded by sink_mu

  BatchQueue<queuedLine> queue{kLogQueueLines, [this](std::vector<queuedLine>& batch) { write(batch); }};

  Time clock() {
    std::lock_guard lock(mu);
    return now ? now() : Now();
  }

  // The writer's part: every line of the batch to the file, then to
  // standard error, one write each.
  void write(std::vector<queuedLine>& batch) {
    std::lock_guard lock(out_mu);
    out.clear();
    for (const queuedLine& l : batch) {
      out += LogPrefix(l.at);
      out += l.message;
      if (out.back() != '\n') out += '\n';
    }
    if (file_fd >= 0) WriteAll(file_fd, out);
    if (to_stderr) WriteAll(STDERR_FILENO, out);
    // A burst leaves no large buffer behind.
    if (out.capacity() > (1 << 20)) std::string().swap(out);
  }
};

Logger& TheLogger() {
  // Never destroyed: threads may still log while static objects go away.
  // What is queued when the process ends is written first.
  static Logger* logger = [] {
    auto* lg = new Logger;
    std::atexit([] { FlushLog(); });
    return lg;
  }();
  return *logger;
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

namespace internal {

void logOwned(std::string message) {
  Logger& lg = TheLogger();
  Time at{};
  bool sunk = false;
  {
    std::lock_guard sink_lock(lg.sink_mu);
    sunk = static_cast<bool>(lg.sink);
  }
  std::string line;
  if (sunk) line = message;
  // Dated under the queue's lock, so that the file's lines keep time order.
  lg.queue.Emplace([&] {
    at = lg.clock();
    return queuedLine{at, std::move(message)};
  });
  if (!sunk) return;
  std::lock_guard sink_lock(lg.sink_mu);
  if (lg.sink) {
    // A copy, so that a sink that replaces itself does not destroy the
    // function while it runs.
    LogSink sink = lg.sink;
    line.insert(0, LogPrefix(at));
    if (line.ends_with('\n')) line.pop_back();
    sink(line);
  }
}

}  // namespace internal

void LogLine(std::string_view message) { internal::logOwned(std::string(message)); }

void FlushLog() { TheLogger().queue.Flush(); }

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
  lg.queue.Flush();
  int old;
  {
    std::lock_guard lock(lg.out_mu);
    old = lg.file_fd;
    lg.file_fd = fd;
  }
  if (old >= 0) ::close(old);
  return Error();
}

void CloseLogFile() {
  Logger& lg = TheLogger();
  lg.queue.Flush();
  int old;
  {
    std::lock_guard lock(lg.out_mu);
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
  lg.queue.Flush();
  std::lock_guard lock(lg.out_mu);
  return std::exchange(lg.to_stderr, enabled);
}

NowFunc SetLogClock(NowFunc now) {
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.mu);
  std::swap(lg.now, now);
  return now;
}

}  // namespace vastolin::base
