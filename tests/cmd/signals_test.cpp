#include "cmd/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"

extern char** environ;

namespace vastolin::cmd {
namespace {

using vastolin::testing::TempDir;

// The stop signals themselves are sent to the built executable
// (serve_process_test.cpp); a signal sent to this test process could reach
// a thread that does not block it.
TEST(StopSignalWatchTest, ReleaseEndsAWatchThatSawNoSignal) {
  auto watch = stopSignalWatch::Start(base::Context::Background());
  ASSERT_TRUE(watch.has_value());
  EXPECT_FALSE((*watch)->ctx().Done());
  (*watch)->Release();
  (*watch)->Release();  // a second release has nothing left to do
  EXPECT_FALSE((*watch)->ctx().Done()) << "a release is not a stop";

  // A watch also ends with its parent context.
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto child = stopSignalWatch::Start(parent);
  ASSERT_TRUE(child.has_value());
  cancel();
  EXPECT_TRUE((*child)->ctx().Done());
}

// The mask and dispositions of a child, as the kernel reports them.
struct childSignals {
  uint64_t blocked = 0, ignored = 0;
};
childSignals spawnAndRead(const TempDir& dir, bool reset) {
  const std::string out = dir.Join(reset ? "reset" : "inherited");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (reset) {
    EXPECT_FALSE(resetChildSignals(attr));
  }
  char cat[] = "cat", status[] = "/proc/self/status";
  char* argv[] = {cat, status, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "cat", &actions, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
  childSignals got;
  std::istringstream lines(base::ReadFile(out, 1 << 20).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:")) got.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) got.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return got;
}

TEST(ResetChildSignalsTest, ChildrenGetAnEmptyMaskAndTheDefaultPipeAction) {
  TempDir dir;
  // What blockStopSignals does, for this thread only and undone afterwards.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

  const uint64_t term = uint64_t{1} << (SIGTERM - 1), intr = uint64_t{1} << (SIGINT - 1),
                 pipe = uint64_t{1} << (SIGPIPE - 1);
  childSignals inherited = spawnAndRead(dir, false);
  childSignals reset = spawnAndRead(dir, true);

  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Without the reset the child would keep both: it could not be stopped.
  EXPECT_EQ(inherited.blocked & (term | intr), term | intr);
  EXPECT_EQ(inherited.ignored & pipe, pipe);
  EXPECT_EQ(reset.blocked, 0u);
  EXPECT_EQ(reset.ignored & pipe, 0u);
}

}  // namespace
}  // namespace vastolin::cmd
