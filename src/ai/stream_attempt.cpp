#include "ai/stream_attempt.h"

#include <utility>

#include "ai/answer_reader.h"
#include "base/text.h"

namespace vastolin::ai {

using namespace internal;

namespace internal {
bool stepShowsContent(const StreamStep& step, CallView calls) {
  if (!base::TrimSpace(step.Text).empty() || !base::TrimSpace(step.Refusal).empty()) return true;
  if (step.FinishReason == kFinishLength || step.FinishReason == kFinishContentFilter) return true;
  // A fragment holds a piece of the arguments at most, which an Anthropic
  // client is never shown before they are whole.
  if (calls == CallView::Anthropic) return false;
  for (const CallStep& s : step.Calls)
    if (CallShownIn(StepCall(s), calls)) return true;
  return false;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// countingWriter

base::Error countingWriter::writeDst(std::string_view p, const std::shared_ptr<const StreamStep>& step) {
  // The destination writes all or fails; a failure is read as nothing
  // accepted, so a refused write never counts as output.
  base::Error err = step != nullptr ? dst_.WriteLine(p, step) : dst_.Write(p);
  if (err)
    dstFailed_ = true;
  else
    n_ += static_cast<int64_t>(p.size());
  return err;
}

base::Error countingWriter::Write(std::string_view p) { return WriteLine(p, nullptr); }

base::Error countingWriter::WriteLine(std::string_view p, const std::shared_ptr<const StreamStep>& step) {
  if (err_) return err_;
  const bool shows = step != nullptr && stepShowsContent(*step, calls_);
  shown_ = shown_ || shows;
  // A finish before anything was shown may end a blank answer: it and all
  // after it wait for the walk's judgement, however much of the head (a
  // thinking model's reasoning, white space) went out.
  if (tailHeld_ || (!shown_ && step != nullptr && !step->FinishReason.empty())) {
    tailHeld_ = true;
    return tail_.add(p, step);
  }
  if (open_ || (holdBytes_ <= 0 && holdTime_ <= base::Duration::zero())) return writeDst(p, step);

  const base::Duration now = clock_.Monotonic();
  if (held_.empty() && holdTime_ > base::Duration::zero() && !holdUntil_) holdUntil_ = now + holdTime_;
  // A write that comes once the time is up goes out with the head.
  const bool due = holdUntil_ && now >= *holdUntil_;
  if (shows || due) return releaseHead(p, step);
  // A full head goes out with p (its over-limit action).
  return held_.add(p, step);
}

std::optional<base::Duration> countingWriter::holdLeft() const {
  if (open_ || held_.empty() || !holdUntil_) return std::nullopt;
  return *holdUntil_ - clock_.Monotonic();
}

void countingWriter::releaseIfDue() {
  const std::optional<base::Duration> left = holdLeft();
  if (!left || *left > base::Duration::zero()) return;
  if (base::Error err = releaseHead()) err_ = std::move(err);
}

base::Error countingWriter::writeHeld(streamHold& hold, std::string_view p, const Step& step) {
  // Counted as the destination takes each piece.
  struct counted final : Writer {
    countingWriter& w;
    explicit counted(countingWriter& o) : w(o) {}
    base::Error Write(std::string_view p) override { return w.writeDst(p, nullptr); }
    base::Error WriteLine(std::string_view p, const std::shared_ptr<const StreamStep>& step) override {
      return w.writeDst(p, step);
    }
  } sink(*this);
  return hold.writeTo(sink, p, step);
}

base::Error countingWriter::releaseHead(std::string_view p, const Step& step) {
  open_ = true;
  return writeHeld(held_, p, step);
}

base::Error countingWriter::tailPast(std::string_view p, const Step& step) {
  if (!shown_) return ErrHoldFull;
  tailHeld_ = false;
  if (base::Error err = releaseHead()) return err;
  return writeHeld(tail_, p, step);
}

base::Error countingWriter::release() {
  if (base::Error err = releaseHead()) return err;
  tailHeld_ = false;
  return writeHeld(tail_);
}

void countingWriter::settle() { holdUntil_.reset(); }

void countingWriter::discard() {
  if (n_ > 0) return;
  held_.clear();
  open_ = false;
  err_ = base::Error();
  shown_ = false;
  tail_.clear();
  tailHeld_ = false;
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

base::Error streamAttemptWriter::Write(std::string_view p) { return WriteLine(p, nullptr); }

base::Error streamAttemptWriter::WriteLine(std::string_view p, const std::shared_ptr<const StreamStep>& step) {
  if (committed_) return step != nullptr ? dst_.WriteLine(p, step) : dst_.Write(p);
  return buffer_.add(p, step);
}

base::Error streamAttemptWriter::overflow(std::string_view p, const std::shared_ptr<const StreamStep>& step) {
  // Too long to keep for a failover: from here on the attempt streams.
  if (base::Error err = commit()) return err;
  return step != nullptr ? dst_.WriteLine(p, step) : dst_.Write(p);
}

base::Error streamAttemptWriter::commit() {
  if (committed_) return base::Error();
  committed_ = true;
  return buffer_.writeTo(dst_);
}

}  // namespace vastolin::ai
