#include "ai/stream_attempt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/answer_reader.h"
#include "ai/fake_stream.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using namespace std::chrono_literals;
using testing::ContentEvent;
using testing::kRoleEvent;
using testing::StampedWriter;
using Strings = std::vector<std::string>;

// The hold limits of the writers a test makes after Hold.
class HoldLimits : public ::testing::Test {
 protected:
  void Hold(int64_t bytes, base::Duration time) {
    limits.holdBytes = bytes;
    limits.holdTime = time;
  }
  StreamLimits limits;
};

// The step the answer reader reads in a chunk payload.
std::shared_ptr<const StreamStep> StepOf(std::string_view payload) {
  StreamAnswerReader reader;
  auto step = reader.Read(payload);
  EXPECT_TRUE(step) << payload;
  return std::make_shared<const StreamStep>(step ? *step : StreamStep{});
}

// The data line of an event and the step its payload reads as.
struct SteppedLine {
  std::string line;
  std::shared_ptr<const StreamStep> step;
};
SteppedLine Stepped(std::string_view payload) {
  return {"data: " + std::string(payload) + "\n", StepOf(payload)};
}

// Keeps every write with whether a step came with it.
class StepRecorder : public Writer {
 public:
  base::Error Write(std::string_view data) override {
    writes.push_back({std::string(data), nullptr});
    return base::Error();
  }
  base::Error WriteLine(std::string_view line, const std::shared_ptr<const StreamStep>& step) override {
    writes.push_back({std::string(line), step});
    return base::Error();
  }
  std::vector<SteppedLine> writes;
};

// What lets a held head go, by the blank rule's terms, in each view: a
// chat or Responses client is shown a call's fragment once the call has a
// name; an Anthropic client only the whole call, which no fragment is.
TEST(StepShowsContent, WhatTheBlankRuleCountsInTheRequestsView) {
  struct Case {
    const char* name;
    std::string payload;
    bool chat;       // Chat and Responses
    bool anthropic;
  };
  const std::vector<Case> cases = {
      {"role chunk with an empty content text", R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
       false, false},
      {"content text", R"({"choices":[{"delta":{"content":"hi"}}]})", true, true},
      // The step is read from the chunk, not from its bytes.
      {"blank after the colon", R"({"choices":[{"delta":{"content": "hi"}}]})", true, true},
      {"content null", R"({"choices":[{"delta":{"content":null}}]})", false, false},
      {"white space only", R"({"choices":[{"delta":{"content":" \n\t\r "}}]})", false, false},
      {"NULs only", R"({"choices":[{"delta":{"content":"\u0000 \u0000"}}]})", false, false},
      // The escape text is what the model wrote.
      {"the escape text of a NUL", R"({"choices":[{"delta":{"content":"\u0000 \\u0000"}}]})", true, true},
      {"text after white space", R"({"choices":[{"delta":{"content":" \n x"}}]})", true, true},
      {"an escape other than white space", R"({"choices":[{"delta":{"content":"\u0041"}}]})", true, true},
      {"text parts", R"({"choices":[{"delta":{"content":[{"type":"text","text":"hi"}]}}]})", true, true},
      {"a part that is no text", R"({"choices":[{"delta":{"content":[{"type":"image_url","text":"hi"}]}}]})",
       false, false},
      {"a refusal part", R"({"choices":[{"delta":{"content":[{"type":"refusal","refusal":"no"}]}}]})", true, true},
      {"a refusal", R"({"choices":[{"delta":{"refusal":"no"}}]})", true, true},
      {"a blank refusal", R"({"choices":[{"delta":{"refusal":" "}}]})", false, false},
      {"reasoning only", R"({"choices":[{"delta":{"reasoning_content":"thinking"}}]})", false, false},
      {"a call's fragment with its name",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":""}}]}}]})",
       true, false},
      {"a call's fragment of another type", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"custom":{}}]}}]})",
       true, false},
      // Nothing a client could run: the answer may still be blank.
      {"a call's fragment without a name", R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", false, false},
      {"a call's arguments without a name",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", false, false},
      {"a tool-call entry that is no object", R"({"choices":[{"delta":{"tool_calls":[null]}}]})", false, false},
      {"text of a choice other than index 0", R"({"choices":[{"index":1,"delta":{"content":"hi"}}]})", false, false},
      {"the finish and the counts", R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})",
       false, false},
      // A cut or filtered answer is never blank, whatever it holds.
      {"the budget's finish", R"({"choices":[{"delta":{},"finish_reason":"length"}]})", true, true},
      {"the budget's finish in other words", R"({"choices":[{"delta":{},"finish_reason":"max_tokens"}]})", true, true},
      {"the content filter's finish", R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})", true, true},
  };
  for (const auto& c : cases) {
    const std::shared_ptr<const StreamStep> step = StepOf(c.payload);
    EXPECT_EQ(stepShowsContent(*step, CallView::Chat), c.chat) << c.name;
    EXPECT_EQ(stepShowsContent(*step, CallView::Responses), c.chat) << c.name;
    EXPECT_EQ(stepShowsContent(*step, CallView::Anthropic), c.anthropic) << c.name;
  }
}

