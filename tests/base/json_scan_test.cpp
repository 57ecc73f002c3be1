/*
 * Checks the scanners that report where JSON values, object members and array elements begin and
 * end in a text, as byte offsets into that text. The first tests pin the spans, accepted grammar,
 * error messages with offsets and the depth cap of the checked scans, mostly through tables of
 * literal inputs. The checked scans then serve as the reference for the skims: both run over the
 * same accepted texts and must give equal names and spans. Broken text is put to the skims
 * separately, and the last test covers the UTF-8 sequence check on its own.
 */
#include "base/json_scan.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

// Member names, strings holding brackets and escaped quotes, nested arrays,
// white space everywhere it may stand, and a duplicate name.
const std::string kTricky =
    " {\n"
    "  \"a\" : \"}{\\\"]\" ,\n"
    "  \"b\\u0041\":[[1,-2.5e+3],[],{\"x\":[\"[\"]}] ,\n"
    "  \"\\u00e9\\ud83d\\ude00\":{\"k\":\"\\\\\"}\t,\n"
    "  \"a\":null\n"
    "} trailing";

// Members come back in text order and a repeated name is kept as a second entry, so "a" is both
// the first and the last of the four. Brackets and escaped quotes inside strings must not end a
// value early.
TEST(JSONScan, ObjectMembersHaveExactSpans) {
  auto members = ScanObjectMembers(kTricky);
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  ASSERT_EQ(members->size(), 4u);

  // The key is the decoded name, while the two texts are raw source. For the second member the key
  // is bA, yet its span still covers the escape as written, quotes included.
  struct Want {
    std::string key, key_text, value_text;
  };
  const Want want[] = {
      {"a", R"("a")", R"("}{\"]")"},
      {"bA", R"("b\u0041")", R"([[1,-2.5e+3],[],{"x":["["]}])"},
      {"\xC3\xA9\xF0\x9F\x98\x80", R"("\u00e9\ud83d\ude00")", R"({"k":"\\"})"},
      {"a", R"("a")", "null"},
  };
  // The size assertion above guards this indexing, since it leaves the test when there are not
  // exactly four members.
  for (size_t i = 0; i < 4; ++i) {
    const JSONMember& m = (*members)[i];
    EXPECT_EQ(m.key, want[i].key) << i;
    EXPECT_EQ(m.key_span.Of(kTricky), want[i].key_text) << i;
    EXPECT_EQ(m.value_span.Of(kTricky), want[i].value_text) << i;
  }
}

TEST(JSONScan, ValueSpansAreAbsoluteAndSkipLeadingSpace) {
  auto whole = ScanValue(kTricky);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  // The text opens with one space, so the value begins at offset 1. The end is one past the
  // closing brace, which leaves the space before "trailing" outside the span.
  EXPECT_EQ(whole->begin, 1u);
  EXPECT_EQ(kTricky.substr(whole->end), " trailing");
  auto end = EndOfFirstValue(kTricky);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, whole->end);

  // Nested values scanned in place keep offsets into the whole text.
  auto members = ScanObjectMembers(kTricky);
  ASSERT_TRUE(members.has_value());
  const JSONSpan b = (*members)[1].value_span;
  // The scan starts at the offset of the nested array but is given the whole text, so the spans it
  // returns can be applied to kTricky directly. A scan of a cut-out substring would give offsets
  // relative to that piece.
  auto elements = ScanArrayElements(kTricky, b.begin);
  ASSERT_TRUE(elements.has_value()) << elements.error().Message();
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[0].Of(kTricky), "[1,-2.5e+3]");
  EXPECT_EQ((*elements)[1].Of(kTricky), "[]");
  EXPECT_EQ((*elements)[2].Of(kTricky), R"({"x":["["]})");
  auto inner = ScanObjectMembers(kTricky, (*elements)[2].begin);
  ASSERT_TRUE(inner.has_value());
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].value_span.Of(kTricky), R"(["["])");

  const std::string spaced = R"([ 1 , "x" ,{} ])";
  auto items = ScanArrayElements(spaced);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  // Spans are half-open: after the bracket at 0 and the space at 1, the digit occupies offset 2
  // and the span ends at 3, before the space and the comma.
  EXPECT_EQ((*items)[0], (JSONSpan{2, 3}));
  EXPECT_EQ((*items)[1].Of(spaced), R"("x")");
  EXPECT_EQ((*items)[2].Of(spaced), "{}");

  // An empty container, even with white space inside it, is a success with no entries and not an
  // error.
  auto empty = ScanObjectMembers(" { } ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto none = ScanArrayElements("[\n]");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(JSONScan, EndOfFirstValueFindsTrailingData) {
  // The end counts from the start of the text, leading space included, and stops before trailing
  // space: in the third case two spaces and two digits give 4. What follows the value is not
  // examined, so garbage directly after a string is no error here.
  const struct {
    std::string text;
    size_t end;
  } cases[] = {
      {R"({"a":1} {"b":2})", 7},
      {R"("x"garbage)", 3},
      {"  17 ", 4},
      {"null,", 4},
      {"-0.5e3]", 6},
  };
  for (const auto& c : cases) {
    auto end = EndOfFirstValue(c.text);
    ASSERT_TRUE(end.has_value()) << c.text << ": " << end.error().Message();
    EXPECT_EQ(*end, c.end) << c.text;
  }
}

