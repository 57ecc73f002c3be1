/*
 * Checks how Tool chooses a family for a text, when it keeps the compressed form, and what it
 * reports about sizes. The matchers run in a fixed order on trimmed text, while the compressor
 * gets the text as received, and a result that saves too little is replaced by the input.
 * DetectKind and the single matchers for listings, logs and Go tests are also called directly,
 * with texts on both sides of their limits.
 */
#include "compress/tool.h"

#include <string>

#include <gtest/gtest.h>

#include "compress/families.h"

namespace vastolin::compress {
namespace {

// Nothing can be saved on an empty text, so input, output and net are all zero.
TEST(Tool, EmptyTextIsGenericAndCountsNothing) {
  const Result r = Tool("");
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Family, "generic");
  EXPECT_EQ(r.BytesIn, 0);
  EXPECT_EQ(r.BytesOut, 0);
  EXPECT_EQ(r.Net, 0);
}

// A generic text of 100 bytes whose first line carries trailing blanks that
// Crush removes: 15 of them save exactly 15%, 14 save too little.
std::string paddedText(size_t blanks) { return "a" + std::string(blanks, ' ') + "\n" + std::string(98 - blanks, 'b'); }

// The first text has 1 + 15 + 1 + 83 = 100 bytes and shrinks to 85, exactly 15% less, so it is
// kept. With 14 blanks the result would be 86 bytes; Tool then returns the input and reports 100
// bytes out and a net of zero, not the saving it gave up.
TEST(Tool, KeepsACompressionOnlyFromFifteenPercentUp) {
  const std::string fifteen = paddedText(15);
  ASSERT_EQ(fifteen.size(), 100u);
  const Result kept = Tool(fifteen);
  EXPECT_EQ(kept.Family, "generic");
  EXPECT_EQ(kept.Out, "a\n" + std::string(83, 'b'));
  EXPECT_EQ(kept.BytesIn, 100);
  EXPECT_EQ(kept.BytesOut, 85);
  EXPECT_EQ(kept.Net, 15);

  const std::string fourteen = paddedText(14);
  ASSERT_EQ(fourteen.size(), 100u);
  const Result unchanged = Tool(fourteen);
  EXPECT_EQ(unchanged.Family, "generic");
  EXPECT_EQ(unchanged.Out, fourteen);
  EXPECT_EQ(unchanged.BytesIn, 100);
  EXPECT_EQ(unchanged.BytesOut, 100);
  EXPECT_EQ(unchanged.Net, 0);
}

// The family describes what was recognised, not whether a compressor had any effect.
TEST(Tool, NamesTheFamilyAlsoWhenNothingIsSaved) {
  const Result r = Tool("On branch main\nnothing to commit, working tree clean");
  EXPECT_EQ(r.Family, "git-status");
  EXPECT_EQ(r.Net, 0);
  EXPECT_EQ(r.Out, "On branch main\nnothing to commit, working tree clean");
}

TEST(Tool, RecognisesEachFamilyInTableOrder) {
  struct Case {
    std::string text, family;
  };
  // Most texts carry the sign of a single family, some of them on a later line. The last two match
  // two rows each: valid JSON that contains PASSED goes to pytest, and a compiler message followed
  // by a test header goes to go-test. Moving a row in the table can change these results.
  const Case cases[] = {
      {"=== RUN   TestA\n--- PASS: TestA (0.00s)", "go-test"},
      {"ok  \tgithub.com/x/y\t0.01s", "go-test"},
      {"PASS\nok \texample.com/m\t(cached)", "go-test"},
      {"# example.com/m\n./main.go:3:2: undefined: foo", "go-build"},
      {"commit 0123abcd\nAuthor: A <a@b>", "git-log"},
      {"Merge\ncommit 0123abcd", "git-log"},
      {"Untracked files:\n  a.txt", "git-status"},
      {"diff --git a/x b/x\nindex 1..2", "git-diff"},
      {"hunk\n@@ -1 +1 @@\n--- a/x", "git-diff"},
      {"   Compiling serde v1.0.0", "cargo"},
      {"    Finished dev [unoptimized] target(s) in 0.5s", "cargo"},
      {"collected 3 items\n\ntest_a.py ...", "pytest"},
      {"NPM WARN deprecated x@1", "npm"},
      {"added 12 packages in 2s", "npm"},
      {" Directory of C:\\src", "dir-listing"},
      {"drwxr-xr-x 2 a a 4096 .\n-rw-r--r-- 1 a a 10 x\nlrwxrwxrwx 1 a a 3 y -> x", "dir-listing"},
      {"  {\"a\": [1, 2]}\n", "json"},
      {"INFO: a\nINFO: b\nINFO: c", "log"},
      {"hello\nworld", "generic"},
      // The earlier row wins.
      {R"({"result": "PASSED"})", "pytest"},
      {"a.go:1: syntax error\n=== RUN TestB", "go-test"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tool(c.text).Family, c.family) << c.text;
}

TEST(Tool, MatchersSeeTheTrimmedTextButTheCompressorTheWholeOne) {
  // Leading blank lines do not hide a line that begins with "commit ".
  EXPECT_EQ(internal::detectFamily("\n\n  commit abc\n").name, "git-log");
  // Crush runs on the text as received: the trailing blanks of its lines go,
  // its leading newlines stay.
  const std::string text = "\n\nplain" + std::string(20, ' ') + "\n" + std::string(20, 'x');
  // The text has 48 bytes and loses 20 blanks, about 42%, so the compressed form clears the 15%
  // limit and becomes visible in Out.
  EXPECT_EQ(Tool(text).Out, "\n\nplain\n" + std::string(20, 'x'));
}

TEST(DetectKind, ClassifiesByContent) {
  struct Case {
    std::string text;
    Kind want;
  };
  // JSON means one array or object that fills the whole text apart from outer blanks. A bare 42
  // and two objects in a row are therefore plain, and a text that merely begins with a bracket can
  // still be a diff.
  const Case cases[] = {
      {"", KindPlain},
      {" \n\t", KindPlain},
      {"  [1, 2, {\"a\": null}]  \n", KindJSON},
      {"{\"a\":1}", KindJSON},
      {"{\"a\":1} {\"b\":2}", KindPlain},
      {"[not json\ndiff --git a/x b/x", KindDiff},
      {"x: info: one\nx: info: two\nx: info: three", KindLog},
      {"42", KindPlain},
      {"just words", KindPlain},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectKind(c.text), c.want) << c.text;
}

TEST(Families, ListingNeedsThreeLongPermissionLines) {
  const std::string two = "-rw-r--r-- 1 a a 1 x\ndrwxr-xr-x 2 a a 1 d";
  EXPECT_FALSE(looksDirListing(two));
  EXPECT_TRUE(looksDirListing(two + "\nlrwxrwxrwx 1 a a 1 l"));
  // Short lines and lines without a permission triple do not count.
  EXPECT_FALSE(looksDirListing(two + "\n-rw-r--r--"));
  EXPECT_FALSE(looksDirListing(two + "\ndocuments and more"));
}

TEST(Families, LogsAreMarkedLinesOrManyNumericLines) {
  // The three lines carry different markers, in mixed letter case, and are counted together.
  EXPECT_TRUE(looksLog("[INFO] a\nbuild Passed\nCompiled x"));
  EXPECT_FALSE(looksLog("info: a\ninfo: b"));
  // More than 40 lines, more than 10 of them longer than 20 bytes with more
  // than 8 digits (digits of any script count).
  std::string numeric;
  // Each line has 25 bytes and 14 digits. With the 30 short lines below, the text has 41 lines,
  // just over the limit.
  for (int i = 0; i < 11; ++i) numeric += "2024-01-0" + std::to_string(i % 9 + 1) + " 10:00:00 value\n";
  for (int i = 0; i < 30; ++i) numeric += "-\n";
  EXPECT_TRUE(looksLog(numeric));
  EXPECT_FALSE(looksLog(numeric.substr(numeric.find('\n') + 1)));  // only ten such lines left
  std::string arabic;
  // Nine digits of two bytes each and the eight bytes before them make 26 bytes but only 17
  // characters, so the length must be measured in bytes for this line to count.
  for (int i = 0; i < 11; ++i) arabic += "reading \u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\n";
  for (int i = 0; i < 30; ++i) arabic += "-\n";
  EXPECT_TRUE(looksLog(arabic));
}

TEST(Families, GoTestNeedsTheOkLineForm) {
  EXPECT_TRUE(looksGoTest("ok \tpkg"));
  EXPECT_TRUE(looksGoTest("x\nok  \tpkg"));
  // The tab is required after ok, and ok must begin a line, which rules out book.
  EXPECT_FALSE(looksGoTest("ok pkg"));
  EXPECT_FALSE(looksGoTest("book  \tpkg"));
}

}  // namespace
}  // namespace vastolin::compress
