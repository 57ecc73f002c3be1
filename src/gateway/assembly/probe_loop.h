// The probe loop: started once by the serve command before the listener, it
// re-applies the router cooldowns of live probe records and then runs the
// probe scheduler (daily sweep, rechecks of quota-cooled routes) in a task
// of its own until its context ends or its handle stops it.
//
// Thread safety: StartProbeLoop returns at once; the loop shares only the
// configuration, whose own contract applies. A ProbeLoop handle belongs to
// the one thread that started the loop.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"

namespace vastolin::gateway {

struct Config;

// Owns the scheduler task: Stop (and the destructor) ends its context and
// waits for it, so the task never outlives the start-up that began it.
class ProbeLoop {
 public:
  ProbeLoop() = default;
  ProbeLoop(ProbeLoop&& other) noexcept = default;
  ProbeLoop& operator=(ProbeLoop&& other) noexcept;
  ~ProbeLoop() { Stop(); }

  void Stop();

 private:
  friend ProbeLoop StartProbeLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx);
  base::CancelFunc cancel_{};
  std::thread task_{};
};

// Restores the probe cooldowns of cfg at once, then starts the scheduler
// task, ending with ctx.
ProbeLoop StartProbeLoop(const std::shared_ptr<Config>& cfg, const base::Context& ctx);

}  // namespace vastolin::gateway
