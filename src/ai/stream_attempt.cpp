#include "ai/stream_attempt.h"

#include <utility>

namespace vastolin::ai {

bool hasContentDelta(std::string_view b) {
  const size_t end = b.rfind("\n\n");
  if (end == std::string_view::npos) return false;
  // Only complete events count: a content text cut off by the write that
  // ends the held bytes could still turn out empty.
  const std::string_view events = b.substr(0, end);
  if (events.find(R"("tool_calls":[)") != std::string_view::npos) return true;
  constexpr std::string_view kContent = R"("content":")";
  for (size_t at = events.find(kContent); at != std::string_view::npos; at = events.find(kContent, at + 1)) {
    const size_t next = at + kContent.size();
    if (next < events.size() && events[next] != '"') return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// countingWriter

countingWriter::~countingWriter() {
  std::unique_ptr<base::Timer> stale;
  {
    std::lock_guard lock(mu_);
    stale = stopTimerLocked();
  }
  // Destroying the timer stops it and waits for a callback that is already
  // running; the callback finds its generation stale and leaves.
  stale.reset();
}

base::Error countingWriter::writeDstLocked(std::string_view p) {
  // The destination writes all or fails; a failure is read as nothing
  // accepted, so a refused write never counts as output.
  base::Error err = dst_.Write(p);
  if (err)
    dstFailed_ = true;
  else
    n_ += static_cast<int64_t>(p.size());
  return err;
}

base::Error countingWriter::Write(std::string_view p) {
  std::unique_lock lock(mu_);
  if (err_) return err_;
  const int64_t holdBytes = streamHoldBytes.load();
  const base::Duration holdTime = streamHoldTime.load();
  if (open_ || (holdBytes <= 0 && holdTime <= base::Duration::zero())) return writeDstLocked(p);

  if (held_.empty() && holdTime > base::Duration::zero() && !timer_) {
    const uint64_t gen = ++gen_;
    timer_ = base::Timer::AfterFunc(holdTime, [this, gen] { expire(gen); });
  }
  held_.append(p);
  if (static_cast<int64_t>(held_.size()) >= holdBytes || hasContentDelta(held_)) {
    if (base::Error err = releaseLocked()) return err;
  }
  return base::Error();
}

void countingWriter::expire(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_ || !timer_ || open_) return;
  if (base::Error err = releaseLocked()) err_ = std::move(err);
}

base::Error countingWriter::releaseLocked() {
  open_ = true;
  if (held_.empty()) return base::Error();
  std::string out = std::move(held_);
  held_.clear();
  return writeDstLocked(out);
}

base::Error countingWriter::release() {
  std::lock_guard lock(mu_);
  return releaseLocked();
}

std::unique_ptr<base::Timer> countingWriter::stopTimerLocked() {
  if (!timer_) return nullptr;
  ++gen_;
  return std::move(timer_);
}

void countingWriter::settle() {
  std::unique_ptr<base::Timer> stale;
  {
    std::lock_guard lock(mu_);
    stale = stopTimerLocked();
  }
  stale.reset();
}

void countingWriter::discard() {
  std::lock_guard lock(mu_);
  if (n_ > 0) return;
  held_.clear();
  open_ = false;
  err_ = base::Error();
}

int64_t countingWriter::sent() const {
  std::lock_guard lock(mu_);
  return n_;
}

bool countingWriter::destinationFailed() const {
  std::lock_guard lock(mu_);
  return dstFailed_;
}

// ---------------------------------------------------------------------------
// streamAttemptWriter

base::Error streamAttemptWriter::Write(std::string_view p) {
  if (committed_) return dst_.Write(p);
  if (static_cast<int64_t>(buffer_.size() + p.size()) <= limit_) {
    buffer_.append(p);
    return base::Error();
  }
  // Too long to keep for a failover: from here on the attempt streams.
  if (base::Error err = commit()) return err;
  return dst_.Write(p);
}

base::Error streamAttemptWriter::commit() {
  if (committed_) return base::Error();
  committed_ = true;
  if (buffer_.empty()) return base::Error();
  std::string out = std::move(buffer_);
  buffer_.clear();
  return dst_.Write(out);
}

}  // namespace vastolin::ai
