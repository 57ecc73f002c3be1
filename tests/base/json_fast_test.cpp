#include "base/json_fast.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"

namespace vastolin::base::internal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The library's own ordered reader, where it reads the text as it stands.
std::optional<ordered_json> libraryOrdered(const std::string& text) {
  try {
    return ordered_json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Equal values of equal kinds all the way down, object members in the same
// order: the library tells an unsigned from a signed integer, and so must
// the quick reader.
template <class J>
bool sameDocument(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !sameDocument(*x, *y)) return false;
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!sameDocument(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::number_float: {
      const double x = a.template get<double>(), y = b.template get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// Whatever the quick reader gives, the exact reader gives too; and the
// ordered readers build the same document in the order of the text, as
// the library's own reader does.
void expectAgreement(const std::string& text) {
  Result<ordered_json> exactOrdered = CheckedParseOrderedJSON(text);
  Result<json> exactSorted = CheckedParseJSON(text);
  ASSERT_EQ(exactOrdered.has_value(), exactSorted.has_value()) << text;
  if (exactOrdered) {
    EXPECT_TRUE(sameDocument(json(*exactOrdered), *exactSorted)) << text;
    if (std::optional<ordered_json> library = libraryOrdered(text)) {
      EXPECT_TRUE(sameDocument(*exactOrdered, *library)) << text << "\nours: " << exactOrdered->dump();
    }
  }
  if (std::optional<ordered_json> quick = FastParseOrderedJSON(text)) {
    ASSERT_TRUE(exactOrdered.has_value()) << "quick ordered reader accepted what the exact one refuses: " << text;
    EXPECT_TRUE(sameDocument(*quick, *exactOrdered)) << text << "\nquick: " << quick->dump();
  }
  std::optional<json> quick = FastParseJSON(text);
  if (!quick) return;
  ASSERT_TRUE(exactSorted.has_value()) << "quick reader accepted what the exact one refuses: " << text;
  EXPECT_TRUE(sameDocument(*quick, *exactSorted))
      << text << "\nquick: " << quick->dump() << "\nexact: " << exactSorted->dump();
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(FastParseJSONTest, BuildsTheExactReadersDocument) {
  const std::vector<std::string> docs = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"temperature":0.2})",
      R"([0, 1, -1, 18446744073709551615, -9223372036854775808, 9223372036854775807, 9223372036854775808])",
      R"([1.0, 1e2, 1E-2, 0.1, 123456789012345678901234567890e-10, 5e-324, 1.7976931348623157e308])",
      R"({"a":1,"a":2,"b":{"a":[true,false,null]}})",
      R"("\u00e9\ud83d\ude00\n\t\"\\\/\u0000 plain")",
      "  \r\n\t{\"spaced\" : [ 1 , 2 ] }\n ",
      "\"caf\xC3\xA9 \xE2\x80\xA8\"",
      "{}", "[]", "null", "0", "\"\"", "[0, \"2026-01-05\", -0.5, 10]",
      nested(kMaxJSONDepth - 1), nested(kMaxJSONDepth),
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text.substr(0, 80));
    ASSERT_TRUE(FastParseJSON(text).has_value());
    expectAgreement(text);
  }
}

// Where only the exact reader may answer: its errors, its repairs and the
// values whose source the quick reader cannot tell.
TEST(FastParseJSONTest, LeavesToTheExactReaderWhatItCannotVouchFor) {
  const std::vector<std::string> docs = {
      "", "   ", "{", "[1,]", "{\"a\" 1}", "01", "1.", "tru", "[1] x", "\"a\x01\"",
      "\"\xFF\"", "\"\xC3\"", R"("\ud800")", R"("\udc00x")",
      "-0", "[-0.0]", "[0,-0]", "{\"a\":0,\"b\":-0}", "1e400", "18446744073709551616", "-9223372036854775809",
      "\xEF\xBB\xBF{}", nested(kMaxJSONDepth + 1),
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(FastParseJSON(text).has_value());
  }
  // ParseJSON still answers each of them as the exact reader does.
  for (const std::string& text : docs) {
    Result<json> exact = CheckedParseJSON(text), got = ParseJSON(text);
    ASSERT_EQ(exact.has_value(), got.has_value()) << text;
    if (exact) {
      EXPECT_TRUE(sameDocument(*exact, *got)) << text;
    } else {
      EXPECT_EQ(exact.error().Message(), got.error().Message());
    }
  }
}

