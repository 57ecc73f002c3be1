/*
 * Keeps stream pieces in order within a byte limit until they are written on or dropped. A piece
 * that fits goes through add into pieces_, one that does not goes straight to past_; writeTo
 * drains the pieces into a writer and clear discards them. bytes_ and the process-wide tally must
 * move by the same amounts wherever bytes are taken in or released.
 */
#include "ai/stream_hold.h"

#include <atomic>
#include <utility>

namespace vastolin::ai::internal {

namespace {
std::atomic<int64_t> heldStreamBytes{0};
std::atomic<int64_t> peakHeldStreamBytes{0};
}  // namespace

void streamHold::counted(int64_t n) {
  const int64_t now = heldStreamBytes.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = peakHeldStreamBytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peakHeldStreamBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

base::Error streamHold::add(std::string_view bytes, const std::shared_ptr<const StreamStep>& step) {
  if (static_cast<int64_t>(bytes_ + bytes.size()) > limit_) return past_(bytes, step);
  if (bytes.empty()) return base::Error();
  bytes_ += bytes.size();
  counted(static_cast<int64_t>(bytes.size()));
  if (step == nullptr && !pieces_.empty() && pieces_.back().step == nullptr) {
    pieces_.back().bytes.append(bytes);
    return base::Error();
  }
  pieces_.push_back(piece{std::string(bytes), step});
  return base::Error();
}

base::Error streamHold::writeTo(Writer& dst, std::string_view more, const std::shared_ptr<const StreamStep>& moreStep) {
  std::vector<piece> pieces = std::move(pieces_);
  pieces_.clear();
  // Stepless bytes after a stepless piece go with it, as add would have
  // joined them.
  const bool joined = moreStep == nullptr && !more.empty() && !pieces.empty() && pieces.back().step == nullptr;
  if (joined) pieces.back().bytes.append(more);
  base::Error err;
  for (piece& p : pieces) {
    // After a failed write the loop goes on only to release: the later pieces are dropped
    // unwritten, yet still come off bytes_ and the tally.
    if (!err) err = p.step != nullptr ? dst.WriteLine(p.bytes, p.step) : dst.Write(p.bytes);
    // Forgotten as it goes, so a hold handed on to another never counts twice.
    const size_t n = &p == &pieces.back() && joined ? p.bytes.size() - more.size() : p.bytes.size();
    // The joined bytes of more were never counted: "ab" held and joined by "c" is written as 3
    // bytes but takes off 2.
    bytes_ -= n;
    counted(-static_cast<int64_t>(n));
    std::string().swap(p.bytes);
  }
  if (err || more.empty() || joined) return err;
  return moreStep != nullptr ? dst.WriteLine(more, moreStep) : dst.Write(more);
}

void streamHold::clear() {
  counted(-static_cast<int64_t>(bytes_));
  pieces_.clear();
  bytes_ = 0;
}

int64_t streamHold::heldNow() { return heldStreamBytes.load(std::memory_order_relaxed); }
int64_t streamHold::peak() { return peakHeldStreamBytes.load(std::memory_order_relaxed); }
void streamHold::resetPeak() { peakHeldStreamBytes.store(heldNow(), std::memory_order_relaxed); }

}  // namespace vastolin::ai::internal
