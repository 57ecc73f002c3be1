/*
 * Pins the exact bytes and error texts of the JSON layer: writing values as text, parsing text
 * into values, and decoding object members into typed C++ fields. Writer tests mostly compare the
 * output of Compact, and parser tests use Parsed where the text must be good and ParseJSON where a
 * failure is the point. Decoder tests mostly go through Decode, which runs DecodeWith over a
 * sorted and an ordered document and compares the two results. Expected strings are full outputs
 * in most tables, so a change in number format, escaping or wording shows up here.
 */
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vastolin::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A failed write is reported but does not stop the test: the caller gets an empty string, and its
// own comparison then fails too. The error text is only evaluated when the expectation fails, so
// calling error() on a good result does not occur.
std::string Compact(const json& v, bool escape_html = true) {
  auto out = WriteJSON(v, {.indent = 0, .escape_html = escape_html});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// On a syntax error the test is marked failed and goes on with a null document. The text is
// streamed first, so the report shows which input broke.
json Parsed(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v.value_or(json());
}

// ---- writer

TEST(JSONWrite, NumbersInShortestForm) {
  // Doubles are written as plain decimals from 1e-6 up to, but not including, 1e21, and with an
  // exponent outside that range; the pairs 1e20/1e21 and 1e-6/1e-7 sit on either side of the two
  // switches. Only the digits needed to read the same double back are kept, so
  // 123456789012345678901.0 gives 17 digits padded with four zeros. Whole doubles lose their
  // fraction, while -0.0 keeps its sign. The 64-bit limits must not pass through a double, which
  // would round 9223372036854775807.
  const struct {
    json value;
    std::string text;
  } cases[] = {
      {1, "1"},
      {-3, "-3"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {100.0, "100"},
      {12345.678, "12345.678"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.value), c.text) << c.text;
}

TEST(JSONWrite, StringEscapes) {
  // HTML mode changes only <, > and &; U+2028 and U+2029 are escaped in both modes, and 0x7f is
  // written raw in both. The control character input needs an explicit length because it starts
  // with a NUL byte. The literal "a\xff" "b" is split because b is a hex digit and would otherwise
  // be read as part of the escape. Surrogates and overlong forms count as invalid bytes, so
  // \xED\xA0\x80 yields three replacements rather than one.
  const struct {
    std::string in;
    std::string html_on;
    std::string html_off;
  } cases[] = {
      {"plain /text/", R"("plain /text/")", R"("plain /text/")"},
      {"q\"b\\s", R"("q\"b\\s")", R"("q\"b\\s")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")", R"("x\u2028y\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // One replacement for each byte that is not part of valid UTF-8.
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"cut\xE2\x82", R"("cut\ufffd\ufffd")", R"("cut\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // a cut U+2028
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSONString(c.in, true), c.html_on) << c.html_on;
    EXPECT_EQ(WriteJSONString(c.in, false), c.html_off) << c.html_off;
    // The value writer escapes member names and values alike.
    json obj;
    obj[c.in] = c.in;
    EXPECT_EQ(Compact(obj, true), "{" + c.html_on + ":" + c.html_on + "}");
    EXPECT_EQ(Compact(obj, false), "{" + c.html_off + ":" + c.html_off + "}");
  }
  // The append form must keep what the string already holds, so a caller can build a larger text
  // in one buffer.
  std::string appended = "x=";
  AppendJSONString(appended, "<", false);
  EXPECT_EQ(appended, R"(x="<")");
}

TEST(JSONWrite, ObjectsSortedAndLaidOut) {
  const json v = Parsed(R"({"b":[1,{"z":true,"y":null}],"a":{"d":1,"c":"x"},
                           "\u00e9":{},"B":[],"z":[[]]})");
  EXPECT_EQ(Compact(v), R"({"B":[],"a":{"c":"x","d":1},"b":[1,{"y":null,"z":true}],"z":[[]],"é":{}})");

  auto indented = WriteJSON(v, {.indent = 2});
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented,
            "{\n"
            "  \"B\": [],\n"
            "  \"a\": {\n"
            "    \"c\": \"x\",\n"
            "    \"d\": 1\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": null,\n"
            "      \"z\": true\n"
            "    }\n"
            "  ],\n"
            "  \"z\": [\n"
            "    []\n"
            "  ],\n"
            "  \"é\": {}\n"
            "}");
  // Empty containers stay on one line even when indenting, at the top level as well as nested. The
  // "<" case shows that escape_html is on when the options leave it out.
  EXPECT_EQ(WriteJSON(json::object(), {.indent = 2}).value(), "{}");
  EXPECT_EQ(WriteJSON(json::array(), {.indent = 2}).value(), "[]");
  EXPECT_EQ(WriteJSON(json("<"), {.indent = 2}).value(), R"("\u003c")");
  EXPECT_EQ(WriteJSON(Parsed("[1,[2]]"), {.indent = 4}).value(), "[\n    1,\n    [\n        2\n    ]\n]");
}

