// The two writers that keep a streamed answer able to fail over while the
// client has seen nothing of it. countingWriter sits in front of the
// request's destination for a whole streamed walk: it holds back the head of
// a stream (a few kilobytes, a quarter second, or until the first content)
// and the tail of one that showed nothing before its finish, and counts what
// the destination accepted, so the walk knows whether output has begun.
// streamAttemptWriter buffers one whole attempt in front of the counting
// writer while another route could still take over. Each of the three holds
// is a streamHold (stream_hold.h) with its limit and what happens past it:
// a full head goes out, a full attempt buffer streams on, and a full tail
// is judged by what it holds (tailPast).
//
// The hold's time needs no timer: the walk hands its countingWriter to the
// relay through the attempt's context (withHeadHold), and the relay, which
// reads the upstream on the request's task, reads with the time left as its
// limit and releases the head itself once it is up. So every write to the
// destination happens on the request's task, under no lock. The hold's time
// is read from the writer's clock (the system clock unless a test drives a
// fake one). The hold's size and time are the router's (stream_limits.h),
// fixed for the writer's life.
//
// Thread safety: both writers belong to the request's task alone (the walk
// and the relay it calls).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/stream_hold.h"
#include "ai/stream_limits.h"
#include "ai/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace vastolin::ai {

namespace internal {
// Whether a chunk's step shows a client of the view something, by the
// blank rule's terms (BlankAnswer, answer.h): a text or refusal that is not
// blank (white space and NULs aside), a finish that says the answer was cut
// or filtered, or a fragment of a call the view shows (CallShownIn). An
// Anthropic client is shown a call only once its arguments are whole, so
// a fragment never shows it anything. A blank answer held whole can still
// be refused and the walk go on.
bool stepShowsContent(const StreamStep& step, CallView calls);

}  // namespace internal

class countingWriter final : public Writer {
  using Step = std::shared_ptr<const StreamStep>;

 public:
  // Holds the head by the hold limits of limits, for a client of the view
  // calls. The clock must outlive the writer.
  countingWriter(Writer& dst, const StreamLimits& limits, base::Clock& clock = base::SystemClock(),
                 CallView calls = CallView::Chat)
      : dst_(dst),
        clock_(clock),
        holdBytes_(limits.holdBytes),
        holdTime_(limits.holdTime),
        calls_(calls),
        held_(limits.holdBytes - 1, [this](std::string_view p, const Step& step) { return releaseHead(p, step); }),
        tail_(limits.tailHoldLimit, [this](std::string_view p, const Step& step) { return tailPast(p, step); }) {}
  countingWriter(const countingWriter&) = delete;
  countingWriter& operator=(const countingWriter&) = delete;

  // Passes p on once the head is released; until then holds it, releasing
  // when the hold fills, a step shows the client something
  // (stepShowsContent) or the hold's time is up. From the answer's finish
  // on, while no step has shown the client anything, every line is held
  // back whatever the head did (the tail): the walk judges the whole
  // answer first, and a blank one must not reach the client as a finished
  // turn. A write that fails the destination is counted as nothing
  // accepted; a write the full tail refuses fails with ErrHoldFull.
  base::Error Write(std::string_view p) override;
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const StreamStep>& step) override;
  // How long the held head may still wait (zero or less: its time is up);
  // none while nothing is held or the head is released.
  std::optional<base::Duration> holdLeft() const;
  // Releases the held head once its time is up; a failed write is kept and
  // returned by the writes after it. The tail stays held.
  void releaseIfDue();
  // Writes the held bytes, the head's and then the tail's, and opens the
  // writer: the walk has accepted the attempt's answer.
  base::Error release();
  // Ends the hold's time of this attempt, so that the next attempt's head
  // is held for a time of its own.
  void settle();
  // Forgets the held bytes (and a failed release by time) while nothing has
  // reached the destination; does nothing after that, when no other
  // attempt follows.
  void discard();
  // Bytes the destination accepted so far.
  int64_t sent() const { return n_; }
  // Whether the destination has failed a write: the client went away or
  // stopped reading. Kept through discard.
  bool destinationFailed() const { return dstFailed_; }

 private:
  base::Error writeDst(std::string_view p, const std::shared_ptr<const StreamStep>& step);
  // Writes a hold (the head's or the tail's), then p, each counted as the
  // destination takes it.
  base::Error writeHeld(internal::streamHold& hold, std::string_view p = {}, const Step& step = {});
  // Opens the writer: the held head goes out, then p.
  base::Error releaseHead(std::string_view p = {}, const Step& step = {});
  // The tail's over-limit action: what it holds is judged as it stands. An
  // answer it shows the client is too long to hold and goes on as it
  // comes, as a long attempt does; one that shows nothing so far ends with
  // what is held (ErrHoldFull), and the walk judges it.
  base::Error tailPast(std::string_view p, const Step& step);

  Writer& dst_;
  base::Clock& clock_;
  const int64_t holdBytes_;
  const base::Duration holdTime_;
  const CallView calls_;
  int64_t n_ = 0;
  // The head: at most holdBytes - 1 bytes; the write that would reach
  // holdBytes releases it.
  internal::streamHold held_;
  bool open_ = false;
  // A step of this attempt has shown the client something.
  bool shown_ = false;
  // The lines from a finish that came before anything was shown, until the
  // walk releases them; at most the limits' tailHoldLimit.
  internal::streamHold tail_;
  bool tailHeld_ = false;
  // When the held head must go out, as the clock's monotonic reading; set
  // with its first byte.
  std::optional<base::Duration> holdUntil_;
  base::Error err_;
  bool dstFailed_ = false;
};

namespace internal {
// The attempt's context that carries the walk's head hold to the relay.
// out must outlive every use of the context.
base::Context withHeadHold(const base::Context& ctx, countingWriter& out);
// The head hold ctx carries; nullptr when none.
countingWriter* headHoldOf(const base::Context& ctx);

class streamAttemptWriter final : public Writer {
 public:
  // limit of 0 or less buffers nothing.
  streamAttemptWriter(Writer& dst, int64_t limit)
      : dst_(dst),
        buffer_(limit, [this](std::string_view p, const std::shared_ptr<const StreamStep>& step) {
          return overflow(p, step);
        }) {}
  streamAttemptWriter(const streamAttemptWriter&) = delete;
  streamAttemptWriter& operator=(const streamAttemptWriter&) = delete;

  // Buffers p (with its step) while the buffer stays within the limit;
  // past it, commits and passes everything on from then on.
  base::Error Write(std::string_view p) override;
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const StreamStep>& step) override;
  // Passes the buffer on, its lines with their steps, once; later calls
  // succeed and do nothing.
  base::Error commit();
  base::Error Commit() { return commit(); }
  bool committed() const { return committed_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  // The buffer's over-limit action: too long to keep for a failover, the
  // attempt streams from here on.
  base::Error overflow(std::string_view p, const std::shared_ptr<const StreamStep>& step);

  Writer& dst_;
  streamHold buffer_;
  bool committed_ = false;
};
}  // namespace internal

}  // namespace vastolin::ai