TEST(JSONScan, DocumentsAcceptTheWholeGrammar) {
  const char* valid[] = {
      "0", "-0", "1", "-12", "0.5", "1e5", "1E+5", "1e-05", "-0.0e0", "123456789012345678901234567890",
      "true", "false", "null", R"("")", R"("\"\\\/\b\f\n\r\t\u0000\uABCD\ud83d\ude00")",
      "[]", "{}", " [ 1 , [ ] , { } ] ", R"({"":{"":[""]}})", "\t\r\n\"x\"\n",
      // Unpaired surrogates and bytes outside UTF-8 are read as U+FFFD, not refused.
      R"("\ud800")", R"("\udc00\ud800x")", "\"\xff\xc0\xaf\"",
  };
  for (const char* text : valid) {
    auto span = ScanDocument(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a span that holds a value.
    EXPECT_TRUE(span.has_value()) << text << ": " << span.error().Message();
  }
}

// The offset names the byte that cannot continue the grammar, or the length of the text when it
// ends too soon. A leading zero is a complete number, so in [01] the zero is accepted as an
// element and the 1 at offset 2 is reported as a stray character after it.
TEST(JSONScan, InvalidInputsNameTheOffset) {
  const struct {
    std::string text;
    std::string message;
    size_t offset;
  } cases[] = {
      {"", "unexpected end of JSON input at offset 0", 0},
      {"   ", "unexpected end of JSON input at offset 3", 3},
      {"{} x", "invalid character 'x' after top-level value at offset 3", 3},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3", 3},
      {"[1 2]", "invalid character '2' after array element at offset 3", 3},
      {"[01]", "invalid character '1' after array element at offset 2", 2},
      {"01", "invalid character '1' after top-level value at offset 1", 1},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5", 5},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7", 7},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 7", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1", 1},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string at offset 1", 1},
      {R"({"a":})", "invalid character '}' looking for beginning of value at offset 5", 5},
      {"[", "unexpected end of JSON input at offset 1", 1},
      {R"({"a":1)", "unexpected end of JSON input at offset 6", 6},
      {R"("abc)", "unexpected end of JSON input at offset 4", 4},
      {R"("ab\)", "unexpected end of JSON input at offset 4", 4},
      {"tru", "unexpected end of JSON input at offset 3", 3},
      {"nul!", "invalid character '!' in literal null (expecting 'l') at offset 3", 3},
      {"True", "invalid character 'T' looking for beginning of value at offset 0", 0},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2", 2},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2", 2},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2", 2},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5", 5},
      {R"("\u12)", "unexpected end of JSON input at offset 5", 5},
      {"-", "unexpected end of JSON input at offset 1", 1},
      {"-a", "invalid character 'a' in numeric literal at offset 1", 1},
      {"+1", "invalid character '+' looking for beginning of value at offset 0", 0},
      {".5", "invalid character '.' looking for beginning of value at offset 0", 0},
      {"1.", "unexpected end of JSON input at offset 2", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2", 2},
      {"1e", "unexpected end of JSON input at offset 2", 2},
      {"1e+]", "invalid character ']' in exponent of numeric literal at offset 3", 3},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0", 0},
      {"[1]\xff", "invalid character '\\xff' after top-level value at offset 3", 3},
      {"/*c*/1", "invalid character '/' looking for beginning of value at offset 0", 0},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value at offset 0", 0},
  };
  for (const auto& c : cases) {
    auto span = ScanDocument(c.text);
    ASSERT_FALSE(span.has_value()) << c.text;
    EXPECT_EQ(span.error().Message(), c.message) << c.text;
    // The offset is also carried as a typed detail, so a caller need not parse it out of the
    // message. The null check comes first because the next expectation dereferences the pointer.
    const auto* detail = span.error().As<JSONSyntaxError>();
    ASSERT_NE(detail, nullptr) << c.text;
    EXPECT_EQ(detail->offset, c.offset) << c.text;
  }
}

