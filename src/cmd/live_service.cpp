/*
 * Takes a live service down and holds the caller until its home is free. stopLiveService and
 * waitReleased both judge by checkInstance, so "released" means that the recorded instance no
 * longer answers.
 */
#include "cmd/live_service.h"

#include <chrono>

#include "base/context.h"
#include "cmd/instance.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

const Error errServiceStillLive =
    Error::New("the service is still live after stop, so nothing was replaced or removed");

Error waitReleased(const std::string& home, base::Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Error held = checkInstance(home);
    // The check runs before the clock is read, so a zero wait still gets one real answer.
    if (!held || std::chrono::steady_clock::now() >= deadline) return held;
    (void)base::SleepContext(base::Context::Background(), kReleasePoll);
  }
}

Error stopLiveService(const std::string& home, base::Duration wait, const serviceOps& ops) {
  if (!checkInstance(home)) return {};
  // A failed stop returns here, before endRecorded runs.
  if (ops.stop)
    if (Error err = ops.stop()) return Errorf("stop the live service: {}", err);
  if (ops.endRecorded) ops.endRecorded(home);
  if (Error held = waitReleased(home, wait)) return Errorf("{}: {}", errServiceStillLive, held.Message());
  return {};
}

}  // namespace vastolin::cmd
