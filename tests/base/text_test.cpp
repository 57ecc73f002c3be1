#include "base/text.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(DecodeRune, AcceptsOnlyShortestValidForms) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Overlong forms.
      {"\xC0\xAF", kRuneError, 1},
      {"\xC1\xBF", kRuneError, 1},
      {"\xE0\x9F\xBF", kRuneError, 1},
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},
      // Surrogates and past U+10FFFF.
      {"\xED\xA0\x80", kRuneError, 1},
      {"\xED\xBF\xBF", kRuneError, 1},
      {"\xF4\x90\x80\x80", kRuneError, 1},
      {"\xF5\x80\x80\x80", kRuneError, 1},
      // Lone continuation, truncated sequences, bad continuation.
      {"\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},
      {"\xF0\x9F\x98", kRuneError, 1},
      {"\xE2\x28\xA1", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto got = DecodeRune(c.in, 0);
    EXPECT_EQ(got.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(got.size, c.size) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.rune != kRuneError || c.size == 3) << Quote(c.in);
  }
  EXPECT_EQ(DecodeRune("ab", 2).size, 0u);
  EXPECT_EQ(DecodeRune("a\xC3\xA9", 1).rune, U'\u00E9');
  // A truncated sequence at the very end must not read past the input.
  std::string tail = "x\xE2";
  EXPECT_EQ(DecodeRune(std::string_view(tail.data(), tail.size()), 1).size, 1u);
}

TEST(AppendRune, RoundTripsAndReplacesUnencodable) {
  for (char32_t r : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    auto got = DecodeRune(s, 0);
    EXPECT_EQ(got.rune, r);
    EXPECT_EQ(got.size, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00A0x\u2028\u2029", "x"},
      {"\u0085\u1680\u2000\u200A\u202F\u205Fy\u2005", "y"},
      // Zero width space and BOM are not white space.
      {"\u200Bz\uFEFF", "\u200Bz\uFEFF"},
      // Invalid bytes are kept, as is everything between the ends.
      {" \xFFx\xFE ", "\xFFx\xFE"},
      {"\xC2 ", "\xC2"},
      {"a\u00A0\u00A0b", "a\u00A0\u00A0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(TrimRightSpace(" a \r\u3000"), " a");
  EXPECT_EQ(TrimRightSpace("x\xFF \t"), "x\xFF");
  EXPECT_EQ(TrimRightSpace(" \n"), "");
}

TEST(IsDigitRune, AcceptsDecimalDigitsOfEveryScript) {
  for (char32_t r : {U'0', U'9', U'\u0660', U'\u0669', U'\u0966', U'\uFF10', U'\U0001D7CE', U'\U0001FBF9'})
    EXPECT_TRUE(IsDigitRune(r)) << static_cast<uint32_t>(r);
  // Numbers that are not decimal digits: superscripts, fractions, numerals.
  for (char32_t r : {U'/', U':', U'a', U'\u00B2', U'\u00BD', U'\u2160', U'\u0E5A', U'\uFF1A'})
    EXPECT_FALSE(IsDigitRune(r)) << static_cast<uint32_t>(r);
}

TEST(ToLower, MapsBeyondASCIIAndKeepsInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Hello World 123", "hello world 123"},
      {"\u00C0\u00C9\u00CE\u00D5\u00DC\u00C6\u00D8\u00DE", "\u00E0\u00E9\u00EE\u00F5\u00FC\u00E6\u00F8\u00FE"},
      // Multiplication sign and sharp s have no lower-case mapping.
      {"\u00D7\u00DF", "\u00D7\u00DF"},
      {"\u0178\u0132\u0141\u017D\u0149", "\u00FF\u0133\u0142\u017E\u0149"},
      // Dotted capital I lower-cases to a plain i (one byte from two).
      {"\u0130stanbul", "istanbul"},
      {"\u0391\u0392\u0393 \u03A3\u0386\u038C\u038F", "\u03B1\u03B2\u03B3 \u03C3\u03AC\u03CC\u03CE"},
      {"\u041F\u0420\u0418\u0412\u0415\u0422 \u0401\u0416\u0403", "\u043F\u0440\u0438\u0432\u0435\u0442 \u0451\u0436\u0453"},
      // The Kelvin sign lower-cases to ASCII k; U+023A grows from two bytes
      // to three.
      {"\u212A\u023A", "k\u2C65"},
      {"\uFF21\U00010400", "\uFF41\U00010428"},
      {"\u01C5", "\u01C6"},
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(ASCIIToLower("\u00C0BC"), "\u00C0bc");
  EXPECT_EQ(TrimmedLower("\u00A0 Gro\u00DF \u00C4\n"), "gro\u00DF \u00E4");
}

TEST(ASCIILower, ChangesOnlyCapitalLetters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string lowered = ASCIIToLower(all);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ASCIILower(c), want) << b;
    EXPECT_EQ(lowered[b], want) << b;
  }
  static_assert(ASCIILower('Q') == 'q');

  EXPECT_TRUE(ASCIIEqualFold("Content-LENGTH", "content-length"));
  EXPECT_TRUE(ASCIIEqualFold("", ""));
  EXPECT_FALSE(ASCIIEqualFold("content-length", "content-lengt"));
  EXPECT_FALSE(ASCIIEqualFold("\u00C9", "\u00E9"));  // only A-Z fold
  EXPECT_FALSE(ASCIIEqualFold("a[", "A{"));
}

TEST(EqualFold, ComparesLowerCasedForms) {
  EXPECT_TRUE(EqualFold("OpenRouter", "openrouter"));
  EXPECT_TRUE(EqualFold("\u00C9T\u00C9", "\u00E9t\u00E9"));
  EXPECT_TRUE(EqualFold("\u212A", "K"));
  EXPECT_FALSE(EqualFold("stra\u00DFe", "STRASSE"));
  EXPECT_FALSE(EqualFold("a", "a "));
  EXPECT_TRUE(EqualFold("", ""));
}

// EqualFold compares without copying; it must agree with comparing the
// ToLower copies on every pair, lengths that change under lower-casing
// (U+212A is three bytes, its lower form one), invalid bytes and cut
// sequences included. Pairs are drawn from pieces that fold onto each other.
TEST(EqualFold, AgreesWithComparingLowerCasedCopies) {
  const std::vector<std::string> pieces = {
      "a", "A", "k", "K", "\u212A", "\u00E9", "\u00C9", "\u0130", "i", "\u00DF", "ss", "\xC3", "\xA9", "\xE2\x84",
      "\xFF", "\xC3\xA9", "\u03A3", "\u03C3", "\u03C2", "", " ", "\U0001F600", "\xF0\x9F\x98",
  };
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  auto text = [&] {
    std::string out;
    for (uint32_t n = next() % 5; n > 0; --n) out += pieces[next() % pieces.size()];
    return out;
  };
  int equal = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string a = text();
    // Half the pairs are a text and a re-spelling of it from its lower form.
    const std::string b = i % 2 == 0 ? text() : ToLower(a);
    const bool want = ToLower(a) == ToLower(b);
    ASSERT_EQ(EqualFold(a, b), want) << Quote(a) << " " << Quote(b);
    ASSERT_EQ(EqualFold(b, a), want) << Quote(a) << " " << Quote(b);
    equal += want;
  }
  EXPECT_GT(equal, 10000);  // the pairs tried both answers
}

