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

void heldPieces::add(std::string_view bytes, const std::shared_ptr<const StreamStep>& step) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  if (step == nullptr && !pieces_.empty() && pieces_.back().step == nullptr) {
    pieces_.back().bytes.append(bytes);
    return;
  }
  pieces_.push_back(piece{std::string(bytes), step});
}

base::Error heldPieces::writeTo(Writer& dst) {
  std::vector<piece> pieces = std::move(pieces_);
  clear();
  for (const piece& p : pieces) {
    base::Error err = p.step != nullptr ? dst.WriteLine(p.bytes, p.step) : dst.Write(p.bytes);
    if (err) return err;
  }
  return base::Error();
}

void heldPieces::clear() {
  pieces_.clear();
  bytes_ = 0;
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
    tail_.add(p, step);
    return base::Error();
  }
  if (open_ || (holdBytes_ <= 0 && holdTime_ <= base::Duration::zero())) return writeDst(p, step);

  const base::Duration now = clock_.Monotonic();
  if (held_.empty() && holdTime_ > base::Duration::zero() && !holdUntil_) holdUntil_ = now + holdTime_;
  held_.add(p, step);
  // A write that comes once the time is up goes out with the head.
  const bool due = holdUntil_ && now >= *holdUntil_;
  if (static_cast<int64_t>(held_.size()) >= holdBytes_ || shows || due) return releaseHead();
  return base::Error();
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

base::Error countingWriter::writeHeld(heldPieces& pieces) {
  if (pieces.empty()) return base::Error();
  heldPieces held = std::move(pieces);
  pieces.clear();
  // Counted as the destination takes each piece.
  struct counted final : Writer {
    countingWriter& w;
    explicit counted(countingWriter& o) : w(o) {}
    base::Error Write(std::string_view p) override { return w.writeDst(p, nullptr); }
    base::Error WriteLine(std::string_view p, const std::shared_ptr<const StreamStep>& step) override {
      return w.writeDst(p, step);
    }
  } sink(*this);
  return held.writeTo(sink);
}

base::Error countingWriter::releaseHead() {
  open_ = true;
  return writeHeld(held_);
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
  auto pass = [&] { return step != nullptr ? dst_.WriteLine(p, step) : dst_.Write(p); };
  if (committed_) return pass();
  if (static_cast<int64_t>(buffer_.size() + p.size()) <= limit_) {
    buffer_.add(p, step);
    return base::Error();
  }
  // Too long to keep for a failover: from here on the attempt streams.
  if (base::Error err = commit()) return err;
  return pass();
}

base::Error streamAttemptWriter::commit() {
  if (committed_) return base::Error();
  committed_ = true;
  return buffer_.writeTo(dst_);
}

}  // namespace vastolin::ai