TEST(JSONScan, MemberAndElementScansRefuseOtherValuesAndBadMembers) {
  // The object flag picks the scanner, so the same kind of text can be put to the wrong one.
  // Values are checked in full while being passed over: in the fourth case the fault lies inside
  // the nested array, at offset 8, and still fails the member scan.
  const struct {
    std::string text;
    bool object;
    std::string message;
  } cases[] = {
      {"[1]", true, "expected an object at offset 0"},
      {"  \"x\"", true, "expected an object at offset 2"},
      {"{}", false, "expected an array at offset 0"},
      {"", true, "unexpected end of JSON input at offset 0"},
      {R"({"a":[1,}]})", true, "invalid character '}' looking for beginning of value at offset 8"},
      {R"({"a":1,"b"})", true, "invalid character '}' after object key at offset 10"},
      {R"({"a":1)", true, "unexpected end of JSON input at offset 6"},
      {R"([1,{"a" 2}])", false, "invalid character '2' after object key at offset 8"},
      {"[1 2]", false, "invalid character '2' after array element at offset 3"},
  };
  for (const auto& c : cases) {
    Error err;
    if (c.object) {
      auto r = ScanObjectMembers(c.text);
      if (!r) err = r.error();
    } else {
      auto r = ScanArrayElements(c.text);
      if (!r) err = r.error();
    }
    // The error is only assigned when a scan fails, so a scan that wrongly succeeds leaves it as
    // constructed and is caught here.
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.message) << c.text;
  }
}

TEST(JSONScan, NestingIsCappedWithoutRecursion) {
  // Wraps a single 0 in the given number of containers. The number itself adds no level, so depth
  // equals the count of opening brackets.
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "0";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(ScanDocument(nested(kMaxJSONDepth, "[", "]")).has_value());
  EXPECT_TRUE(ScanDocument(nested(kMaxJSONDepth, R"({"a":)", "}")).has_value());

  // With a cap of 1000 the brackets at offsets 0 to 999 are allowed, and the one at offset 1000 is
  // the first to exceed it.
  auto over = ScanDocument(nested(kMaxJSONDepth + 1, "[", "]"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "exceeded max nesting depth of 1000 at offset 1000");

  // A bomb far past the cap is refused at the cap, never walked to the end.
  const std::string bomb(1'000'000, '[');
  auto refused = ScanValue(bomb);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<JSONSyntaxError>(), nullptr);
  EXPECT_EQ(refused.error().As<JSONSyntaxError>()->offset, kMaxJSONDepth);

  // Member scans count the object they open.
  const std::string inner = nested(kMaxJSONDepth - 1, "[", "]");
  // The outer container takes one level and inner the other 999, which reaches the cap exactly.
  // One more bracket around inner makes 1001 and must be refused, for members and elements alike.
  EXPECT_TRUE(ScanObjectMembers(R"({"a":)" + inner + "}").has_value());
  EXPECT_FALSE(ScanObjectMembers(R"({"a":[)" + inner + "]}").has_value());
  EXPECT_TRUE(ScanArrayElements("[" + inner + "]").has_value());
  EXPECT_FALSE(ScanArrayElements("[[" + inner + "]]").has_value());
}