TEST_F(HoldLimits, HeadIsHeldUntilSizeOrContentThenPassesStraight) {
  Hold(2048, 0s);  // no timer: only size and content release
  {
    StampedWriter dst;
    countingWriter w(dst, limits);
    const std::string k(1000, 'x');
    EXPECT_FALSE(w.Write(k));
    EXPECT_FALSE(w.Write(k));
    EXPECT_EQ(w.sent(), 0);
    EXPECT_TRUE(dst.Writes().empty());
    EXPECT_FALSE(w.Write(k));  // 3000 held bytes: released in one write
    EXPECT_FALSE(w.Write("tail"));
    EXPECT_EQ(dst.Writes(), (Strings{k + k + k, "tail"}));
    EXPECT_EQ(w.sent(), 3004);
  }
  {
    // Content shows in a line's step, never in bytes written without one;
    // the held lines go on with their steps.
    StepRecorder dst;
    countingWriter w(dst, limits);
    const SteppedLine role = Stepped(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})");
    const SteppedLine hi = Stepped(R"({"choices":[{"delta":{"content":"hi"}}]})");
    EXPECT_FALSE(w.WriteLine(role.line, role.step));
    EXPECT_FALSE(w.Write("\n"));
    EXPECT_FALSE(w.Write(ContentEvent("bytes")));
    EXPECT_EQ(w.sent(), 0);
    EXPECT_TRUE(dst.writes.empty());
    EXPECT_FALSE(w.WriteLine(hi.line, hi.step));
    ASSERT_EQ(dst.writes.size(), 3u);
    EXPECT_EQ(dst.writes[0].line, role.line);
    EXPECT_EQ(dst.writes[0].step, role.step);
    EXPECT_EQ(dst.writes[1].line, "\n" + ContentEvent("bytes"));
    EXPECT_EQ(dst.writes[1].step, nullptr);
    EXPECT_EQ(dst.writes[2].line, hi.line);
    EXPECT_EQ(dst.writes[2].step, hi.step);
    EXPECT_EQ(w.sent(), static_cast<int64_t>(role.line.size() + 1 + ContentEvent("bytes").size() + hi.line.size()));
    // Open now: each line goes straight on, with its step.
    EXPECT_FALSE(w.WriteLine(role.line, role.step));
    ASSERT_EQ(dst.writes.size(), 4u);
    EXPECT_EQ(dst.writes[3].step, role.step);
  }
  {
    // Both limits off: nothing is held.
    Hold(0, 0s);
    StampedWriter dst;
    countingWriter w(dst, limits);
    EXPECT_FALSE(w.Write(kRoleEvent));
    EXPECT_EQ(dst.Writes(), (Strings{kRoleEvent}));
    EXPECT_EQ(w.sent(), static_cast<int64_t>(kRoleEvent.size()));
  }
}

