// The two writers that keep a streamed answer able to fail over while the
// client has seen nothing of it. countingWriter sits in front of the
// request's destination for a whole streamed walk: it holds back the head of
// a stream (a few kilobytes, a quarter second, or until the first content)
// and counts what the destination accepted, so the walk knows whether output
// has begun. streamAttemptWriter buffers one whole attempt in front of the
// counting writer while another route could still take over.
//
// Thread safety: a countingWriter is written by the request's task and,
// through its hold timer, from a timer thread; every method takes its lock,
// so the destination never sees two writes at once. Its destructor stops
// the timer and waits for a running callback, so no callback outlives the
// writer. A streamAttemptWriter belongs to the request's task alone. The
// limits are process-wide settings read at every use; tests may change them
// between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ai/types.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"

namespace vastolin::ai {

inline constexpr int64_t DefaultStreamHoldBytes = 2048;
inline constexpr base::Duration DefaultStreamHoldTime = std::chrono::milliseconds(250);
inline constexpr int64_t DefaultStreamFailoverBufferLimit = int64_t{4} << 20;

// Held bytes that release the head at once.
inline std::atomic<int64_t> streamHoldBytes{DefaultStreamHoldBytes};
// Time after the first held byte at which the head is released.
inline std::atomic<base::Duration> streamHoldTime{DefaultStreamHoldTime};
// The most an attempt buffer holds before it passes everything on.
inline std::atomic<int64_t> streamFailoverBufferLimit{DefaultStreamFailoverBufferLimit};

// Whether the complete events in b (the bytes before its last blank line)
// already carry content: a tool-call array, or a content text that is not
// empty. Only the compact JSON form is recognised; anything else is left to
// the size and time limits.
bool hasContentDelta(std::string_view b);

class countingWriter final : public Writer {
 public:
  explicit countingWriter(Writer& dst) : dst_(dst) {}
  ~countingWriter() override;
  countingWriter(const countingWriter&) = delete;
  countingWriter& operator=(const countingWriter&) = delete;

  // Passes p on once the head is released; until then holds it, releasing
  // when the hold fills, content shows or the hold timer fires. A write
  // that fails the destination is counted as nothing accepted.
  base::Error Write(std::string_view p) override;
  // The hold timer's action: releases the head when gen is still current.
  void expire(uint64_t gen);
  // Writes the held bytes and opens the writer.
  base::Error release();
  // Stops the hold timer, so a late timer of one attempt can never release
  // the bytes of the next.
  void settle();
  // Forgets the held bytes (and a timer's release error) while nothing has
  // reached the destination; does nothing after that.
  void discard();
  // Bytes the destination accepted so far.
  int64_t sent() const;
  // Whether the destination has failed a write: the client went away or
  // stopped reading. Kept through discard.
  bool destinationFailed() const;

 private:
  // These expect mu_ to be held.
  base::Error releaseLocked();
  base::Error writeDstLocked(std::string_view p);
  // Advances the generation and hands the pending timer to the caller,
  // which must destroy it (stopping and joining it) after unlocking: the
  // callback takes mu_, so stopping it under mu_ could wait forever.
  std::unique_ptr<base::Timer> stopTimerLocked();

  Writer& dst_;
  mutable std::mutex mu_;
  int64_t n_ = 0;                       // guarded by mu_
  std::string held_;                    // guarded by mu_
  bool open_ = false;                   // guarded by mu_
  std::unique_ptr<base::Timer> timer_;  // guarded by mu_
  uint64_t gen_ = 0;                    // guarded by mu_
  base::Error err_;                     // guarded by mu_
  bool dstFailed_ = false;              // guarded by mu_
};

class streamAttemptWriter final : public Writer {
 public:
  // limit of 0 or less buffers nothing.
  streamAttemptWriter(Writer& dst, int64_t limit) : dst_(dst), limit_(limit) {}

  // Buffers p while the buffer stays within the limit; past it, commits and
  // passes everything on from then on.
  base::Error Write(std::string_view p) override;
  // Passes the buffer on in one write, once; later calls succeed and do
  // nothing.
  base::Error commit();
  base::Error Commit() { return commit(); }
  bool committed() const { return committed_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  Writer& dst_;
  int64_t limit_;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace vastolin::ai
