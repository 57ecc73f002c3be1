// The restart command: restarts the installed service without letting two
// instances overlap and waits until it answers /healthz (any 200; unlike
// install it compares no version).
//
// Thread safety: the functions keep no state; they run the commands they
// are given on the calling thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/exec_runner.h"

namespace vastolin::cmd {

// One platform command: the program and its arguments.
struct commandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const commandLine&, const commandLine&) = default;
};

// The commands that restart the service of system: on macOS a kickstart of
// the launch agent, on Windows an end and a run of the task, elsewhere a
// restart of the systemd user unit.
std::vector<commandLine> serviceRestartCmds(const std::string& system, uint32_t uid);

// Runs cmds in order, waiting before every command but the first until the
// home is released, then waits until url answers 200. A failing first
// command is ignored when it is a schtasks of several (ending a task that
// does not run).
base::Error restartAndVerify(const cmdRunner& run, const std::vector<commandLine>& cmds, const std::string& home,
                             base::Duration stopWait, const std::string& url, base::Duration timeout);

// On Windows first ends the recorded serve process; then restartAndVerify
// with the commands of system.
base::Error restartService(const cmdRunner& run, const std::string& system, uint32_t uid, const std::string& home,
                           base::Duration stopWait, base::Duration timeout, const std::string& url);

// `vastolin restart`: "restarted: %s answers" on out.
base::Error runRestart(const std::string& home, const std::string& listen, base::Duration timeout, std::ostream& out);

}  // namespace vastolin::cmd
