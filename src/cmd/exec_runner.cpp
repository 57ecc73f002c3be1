/*
 * Starts child processes with posix_spawn in two ways and turns how they end into errors.
 * runCollecting blocks: it reads the child's output from a pipe until end of file, then reaps the
 * child, and execRunner folds that result into one error. childProcess::Start returns at once and
 * leaves the reaping to a detached thread, which shares done_ and result_ with Kill and Wait under
 * mu_. Both ways build their argument vectors with cStrings and reset the child's signals before
 * the spawn.
 */
#include "cmd/exec_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/signals.h"

extern char** environ;

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

namespace {

// Output kept of one command; the rest is read and dropped, so a chatty
// program never blocks on a full pipe.
constexpr size_t kMaxCollectedOutput = 64 << 10;

// How a waited-for child ended.
Error exitResult(int status) {
  // Even a clean end gives an error here, "exit status 0", so a caller that counts 0 as success
  // must test the status first, as runCollecting does.
  if (WIFEXITED(status)) return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error::New(fmt::format("signal {}", WTERMSIG(status)));
  return Error::New(fmt::format("wait status {}", status));
}

// Owns the spawn attributes and file actions of one start.
struct spawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  spawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attributes and file actions twice.
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

// The pointers borrow the strings' own buffers, so items must outlive the result and stay
// unchanged until the spawn has returned. The closing null marks the end of the vector for exec.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

runOutput runCollecting(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of any program started meanwhile by another thread; a
  // stray writer there would hold back end of file. The dup2 copies made for the child don't carry
  // the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", Errorf("start {}: {}", program, base::OSError("pipe", errno))};
  base::FdCloser readEnd(fds[0]);
  base::FdCloser writeEnd(fds[1]);

  spawnSetup setup;
  if (Error err = resetChildSignals(setup.attr)) return {"", Errorf("start {}: {}", program, err)};
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDERR_FILENO);

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = cStrings(argv);
  pid_t pid = -1;
  // The spawn functions return the error number instead of setting errno, hence rc in the message.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, cargv.data(), environ); rc != 0)
    return {"", base::OSError(fmt::format("start {}", program), rc)};
  writeEnd.Reset();  // the child holds the only writer now, so its end is our end of file

  runOutput out;
  char buf[4096];
  // End of file comes only when every copy of the write end is closed, so a descendant that
  // inherited the output keeps this loop waiting after the child itself has ended.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With 65000 bytes held, room is 536: a read of 4096 keeps 536 bytes, and later reads keep
    // none.
    const size_t room = kMaxCollectedOutput - std::min(out.output.size(), kMaxCollectedOutput);
    out.output.append(buf, std::min(static_cast<size_t>(n), room));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.err = base::OSError(fmt::format("wait for {}", program), errno);
      return out;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.err = exitResult(status);
  return out;
}

Error execRunner(const std::string& program, const std::vector<std::string>& args) {
  runOutput r = runCollecting(program, args);
  if (!r.err) return {};
  // A failed start has no output, so its message ends in a bare ": ".
  return Errorf("{}: {}", r.err, base::TrimSpace(r.output));
}

base::Result<std::shared_ptr<childProcess>> childProcess::Start(const std::string& exe,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& env) {
  spawnSetup setup;
  if (Error err = resetChildSignals(setup.attr)) return base::Fail(err);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // cStrings needs writable strings, and env is const.
  std::vector<std::string> envCopy = env;
  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(envCopy);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, cargv.data(), cenv.data()); rc != 0)
    return base::Fail(base::OSError(fmt::format("start {}", exe), rc));

  std::shared_ptr<childProcess> child(new childProcess(pid));
  try {
    // The thread keeps the object alive until the child is reaped.
    std::thread([child] { child->reap(); }).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    // No thread will reap this child, so it is collected here, or it would stay a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return base::Fail(Error::New(fmt::format("start {}: no thread to wait for it: {}", exe, e.what())));
  }
  return child;
}

// The reaping thread holds a reference, so dropping every other one neither ends the child nor
// destroys the object early.
childProcess::~childProcess() = default;

void childProcess::reap() {
  // Waits for the end without reaping first: while the child is a zombie its
  // pid cannot be reused, so Kill (under the mutex) never hits another process.
  siginfo_t info{};
  // mu_ is not held during this wait, which may last as long as the child; otherwise Kill could
  // not get in to end it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Reaping and setting done_ happen under one lock, so Kill never sees a pid that is already
  // released but not yet marked.
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  result_ = exitResult(status);
  done_ = true;
  ended_.notify_all();
}

void childProcess::Kill() {
  std::lock_guard lock(mu_);
  if (!done_) ::kill(pid_, SIGKILL);
}

std::optional<Error> childProcess::Wait(base::Duration wait) {
  std::unique_lock lock(mu_);
  // The predicate also covers an end that came before this call. The result is copied out, so
  // later calls get the same end again.
  if (!ended_.wait_for(lock, wait, [this] { return done_; })) return std::nullopt;
  return result_;
}

}  // namespace vastolin::cmd
