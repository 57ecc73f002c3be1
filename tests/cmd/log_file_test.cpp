/*
 * Checks log rotation by size and the setup that points the process log at vastolin.log in a home
 * directory. Each test builds a home on disk, calls rotateLogFile or configureLogging, and then
 * inspects sizes, permission bits and contents. The log file is process-wide state, so the fixture
 * closes it after each test.
 */
#include "cmd/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "base/log_capture.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using vastolin::testing::TempDir;

using vastolin::testing::ModeOf;

// A file of exactly size bytes (sparse: rotation looks at the size only).
void sized(const std::string& path, off_t size, uint32_t mode = 0600) {
  ASSERT_FALSE(base::WriteFileAtomic(path, "first line\n", mode));
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

class LogFileTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the log file is closed while its directory
  // still exists. The capture ends next, and the home goes last.
  ~LogFileTest() override { base::CloseLogFile(); }
  std::string log() const { return home_.Join("vastolin.log"); }
  TempDir home_;
  vastolin::testing::LogCapture capture_;
};

TEST_F(LogFileTest, RotatesAtEightMebibytesReplacingTheBackup) {
  EXPECT_FALSE(rotateLogFile(log())) << "a missing log is no error";

  // The limit is inclusive: one byte below maxLogBytes leaves both the log and the old backup
  // alone, while exactly maxLogBytes rotates.
  sized(log(), maxLogBytes - 1);
  ASSERT_FALSE(base::WriteFileAtomic(log() + ".1", "old backup", 0600));
  EXPECT_FALSE(rotateLogFile(log()));
  EXPECT_EQ(base::Stat(log())->size, maxLogBytes - 1);
  EXPECT_EQ(base::ReadFile(log() + ".1", 100).value_or(""), "old backup");

  sized(log(), maxLogBytes);
  EXPECT_FALSE(rotateLogFile(log()));
  EXPECT_FALSE(base::Exists(log()));
  // The backup now has the full log's size, so the earlier "old backup" text was replaced, not
  // kept beside it.
  EXPECT_EQ(base::Stat(log() + ".1")->size, maxLogBytes);
}

TEST_F(LogFileTest, ConfigureCreatesTheHomeAndLogsOwnerOnlyToTheFile) {
  const std::string home = home_.Join("a/b/home");
  ASSERT_FALSE(configureLogging(home));
  EXPECT_EQ(ModeOf(home), 0700u);
  base::LogLine("hello key=value");
  // Flushes first, so that the read below finds the line in the file.
  base::FlushLog();
  auto text = base::ReadFile(home + "/vastolin.log", 4096);
  ASSERT_TRUE(text.has_value());
  // The raw string runs over a line break on purpose: the pattern demands a newline at the end of
  // the log line.
  EXPECT_THAT(*text, MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} hello key=value
$)"));
  EXPECT_EQ(ModeOf(home + "/vastolin.log"), 0600u);
}

TEST_F(LogFileTest, AnExistingLogIsNarrowedAndAppendedTo) {
  ASSERT_FALSE(base::WriteFileAtomic(log(), "earlier\n", 0644));
  ASSERT_FALSE(configureLogging(home_.path()));
  EXPECT_EQ(ModeOf(log()), 0600u);
  base::LogLine("later");
  base::FlushLog();
  auto text = base::ReadFile(log(), 4096);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, StartsWith("earlier\n"));
  EXPECT_THAT(*text, HasSubstr(" later\n"));
}

TEST_F(LogFileTest, AFailedRotationWarnsAndAppendsToTheUnrotatedFile) {
  // Exactly at the limit, so configureLogging has to attempt the rotation.
  sized(log(), maxLogBytes);
  // A directory with an entry in the backup's place: it can be neither
  // removed nor replaced by the rename.
  ASSERT_FALSE(base::MkdirAll(log() + ".1/keep", 0700));
  ASSERT_FALSE(configureLogging(home_.path()));
  auto lines = capture_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARNING log rotation failed, appending to " + log() + ": rename "));
  base::FlushLog();
  // The test logs nothing itself. The growth past maxLogBytes therefore comes from
  // configureLogging's own output, which shows that the unrotated file is the one in use.
  EXPECT_GT(base::Stat(log())->size, maxLogBytes);
}

TEST_F(LogFileTest, AHomeThatCannotBeMadeFails) {
  ASSERT_FALSE(base::WriteFileAtomic(home_.Join("file"), "x", 0600));
  // First the home itself is a regular file, then its parent is; neither can become a directory,
  // and both must be reported as errors.
  EXPECT_TRUE(configureLogging(home_.Join("file")));
  EXPECT_TRUE(configureLogging(home_.Join("file/home")));
}

}  // namespace
}  // namespace vastolin::cmd
