// The one shape in which a streamed walk holds an upstream's bytes back
// from the client: a streamHold keeps the bytes with the steps of their
// lines, in order, never more than the limit it was built with, and a piece
// that would take it past that limit goes to the over-limit action it was
// built with, which decides what becomes of the piece and of what is held
// (pass everything on, or refuse the piece with ErrHoldFull so the attempt
// ends at what is held). A hold cannot be made without both, so no hold of
// stream bytes grows without a bound.
//
// Each held byte is also counted in a process-wide tally of the stream
// bytes held at once and its peak, which tests and benchmarks read.
//
// Thread safety: a hold belongs to its request's task alone; the tally is
// atomic and may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/types.h"
#include "base/error.h"

namespace vastolin::ai::internal {

// The over-limit action's refusal: the hold is full and keeps what it has;
// the relay ends the attempt there, which the walk judges by what it holds.
inline const base::Error ErrHoldFull = base::Error::New("stream hold full");

class streamHold {
 public:
  // Gets the piece that did not fit; the hold holds nothing of it.
  using overLimit = std::function<base::Error(std::string_view bytes, const std::shared_ptr<const StreamStep>& step)>;

  // A limit below 0 holds nothing: every piece goes to past.
  streamHold(int64_t limit, overLimit past) : limit_(limit), past_(std::move(past)) {}
  streamHold(const streamHold&) = delete;
  streamHold& operator=(const streamHold&) = delete;
  ~streamHold() { clear(); }

  // Holds the piece (bytes without a step join the piece before them) while
  // the hold stays within its limit; else the result is the action's.
  base::Error add(std::string_view bytes, const std::shared_ptr<const StreamStep>& step);
  // Writes every piece to dst in order, each line with its step, then more
  // (with moreStep) as if it had been held last, and forgets them, each as
  // it is written; stops at the first failed write.
  base::Error writeTo(Writer& dst, std::string_view more = {}, const std::shared_ptr<const StreamStep>& moreStep = {});
  void clear();
  size_t size() const { return bytes_; }
  bool empty() const { return pieces_.empty(); }

  // Stream bytes every hold of the process holds now, and the most they
  // held at once since resetPeak.
  static int64_t heldNow();
  static int64_t peak();
  static void resetPeak();

 private:
  struct piece {
    std::string bytes;
    std::shared_ptr<const StreamStep> step;
  };
  void counted(int64_t n);

  const int64_t limit_;
  const overLimit past_;
  std::vector<piece> pieces_;
  size_t bytes_ = 0;
};

}  // namespace vastolin::ai::internal