TEST(JSONScan, MemberNamesDecodeLikeValues) {
  // Bytes outside UTF-8 and unpaired surrogates become U+FFFD one for one.
  const std::string fffd = "\xEF\xBF\xBD";
  // A high surrogate followed by an escape that is not a low surrogate gives one U+FFFD, and the
  // second escape is still decoded by itself, so the A survives. A cut-short sequence is replaced
  // byte by byte: ff, e2 and 82 give three replacements after the a.
  const struct {
    std::string text;
    std::string key;
  } cases[] = {
      {R"({"\n\t\/\"":0})", "\n\t/\""},
      {R"({"\u0041\u00DF\u20ac":0})", "A\xC3\x9F\xE2\x82\xAC"},
      {R"({"\ud83d":0})", fffd},
      {R"({"\ude00\ud83d\ude00":0})", fffd + "\xF0\x9F\x98\x80"},
      {R"({"\ud83d\u0041":0})", fffd + "A"},
      {"{\"a\xff\xe2\x82\":0}", "a" + fffd + fffd + fffd},
      {"{\"\xed\xa0\x80\":0}", fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    auto members = ScanObjectMembers(c.text);
    ASSERT_TRUE(members.has_value()) << c.text << ": " << members.error().Message();
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].key, c.key) << c.text;
  }
}

// The skim of an accepted text finds what the checked scan finds: every
// member with its decoded name and both spans, every element span, over
// the tricky document, the names of MemberNamesDecodeLikeValues and random
// documents whose strings hold quotes, backslash runs and brackets.
TEST(JSONScan, SkimsFindTheSpansOfTheCheckedScan) {
  // The checked scan is the reference and must accept the text itself, otherwise the comparison
  // would mean nothing. A failed ASSERT returns from this lambda only, not from the test that
  // calls it.
  auto sameMembers = [](const std::string& text, size_t pos) {
    auto want = ScanObjectMembers(text, pos);
    auto got = SkimObjectMembers(text, pos);
    ASSERT_TRUE(want.has_value()) << text;
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    ASSERT_EQ(got->size(), want->size()) << text;
    for (size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((*got)[i].key, (*want)[i].key) << text;
      EXPECT_EQ((*got)[i].key_span, (*want)[i].key_span) << text;
      EXPECT_EQ((*got)[i].value_span, (*want)[i].value_span) << text;
    }
  };
  auto sameElements = [](const std::string& text, size_t pos) {
    auto want = ScanArrayElements(text, pos);
    auto got = SkimArrayElements(text, pos);
    ASSERT_TRUE(want.has_value()) << text;
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, *want) << text;
  };

  sameMembers(kTricky, 0);
  sameMembers(" { } ", 0);
  sameElements("[\n]", 0);
  sameElements(R"([ 1 , "x" ,{} ,true,-0.5e3, "\\", "\\\"]" ])", 0);
  for (const char* text : {R"({"\n\t\/\"":0})", R"({"\u0041\u00DF\u20ac":0})", R"({"\ud83d\ude00":1})",
                           "{\"\xc3\xa9\":[\"}\"]}"})
    sameMembers(text, 0);

  // The fixed seed makes a build generate the same documents on every run, so a failure can be
  // repeated.
  std::mt19937 rng(20261216);
  // The order matters: entries 0 to 5 are not strings and entries 6 to 12 are. Member names are
  // drawn from the second group by index, so adding or moving an atom means adjusting that draw
  // too.
  const std::vector<std::string> atoms = {"0", "-1", "2.5e-3", "true", "false", "null", R"("")", R"("\\")",
                                          R"("\"")", R"("a\\\"b")", R"("]}[{,:")", R"("\u00e9")", "\"\xe2\x82\xac\""};
  // Kind 0 is an atom, 1 an array and 2 an object. Past depth 4 only atoms are produced, which
  // ends the recursion; with at most three children per container the documents stay small. It is
  // a std::function because the lambda has to call itself by name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 0 : static_cast<int>(rng() % 3);
    if (kind == 0) return atoms[rng() % atoms.size()];
    // Drawn once per container, so one container is either spaced around its commas, colons and
    // closing bracket or written tight throughout.
    const std::string space = rng() % 2 ? " " : "";
    std::string out = kind == 1 ? "[" : "{";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) out += space + "," + space;
      // Picks one of the seven string atoms as the name. Names may therefore repeat within an
      // object, be empty or hold brackets and escaped quotes.
      if (kind == 2) out += atoms[6 + rng() % 7] + space + ":" + space;
      out += value(depth + 1);
    }
    return out + space + (kind == 1 ? "]" : "}");
  };
  for (int i = 0; i < 2000; ++i) {
    // The random value may be a bare atom, so it is wrapped to give each scan the container it
    // expects. The two members differ in the white space around their colons.
    const std::string object = "{\"m\":" + value(1) + ",\"n\" : " + value(1) + "}";
    sameMembers(object, 0);
    const std::string array = "[" + value(1) + "," + value(1) + "]";
    sameElements(array, 0);
    // Stops at the first bad document, since the lambdas cannot end the test themselves and later
    // rounds would bury the report.
    if (::testing::Test::HasFailure()) return;
  }
}

