// The built vastolin executable run as a child process for one test: an
// argument vector (no shell), an environment of the test's choosing, and
// standard output and standard error captured in files. A child still
// running when the object goes away is killed and reaped, so a failing test
// never leaves a server behind.
//
// Thread safety: one test thread owns a Child.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vastolin::cmd::testutil {

using namespace std::chrono_literals;

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process environment without the variables that choose a machine home,
// plus extra (which replaces any inherited variable of the same name).
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (name == "VASTOLIN_HOME" || name == "LOCALAPPDATA" || extra.contains(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// A port on 127.0.0.1 that was free a moment ago, for a child that must be
// told its address up front. It is taken from below the range the kernel
// hands out to outgoing connections (ip_local_port_range): a port from that
// range, released, may be given to another test's connection as its local
// port before the child binds it, and the child then cannot serve.
inline uint16_t freeLoopbackPort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 2654435761u +
                                    static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  auto bindable = [](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return uint16_t{0};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    uint16_t got = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      got = ntohs(addr.sin_port);
    ::close(fd);
    return got;
  };
  // Ports from 10000 up to the range, when there is room below it.
  if (low > 11000) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const uint16_t port = static_cast<uint16_t>(10000 + (next.fetch_add(7919) % static_cast<uint32_t>(low - 10000)));
      if (bindable(port) == port) return port;
    }
  }
  const uint16_t port = bindable(0);
  EXPECT_NE(port, 0) << "no free loopback port";
  return port;
}

class Child {
 public:
  // Starts the executable with args; its output goes to <dir>/<tag>.out and
  // <dir>/<tag>.err, its standard input comes from stdinPath. With fileLimit
  // the child starts with that soft limit of open files (at most the hard
  // one) instead of inheriting the test's.
  Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& dir, const std::string& tag = "child", std::optional<rlim_t> fileLimit = std::nullopt,
        std::string stdinPath = "/dev/null")
      : inPath_(std::move(stdinPath)), outPath_(dir + "/" + tag + ".out"), errPath_(dir + "/" + tag + ".err") {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (fileLimit) {
      startLimited(exe, cargv.data(), cenv.data(), *fileLimit);
      return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << exe << ": " << rc;
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit code once the child has ended within limit; -1 for an end by
  // a signal; nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  std::string out() const { return readWhole(outPath_); }
  std::string err() const { return readWhole(errPath_); }

 private:
  // posix_spawn cannot set a limit for the child: fork, set it, exec. The
  // forked child only makes system calls (the test may run threads).
  void startLimited(const std::string& exe, char* const* argv, char* const* envp, rlim_t soft) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
      ADD_FAILURE() << "getrlimit: " << errno;
      return;
    }
    lim.rlim_cur = std::min(soft, lim.rlim_max);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << errno;
      return;
    }
    if (pid == 0) {
      const int in = ::open(inPath_.c_str(), O_RDONLY);
      const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
          ::dup2(err, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        ::_exit(127);
      for (int fd : {in, out, err})
        if (fd > STDERR_FILENO) ::close(fd);
      ::execve(exe.c_str(), argv, envp);
      ::_exit(127);
    }
    pid_ = pid;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string inPath_, outPath_, errPath_;
};

}  // namespace vastolin::cmd::testutil
