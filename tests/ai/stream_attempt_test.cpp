#include "ai/stream_attempt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/fake_stream.h"

namespace vastolin::ai {
namespace {

using namespace std::chrono_literals;
using testing::ContentEvent;
using testing::kRoleEvent;
using testing::StampedWriter;
using Strings = std::vector<std::string>;

// Sets the hold limits for one test and restores the defaults after.
class HoldLimits : public ::testing::Test {
 protected:
  void Hold(int64_t bytes, base::Duration time) {
    streamHoldBytes = bytes;
    streamHoldTime = time;
  }
  void TearDown() override {
    streamHoldBytes = DefaultStreamHoldBytes;
    streamHoldTime = DefaultStreamHoldTime;
    streamFailoverBufferLimit = DefaultStreamFailoverBufferLimit;
  }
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
    countingWriter w(dst);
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
    countingWriter w(dst);
    EXPECT_FALSE(w.Write(kRoleEvent));
    EXPECT_EQ(w.sent(), 0);
    EXPECT_FALSE(w.Write(ContentEvent("hi")));
    EXPECT_EQ(dst.Writes(), (Strings{kRoleEvent + ContentEvent("hi")}));
  }
  {
    // Both limits off: nothing is held.
    Hold(0, 0s);
    StampedWriter dst;
    countingWriter w(dst);
    EXPECT_FALSE(w.Write(kRoleEvent));
    EXPECT_EQ(dst.Writes(), (Strings{kRoleEvent}));
    EXPECT_EQ(w.sent(), static_cast<int64_t>(kRoleEvent.size()));
  }
}

// Waits until w's held head is due.
void waitUntilDue(const countingWriter& w) {
  const std::optional<base::Duration> left = w.holdLeft();
  ASSERT_TRUE(left);
  if (*left > base::Duration::zero()) std::this_thread::sleep_for(*left);
  ASSERT_LE(w.holdLeft().value_or(base::Duration::max()), base::Duration::zero());
}

TEST_F(HoldLimits, TheHoldsTimeRunsFromTheFirstHeldByte) {
  {
    Hold(2048, 10min);
    StampedWriter dst;
    countingWriter w(dst);
    EXPECT_FALSE(w.holdLeft());  // nothing held yet
    const auto before = std::chrono::steady_clock::now();
    ASSERT_FALSE(w.Write(kRoleEvent));
    const std::optional<base::Duration> left = w.holdLeft();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(left);
    EXPECT_LE(before + 10min, after + *left);
    EXPECT_LE(*left, base::Duration(10min));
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
    countingWriter w1(byWord), w2(byWrite);
    ASSERT_FALSE(w1.Write(kRoleEvent));
    ASSERT_FALSE(w2.Write(kRoleEvent));
    waitUntilDue(w1);
    waitUntilDue(w2);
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
  Hold(2048, 20ms);
  StampedWriter dst;
  const base::Error gone = base::Error::New("client went away");
  dst.FailWith(gone);
  countingWriter w(dst);
  ASSERT_FALSE(w.Write(kRoleEvent));
  waitUntilDue(w);
  // The release fails; every later write reports it.
  w.releaseIfDue();
  EXPECT_TRUE(w.Write("x").SameAs(gone));
  EXPECT_TRUE(w.Write("x").SameAs(gone));
  EXPECT_EQ(w.sent(), 0);
  // A new attempt starts clean while nothing was sent.
  w.settle();
  w.discard();
  dst.FailWith(base::Error());
  Hold(2048, 0s);
  EXPECT_FALSE(w.Write("y"));
  EXPECT_EQ(w.sent(), 0);
  EXPECT_FALSE(w.release());
  EXPECT_EQ(dst.Writes(), (Strings{"y"}));
}

TEST_F(HoldLimits, ASettledAttemptsTimeNeverCountsForTheNext) {
  Hold(2048, 10min);
  StampedWriter dst;
  countingWriter w(dst);
  ASSERT_FALSE(w.Write("first attempt"));
  std::this_thread::sleep_for(20ms);
  w.settle();
  w.discard();
  const auto second = std::chrono::steady_clock::now();
  ASSERT_FALSE(w.Write("second attempt"));
  const std::optional<base::Duration> left = w.holdLeft();
  ASSERT_TRUE(left);
  // The second head is held for the whole time from its own first byte,
  // not for what the first attempt's time had left.
  EXPECT_GE(std::chrono::steady_clock::now() + *left, second + 10min);
  EXPECT_TRUE(dst.Writes().empty());
}

TEST_F(HoldLimits, DiscardForgetsHeldBytesOnlyBeforeOutput) {
  Hold(4, 0s);
  StampedWriter dst;
  countingWriter w(dst);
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