// What is not JSON gives an error or spans, never a read past the end.
TEST(JSONScan, SkimsStopAtTheEndOfBrokenText) {
  // Both skims run on each text, so they also meet the wrong kind of container. The results are
  // discarded because either outcome is allowed here; what matters is that the calls return.
  for (const char* text : {"", "{", "[", R"({"a)", R"({"a":)", R"({"a":"x)", R"({"a":[1,{"b":2}})", "[\"\\\"]",
                           "[1,", R"({"a" 1})", "{1:2}", "[,]", "[}", "x"}) {
    SCOPED_TRACE(text);
    (void)SkimObjectMembers(text);
    (void)SkimArrayElements(text);
  }
  // In these four cases an error is required: text that ends before its container closes, and a
  // container of the other kind.
  EXPECT_FALSE(SkimObjectMembers(R"({"a":"x)").has_value());
  EXPECT_FALSE(SkimArrayElements("[1,").has_value());
  EXPECT_FALSE(SkimObjectMembers("[1]").has_value());
  EXPECT_FALSE(SkimArrayElements("{}").has_value());
}

// The result is the byte length of a well-formed sequence at the position, or 0. The overlong rows
// c0 af, e0 80 af and f0 80 80 af all spell the slash, U+002F, in more bytes than it needs. The
// row f4 90 80 80 would be U+110000, one past the last code point.
TEST(JSONScan, UTF8SequenceLength) {
  const struct {
    std::string bytes;
    size_t len;
  } cases[] = {
      {"a", 1},
      {"\x7f", 1},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xef\xbf\xbf", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},    // U+10FFFF
      {"\x80", 0},                // continuation byte
      {"\xc0\xaf", 0},            // overlong
      {"\xc1\xbf", 0},            // overlong
      {"\xe0\x80\xaf", 0},        // overlong
      {"\xf0\x80\x80\xaf", 0},    // overlong
      {"\xed\xa0\x80", 0},        // surrogate
      {"\xf4\x90\x80\x80", 0},    // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"\xc3", 0},                // cut short
      {"\xe2\x82", 0},
      {"\xf0\x9f\x98", 0},
      {"\xe2\x28\xa1", 0},        // bad continuation
  };
  for (const auto& c : cases) {
    // The bytes are printed in escaped form because many of them are not valid text and would be
    // unreadable in a failure message.
    EXPECT_EQ(internal::UTF8SequenceLength(c.bytes, 0), c.len) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace vastolin::base