TEST(JSONWrite, OrderedValuesKeepDeclaredOrder) {
  // The names are added in an order that sorting would change at both levels, so a writer that
  // went through the sorted type would fail here.
  ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = ordered_json::object({{"y", 1}, {"x", 2}});
  v["mid"] = ordered_json::array({"<b>"});
  EXPECT_EQ(WriteJSON(v).value(), R"({"zeta":1,"alpha":{"y":1,"x":2},"mid":["\u003cb\u003e"]})");
  EXPECT_EQ(WriteJSON(v, {.indent = 2, .escape_html = false}).value(),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": 1,\n    \"x\": 2\n  },\n  \"mid\": [\n    \"<b>\"\n  ]\n}");
}

TEST(JSONWrite, ParsedAndBuiltValuesWriteTheSameBytes) {
  json built;
  built["model"] = "m";
  built["n"] = 2;
  built["temperature"] = 0.5;
  // The explicit unsigned type matters: the value is above the int64 maximum and has to be held as
  // an unsigned integer to keep its last digits.
  built["big"] = uint64_t{18446744073709551615u};
  built["neg"] = -7;
  built["whole"] = 3.0;
  built["list"] = json::array({1, "two", nullptr, false});
  // Member order, line breaks and number spelling all differ from the built value: 5e-1 must come
  // out as 0.5 and 3.0 as 3. None of that may survive into the output, or equal values would give
  // different bytes.
  const json parsed = Parsed(R"({"whole":3.0,"neg":-7,"big":18446744073709551615,
    "list":[1,"two",null,false],"temperature":5e-1,"n":2,"model":"m"})");
  EXPECT_EQ(Compact(parsed), Compact(built));
  EXPECT_EQ(Compact(parsed), R"({"big":18446744073709551615,"list":[1,"two",null,false],"model":"m","n":2,)"
                             R"("neg":-7,"temperature":0.5,"whole":3})");
}

TEST(JSONWrite, UnwritableValues) {
  // WriteJSON refuses the whole value if one part of it cannot be written, while MustWriteJSON
  // puts null in place of just that part. For [1, +Inf] the first returns an error and the second
  // gives [1,null]. The bad values are placed at the top, in arrays and in an object, since the
  // error has to travel out of nested containers.
  const struct {
    json value;
    std::string error;
    std::string lenient;
  } cases[] = {
      {json(std::nan("")), "json: unsupported value: NaN", "null"},
      {json::array({1, std::numeric_limits<double>::infinity()}), "json: unsupported value: +Inf", "[1,null]"},
      {json{{"a", -std::numeric_limits<double>::infinity()}}, "json: unsupported value: -Inf", R"({"a":null})"},
      {json::array({json::binary({1, 2})}), "json: unsupported type: binary", "[null]"},
  };
  for (const auto& c : cases) {
    auto out = WriteJSON(c.value);
    ASSERT_FALSE(out.has_value()) << c.lenient;
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_EQ(MustWriteJSON(c.value), c.lenient);
  }
  ordered_json o;
  o["x"] = std::nan("");
  EXPECT_FALSE(WriteJSON(o).has_value());
  EXPECT_EQ(MustWriteJSON(o), R"({"x":null})");
}