// Random documents, whole and with bytes changed at random: the quick
// reader never accepts what the exact one refuses, and never builds
// another document.
TEST(FastParseJSONTest, AgreesWithTheExactReaderOnRandomDocuments) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> atoms = {"0", "-1", "7", "18446744073709551615", "-2.5e3", "1e-7", "true",
                                          "false", "null", "\"x\"", "\"\\u00e9\"", "\"\xC3\xA9\"", "1.5",
                                          "12345678901234567890", "-0.25"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 0 : static_cast<int>(rng() % 3);
    if (kind == 0) return atoms[rng() % atoms.size()];
    std::string out = kind == 1 ? "[" : "{";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) out += ",";
      if (kind == 2) out += "\"k" + std::to_string(rng() % 3) + "\":";
      out += value(depth + 1);
    }
    return out + (kind == 1 ? "]" : "}");
  };
  const std::string noise = "[]{}\",:\\0-e.\xC3\xFF ";
  for (int i = 0; i < 3000; ++i) {
    std::string text = value(0);
    if (i % 2) {
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) text[rng() % text.size()] = noise[rng() % noise.size()];
    }
    SCOPED_TRACE(text);
    expectAgreement(text);
    if (::testing::Test::HasFailure()) return;
  }
}

// A text is faithful when the quick reader read it and no object named a
// member twice: its bytes then say what the document holds.
TEST(FastParseJSONTest, NotesSayWhetherTheTextIsFaithful) {
  const struct {
    std::string text;
    bool faithful;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"h\u00e9 \ud83d\ude00"}]})", true},
      {"[1, 2.5, \"\xC3\xA9\"]", true},
      {R"({"a":{"b":1,"b":2}})", false},   // the last "b" is in the document
      {R"({"a":1,"a":1})", false},
      {R"([{"x":1},{"x":2}])", true},      // one name in two objects
      {R"(["\ud800"])", false},             // repaired
      {"[\"\xFF\"]", false},                // repaired
      {"{\"a\":-0}", false},                 // left to the exact reader
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JSONReadNotes notes{.Faithful = !c.faithful};
    Result<json> doc = ParseJSON(c.text, notes);
    EXPECT_EQ(notes.Faithful, c.faithful);
    JSONReadNotes orderedNotes{.Faithful = !c.faithful};
    EXPECT_EQ(ParseOrderedJSON(c.text, orderedNotes).has_value(), doc.has_value());
    EXPECT_EQ(orderedNotes.Faithful, c.faithful);
    Result<json> plain = ParseJSON(c.text);
    ASSERT_EQ(doc.has_value(), plain.has_value());
    if (doc) {
      EXPECT_TRUE(sameDocument(*doc, *plain));
    }
  }
}

TEST(FastParseJSONTest, LargeDocumentsAreReadAsAWhole) {
  const std::string content(300 << 10, 'a');
  const std::string text = R"({"messages":[{"role":"user","content":")" + content + R"("}]})";
  std::optional<json> quick = FastParseJSON(text);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ((*quick)["messages"][0]["content"].get<std::string>().size(), content.size());
  expectAgreement(text);
}

// An object keeps the order of its text, in both readers and however many
// members it has: a name given again keeps its first place and takes the
// last value, also once the members are found through an index.
TEST(FastParseJSONTest, OrderedReadersKeepTheTextsOrder) {
  std::string large = "{";
  std::string expected = "{";
  for (int i = 0; i < 400; ++i) {
    const std::string name = "\"m" + std::to_string((i * 7919) % 400) + "\"";
    large += name + ":" + std::to_string(i) + ",";
    expected += name + ":" + std::to_string(i == 3 ? 999 : i) + (i < 399 ? "," : "");
  }
  // The fourth name again, far past the walked members.
  large += "\"m" + std::to_string((3 * 7919) % 400) + "\":999}";
  expected += "}";
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {R"({"zeta":1,"alpha":{"y":[{"b":1,"a":2}],"x":null},"mid":"m"})",
       R"({"zeta":1,"alpha":{"y":[{"b":1,"a":2}],"x":null},"mid":"m"})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {large, expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::optional<ordered_json> quick = FastParseOrderedJSON(c.text);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(MustWriteJSON(*quick), c.written);
    Result<ordered_json> exact = CheckedParseOrderedJSON(c.text);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(MustWriteJSON(*exact), c.written);
    // The exact reader alone, as for a text with a string to repair.
    const std::string repaired = "[" + c.text + ",\"\xFF\"]";
    EXPECT_FALSE(FastParseOrderedJSON(repaired).has_value());
    Result<ordered_json> slow = ParseOrderedJSON(repaired);
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(MustWriteJSON((*slow)[0]), c.written);
    expectAgreement(c.text);
  }
}

}  // namespace
}  // namespace vastolin::base::internal