// The writer asks the hold's question in the view it was made for: a
// named call's fragment lets a chat client's head go, not an Anthropic
// client's, whose head waits for the text after it.
TEST_F(HoldLimits, TheHeadGoesAtWhatTheRequestsClientIsShown) {
  Hold(2048, 0s);
  const SteppedLine call = Stepped(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{"}}]}}]})");
  const SteppedLine text = Stepped(R"({"choices":[{"delta":{"content":"hi"}}]})");
  for (const CallView view : {CallView::Chat, CallView::Anthropic}) {
    SCOPED_TRACE(view == CallView::Chat ? "chat" : "anthropic");
    StepRecorder dst;
    countingWriter w(dst, limits, base::SystemClock(), view);
    EXPECT_FALSE(w.WriteLine(call.line, call.step));
    EXPECT_EQ(dst.writes.size(), view == CallView::Chat ? 1u : 0u);
    EXPECT_FALSE(w.WriteLine(text.line, text.step));
    EXPECT_EQ(dst.writes.size(), 2u);
  }
}

TEST_F(HoldLimits, TheHoldsTimeRunsFromTheFirstHeldByte) {
  base::FakeClock clock;
  {
    Hold(2048, 10min);
    StampedWriter dst;
    countingWriter w(dst, limits, clock);
    EXPECT_FALSE(w.holdLeft());  // nothing held yet
    clock.Advance(1min);          // time before the first byte does not count
    ASSERT_FALSE(w.Write(kRoleEvent));
    EXPECT_EQ(w.holdLeft(), base::Duration(10min));
    clock.Advance(4min);
    EXPECT_EQ(w.holdLeft(), base::Duration(6min));
    // Not yet due: nothing goes out.
    w.releaseIfDue();
    ASSERT_FALSE(w.Write("more"));
    EXPECT_TRUE(dst.Writes().empty());
    // Released by the walk: no time is left to wait for.
    ASSERT_FALSE(w.release());
    EXPECT_FALSE(w.holdLeft());
    EXPECT_EQ(dst.Writes(), (Strings{kRoleEvent + "more"}));
  }
  {
    // Once the time is up the head goes out, at the relay's word or with
    // the next write, and the writer stays open.
    Hold(2048, 30ms);
    StampedWriter byWord, byWrite;
    countingWriter w1(byWord, limits, clock), w2(byWrite, limits, clock);
    ASSERT_FALSE(w1.Write(kRoleEvent));
    ASSERT_FALSE(w2.Write(kRoleEvent));
    clock.Advance(30ms - 1ns);
    w1.releaseIfDue();
    EXPECT_TRUE(byWord.Writes().empty()) << "released before its time";
    clock.Advance(1ns);
    EXPECT_EQ(w1.holdLeft(), base::Duration::zero());
    w1.releaseIfDue();
    EXPECT_EQ(byWord.Writes(), (Strings{kRoleEvent}));
    EXPECT_EQ(w1.sent(), static_cast<int64_t>(kRoleEvent.size()));
    EXPECT_FALSE(w1.holdLeft());
    ASSERT_FALSE(w1.Write("next"));
    EXPECT_EQ(byWord.Writes(), (Strings{kRoleEvent, "next"}));
    ASSERT_FALSE(w2.Write("next"));
    EXPECT_EQ(byWrite.Writes(), (Strings{kRoleEvent + "next"}));
  }
}

TEST_F(HoldLimits, AFailedReleaseByTimeFailsLaterWritesUntilDiscarded) {
  base::FakeClock clock;
  Hold(2048, 20ms);
  StampedWriter dst;
  const base::Error gone = base::Error::New("client went away");
  dst.FailWith(gone);
  countingWriter w(dst, limits, clock);
  ASSERT_FALSE(w.Write(kRoleEvent));
  clock.Advance(20ms);
  // The release fails; every later write reports it.
  w.releaseIfDue();
  EXPECT_TRUE(w.Write("x").SameAs(gone));
  EXPECT_TRUE(w.Write("x").SameAs(gone));
  EXPECT_EQ(w.sent(), 0);
  // A new attempt starts clean while nothing was sent.
  w.settle();
  w.discard();
  dst.FailWith(base::Error());
  EXPECT_FALSE(w.Write("y"));
  EXPECT_EQ(w.sent(), 0);
  EXPECT_FALSE(w.release());
  EXPECT_EQ(dst.Writes(), (Strings{"y"}));
}

TEST_F(HoldLimits, ASettledAttemptsTimeNeverCountsForTheNext) {
  base::FakeClock clock;
  Hold(2048, 10min);
  StampedWriter dst;
  countingWriter w(dst, limits, clock);
  ASSERT_FALSE(w.Write("first attempt"));
  clock.Advance(20ms);
  w.settle();
  w.discard();
  ASSERT_FALSE(w.Write("second attempt"));
  // The second head is held for the whole time from its own first byte,
  // not for what the first attempt's time had left.
  EXPECT_EQ(w.holdLeft(), base::Duration(10min));
  EXPECT_TRUE(dst.Writes().empty());
}

// A finish that comes before anything was shown to the view's client may
// end a blank answer: it and everything after it wait for the walk, even
// once the head went out by its time (the fake clock's), and only the
// walk's release lets them go. A finish after something was shown, or one
// that is itself shown (a cut), passes straight on.
TEST_F(HoldLimits, AFinishBeforeAnythingShownWaitsForTheWalk) {
  base::FakeClock clock;
  Hold(2048, 250ms);
  const SteppedLine thought = Stepped(R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})");
  const SteppedLine stop = Stepped(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const SteppedLine cut = Stepped(R"({"choices":[{"delta":{},"finish_reason":"length"}]})");
  const SteppedLine call = Stepped(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"7"}}]}}]})");
  const std::string done = "data: [DONE]\n";
  struct Case {
    const char* name;
    CallView view;
    std::vector<SteppedLine> after;  // the lines after the head, the finish among them, then the end marker
    size_t passed;                   // how many of them pass before the walk's release
  };
  const SteppedLine end{done, nullptr};
  const std::vector<Case> cases = {
      {"reasoning, then the finish", CallView::Chat, {stop, end}, 0},
      {"a call a chat client is shown, then the finish", CallView::Chat, {call, stop, end}, 3},
      {"the same call for an Anthropic client", CallView::Anthropic, {call, stop, end}, 1},
      {"a cut", CallView::Chat, {cut, end}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRecorder dst;
    countingWriter w(dst, limits, clock, c.view);
    ASSERT_FALSE(w.WriteLine(thought.line, thought.step));
    clock.Advance(250ms);
    w.releaseIfDue();
    ASSERT_EQ(dst.writes.size(), 1u) << "the head goes by its time";
    int64_t passedBytes = static_cast<int64_t>(thought.line.size());
    for (size_t k = 0; k < c.after.size(); ++k) {
      const SteppedLine& l = c.after[k];
      ASSERT_FALSE(l.step != nullptr ? w.WriteLine(l.line, l.step) : w.Write(l.line));
      if (k < c.passed) passedBytes += static_cast<int64_t>(l.line.size());
    }
    EXPECT_EQ(dst.writes.size(), 1 + c.passed);
    EXPECT_EQ(w.sent(), passedBytes);
    // Another due time releases the head only.
    clock.Advance(1s);
    w.releaseIfDue();
    EXPECT_EQ(dst.writes.size(), 1 + c.passed);
    // The walk accepts the answer: the rest goes out, in order.
    ASSERT_FALSE(w.release());
    ASSERT_EQ(dst.writes.size(), c.after.size() + 1);
    for (size_t k = 0; k < c.after.size(); ++k) EXPECT_EQ(dst.writes[k + 1].line, c.after[k].line);
  }

  // A walk that goes on to another attempt forgets the held finish with
  // the rest, while nothing reached the destination.
  StepRecorder dst;
  countingWriter w(dst, limits, clock);
  ASSERT_FALSE(w.WriteLine(stop.line, stop.step));
  w.settle();
  w.discard();
  const SteppedLine hi = Stepped(R"({"choices":[{"delta":{"content":"hi"}}]})");
  ASSERT_FALSE(w.WriteLine(hi.line, hi.step));
  ASSERT_FALSE(w.WriteLine(stop.line, stop.step));
  ASSERT_EQ(dst.writes.size(), 2u);
  EXPECT_EQ(dst.writes[0].line, hi.line);
  EXPECT_EQ(dst.writes[1].line, stop.line);
}