TEST(JSONWrite, DeepValuesBuiltInCodeDoNotExhaustTheStack) {
  // Far deeper than the parser accepts, so such a value can only be built in code. A writer that
  // used a call frame for each level would risk running out of stack here.
  constexpr size_t kDepth = 100'000;
  json v = json::array();
  // Starts at 1 because v is already one array, the innermost; the finished value therefore has
  // exactly kDepth levels.
  for (size_t i = 1; i < kDepth; ++i) {
    json outer = json::array();
    // The move is needed: copying v would duplicate the whole nest on each pass, making the loop
    // quadratic and the copy itself deeply recursive.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  auto out = WriteJSON(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

// ---- reading

TEST(JSONParse, ReadsOneDocument) {
  // Whitespace before and after the document is allowed; other trailing text is an error, as the
  // offset cases show.
  auto v = ParseJSON(" \n{\"a\": [1, 2.5, \"x\"], \"b\": {\"c\": null}}\t");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["a"][1].get<double>(), 2.5);
  EXPECT_TRUE((*v)["b"]["c"].is_null());
  // Non-negative integers keep all 64 bits.
  EXPECT_EQ(Parsed("18446744073709551615").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Parsed("-9223372036854775808").get<int64_t>(), std::numeric_limits<int64_t>::min());
}

TEST(JSONParse, SyntaxErrorsNameTheOffset) {
  // Offsets count from zero and point at the offending character. In {"a":1} {"b":2} the first
  // object fills offsets 0 to 6 and the space is 7, so the second brace is reported at 8. In
  // {"a":tru} the closing brace at 8 stands where the e was expected.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {R"({"a":1} {"b":2})", "invalid character '{' after top-level value at offset 8"},
      {"[1,2]x", "invalid character 'x' after top-level value at offset 5"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e') at offset 8"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Message(), c.message);
    // The error also has to carry its own type, so callers can recognize a syntax error without
    // matching the message.
    EXPECT_NE(v.error().As<JSONSyntaxError>(), nullptr);
  }
  // Numbers past the range of a double are refused, not made infinite.
  auto huge = ParseJSON("[1e400]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Message().starts_with("json: ")) << huge.error().Message();
  auto long_int = ParseJSON("1" + std::string(400, '0'));
  ASSERT_FALSE(long_int.has_value());
  // The input has 401 digits, so a limit of 300 bytes means that the message cannot repeat the
  // number in full.
  EXPECT_LT(long_int.error().Message().size(), 300u);
}

TEST(JSONParse, DepthBombsAreRefused) {
  // Both units leave their containers open, so the text is also incomplete. The depth error must
  // come first, which shows that parsing stops at the limit instead of reading to the end.
  for (std::string_view unit : {"[", R"({"a":)"}) {
    std::string bomb;
    for (int i = 0; i < 100'000; ++i) bomb += unit;
    auto v = ParseJSON(bomb);
    ASSERT_FALSE(v.has_value()) << unit;
    EXPECT_TRUE(v.error().Message().starts_with("exceeded max nesting depth of 1000")) << v.error().Message();
  }
  // The limit is inclusive: kMaxJSONDepth nested arrays parse and write back unchanged, and one
  // more bracket pair is refused.
  const std::string deepest = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  auto ok = ParseJSON(deepest);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Compact(*ok), deepest);
  EXPECT_FALSE(ParseJSON("[" + deepest + "]").has_value());
}

TEST(JSONParse, BrokenTextInStringsReadsAsReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"cut\xE2\x82\"", "cut" + fffd + fffd},
      {R"("\ud83d")", fffd},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d x")", fffd + fffd + " x"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", fffd + "\n"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.value) << c.text;
  }
  // Member names too, and the rest of the document is untouched.
  auto obj = ParseJSON("{\"k\xff\":[\"\\udc00\",\"ok\\u00e9\"]}");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_EQ(Compact(*obj), "{\"k" + fffd + "\":[\"" + fffd + "\",\"ok\xC3\xA9\"]}");
}

// ---- decoding fields

struct Entry {
  // Several defaults are deliberately distinctive, such as "keep", 7 and "m0", so a test can tell
  // a field left alone from one that was cleared or zeroed.
  std::string name = "keep";
  int port = 7;
  int64_t big = 0;
  double cost = 0;
  bool enabled = false;
  std::optional<int64_t> max_tokens;
  std::optional<bool> tools;
  std::vector<std::string> models{"m0"};
  json raw = "untouched";
};

