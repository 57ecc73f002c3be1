/*
 * Checks the exact output of the three compressors and of the small functions Crush is built on.
 * Crush folds runs of routine lines, CrushDiff thins out context lines, and CrushJSON prunes wide,
 * deep or long values and hands text that is not JSON back to Crush. Some tests enter through
 * Tool, which picks the compressor from the text, and so cover the choice of family as well.
 * Expected texts are written out in full, so a change of a limit or a marker shows up here.
 */
#include "compress/crush.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "compress/crush_diff.h"
#include "compress/crush_json.h"
#include "compress/tool.h"
#include "compress/fixtures.h"

namespace vastolin::compress {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Joins without a final newline. A list that ends in an empty string therefore stands for a text
// whose last line is terminated.
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
  return out;
}

TEST(Crush, FoldsRunsOfBulkyLinesThatDifferInNumbers) {
  struct Case {
    std::string name, in, want;
  };
  // An outlier is written in full ahead of the folded line and still counts in it: for 20, 20 and
  // 300 the median is 20 and 300 exceeds 200, so page 300 is followed by a fold of three. 503
  // needs a rule of its own, being far below ten times 200. The Error line shields two lines on
  // either side, which takes cached 3, 4 and 5 out of folding; cached 6 is then a run of one and
  // stays as written.
  const Case cases[] = {
      {"three downloads", lines({"Downloading 1", "Downloading 2", "Downloading 3"}),
       "downloading # [\u00D73]"},
      {"a status among them stays", lines({"fetching page 200", "fetching page 200", "fetching page 503"}),
       lines({"fetching page 503", "fetching page # [\u00D73]"})},
      {"a small difference folds", lines({"fetching page 200", "fetching page 200", "fetching page 250"}),
       "fetching page # [\u00D73]"},
      {"ten times the median stays", lines({"fetching page 20", "fetching page 20", "fetching page 300"}),
       lines({"fetching page 300", "fetching page # [\u00D73]"})},
      {"letter case does not count", lines({"=== RUN TestA", "=== run testa"}), "=== run testa [\u00D72]"},
      {"different forms are runs of one", lines({"Downloading a 1", "Downloading b 2"}),
       lines({"Downloading a 1", "Downloading b 2"})},
      {"a protected neighbour closes the run",
       lines({"cached 1", "cached 2", "cached 3", "x", "Error here", "cached 4", "cached 5", "y", "cached 6"}),
       lines({"cached # [\u00D72]", "cached 3", "x", "Error here", "cached 4", "cached 5", "y", "cached 6"})},
      {"a failing success line is never folded", lines({"passed 1 fail", "passed 2 fail"}),
       lines({"passed 1 fail", "passed 2 fail"})},
      {"line ends lose trailing blanks", "ok done\r\nplain \t\r\n", "ok done\nplain\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Crush(c.in), c.want) << c.name;
}

TEST(Crush, LongRepetitiveLinesAreBulky) {
  // This line has 125 bytes and 21 zeros in a row. Its prefix of 120 bytes has the same zeros and
  // fails by length alone, while the line with 20 zeros fails although it is 144 bytes long; its
  // repeated x does not help.
  const std::string zeros = "row " + std::string(21, '0') + std::string(100, 'x');
  EXPECT_TRUE(internal::isBulkySuccess(zeros));
  EXPECT_FALSE(internal::isBulkySuccess(zeros.substr(0, 120)));  // not longer than 120 bytes
  // The closing x keeps the ninety spaces from being trailing blanks, so the line stays 131 bytes
  // long even if its ends are trimmed.
  EXPECT_TRUE(internal::isBulkySuccess("progress " + std::string(31, '.') + std::string(90, ' ') + "x"));
  EXPECT_FALSE(internal::isBulkySuccess("row " + std::string(20, '0') + std::string(120, 'x')));
  EXPECT_FALSE(internal::isBulkySuccess(" \t "));
  // A failure word outweighs a success word in the same line.
  EXPECT_FALSE(internal::isBulkySuccess("PASSED but PANIC"));
  EXPECT_TRUE(internal::isBulkySuccess("[DEBUG] tick"));
}

TEST(Crush, NormalizedFormsAndMedians) {
  // Outer blanks go, letters become lower case and a run of digits, Arabic-Indic ones included,
  // becomes a single #. Lines with equal results form a run, and the result is also the text of
  // the folded line.
  EXPECT_EQ(internal::normalizeSuccess("  Took 12ms, \u0661\u0662 OK  "), "took #ms, # ok");
  EXPECT_EQ(internal::median({}), 0);
  EXPECT_EQ(internal::median({5, 1, 3}), 3);
  EXPECT_EQ(internal::median({4, 1, 3, 2}), 3);  // the upper one of an even count
  // Lines with different numbers of digit runs have no anomaly.
  EXPECT_FALSE(internal::anomalyIndex({"a 1 503", "a 2"}).has_value());
  // A run too long for 64 bits reads as the largest value, far above 10.
  EXPECT_EQ(internal::anomalyIndex({"n 10", "n 10", "n 99999999999999999999999"}), 2u);
  EXPECT_FALSE(internal::anomalyIndex({"n 0", "n 0", "n 7"}).has_value());  // a zero median never counts
  // The median of 1 and 404 is the upper value, 404, so the ten-times rule cannot pick it; it
  // stands out as a three-digit value in its own right. The four-digit 4040 below does not.
  EXPECT_EQ(internal::anomalyIndex({"n 404", "n 1"}), 0u);
  EXPECT_FALSE(internal::anomalyIndex({"n 4040", "n 4041"}).has_value());
}

TEST(Crush, ALongLogKeepsTheFailureAndItsNeighbours) {
  const std::string log = fixtures::serviceLog();
  const Result r = Tool(log);
  EXPECT_EQ(r.Family, "log");
  EXPECT_EQ(r.Out, lines({
                       "#:#:# info: request # served ok [\u00D748]",
                       "10:00:48 INFO: request 48 served ok",
                       "10:00:49 INFO: request 49 served ok",
                       "10:00:50 ERROR: request 50 failed: exit status 1",
                       "10:00:51 INFO: request 51 served ok",
                       "10:00:52 INFO: request 52 served ok",
                       "#:#:# info: request # served ok [\u00D747]",
                       "",
                   }));
  EXPECT_EQ(r.BytesIn, static_cast<int64_t>(log.size()));
  EXPECT_EQ(r.Net, r.BytesIn - r.BytesOut);
}

TEST(CrushDiff, KeepsTwoContextLinesAfterEachChange) {
  EXPECT_EQ(CrushDiff(lines({"+a", " 1", " 2", " 3", " 4", " 5", "-b"})),
            lines({"+a", " 1", " 2", " \u2026 3 context lines \u2026", "-b"}));
  EXPECT_EQ(CrushDiff(lines({"@@ -1 +1 @@", " 1", " 2", " 3"})),
            lines({"@@ -1 +1 @@", " 1", " 2", " \u2026 1 context lines \u2026"}));
  // The final newline is one more context line.
  EXPECT_EQ(CrushDiff("+a\n 1\n 2\n"), lines({"+a", " 1", " 2", " \u2026 1 context lines \u2026"}));
  // Here the final newline is only the second context line, so nothing is cut.
  EXPECT_EQ(CrushDiff("+a\n 1\n"), "+a\n 1\n");
}

TEST(CrushDiff, ALongDiffKeepsHeadersAndChanges) {
  const Result r = Tool(fixtures::longDiff());
  EXPECT_EQ(r.Family, "git-diff");
  EXPECT_EQ(r.Out, lines({"diff --git a/f.txt b/f.txt", "index 1111111..2222222 100644", "--- a/f.txt", "+++ b/f.txt",
                          "@@ -1,21 +1,21 @@", " line 1", " line 2", " \u2026 8 context lines \u2026", "-old", "+new",
                          " line 11", " line 12", " \u2026 8 context lines \u2026"}));
}

TEST(CrushJSON, PrunesWidthDepthAndStrings) {
  std::string numbers = "[";
  for (int i = 0; i < 45; ++i) numbers += (i ? "," : "") + std::to_string(i);
  numbers += "]";
  std::string want = "[";
  for (int i = 0; i < 40; ++i) want += (i ? "," : "") + std::to_string(i);
  want += ",{\"\u2026\":5}]";
  EXPECT_EQ(CrushJSON(numbers), want);

  auto object = [](int n) {
    nlohmann::json o = nlohmann::json::object();
    // Padding to three digits makes key order equal to number order, so k080 is the last member
    // and the one that is cut.
    for (int i = 0; i < n; ++i) o[fmt::format("k{:03}", i)] = i;
    return base::MustWriteJSON(o);
  };
  auto pruned = base::ParseJSON(CrushJSON(object(81)));
  ASSERT_TRUE(pruned.has_value());
  // Eighty members and the marker make 81, the same as the input, so the size alone would not show
  // the cut; the next two checks do.
  EXPECT_EQ(pruned->size(), 81u);
  EXPECT_EQ(pruned->value("\u2026", ""), "truncated");
  EXPECT_FALSE(pruned->contains("k080"));
  EXPECT_EQ(CrushJSON(object(80)), object(80));

  const std::string s401 = "\"" + std::string(401, 's') + "\"";
  EXPECT_EQ(CrushJSON(s401), "\"" + std::string(400, 's') + "\u2026\"");
  // A character cut at 400 bytes is written as U+FFFD.
  const std::string cut = "[\"" + std::string(399, 'a') + "\u00e9\"]";
  EXPECT_EQ(CrushJSON(cut), "[\"" + std::string(399, 'a') + "\\ufffd\u2026\"]");

  // Below depth 6 everything becomes the ellipsis.
  EXPECT_EQ(CrushJSON("[[[[[[[1,{}]]]]]]]"), "[[[[[[[\"\u2026\",\"\u2026\"]]]]]]]");
  // Numbers in their shortest form, integers with all their digits, members
  // sorted, HTML escaped.
  EXPECT_EQ(CrushJSON(R"({"b": 12345678901234567890, "a": [1.50, 1e21, -0.0000001], "c": "<&>"})"),
            R"({"a":[1.5,1e+21,-1e-7],"b":12345678901234567890,"c":"\u003c\u0026\u003e"})");
  // A repeated member keeps its last value.
  EXPECT_EQ(CrushJSON(R"({"a":1,"b":{"x":1,"x":[2]},"a":"last"})"), R"({"a":"last","b":{"x":[2]}})");
  // What does not read as JSON goes to Crush.
  EXPECT_EQ(CrushJSON("{not json  \nok"), "{not json\nok");
}

TEST(CrushJSON, ANumberKeepsItsValue) {
  struct tc {
    const char* in;
    const char* want;
  };
  for (const tc& c : std::vector<tc>{
           // Shortest forms that say the same value.
           {"1.50", "1.5"},
           {"100.0", "100"},
           {"1E2", "100"},
           {"2.5e-3", "0.0025"},
           {"0.1", "0.1"},
           {"-0.0", "-0"},
           {"5e-324", "5e-324"},
           {"18446744073709551615", "18446744073709551615"},
           {"-9223372036854775808", "-9223372036854775808"},
           // Values a double does not hold keep their text.
           {"18446744073709551616", "18446744073709551616"},
           {"-9223372036854775809", "-9223372036854775809"},
           {"123456789012345678901234567890", "123456789012345678901234567890"},
           {"9007199254740993.0", "9007199254740993.0"},
           {"0.10000000000000000001", "0.10000000000000000001"},
           {"1.0000000000000000000000001e-5", "1.0000000000000000000000001e-5"},
           {"-0", "-0"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CrushJSON(fmt::format("[{}]", c.in)), fmt::format("[{}]", c.want));
    // The same number inside nested objects and among odd blanks checks that its digits are still
    // found when it is not directly in the outermost array.
    EXPECT_EQ(CrushJSON(fmt::format(" {{\"n\" : {{\"m\":\t[ {} ]}}}}\n", c.in)),
              fmt::format(R"({{"n":{{"m":[{}]}}}})", c.want));
  }
  // The last of a repeated member, in a cut object and beyond the kept
  // elements of an array.
  EXPECT_EQ(CrushJSON(R"({"id":98765432109876543210987,"id":12345678901234567890123})"),
            R"({"id":12345678901234567890123})");
  std::string wide = "{";
  // Each value has 23 digits or more, beyond a 64-bit integer, so its text must be carried along.
  // The input's own ellipsis member comes after the eighty kept ones, and the truncation marker
  // then takes its name.
  for (int i = 0; i < 81; ++i) wide += fmt::format("\"k{:02}\":{}0000000000000000000001,", i, i + 1);
  wide += "\"\u2026\":1}";
  auto cut = base::ParseJSON(CrushJSON(wide));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->value("\u2026", ""), "truncated");
  EXPECT_THAT(CrushJSON(wide), HasSubstr(R"("k00":10000000000000000000001,)"));
  std::string items = "[";
  for (int i = 0; i < 45; ++i) items += fmt::format("{}{}.000000000000000000001", i ? "," : "", i);
  EXPECT_THAT(CrushJSON(items + "]"), EndsWith(",39.000000000000000000001,{\"\u2026\":5}]"));
}

TEST(CrushJSON, ALargeArrayKeepsItsFirstFortyElements) {
  const nlohmann::json items = fixtures::largeArray();
  const Result r = Tool(fixtures::largeArrayText());
  EXPECT_EQ(r.Family, "json");
  nlohmann::json want = nlohmann::json::array();
  for (size_t i = 0; i < 40; ++i) want.push_back(items[i]);
  // The braces hold one name and value, which nlohmann::json reads as an object with a single
  // member. It counts the 100 - 40 = 60 records left out.
  want.push_back({{"\u2026", 60}});
  EXPECT_EQ(r.Out, base::MustWriteJSON(want));
}

}  // namespace
}  // namespace vastolin::compress
