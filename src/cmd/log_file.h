// The serve process's log file: vastolin.log in the machine home, with one
// backup vastolin.log.1. The file is rotated only at start-up, once it has
// reached 8 MiB; while one process serves it grows without limit. Every
// line of the process-wide logger goes to the file and then to standard
// error (base/log.h).
//
// Thread safety: configureLogging is called once, at start-up, before the
// serving threads begin; rotateLogFile keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vastolin::cmd {

inline constexpr std::string_view kLogFile = "vastolin.log";
// A log file of at least this size is rotated at start-up.
inline constexpr int64_t maxLogBytes = int64_t{8} << 20;

// When path has reached maxLogBytes: removes path.1 (a failure is ignored)
// and renames path to path.1. A missing file is no error.
base::Error rotateLogFile(const std::string& path);

// Creates home (0700, with its parents), rotates its log, opens it for
// appending with mode 0600 (set again on an existing file) and logs to it
// from now on. A failed rotation is logged as a warning and the unrotated
// file is appended to.
base::Error configureLogging(const std::string& home);

}  // namespace vastolin::cmd