// If the document is neither an object nor null, only err is set; entry keeps its defaults and
// strict stays empty.
struct Decoded {
  Entry entry;
  Error err;     // first error of the field reads
  Error strict;  // Strict() after all reads
};

// Reads the fields in a fixed order, which decides the error that err reports when several fields
// are bad. A failed Field call does not end the run, so its result is ignored and the error is
// collected afterwards.
template <class J>
Decoded DecodeWith(const J& doc) {
  Decoded d;
  auto r = BasicObjectReader<J>::Of(doc, "entry");
  if (!r) {
    d.err = r.error();
    return d;
  }
  // The raw member is read into a value of the document's own type J and converted to json
  // afterwards. For ordered documents that conversion sorts the members.
  J raw = d.entry.raw;
  r->Field("name", d.entry.name);
  r->Field("port", d.entry.port);
  r->Field("big", d.entry.big);
  r->Field("cost", d.entry.cost);
  r->Field("enabled", d.entry.enabled);
  r->Field("max_tokens", d.entry.max_tokens);
  r->Field("tools", d.entry.tools);
  r->Field("models", d.entry.models);
  r->Field("raw", raw);
  d.entry.raw = raw;
  d.err = r->Err();
  // Has to follow the Field calls: a member counts as known only once it has been asked for, so an
  // earlier call would report members that are read later.
  d.strict = r->Strict();
  return d;
}

// The fields as ObjectReader reads them; the reader of ordered documents
// must read the same.
Decoded Decode(std::string_view text) {
  const Decoded d = DecodeWith(Parsed(text));
  Result<ordered_json> ordered = ParseOrderedJSON(text);
  // Without an ordered document there is nothing to compare, and the sorted result is returned
  // alone.
  if (!ordered) return d;
  const Decoded o = DecodeWith(*ordered);
  EXPECT_EQ(o.entry.name, d.entry.name) << text;
  EXPECT_EQ(o.entry.port, d.entry.port) << text;
  EXPECT_EQ(o.entry.big, d.entry.big) << text;
  EXPECT_EQ(o.entry.cost, d.entry.cost) << text;
  EXPECT_EQ(o.entry.enabled, d.entry.enabled) << text;
  EXPECT_EQ(o.entry.max_tokens, d.entry.max_tokens) << text;
  EXPECT_EQ(o.entry.tools, d.entry.tools) << text;
  EXPECT_EQ(o.entry.models, d.entry.models) << text;
  EXPECT_EQ(Compact(o.entry.raw), Compact(d.entry.raw)) << text;
  EXPECT_EQ(o.err.Message(), d.err.Message()) << text;
  // Strict names the first unknown member in the object's own order.
  EXPECT_EQ(static_cast<bool>(o.strict), static_cast<bool>(d.strict)) << text;
  return d;
}

TEST(ObjectReader, ReadsEveryKindOfField) {
  // Besides the plain cases, cost takes an integer into a double, and a null inside models becomes
  // an empty string instead of being dropped, so later elements keep their positions.
  Decoded d = Decode(R"({"name":"n","port":8080,"big":-9223372036854775808,"cost":2,
    "enabled":true,"max_tokens":0,"tools":false,"models":["a",null,"b"],"raw":{"x":[1]}})");
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_FALSE(d.strict) << d.strict.Message();
  EXPECT_EQ(d.entry.name, "n");
  EXPECT_EQ(d.entry.port, 8080);
  EXPECT_EQ(d.entry.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d.entry.cost, 2.0);
  EXPECT_TRUE(d.entry.enabled);
  ASSERT_TRUE(d.entry.max_tokens.has_value());  // 0 is a value, not absence
  EXPECT_EQ(*d.entry.max_tokens, 0);
  ASSERT_TRUE(d.entry.tools.has_value());
  EXPECT_FALSE(*d.entry.tools);
  EXPECT_EQ(d.entry.models, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Compact(d.entry.raw), R"({"x":[1]})");
}

