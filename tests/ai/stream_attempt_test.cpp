#include "ai/stream_attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/fake_stream.h"
#include "net/fake_server.h"

namespace vastolin::ai {
namespace {

using namespace std::chrono_literals;
using net::testing::Gate;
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

TEST_F(HoldLimits, HoldTimerReleasesTheHeadAfterItsTime) {
  Hold(2048, 100ms);
  StampedWriter dst;
  countingWriter w(dst);
  const auto start = StampedWriter::Clock::now();
  ASSERT_FALSE(w.Write(kRoleEvent));
  ASSERT_TRUE(dst.WaitWrites(1));
  EXPECT_GE(dst.TimeOf(0) - start, 100ms);
  EXPECT_EQ(w.sent(), static_cast<int64_t>(kRoleEvent.size()));
  // Open now: a later write is its own.
  ASSERT_FALSE(w.Write("next"));
  EXPECT_EQ(dst.Writes(), (Strings{kRoleEvent, "next"}));
}

TEST_F(HoldLimits, ATimersFailedReleaseFailsLaterWritesUntilDiscarded) {
  Hold(2048, 20ms);
  StampedWriter dst;
  const base::Error gone = base::Error::New("client went away");
  dst.FailWith(gone);
  countingWriter w(dst);
  ASSERT_FALSE(w.Write(kRoleEvent));
  // The timer's release fails; every later write reports it.
  base::Error err;
  for (int i = 0; i < 2000 && !err; ++i) {
    std::this_thread::sleep_for(5ms);
    err = w.Write("x");
  }
  EXPECT_TRUE(err.SameAs(gone)) << err.Message();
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

TEST_F(HoldLimits, ASettledTimerNeverReleasesTheNextAttempt) {
  Hold(2048, 200ms);
  StampedWriter dst;
  countingWriter w(dst);
  ASSERT_FALSE(w.Write("first attempt"));
  std::this_thread::sleep_for(150ms);
  w.settle();
  w.discard();
  const auto second = StampedWriter::Clock::now();
  ASSERT_FALSE(w.Write("second attempt"));
  // Had the first timer survived, it would have fired about 50 ms from now
  // (or already have opened the writer).
  ASSERT_TRUE(dst.WaitWrites(1));
  EXPECT_GE(dst.TimeOf(0) - second, 200ms);
  EXPECT_EQ(dst.Writes(), (Strings{"second attempt"}));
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

// The destination blocks while the timer's release is in it.
class BlockingWriter : public Writer {
 public:
  base::Error Write(std::string_view data) override {
    entered.Open();
    (void)resume.Wait();
    std::this_thread::sleep_for(20ms);
    got += data;
    done.store(true);
    return base::Error();
  }
  Gate entered, resume;
  std::string got;
  std::atomic<bool> done{false};
};

TEST_F(HoldLimits, DestroyingTheWriterWaitsForARunningRelease) {
  Hold(2048, 10ms);
  BlockingWriter dst;
  auto w = std::make_unique<countingWriter>(dst);
  ASSERT_FALSE(w->Write("held"));
  ASSERT_TRUE(dst.entered.Wait());
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    dst.resume.Open();
  });
  w.reset();
  // The destructor returned only after the timer's write had finished.
  EXPECT_TRUE(dst.done.load());
  EXPECT_EQ(dst.got, "held");
  opener.join();
}

TEST_F(HoldLimits, SettleWhileTheTimerWaitsForTheLock) {
  // The request's own release blocks in the destination while the timer
  // fires and waits for the writer's lock; settling right after must not
  // wait for a callback that waits for it.
  Hold(4, 10ms);
  class SlowWriter : public Writer {
   public:
    base::Error Write(std::string_view) override {
      std::this_thread::sleep_for(100ms);
      return base::Error();
    }
  } dst;
  for (int i = 0; i < 5; ++i) {
    countingWriter w(dst);
    ASSERT_FALSE(w.Write("12345"));  // starts the timer, then releases by size
    w.settle();
    EXPECT_EQ(w.sent(), 5);
  }
}

TEST_F(HoldLimits, PendingTimerDiesWithTheWriter) {
  Hold(2048, 30ms);
  StampedWriter dst;
  for (int i = 0; i < 20; ++i) {
    countingWriter w(dst);
    ASSERT_FALSE(w.Write("x"));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dst.Writes().empty());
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
