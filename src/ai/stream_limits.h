// The limits of a streamed walk's hold: how much of a stream's head is held
// back and for how long, and how much of one attempt is buffered while
// another route could still take over. A router is built with one value of
// them (router.h) and hands it to the writers of every streamed walk
// (stream_attempt.h).
//
// Thread safety: a plain value; fixed once its router is built.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace vastolin::ai {

inline constexpr int64_t DefaultStreamHoldBytes = 2048;
inline constexpr base::Duration DefaultStreamHoldTime = std::chrono::milliseconds(250);
inline constexpr int64_t DefaultStreamFailoverBufferLimit = int64_t{4} << 20;

struct StreamLimits {
  // Held bytes that release the head at once; with holdTime of 0 or less
  // too, nothing is held.
  int64_t holdBytes = DefaultStreamHoldBytes;
  // Time after the first held byte at which the head is released; 0 or
  // less sets no time.
  base::Duration holdTime = DefaultStreamHoldTime;
  // The most an attempt buffer holds before it passes everything on; 0 or
  // less buffers nothing.
  int64_t failoverBufferLimit = DefaultStreamFailoverBufferLimit;
};

}  // namespace vastolin::ai