TEST(ObjectReader, ExactNameWinsOverCaseFold) {
  EXPECT_EQ(Decode(R"({"NAME":"fold"})").entry.name, "fold");
  // Both case variants sort before "name", so in the sorted document the fold match always comes
  // first. The ordered pass in Decode is what tests the exact name coming first, as in the next
  // case.
  EXPECT_EQ(Decode(R"({"Name":"fold","name":"exact"})").entry.name, "exact");
  EXPECT_EQ(Decode(R"({"name":"exact","nAmE":"fold"})").entry.name, "exact");
  EXPECT_EQ(Decode(R"({"Max_Tokens":5})").entry.max_tokens, 5);
  // Fold matches are ASCII only and never partial.
  EXPECT_EQ(Decode(R"({"names":"x","nam":"y"})").entry.name, "keep");
  // A case variant counts as known for Strict.
  EXPECT_FALSE(Decode(R"({"Name":"a","name":"b"})").strict);
}

TEST(ObjectReader, AbsentAndNullLeaveFieldsAsTheyWere) {
  // A document that is null as a whole reads like an empty object, not as an error.
  for (const char* text : {"{}", R"({"name":null,"port":null,"max_tokens":null,"models":null,"tools":null})",
                           "null"}) {
    Decoded d = Decode(text);
    ASSERT_FALSE(d.err) << text << ": " << d.err.Message();
    EXPECT_EQ(d.entry.name, "keep") << text;
    EXPECT_EQ(d.entry.port, 7) << text;
    EXPECT_FALSE(d.entry.max_tokens.has_value()) << text;
    EXPECT_FALSE(d.entry.tools.has_value()) << text;
    EXPECT_EQ(d.entry.models, std::vector<std::string>{"m0"}) << text;
    EXPECT_EQ(d.entry.raw, json("untouched")) << text;
  }
  // A raw field takes null as given, so it stays apart from an absent member.
  EXPECT_TRUE(Decode(R"({"raw":null})").entry.raw.is_null());
}

TEST(ObjectReader, WrongTypesAndNumbersAreErrors) {
  // The number itself is quoted only when a number was acceptable but its value does not fit, as
  // with 1.5 into an int; a wrong kind gives just "number". Quoted doubles use the writer's
  // format, so 3e9 appears as 3000000000. Optional fields report the type they hold, and a bad
  // list element reports the element type with the list's field name.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"port":"80"})", R"(json: cannot unmarshal string into field "port" of type int)"},
      {R"({"port":1.5})", R"(json: cannot unmarshal number 1.5 into field "port" of type int)"},
      {R"({"port":2147483648})", R"(json: cannot unmarshal number 2147483648 into field "port" of type int)"},
      {R"({"port":-2147483649})", R"(json: cannot unmarshal number -2147483649 into field "port" of type int)"},
      {R"({"port":3e9})", R"(json: cannot unmarshal number 3000000000 into field "port" of type int)"},
      {R"({"big":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "big" of type int64)"},
      {R"({"big":1e19})", R"(json: cannot unmarshal number 10000000000000000000 into field "big" of type int64)"},
      {R"({"big":0.5})", R"(json: cannot unmarshal number 0.5 into field "big" of type int64)"},
      {R"({"max_tokens":1e-7})", R"(json: cannot unmarshal number 1e-7 into field "max_tokens" of type int64)"},
      {R"({"max_tokens":true})", R"(json: cannot unmarshal bool into field "max_tokens" of type int64)"},
      {R"({"name":{}})", R"(json: cannot unmarshal object into field "name" of type string)"},
      {R"({"name":5})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"enabled":1})", R"(json: cannot unmarshal number into field "enabled" of type bool)"},
      {R"({"cost":"1"})", R"(json: cannot unmarshal string into field "cost" of type float64)"},
      {R"({"models":"a"})", R"(json: cannot unmarshal string into field "models" of type []string)"},
      {R"({"models":["a",1]})", R"(json: cannot unmarshal number into field "models" of type string)"},
      {R"({"tools":"yes"})", R"(json: cannot unmarshal string into field "tools" of type bool)"},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.text);
    ASSERT_TRUE(d.err) << c.text;
    EXPECT_EQ(d.err.Message(), c.error);
  }
  // A failed field keeps its old value; later fields are still read.
  Decoded d = Decode(R"({"port":"x","models":["a",2],"max_tokens":1.5,"name":"later"})");
  // Three fields fail here, and the first one read, port, is the error that is kept.
  EXPECT_EQ(d.err.Message(), R"(json: cannot unmarshal string into field "port" of type int)");
  EXPECT_EQ(d.entry.port, 7);
  // The element "a" was valid, but the list is replaced only if all its elements are, so the old
  // content stays whole.
  EXPECT_EQ(d.entry.models, std::vector<std::string>{"m0"});
  EXPECT_FALSE(d.entry.max_tokens.has_value());
  EXPECT_EQ(d.entry.name, "later");
}

