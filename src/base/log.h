// The process-wide logger. Every line goes to standard error and, once a log
// file is set, to that file, prefixed with the UTC date and time to the
// microsecond ("2006/01/02 15:04:05.000000 "), with a newline appended unless
// the message ends with one. Each destination gets the line in one write, so
// lines of different threads never interleave.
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

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Opens path for appending, owner-only (0600: created so, or narrowed to it on
// the open file), and logs to it from now on, in place of any file set
// before. Nothing changes when either step fails.
Error SetLogFile(const std::string& path);
// Stops logging to the file, if one is set, and closes it.
void CloseLogFile();

// Receives every line as written, prefix included, without its final
// newline. Calls are serialised; once SetLogSink returns, the old sink is no
// longer called. A sink may itself log (the nested line reaches it too).
using LogSink = std::function<void(std::string_view line)>;
// Installs sink (an empty one removes it) and returns the one it replaces.
LogSink SetLogSink(LogSink sink);

// Turns the copy to standard error on or off (tests turn it off); returns the
// previous setting.
bool SetLogToStderr(bool enabled);

// The clock behind the prefix (tests fix it); an empty one restores the
// system clock. Returns the previous one.
NowFunc SetLogClock(NowFunc now);

// The prefix for t: "2006/01/02 15:04:05.000000 ".
std::string LogPrefix(Time t);

}  // namespace vastolin::base
