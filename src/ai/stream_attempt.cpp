#include "ai/stream_attempt.h"

#include <utility>

namespace vastolin::ai {

using namespace internal;

namespace {

// Whether the JSON string text from s[i] (just after its opening quote)
// holds more than white space before its closing quote. Escapes other than
// \n, \r and \t count as text, which only releases the head sooner.
bool nonBlankJSONText(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return false;
    if (c == ' ') {
      ++i;
    } else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r' || s[i + 1] == 't')) {
      i += 2;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace internal {
bool hasContentDelta(std::string_view b) {
  const size_t end = b.rfind("\n\n");
  if (end == std::string_view::npos) return false;
  // Only complete events count: a content text cut off by the write that
  // ends the held bytes could still turn out empty.
  const std::string_view events = b.substr(0, end);
  if (events.find(R"("tool_calls":[)") != std::string_view::npos) return true;
  constexpr std::string_view kContent = R"("content":")";
  for (size_t at = events.find(kContent); at != std::string_view::npos; at = events.find(kContent, at + 1)) {
    // White space alone is no answer yet: a blank answer held whole can
    // still be refused and the walk go on.
    if (nonBlankJSONText(events, at + kContent.size())) return true;
  }
  return false;
}
}  // namespace internal

// ---------------------------------------------------------------------------
// countingWriter

base::Error countingWriter::writeDst(std::string_view p) {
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
  if (err_) return err_;
  if (open_ || (holdBytes_ <= 0 && holdTime_ <= base::Duration::zero())) return writeDst(p);

  const base::Duration now = clock_.Monotonic();
  if (held_.empty() && holdTime_ > base::Duration::zero() && !holdUntil_) holdUntil_ = now + holdTime_;
  held_.append(p);
  // A write that comes once the time is up goes out with the head.
  const bool due = holdUntil_ && now >= *holdUntil_;
  if (static_cast<int64_t>(held_.size()) >= holdBytes_ || hasContentDelta(held_) || due) return release();
  return base::Error();
}

std::optional<base::Duration> countingWriter::holdLeft() const {
  if (open_ || held_.empty() || !holdUntil_) return std::nullopt;
  return *holdUntil_ - clock_.Monotonic();
}

void countingWriter::releaseIfDue() {
  const std::optional<base::Duration> left = holdLeft();
  if (!left || *left > base::Duration::zero()) return;
  if (base::Error err = release()) err_ = std::move(err);
}

base::Error countingWriter::release() {
  open_ = true;
  if (held_.empty()) return base::Error();
  std::string out = std::move(held_);
  held_.clear();
  return writeDst(out);
}

void countingWriter::settle() { holdUntil_.reset(); }

void countingWriter::discard() {
  if (n_ > 0) return;
  held_.clear();
  open_ = false;
  err_ = base::Error();
}

namespace {
const base::ContextKey<countingWriter*> kHeadHoldKey{"ai head hold"};
}  // namespace

namespace internal {
base::Context withHeadHold(const base::Context& ctx, countingWriter& out) {
  return base::WithValue(ctx, kHeadHoldKey, &out);
}

countingWriter* headHoldOf(const base::Context& ctx) {
  countingWriter* const* out = ctx.Value(kHeadHoldKey);
  return out == nullptr ? nullptr : *out;
}
}  // namespace internal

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