TEST(ObjectReader, IntegralNumbersFitIntegerFields) {
  // Integer fields accept a number by its value, not its spelling: 80.0 and 1e3 have no fraction
  // and fit, and -0.0 becomes plain 0.
  Decoded d = Decode(R"({"port":80.0,"big":1e3,"max_tokens":-0.0})");
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.entry.port, 80);
  EXPECT_EQ(d.entry.big, 1000);
  EXPECT_EQ(d.entry.max_tokens, 0);
  EXPECT_EQ(Decode(R"({"port":-2147483648})").entry.port, std::numeric_limits<int>::min());
  EXPECT_EQ(Decode(R"({"big":9223372036854775807})").entry.big, std::numeric_limits<int64_t>::max());
  // This is exactly -2^63, which a double holds without rounding, so it is in range. The positive
  // counterpart 2^63 is one past the maximum and is refused.
  EXPECT_EQ(Decode(R"({"big":-9.223372036854775808e18})").entry.big, std::numeric_limits<int64_t>::min());
}

TEST(ObjectReader, StrictRefusesUnknownMembers) {
  EXPECT_EQ(Decode(R"({"name":"a","extra":1})").strict.Message(), R"(json: unknown field "extra")");
  // The name in the message is quoted with JSON escapes but without HTML escaping: the newline
  // shows as \n while < and > stay readable.
  EXPECT_EQ(Decode("{\"<\\n>\":1}").strict.Message(), R"(json: unknown field "<\n>")");
  // Lenient reading ignores the same members.
  EXPECT_FALSE(Decode(R"({"name":"a","extra":1})").err);

  // Find marks a name as known, like Field.
  json doc = Parsed(R"({"Messages":[],"model":"m"})");
  auto r = ObjectReader::Of(doc, "request");
  ASSERT_TRUE(r.has_value());
  // Nothing has been asked for yet, so both members are unknown and the first in sorted order is
  // named; uppercase "M" sorts before "model".
  EXPECT_EQ(r->Strict().Message(), R"(json: unknown field "Messages")");
  const json* messages = r->Find("messages");
  ASSERT_NE(messages, nullptr);
  EXPECT_TRUE(messages->is_array());
  // An absent member gives a null pointer, so callers must test the result before using it.
  EXPECT_EQ(r->Find("absent"), nullptr);
  // Strict can be called repeatedly and reflects the lookups made so far: after Find matched
  // "Messages" by case fold, only "model" is left.
  EXPECT_EQ(r->Strict().Message(), R"(json: unknown field "model")");
  std::string model;
  EXPECT_TRUE(r->Field("model", model));
  EXPECT_FALSE(r->Strict());
}

TEST(ObjectReader, OnlyObjectsOrNull) {
  // Null is missing from this list because it is accepted as an object without members.
  for (const char* text : {"[]", "\"s\"", "1", "true"}) {
    const json doc = Parsed(text);
    auto r = ObjectReader::Of(doc, "entry");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Message().starts_with("json: cannot unmarshal ")) << r.error().Message();
  }
  const json array = Parsed("[1]");
  // The second argument of Of names the target in the message, here "chat request", since no field
  // is involved at this level.
  EXPECT_EQ(ObjectReader::Of(array, "chat request").error().Message(),
            "json: cannot unmarshal array into chat request of type object");
}

}  // namespace
}  // namespace vastolin::base