// What follows a finish that came before anything was shown is held
// within the tail's limit. Past it, what the tail holds is judged as it
// stands: once it shows the client something, the held head and tail go
// out in order and the rest streams on; while it shows nothing, the piece
// is refused with ErrHoldFull, nothing reaches the client, and the walk may
// still release what is held.
TEST_F(HoldLimits, AFullTailIsJudgedByWhatItHolds) {
  Hold(2048, 0s);
  limits.tailHoldLimit = 300;
  const SteppedLine role = Stepped(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})");
  const SteppedLine stop = Stepped(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  const SteppedLine blank = Stepped(R"({"choices":[{"delta":{"content":" "}}]})");
  const SteppedLine text = Stepped(R"({"choices":[{"delta":{"content":"late text"}}]})");
  for (const bool shows : {true, false}) {
    SCOPED_TRACE(shows ? "text after the finish" : "blank after the finish");
    StepRecorder dst;
    countingWriter w(dst, limits);
    const int64_t base = streamHold::heldNow();
    streamHold::resetPeak();
    std::vector<SteppedLine> written = {role, stop, shows ? text : blank};
    ASSERT_FALSE(w.WriteLine(role.line, role.step));
    ASSERT_FALSE(w.WriteLine(stop.line, stop.step));
    ASSERT_FALSE(w.WriteLine(written[2].line, written[2].step));
    base::Error err;
    // Far more than the tail's limit, if it had none.
    for (int k = 0; k < 50 && !err && dst.writes.empty(); ++k) {
      err = w.WriteLine(blank.line, blank.step);
      written.push_back(blank);
    }
    EXPECT_LE(streamHold::peak() - base, static_cast<int64_t>(role.line.size()) + 300);
    if (shows) {
      EXPECT_FALSE(err);
      ASSERT_EQ(dst.writes.size(), written.size());
      for (size_t k = 0; k < written.size(); ++k) EXPECT_EQ(dst.writes[k].line, written[k].line) << k;
      EXPECT_EQ(streamHold::heldNow(), base);
      ASSERT_FALSE(w.WriteLine(blank.line, blank.step));
      EXPECT_EQ(dst.writes.size(), written.size() + 1) << "open after the tail went";
      continue;
    }
    EXPECT_TRUE(err.Is(ErrHoldFull)) << err.Message();
    EXPECT_TRUE(dst.writes.empty());
    EXPECT_EQ(w.sent(), 0);
    EXPECT_FALSE(w.destinationFailed());
    // The walk accepts what is held: everything but the refused piece.
    ASSERT_FALSE(w.release());
    ASSERT_EQ(dst.writes.size(), written.size() - 1);
    for (size_t k = 0; k + 1 < written.size(); ++k) EXPECT_EQ(dst.writes[k].line, written[k].line) << k;
  }
}

