// The command dispatcher: the first word picks the command (none means
// serve), the command's flags are parsed from the words after it, and the
// command's error becomes the exit status: 0 on success, else "vastolin: "
// and the error on standard error and status 1. Also the help text.
//
// Command words are matched exactly, letter case included. Flags belong to
// their command: `vastolin --listen X` is an unknown command, not a serve.
//
// Thread safety: run is called once, from main's thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace vastolin::cmd {

// Dispatches args (the words after the executable's name); results go to
// out, flag-parse output and warnings to err.
base::Error run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The help text, without its final newline.
std::string helpText();

// What main does: blocks the stop signals before any thread starts, runs
// the words after argv[0] and answers the exit status, writing a failure
// as "vastolin: <error>" to standard error.
int runMain(int argc, char** argv);

// The exit status of err, writing it as "vastolin: <error>" to errOut.
int exitStatus(const base::Error& err, std::ostream& errOut);

// Flushes a command's output; a stream that failed is the command's error.
base::Error flushed(std::ostream& out);

}  // namespace vastolin::cmd
