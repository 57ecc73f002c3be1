#include "ai/stream_hold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/fake_stream.h"

namespace vastolin::ai {

using namespace internal;
namespace {

using testing::StampedWriter;
using Strings = std::vector<std::string>;

// What the over-limit action was handed, in order.
struct pastPieces {
  Strings bytes;
  streamHold::overLimit refuse() {
    return [this](std::string_view p, const std::shared_ptr<const StreamStep>&) {
      bytes.emplace_back(p);
      return ErrHoldFull;
    };
  }
};

// A piece that would take the hold past its limit is never held, however
// the pieces come: the action gets it whole, and what fits later is held.
TEST(StreamHoldTest, APiecePastTheLimitGoesToTheActionAndNothingOfItIsHeld) {
  struct Case {
    const char* name;
    int64_t limit;
    Strings pieces;
    size_t held;      // bytes held after them
    Strings refused;  // what the action got
  };
  const std::vector<Case> cases = {
      {"exactly the limit", 6, {"abc", "def"}, 6, {}},
      {"one byte past it", 6, {"abc", "defg"}, 3, {"defg"}},
      {"a smaller piece fits after a refused one", 6, {"abcd", "efgh", "ij"}, 6, {"efgh"}},
      {"a piece larger than the limit", 4, {"abcdefgh"}, 0, {"abcdefgh"}},
      {"a limit of 0 holds nothing, an empty piece aside", 0, {"", "a"}, 0, {"a"}},
      {"a limit below 0 refuses even an empty piece", -1, {""}, 0, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pastPieces past;
    streamHold hold(c.limit, past.refuse());
    for (const std::string& p : c.pieces) (void)hold.add(p, nullptr);
    EXPECT_EQ(hold.size(), c.held);
    EXPECT_EQ(past.bytes, c.refused);
  }
}

TEST(StreamHoldTest, WritesWhatItHoldsThenMoreAsIfMoreHadBeenHeldLast) {
  const auto step = std::make_shared<const StreamStep>();
  {
    // Stepless bytes join the stepless piece before them, held or handed
    // on at the release.
    pastPieces past;
    streamHold hold(100, past.refuse());
    ASSERT_FALSE(hold.add("a", nullptr));
    ASSERT_FALSE(hold.add("b", nullptr));
    StampedWriter dst;
    ASSERT_FALSE(hold.writeTo(dst, "c"));
    EXPECT_EQ(dst.Writes(), (Strings{"abc"}));
    EXPECT_TRUE(hold.empty());
    EXPECT_EQ(hold.size(), 0u);
  }
  {
    // A line keeps its own write, with its step.
    pastPieces past;
    streamHold hold(100, past.refuse());
    ASSERT_FALSE(hold.add("a", nullptr));
    ASSERT_FALSE(hold.add("line\n", step));
    StampedWriter dst;
    ASSERT_FALSE(hold.writeTo(dst, "more\n", step));
    EXPECT_EQ(dst.Writes(), (Strings{"a", "line\n", "more\n"}));
  }
  {
    // A failed write stops there and forgets the rest.
    pastPieces past;
    streamHold hold(100, past.refuse());
    ASSERT_FALSE(hold.add("one\n", step));
    ASSERT_FALSE(hold.add("two\n", step));
    StampedWriter dst;
    const base::Error gone = base::Error::New("client went away");
    dst.FailWith(gone);
    EXPECT_TRUE(hold.writeTo(dst, "three").SameAs(gone));
    EXPECT_TRUE(hold.empty());
    EXPECT_EQ(hold.size(), 0u);
  }
}

// The tally counts what every hold holds at once: a hold handed on to
// another counts once, piece by piece, and a hold that goes returns its
// bytes.
TEST(StreamHoldTest, TheTallyCountsTheBytesHeldAtOnce) {
  const int64_t base = streamHold::heldNow();
  streamHold::resetPeak();
  pastPieces past;
  {
    streamHold first(100, past.refuse());
    streamHold second(100, past.refuse());
    const auto step = std::make_shared<const StreamStep>();
    ASSERT_FALSE(first.add(std::string(30, 'a'), step));
    ASSERT_FALSE(first.add(std::string(30, 'b'), step));
    EXPECT_EQ(streamHold::heldNow() - base, 60);
    // Handed on into the second hold: never 120 at once, one piece in
    // flight at most.
    struct into final : Writer {
      streamHold& to;
      explicit into(streamHold& h) : to(h) {}
      base::Error Write(std::string_view p) override { return to.add(p, nullptr); }
      base::Error WriteLine(std::string_view p, const std::shared_ptr<const StreamStep>& s) override {
        return to.add(p, s);
      }
    } sink(second);
    ASSERT_FALSE(first.writeTo(sink));
    EXPECT_EQ(streamHold::heldNow() - base, 60);
    EXPECT_LE(streamHold::peak() - base, 90);
    ASSERT_FALSE(first.add("cc", nullptr));
    EXPECT_EQ(streamHold::heldNow() - base, 62);
    first.clear();
    EXPECT_EQ(streamHold::heldNow() - base, 60);
  }
  EXPECT_EQ(streamHold::heldNow(), base);
  EXPECT_TRUE(past.bytes.empty());
}

}  // namespace
}  // namespace vastolin::ai
