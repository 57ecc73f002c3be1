// Child processes of the service commands, always started from an argument
// vector (posix_spawnp, never a shell): the command runner through which
// every platform command of the service layouts runs, a run that collects
// a program's output, and a started child whose end is delivered once to
// whoever asks for it (the install candidate).
//
// Children get an empty signal mask and the default SIGPIPE action, not the
// blocked stop signals of this process.
//
// Thread safety: the functions keep no state. A childProcess may be waited
// for and killed from any thread; its end is reaped by a thread of its own,
// so it never lingers as a zombie, whether or not anybody waits.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vastolin::cmd {

// Runs a program (found on the search path) with its arguments.
using cmdRunner = std::function<base::Error(const std::string& program, const std::vector<std::string>& args)>;

struct runOutput {
  std::string output;  // standard output and standard error, as they came
  base::Error err;     // the start failure, or "exit status N" / "signal N"
};

// Runs program with args, standard input from /dev/null, standard output and
// standard error into one pipe, and waits for its end.
runOutput runCollecting(const std::string& program, const std::vector<std::string>& args);

// The real cmdRunner: the output is dropped on success; a failure is
// "%w: %s" with the failure and the output with white space trimmed.
base::Error execRunner(const std::string& program, const std::vector<std::string>& args);

// A child started with an environment of the caller's choosing; its
// standard input, output and error are /dev/null.
class childProcess {
 public:
  // Starts exe (a path, not searched) with args (argv[1...]) and env
  // ("NAME=value" entries, used as they are).
  static base::Result<std::shared_ptr<childProcess>> Start(const std::string& exe,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env);
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the child with SIGKILL unless it has ended already.
  void Kill();
  // The child's end once it came within wait ("exit status 0" is an error
  // too: a server that stops is a failure here); nullopt while it runs.
  std::optional<base::Error> Wait(base::Duration wait);

 private:
  explicit childProcess(pid_t pid) : pid_(pid) {}
  void reap();

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;         // guarded by mu_: reaped, the pid is no longer ours
  base::Error result_;        // guarded by mu_
};

}  // namespace vastolin::cmd
