#include "net/event_stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace vastolin::net {
namespace {

using namespace std::chrono_literals;

// A source that hands out the given pieces one per read (split further when
// a read asks for less), then the end; an Error piece is returned as a
// failure in its turn.
struct Piece {
  std::string bytes;
  base::Error err;
};
struct ScriptedSource {
  std::deque<Piece> pieces;
  std::vector<size_t> asked;  // the max of every read
  std::vector<std::optional<base::Duration>> idles;

  LineReader::Source Func() {
    return [this](size_t max, std::optional<base::Duration> idle) -> base::Result<std::string> {
      asked.push_back(max);
      idles.push_back(idle);
      if (pieces.empty()) return std::string();
      Piece& p = pieces.front();
      if (p.err) {
        base::Error e = p.err;
        pieces.pop_front();
        return base::Fail(e);
      }
      std::string out = p.bytes.substr(0, max);
      p.bytes.erase(0, out.size());
      if (p.bytes.empty()) pieces.pop_front();
      return out;
    };
  }
};

std::vector<std::string> AllLines(LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto line = r.ReadLine();
    EXPECT_TRUE(line) << line.error().Message();
    if (!line || !*line) return out;
    out.push_back(**line);
  }
}

TEST(LineReader, SplitsOnEveryLineEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lf", {"data: a\n\ndata: b\n\n"}, {"data: a", "", "data: b", ""}},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n"}, {"data: a", "", "data: b"}},
      {"lone cr", {"a\rb\r\rc"}, {"a", "b", "", "c"}},
      {"crlf split across reads", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
      {"cr then a new line across reads", {"a\r", "b\n"}, {"a", "b"}},
      {"cr at the very end", {"a\r"}, {"a"}},
      {"final line without an end", {"x\ny"}, {"x", "y"}},
      {"bytes trickling in", {"d", "at", "a: ", "1", "\n", "\n"}, {"data: 1", ""}},
      {"empty lines kept", {"\n\n\r\n"}, {"", "", ""}},
      {"nothing", {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedSource src;
    for (const auto& p : tc.pieces) src.pieces.push_back({p, {}});
    LineReader r(src.Func());
    EXPECT_EQ(AllLines(r), tc.want);
    // The end is sticky.
    auto again = r.ReadLine();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(LineReader, LineLengthIsBoundedWithoutReadingMore) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", "12345678\nnext\n", true},
      {"at the limit, crlf", "12345678\r\nnext\n", true},
      {"one over", "123456789\nnext\n", false},
      {"one over, unterminated", "123456789", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedSource src;
    src.pieces.push_back({tc.input, {}});
    LineReader r(src.Func(), 8);
    auto line = r.ReadLine();
    if (tc.ok) {
      ASSERT_TRUE(line) << line.error().Message();
      EXPECT_EQ(**line, "12345678");
      EXPECT_EQ(**r.ReadLine(), "next");
    } else {
      ASSERT_FALSE(line);
      EXPECT_TRUE(line.error().Is(ErrLineTooLong));
      EXPECT_EQ(line.error().Message(), "line too long");
      EXPECT_FALSE(r.ReadLine());  // stays failed
    }
    // Never asks for more than one byte past the longest allowed line.
    for (size_t max : src.asked) EXPECT_LE(max, 9u);
  }
}

TEST(LineReader, HugeUnterminatedInputIsRefusedAtTheLimit) {
  // An endless line: the reader must give up at its limit, not keep growing.
  size_t served = 0;
  LineReader r(
      [&](size_t max, std::optional<base::Duration>) -> base::Result<std::string> {
        served += max;
        return std::string(max, 'x');
      },
      1 << 20);
  auto line = r.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Is(ErrLineTooLong));
  EXPECT_LE(served, (1u << 20) + 1);
}

TEST(LineReader, SourceErrorsPassThroughAndReadingGoesOn) {
  const base::Error idle = base::TimeoutError("read idle timeout");
  ScriptedSource src;
  src.pieces.push_back({"data: par", {}});
  src.pieces.push_back({"", idle});
  src.pieces.push_back({"tial\n", {}});
  LineReader r(src.Func());

  auto first = r.ReadLine(250ms);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().SameAs(idle));
  // The partial line was kept: the next call completes it.
  auto second = r.ReadLine(250ms);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(**second, "data: partial");
  for (const auto& d : src.idles) EXPECT_EQ(d, std::optional<base::Duration>(250ms));
}

}  // namespace
}  // namespace vastolin::net
