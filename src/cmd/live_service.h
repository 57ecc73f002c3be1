// Stopping the live service of a machine home before anything of it is
// replaced or removed: the service is stopped only when a live instance
// holds the home, and the caller goes on only once the home is released,
// so a second serve never starts on a home that the old one still holds.
//
// Thread safety: the functions keep no state; they call the operations they
// are given on the calling thread.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/service_layouts.h"

namespace vastolin::cmd {

// How long a stopped service may take to release its home.
inline constexpr base::Duration defaultStopOn = std::chrono::seconds(15);
// How often the release is checked.
inline constexpr base::Duration kReleasePoll = std::chrono::milliseconds(200);

// "the service is still live after stop, so nothing was replaced or removed"
extern const base::Error errServiceStillLive;

// checkInstance(home) until it passes or wait has run out, kReleasePoll
// between calls; at least one call. The last result.
base::Error waitReleased(const std::string& home, base::Duration wait);

// Nothing when no live instance holds home. Else ops.stop ("stop the live
// service: %w"), ops.endRecorded, then waitReleased; a home still held fails
// with errServiceStillLive and the last "already running" error.
base::Error stopLiveService(const std::string& home, base::Duration wait, const serviceOps& ops);

}  // namespace vastolin::cmd
