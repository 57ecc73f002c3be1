/*
 * Runs the key subcommands in-process against a temporary home and checks the returned error, the
 * printed text and the key files left on disk. The fixture's helper passes arguments to runKey and
 * captures its output, so a test can compare one call's text with the next. Calls within a test
 * share one home, so their order matters: the first creates a key and later ones find it.
 */
#include "cmd/key_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::cmd {
namespace {

using ::testing::MatchesRegex;
using vastolin::testing::TempDir;

class KeyCommandsTest : public ::testing::Test {
 protected:
  // Clears out_ first, so it holds the latest call's output alone; copy out_.str() before calling
  // again if the earlier text is still needed.
  base::Error key(std::vector<std::string> args) {
    out_.str("");
    return runKey(args, home_.path(), out_);
  }
  std::string operatorFile() const { return home_.Join("operator.key"); }
  TempDir home_;
  std::ostringstream out_;
};

TEST_F(KeyCommandsTest, UsageErrors) {
  struct tc {
    std::vector<std::string> args;
    const char* message;
  };
  for (const tc& c : std::vector<tc>{
           {{}, "usage: vastolin key show | operator [--rotate]"},
           {{"list"}, "usage: vastolin key show | operator [--rotate]"},
           {{"Show"}, "usage: vastolin key show | operator [--rotate]"},
           {{"operator", "--rotate", "now"}, "usage: vastolin key operator [--rotate]"},
           {{"operator", "rotate"}, "usage: vastolin key operator [--rotate]"},
           {{"operator", "-rotate"}, "usage: vastolin key operator [--rotate]"},
       }) {
    base::Error err = key(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(out_.str(), "");
  }
  // All rows share one home, so this single check after the loop covers every refused call,
  // including those that name operator.
  EXPECT_FALSE(base::Exists(operatorFile()));
}

TEST_F(KeyCommandsTest, ShowCreatesTheClientKeyOnceAndIgnoresFurtherWords) {
  ASSERT_FALSE(key({"show"}));
  const std::string first = out_.str();
  EXPECT_THAT(first, MatchesRegex("^vln_[A-Za-z0-9_-]{43}\nkey file: .*/gateway.agent.key\n$"));
  // Identical output shows that the stored key was reused and that a --home after show did not
  // change the path.
  ASSERT_FALSE(key({"show", "anything", "--home", "/elsewhere"}));
  EXPECT_EQ(out_.str(), first);
}

TEST_F(KeyCommandsTest, OperatorKeyIsShownOnlyWhenMadeOrRotated) {
  ASSERT_FALSE(key({"operator"}));
  const std::string created = out_.str();
  EXPECT_THAT(created, MatchesRegex("^vln_op_[A-Za-z0-9_-]{43}\noperator key created, shown once\nkey file: " +
                                    operatorFile() + "\n$"));
  // The prefix vln_op_ has 7 characters and the pattern allows 43 more, so the first 50 are the
  // key without its newline.
  const std::string firstKey = created.substr(0, 50);
  EXPECT_EQ(base::ReadFile(operatorFile(), 4096).value_or(""), firstKey + "\n");

  ASSERT_FALSE(key({"operator"}));
  EXPECT_EQ(out_.str(), "operator key exists\nkey file: " + operatorFile() + "\n");

  ASSERT_FALSE(key({"operator", "--rotate"}));
  const std::string rotated = out_.str();
  EXPECT_THAT(rotated, MatchesRegex("^vln_op_[A-Za-z0-9_-]{43}\noperator key rotated, shown once; the old key stopped "
                                    "working\nkey file: " +
                                    operatorFile() + "\n$"));
  const std::string secondKey = rotated.substr(0, 50);
  EXPECT_NE(secondKey, firstKey);
  EXPECT_EQ(base::ReadFile(operatorFile(), 4096).value_or(""), secondKey + "\n");
}

TEST_F(KeyCommandsTest, FailuresOfTheKeyFilesAreReturned) {
  // A regular file stands in for the home, so no directory can be made there.
  const std::string notADir = home_.Join("file");
  ASSERT_FALSE(base::WriteFileAtomic(notADir, "x", 0600));
  std::ostringstream out;
  for (bool rotate : {false, true}) {
    base::Error err = runKeyOperator(notADir, rotate, out);
    ASSERT_TRUE(err) << rotate;
    EXPECT_THAT(err.Message(), ::testing::StartsWith("create Vastolin home: "));
  }
  std::vector<std::string> show = {"show"};
  EXPECT_TRUE(runKey(show, notADir, out));
  // The local stream is not cleared between calls, so this covers both operator runs and show.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vastolin::cmd
