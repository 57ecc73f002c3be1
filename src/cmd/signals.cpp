/*
 * Turns SIGINT and SIGTERM into the cancellation of a context, with no signal handler.
 * blockStopSignals has to run first, then Start creates the thread that collects the signals, and
 * Release wakes that thread with a signal of its own, told apart by released_. Children need
 * resetChildSignals because a blocked mask and an ignored signal both survive exec.
 */
#include "cmd/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log.h"

namespace vastolin::cmd {

using base::Error;

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Error blockStopSignals() {
  sigset_t set = stopSignals();
  // pthread_sigmask returns the error number instead of setting errno.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return base::OSError("block signals", rc);
  return ignoreBrokenPipe();
}

Error ignoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return base::OSError("ignore SIGPIPE", errno);
  return {};
}

Error resetChildSignals(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (int rc = ::posix_spawnattr_setsigmask(&attr, &none); rc != 0) return base::OSError("spawn signal mask", rc);
  if (int rc = ::posix_spawnattr_setsigdefault(&attr, &pipe); rc != 0)
    return base::OSError("spawn signal defaults", rc);
  // Flags already set on attr are kept. Without the two added here, the spawn would ignore the
  // mask and defaults stored above.
  short flags = 0;
  if (int rc = ::posix_spawnattr_getflags(&attr, &flags); rc != 0) return base::OSError("spawn flags", rc);
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = ::posix_spawnattr_setflags(&attr, flags); rc != 0) return base::OSError("spawn flags", rc);
  return {};
}

base::Result<std::unique_ptr<stopSignalWatch>> stopSignalWatch::Start(const base::Context& parent) {
  std::unique_ptr<stopSignalWatch> w(new stopSignalWatch());
  auto [ctx, cancel] = base::WithCancel(parent);
  w->ctx_ = ctx;
  w->cancel_ = cancel;
  // The thread starts with the signals blocked (it inherits this thread's
  // mask), so none can reach it before it waits for them.
  sigset_t set = stopSignals(), old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  // Kept until after the catch, so the caller's mask is restored on failure too.
  Error err;
  try {
    // The raw pointer stays valid because the destructor joins the thread; ctx_ and cancel_ are
    // set before it starts.
    w->thread_ = std::thread([self = w.get()] { self->run(); });
  } catch (const std::system_error& e) {
    err = base::Errorf("start signal watch: {}", e.what());
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return base::Fail(err);
  return w;
}

void stopSignalWatch::run() {
  sigset_t set = stopSignals();
  // Goes on after the first signal, so a repeated interrupt is taken here and cannot cut the
  // orderly stop short.
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (released_.load()) return;
    base::Logf("stopping on signal {}", sig == SIGINT ? "interrupt" : "terminated");
    cancel_();
  }
}

void stopSignalWatch::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit Release.
  if (!thread_.joinable()) return;
  // Must precede the wake-up, or the watch would take that SIGTERM for a real stop and cancel.
  released_.store(true);
  // Wakes the watch with a signal aimed at its thread alone; it sees the
  // release and ends.
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

stopSignalWatch::~stopSignalWatch() { Release(); }

}  // namespace vastolin::cmd
