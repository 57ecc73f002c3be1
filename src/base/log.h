// The process-wide logger. Every line goes to standard error and, once a log
// file is set, to that file first, prefixed with the UTC date and time to the
// microsecond ("2006/01/02 15:04:05.000000 "), with a newline appended unless
// the message ends with one. The line is dated and queued by the caller and
// written behind it by the writer thread (base/batch_queue.h), lines queued
// together in one write per destination, so lines of different threads never
// interleave and a caller makes no write of its own. FlushLog waits for what
// was queued; so do the changes of destination below (each applies to the
// lines logged after it) and the end of the process.
//
// Thread safety: every function is safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::base {

void LogLine(std::string_view message);

namespace internal {
// LogLine of a message the logger may keep.
void logOwned(std::string message);
}  // namespace internal

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  internal::logOwned(fmt::format(format, std::forward<Args>(args)...));
}

// Returns once every line logged before the call is written (when called
// from the writer thread itself, once what it can write is written).
void FlushLog();

// Opens path for appending, owner-only (0600: created so, or narrowed to it on
// the open file), and logs to it from now on, in place of any file set
// before. Nothing changes when either step fails.
Error SetLogFile(const std::string& path);
// Stops logging to the file, if one is set, and closes it.
void CloseLogFile();

// Receives every line as logged, prefix included, without its final
// newline, on the logging thread as the line is queued. Calls are
// serialised; once SetLogSink returns, the old sink is no longer called. A
// sink may itself log (the nested line reaches it too).
using LogSink = std::function<void(std::string_view line)>;
// Installs sink (an empty one removes it) and returns the one it replaces.
LogSink SetLogSink(LogSink sink);

// Turns the copy to standard error on or off (tests turn it off); returns the
// previous setting. Lines logged before it are written under the old one.
bool SetLogToStderr(bool enabled);

// The clock behind the prefix (tests fix it); an empty one restores the
// system clock. Returns the previous one. It is read under the queue's lock,
// so it must not log.
NowFunc SetLogClock(NowFunc now);

// The prefix for t: "2006/01/02 15:04:05.000000 ".
std::string LogPrefix(Time t);

}  // namespace vastolin::base
