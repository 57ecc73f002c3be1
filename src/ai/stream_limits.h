// The limits of a streamed walk's hold: how much of a stream's head is held
// back and for how long, how much of one attempt is buffered while another
// route could still take over, and how much follows a finish that came
// before anything was shown. A router is built with one value of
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
  // The most held from a finish that came before anything was shown (the
  // tail, stream_attempt.h), the attempt buffer's bound unless a test
  // sets it apart; past it the attempt is judged by what it holds. Never
  // below failoverBufferLimit, so that a buffered attempt's tail fits.
  int64_t tailHoldLimit = DefaultStreamFailoverBufferLimit;
};

}  // namespace vastolin::ai