TEST_F(HoldLimits, DiscardForgetsHeldBytesOnlyBeforeOutput) {
  Hold(4, 0s);
  StampedWriter dst;
  countingWriter w(dst, limits);
  ASSERT_FALSE(w.Write("ab"));
  w.discard();
  ASSERT_FALSE(w.Write("cd"));
  EXPECT_EQ(w.sent(), 0);  // "ab" was forgotten, so 2 bytes are held
  ASSERT_FALSE(w.Write("ef"));
  EXPECT_EQ(dst.Writes(), (Strings{"cdef"}));
  // Output has begun: discard changes nothing and writes stay open.
  w.discard();
  ASSERT_FALSE(w.Write("g"));
  EXPECT_EQ(dst.Writes(), (Strings{"cdef", "g"}));
  EXPECT_EQ(w.sent(), 5);
}

TEST(StreamAttemptWriterTest, BuffersUntilCommitThenPassesThrough) {
  StampedWriter dst;
  streamAttemptWriter a(dst, 100);
  ASSERT_FALSE(a.Write("one "));
  ASSERT_FALSE(a.Write("two"));
  EXPECT_TRUE(dst.Writes().empty());
  EXPECT_FALSE(a.commit());
  EXPECT_TRUE(a.committed());
  EXPECT_FALSE(a.commit());  // once only
  ASSERT_FALSE(a.Write("three"));
  EXPECT_EQ(dst.Writes(), (Strings{"one two", "three"}));
}

