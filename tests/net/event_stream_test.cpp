#include "net/event_stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace vastolin::net {
namespace {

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

  LineReader::Source Func() {
    return [this](size_t max) -> base::Result<std::string> {
      asked.push_back(max);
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
    LineReader::Line line = r.Next();
    EXPECT_FALSE(line.err) << line.err.Message();
    if (line.err || line.bytes.empty()) return out;
    out.emplace_back(line.bytes);
  }
}

TEST(LineReader, SplitsAtLineFeedsKeepingEachEnding) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lf", {"data: a\n\ndata: b\n\n"}, {"data: a\n", "\n", "data: b\n", "\n"}},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n"}, {"data: a\r\n", "\r\n", "data: b\r\n"}},
      {"a lone cr ends no line", {"a\rb\r\rc\n"}, {"a\rb\r\rc\n"}},
      {"crlf split across reads", {"a\r", "\nb\r", "\n"}, {"a\r\n", "b\r\n"}},
      {"final line without an end", {"x\ny"}, {"x\n", "y"}},
      {"cr at the very end", {"a\r"}, {"a\r"}},
      {"bytes trickling in", {"d", "at", "a: ", "1", "\n", "\n"}, {"data: 1\n", "\n"}},
      {"empty lines kept", {"\n\n\r\n"}, {"\n", "\n", "\r\n"}},
      {"nothing", {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedSource src;
    for (const auto& p : tc.pieces) src.pieces.push_back({p, {}});
    LineReader r(src.Func(), 1024, 64);
    EXPECT_EQ(AllLines(r), tc.want);
    // The end is sticky.
    LineReader::Line again = r.Next();
    EXPECT_TRUE(again.bytes.empty());
    EXPECT_FALSE(again.err);
    // Far from the line limit, every read asks for the read size.
    for (size_t max : src.asked) EXPECT_EQ(max, 64u);
  }
}

TEST(LineReader, LineLengthIsBoundedWithoutReadingMore) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;  // empty: the first line is refused
  };
  const Case cases[] = {
      {"at the limit", "12345678\nnext\n", {"12345678\n", "next\n"}},
      {"at the limit, unterminated", "12345678", {"12345678"}},
      {"a carriage return counts", "1234567\r\nnext\n", {"1234567\r\n", "next\n"}},
      {"one over", "123456789\nnext\n", {}},
      {"one over by its carriage return", "12345678\r\nnext\n", {}},
      {"one over, unterminated", "123456789", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedSource src;
    src.pieces.push_back({tc.input, {}});
    LineReader r(src.Func(), 8);
    if (!tc.want.empty()) {
      EXPECT_EQ(AllLines(r), tc.want);
    } else {
      LineReader::Line line = r.Next();
      EXPECT_TRUE(line.bytes.empty());
      EXPECT_TRUE(line.err.Is(ErrLineTooLong));
      EXPECT_EQ(line.err.Message(), "event-stream line longer than 8 bytes: line too long");
      // It stays failed, and nothing more is read.
      const size_t reads = src.asked.size();
      LineReader::Line again = r.Next();
      EXPECT_TRUE(again.bytes.empty());
      EXPECT_TRUE(again.err.Is(ErrLineTooLong));
      EXPECT_EQ(src.asked.size(), reads);
    }
    // Never asks for more than one byte past the longest allowed line.
    for (size_t max : src.asked) EXPECT_LE(max, 9u);
  }
}

TEST(LineReader, HugeUnterminatedInputIsRefusedAtTheLimit) {
  // An endless line: the reader must give up at its limit, not keep growing.
  size_t served = 0;
  LineReader r(
      [&](size_t max) -> base::Result<std::string> {
        served += max;
        return std::string(max, 'x');
      },
      1 << 20, 64 << 10);
  LineReader::Line line = r.Next();
  EXPECT_TRUE(line.bytes.empty());
  EXPECT_TRUE(line.err.Is(ErrLineTooLong));
  EXPECT_LE(served, (1u << 20) + 1);
}

TEST(LineReader, AReadErrorComesAfterTheBytesBeforeIt) {
  const base::Error idle = base::TimeoutError("read idle timeout");
  ScriptedSource src;
  src.pieces.push_back({"data: a\ndata: par", {}});
  src.pieces.push_back({"", idle});
  src.pieces.push_back({"tial\n", {}});
  LineReader r(src.Func());

  // The whole line read before the error first, then the unfinished one
  // with the error.
  LineReader::Line first = r.Next();
  EXPECT_EQ(first.bytes, "data: a\n");
  EXPECT_FALSE(first.err);
  LineReader::Line second = r.Next();
  EXPECT_EQ(second.bytes, "data: par");
  EXPECT_TRUE(second.err.SameAs(idle));
  // The error stays, and nothing more is read.
  LineReader::Line third = r.Next();
  EXPECT_TRUE(third.bytes.empty());
  EXPECT_TRUE(third.err.SameAs(idle));
  EXPECT_EQ(src.pieces.size(), 1u);

  // An error before any byte of a line comes without bytes.
  ScriptedSource bare;
  bare.pieces.push_back({"x\n", {}});
  bare.pieces.push_back({"", idle});
  LineReader r2(bare.Func());
  EXPECT_EQ(r2.Next().bytes, "x\n");
  LineReader::Line failed = r2.Next();
  EXPECT_TRUE(failed.bytes.empty());
  EXPECT_TRUE(failed.err.SameAs(idle));
}

}  // namespace
}  // namespace vastolin::net
