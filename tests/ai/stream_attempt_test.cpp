#include "ai/stream_attempt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

TEST(HasContentDeltaTest, LooksOnlyAtCompleteCompactEvents) {
  struct Case {
    const char* name;
    std::string held;
    bool want;
  };
  const std::vector<Case> cases = {
      {"role chunk with an empty content text", kRoleEvent, false},
      {"content text", ContentEvent("hi"), true},
      {"content after a role chunk", kRoleEvent + ContentEvent("hi"), true},
      {"content event not yet complete", kRoleEvent + R"(data: {"choices":[{"delta":{"content":"hi"}}]})", false},
      {"blank after the colon", "data: {\"choices\":[{\"delta\":{\"content\": \"hi\"}}]}\n\n", false},
      {"content null", "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n", false},
      {"tool-call array", "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0}]}}]}\n\n", true},
      {"tool-call array not yet complete", "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0}]}}]}\n",
       false},
      {"carriage returns never end an event",
       "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\r\n\r\ndata: x\r\n\r\n", false},
      // The content text opens right at the end of the complete part: its
      // first byte is not known yet.
      {"content text opening at the end", "data: {\"content\":\"\n\n", false},
      {"a later non-empty content text", "data: {\"content\":\"\",\"x\":{\"content\":\"a\"}}\n\n", true},
      {"white space only", kRoleEvent + ContentEvent(" \n\t\r ") + ContentEvent("\n"), false},
      {"text after white space", ContentEvent(" \n x"), true},
      {"an escape other than white space", "data: {\"choices\":[{\"delta\":{\"content\":\"\\u0041\"}}]}\n\n", true},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasContentDelta(c.held), c.want) << c.name;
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
    StampedWriter dst;
    countingWriter w(dst, limits);
    EXPECT_FALSE(w.Write(kRoleEvent));
    EXPECT_EQ(w.sent(), 0);
    EXPECT_FALSE(w.Write(ContentEvent("hi")));
    EXPECT_EQ(dst.Writes(), (Strings{kRoleEvent + ContentEvent("hi")}));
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
