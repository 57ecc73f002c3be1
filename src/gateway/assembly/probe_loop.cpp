/*
 * Puts the probe scheduler on a thread of its own, bound to a context that Stop cancels before it
 * joins, so waiting there ends as soon as the scheduler notices.
 */
#include "gateway/assembly/probe_loop.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "gateway/assembly/probe_scheduler.h"

namespace vastolin::gateway {

ProbeLoop& ProbeLoop::operator=(ProbeLoop&& other) noexcept {
  if (this != &other) {
    // The old task must be joined first: assigning over a joinable std::thread ends the process.
    Stop();
    cancel_ = std::move(other.cancel_);
    task_ = std::move(other.task_);
  }
  return *this;
}

void ProbeLoop::Stop() {
  cancel_();
  if (task_.joinable()) task_.join();
}

ProbeLoop StartProbeLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx) {
  ProbeLoop loop;
  if (cfg == nullptr) return loop;
  restoreProbeCooldowns(*cfg);
  auto bound = base::WithCancel(ctx);
  loop.cancel_ = bound.cancel;
  try {
    // The task holds its own share of cfg, so the configuration lives as long as the scheduler
    // uses it.
    loop.task_ = std::thread([cfg, task = bound.ctx] { runProbeScheduler(task, *cfg); });
  } catch (const std::system_error& e) {
    base::Logf("probe scheduler not started: {}", e.what());
  }
  return loop;
}

}  // namespace vastolin::gateway
