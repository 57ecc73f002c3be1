/*
 * Checks the decoders that turn disguised text back into what it spells, first one by one and then
 * combined. secretReadings returns the text as given, followed by further readings without
 * zero-width characters, with full-width forms folded and with the decodings applied; a reading
 * equal to an earlier one is not repeated. The tests compare with ElementsAre, so the order of the
 * readings counts too.
 */
#include "gateway/secrets/secret_readings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vastolin::gateway {
namespace secret_readings_test {

using ::testing::ElementsAre;

struct decodeCase {
  std::string text;
  std::string want;
};

// A surrogate pair joins into one code point, a lone surrogate becomes U+FFFD, and malformed
// escapes, even a trailing backslash, stay as typed.
TEST(SecretReadings, JSONUnescape) {
  const std::vector<decodeCase> cases = {
      {R"(\u0073\u006B-\"q\"\\\/\n\t)", "sk-\"q\"\\/\n\t"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(lone \ud83d here)", "lone \xef\xbf\xbd here"},
      {R"(\x41 \u12 \q end\)", R"(\x41 \u12 \q end\)"},
      {"", ""},
  };
  for (const decodeCase& c : cases) EXPECT_EQ(jsonUnescaped(c.text), c.want) << c.text;
}

TEST(SecretReadings, PercentDecoding) {
  const std::vector<decodeCase> cases = {
      {"sk%2Dk%2dy", "sk-k-y"},
      {"100% %zz %4", "100% %zz %4"},
      {"%00%FF", std::string("\0\xff", 2)},
  };
  // The NUL case gives its length of 2, since a plain C string would end at the first byte.
  for (const decodeCase& c : cases) EXPECT_EQ(percentDecoded(c.text), c.want) << c.text;
}

TEST(SecretReadings, EntityDecoding) {
  // Numeric references work without a semicolon but named ones need it. An unknown name that has
  // one is dropped, and impossible code points become U+FFFD.
  const std::vector<decodeCase> cases = {
      {"&#115;&#x6B;&#X2D;", "sk-"},
      {"&#115&#107 no semicolons", "sk no semicolons"},
      {"&amp;&lt;&gt;&quot;&apos;&nbsp;&shy;", "&<>\"'\xc2\xa0\xc2\xad"},
      {"an &unknown; name goes", "an  name goes"},
      {"&#0; &#xD800; &#99999999999;", "\xef\xbf\xbd \xef\xbf\xbd \xef\xbf\xbd"},
      {"& &; &# &#x; &amp without", "& &; &# &#x; &amp without"},
  };
  for (const decodeCase& c : cases) EXPECT_EQ(entityDecoded(c.text), c.want) << c.text;
}

TEST(SecretReadings, EachReadingOnceWithoutZeroWidthCharacters) {
  EXPECT_THAT(secretReadings("plain"), ElementsAre("plain"));
  EXPECT_THAT(secretReadings("a\xe2\x80\x8b" "b%2D"), ElementsAre("a\xe2\x80\x8b" "b%2D", "ab%2D", "ab-"));
  // The three decodings one after another read what none reads alone.
  EXPECT_THAT(secretReadings(R"(\u0025\u0032\u0036\u0023\u0031\u0031\u0035;)"),
              ElementsAre(R"(\u0025\u0032\u0036\u0023\u0031\u0031\u0035;)", "%26#115;", "s"));
}

// A key typed or echoed in full-width forms (U+FF01..U+FF5E) reads as the
// ASCII it stands for, and so does one escaped as them.
TEST(SecretReadings, FullWidthFormsReadAsTheirASCII) {
  // Each form lies 0xFEE0 above its ASCII character: U+FF53 less 0xFEE0 is 0x73, "s".
  const std::string wide = "\uff53\uff4b\uff0d\uff21\uff10\uff5e";
  EXPECT_THAT(secretReadings(wide), ElementsAre(wide, "sk-A0~"));
  EXPECT_THAT(secretReadings(R"(\uff53k)"), ElementsAre(R"(\uff53k)", "sk"));
  // The forms beside them stay as they are.
  EXPECT_THAT(secretReadings("\uff00\uff5f\u3000"), ElementsAre("\uff00\uff5f\u3000"));
}

}  // namespace secret_readings_test
}  // namespace vastolin::gateway