TEST(StreamAttemptWriterTest, LinesKeepTheirStepsThroughTheBuffer) {
  StepRecorder dst;
  streamAttemptWriter a(dst, 1000);
  const SteppedLine hi = Stepped(R"({"choices":[{"delta":{"content":"hi"}}]})");
  ASSERT_FALSE(a.WriteLine(hi.line, hi.step));
  ASSERT_FALSE(a.Write("\n"));
  ASSERT_FALSE(a.WriteLine(": keep-alive\n", nullptr));
  EXPECT_TRUE(dst.writes.empty());
  ASSERT_FALSE(a.commit());
  ASSERT_FALSE(a.WriteLine(hi.line, hi.step));
  ASSERT_EQ(dst.writes.size(), 3u);
  EXPECT_EQ(dst.writes[0].line, hi.line);
  EXPECT_EQ(dst.writes[0].step, hi.step);
  EXPECT_EQ(dst.writes[1].line, "\n: keep-alive\n");
  EXPECT_EQ(dst.writes[1].step, nullptr);
  EXPECT_EQ(dst.writes[2].step, hi.step);
}

TEST(StreamAttemptWriterTest, PassingTheLimitCommitsAndStreams) {
  StampedWriter dst;
  streamAttemptWriter a(dst, 10);
  ASSERT_FALSE(a.Write("aaaaa"));
  ASSERT_FALSE(a.Write("bbbbb"));  // exactly the limit: still buffered
  EXPECT_TRUE(dst.Writes().empty());
  ASSERT_FALSE(a.Write("c"));
  EXPECT_TRUE(a.committed());
  ASSERT_FALSE(a.Write("d"));
  EXPECT_EQ(dst.Writes(), (Strings{"aaaaabbbbb", "c", "d"}));
}

TEST(StreamAttemptWriterTest, AFailingDestinationFailsCommitAndOverflow) {
  const base::Error gone = base::Error::New("client went away");
  {
    StampedWriter dst;
    dst.FailWith(gone);
    streamAttemptWriter a(dst, 10);
    ASSERT_FALSE(a.Write("abc"));
    EXPECT_TRUE(a.commit().SameAs(gone));
    EXPECT_FALSE(a.commit());
  }
  {
    StampedWriter dst;
    dst.FailWith(gone);
    streamAttemptWriter a(dst, 2);
    EXPECT_TRUE(a.Write("abc").SameAs(gone));
  }
}

}  // namespace
}  // namespace vastolin::ai