TEST(Quote, MatchesTheQuotedForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1F\x7F", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00E9 \u4E16\u754C \U0001F600 \U0001D400", "\"caf\u00E9 \u4E16\u754C \U0001F600 \U0001D400\""},
      // A validly encoded replacement character is printable.
      {"\uFFFD", "\"\uFFFD\""},
      // Non-printable runes: C1 control, no-break space, line separator,
      // BOM, private use, a format character above U+FFFF.
      {"\u0085\u00A0\u2028\uFEFF\uE000", R"("\u0085\u00a0\u2028\ufeff\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Invalid bytes, one escape each.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(CutServerName, BoundsLengthAndReplacesControls) {
  struct Case {
    std::string in, want;
  };
  const std::string a79(79, 'a'), a80(80, 'a');
  const Case cases[] = {
      {"gpt-4o", "gpt-4o"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {a80, a80},
      // A two-byte rune that would end at byte 81 is dropped whole.
      {a79 + "\u00E9tail", a79},
      {a79 + "\U0001F600", a79},
      {std::string("a\x01" "b\x7F" "c\u0085" "d\n\te\0", 12), "a?b?c?d??e?"},
      {"bad\xFF" "byte", "bad?byte"},
      {"\u00E9\u4E16", "\u00E9\u4E16"},
  };
  for (const auto& c : cases) {
    std::string got = CutServerName(c.in);
    EXPECT_EQ(got, c.want) << Quote(c.in);
    EXPECT_LE(got.size(), 80u);
    EXPECT_TRUE(ValidUTF8(got));
  }
}

TEST(CutUTF8, KeepsWholeSequencesWithinTheBound) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"abcdef", 3, "abc"},
      // A sequence that would end past the bound is left out whole.
      {"ab\u00E9", 3, "ab"},
      {"a\U0001F600b", 4, "a"},
      {"a\U0001F600b", 5, "a\U0001F600"},
      {"\u4E16", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string got(CutUTF8(c.in, c.max));
    EXPECT_EQ(got, c.want) << Quote(c.in) << " " << c.max;
    EXPECT_TRUE(ValidUTF8(got));
  }
}

TEST(Split, FollowsSeparatorsExactly) {
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a,", ","), ElementsAre("a", ""));
  EXPECT_THAT(Split(",", ","), ElementsAre("", ""));
  EXPECT_THAT(Split("a::b::", "::"), ElementsAre("a", "b", ""));
  EXPECT_THAT(Split("abc", "x"), ElementsAre("abc"));
  EXPECT_THAT(Split("\u00E9!\xFF", ""), ElementsAre("\u00E9", "!", "\xFF"));
  EXPECT_TRUE(Split("", "").empty());
}

TEST(JoinStrings, InvertsSplit) {
  for (std::string s : {"", "a", "a,b", ",a,,b,"}) EXPECT_EQ(JoinStrings(Split(s, ","), ","), s);
  EXPECT_EQ(JoinStrings({}, ","), "");
  EXPECT_EQ(JoinStrings({"x", "y"}, ", "), "x, y");
}

}  // namespace
}  // namespace vastolin::base
