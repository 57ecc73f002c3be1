/*
 * Exercises the process-wide logger through the outputs it feeds: the sink, the log file and
 * standard error. The fixture installs a sink that collects lines under a mutex and turns standard
 * error off, so a test logs and then compares Lines() with exact text, made predictable by a fake
 * clock. Callers only queue lines for the file, so finished contents are read after CloseLogFile
 * or FlushLog. The settings are global to the process, which is why the fixture saves the old ones
 * and TearDown puts them back.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "base/writer_hold.h"

namespace vastolin::base {
namespace {

using ::testing::ElementsAre;
using vastolin::testing::TempDir;

// 2006-01-02T15:04:05.123456789Z
const Time kLogTime = Time(std::chrono::seconds(1136214245) + std::chrono::nanoseconds(123456789));

// Captures lines through the sink with standard error off, and puts the
// logger back as it was afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_stderr_ = SetLogToStderr(false);
    old_sink_ = SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The fake clocks are locals of the test bodies and gone by now, so nothing may log until
  // SetLogClock(nullptr) has dropped them. The sink captures this and has to be replaced before
  // the fixture's members are destroyed.
  void TearDown() override {
    CloseLogFile();
    SetLogClock(nullptr);
    SetLogSink(std::move(old_sink_));
    SetLogToStderr(old_stderr_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink old_sink_;
  bool old_stderr_ = true;
};

TEST(LogPrefix, UTCDateAndTimeToTheMicrosecond) {
  EXPECT_EQ(LogPrefix(kLogTime), "2006/01/02 15:04:05.123456 ");
  EXPECT_EQ(LogPrefix(Time(std::chrono::seconds(0))), "1970/01/01 00:00:00.000000 ");
  // One nanosecond before the epoch belongs to the last microsecond of 1969; cutting toward zero
  // instead of down would print 1970.
  EXPECT_EQ(LogPrefix(Time(std::chrono::nanoseconds(-1))), "1969/12/31 23:59:59.999999 ");
}

TEST_F(LogTest, LinesCarryThePrefixAndOneNewline) {
  FakeClock clock(kLogTime);
  SetLogClock(clock.Func());
  LogLine("ready addr=http://127.0.0.1:8788");
  Logf("starting version={} listen={} active_routes={}", "0.1.0", "127.0.0.1:8788", 3);
  // The sink gets lines without their newline, so one given by the caller must not show up; an
  // empty line still arrives, as the bare prefix.
  LogLine("already ends\n");
  LogLine("");
  EXPECT_THAT(Lines(), ElementsAre("2006/01/02 15:04:05.123456 ready addr=http://127.0.0.1:8788",
                                   "2006/01/02 15:04:05.123456 starting version=0.1.0 listen=127.0.0.1:8788 "
                                   "active_routes=3",
                                   "2006/01/02 15:04:05.123456 already ends", "2006/01/02 15:04:05.123456 "));
}

TEST_F(LogTest, SystemClockPrefixHasTheRightShape) {
  LogLine("x");
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} x)");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(Lines()[0], shape)) << Lines()[0];
}

TEST_F(LogTest, FileIsOwnerOnlyAppendedAndClosed) {
  FakeClock clock(kLogTime);
  SetLogClock(clock.Func());
  const std::string path = dir_.Join("vastolin.log");
  // An Error is true when set, so ASSERT_FALSE means success here. Mode 0644 gives SetLogFile
  // something to narrow.
  ASSERT_FALSE(WriteFileAtomic(path, "earlier line\n", 0644));

  ASSERT_FALSE(SetLogFile(path));
  EXPECT_EQ(Stat(path).value().mode, 0600u) << "an existing file is narrowed";
  LogLine("one");
  LogLine("two\n");
  CloseLogFile();
  LogLine("after close");
  EXPECT_EQ(ReadFile(path, 1 << 16).value(),
            "earlier line\n2006/01/02 15:04:05.123456 one\n2006/01/02 15:04:05.123456 two\n");

  const std::string fresh = dir_.Join("fresh.log");
  // With the mask at 0 the kernel takes no bits away, so 0600 can only come from the logger
  // itself.
  const mode_t old_mask = ::umask(0);
  // The result is checked after the old mask is back, since a failing ASSERT returns at once and
  // would leave the process with mask 0.
  Error err = SetLogFile(fresh);
  ::umask(old_mask);
  ASSERT_FALSE(err);
  EXPECT_EQ(Stat(fresh).value().mode, 0600u);

  // Setting another file moves the output there.
  ASSERT_FALSE(SetLogFile(path));
  LogLine("three");
  CloseLogFile();
  EXPECT_EQ(ReadFile(fresh, 100).value(), "");
  EXPECT_THAT(ReadFile(path, 1 << 16).value(), ::testing::EndsWith("three\n"));

  Error bad = SetLogFile(dir_.Join("missing/dir.log"));
  EXPECT_EQ(ErrnoOf(bad), ENOENT);
  EXPECT_EQ(bad.Message(), "open " + dir_.Join("missing/dir.log") + ": no such file or directory");
}

TEST_F(LogTest, StandardErrorCanBeSilenced) {
  FakeClock clock(kLogTime);
  SetLogClock(clock.Func());
  const std::string capture = dir_.Join("stderr");
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error reachable; descriptor 2 points at the capture file until this
  // copy is put back.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);

  SetLogToStderr(true);
  LogLine("shown");
  // Switching off also writes out what was logged while it was on, so "shown" is in the capture
  // file before descriptor 2 changes back.
  SetLogToStderr(false);
  LogLine("hidden");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(ReadFile(capture, 1000).value(), "2006/01/02 15:04:05.123456 shown\n");
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(LogTest, SinkIsReplacedAndMayLog) {
  std::vector<std::string> nested;
  LogSink mine = SetLogSink([&](std::string_view line) {
    nested.emplace_back(line);
    // The nested line comes back to this same sink; the test on "outer" ends the recursion after
    // one step. A logger that held a plain mutex while calling the sink would deadlock here.
    if (line.ends_with("outer")) LogLine("inner");
  });
  LogLine("outer");
  // Takes the lambda out again before nested, which it captures by reference, goes away, and
  // returns it as the replaced sink.
  LogSink back = SetLogSink(std::move(mine));
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_THAT(nested[0], ::testing::EndsWith(" outer"));
  EXPECT_THAT(nested[1], ::testing::EndsWith(" inner"));
  EXPECT_TRUE(static_cast<bool>(back));
  LogLine("to fixture");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  const std::string path = dir_.Join("vastolin.log");
  ASSERT_FALSE(SetLogFile(path));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make a torn or interleaved write likely to show.
  const std::string filler(2000, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Logf("worker={} seq={} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  CloseLogFile();

  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} worker=(\d) seq=(\d+) )");
  auto check = [&](const std::vector<std::string>& lines, const char* where) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << where;
    // A new worker's entry starts at 0, so each worker must show 0, 1, 2 and so on without gaps;
    // how workers mix is left open.
    std::map<int, int> next;  // per worker, lines arrive in order
    for (const auto& line : lines) {
      ASSERT_TRUE(line.ends_with(filler)) << where << ": " << line.substr(0, 80);
      const std::string start = line.substr(0, line.size() - filler.size());
      std::smatch m;
      ASSERT_TRUE(std::regex_match(start, m, head)) << where << ": " << start;
      const int worker = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[worker]++) << where;
    }
  };
  std::vector<std::string> file_lines = Split(ReadFile(path, 64 << 20).value(), "\n");
  // The file ends in a newline, so splitting leaves an empty last piece: "a\nb\n" gives "a", "b",
  // "". It must go before the count of 1600.
  ASSERT_EQ(file_lines.back(), "");
  file_lines.pop_back();
  check(file_lines, "file");
  check(Lines(), "sink");
}

TEST_F(LogTest, TheCallerQueuesAndTheWriterWrites) {
  FakeClock clock(kLogTime);
  SetLogClock(clock.Func());
  const std::string path = dir_.Join("vastolin.log");
  ASSERT_FALSE(SetLogFile(path));
  {
    vastolin::testing::WriterHold hold;
    LogLine("first");
    // Moving the clock between the lines shows that the time is taken at the call: dated by the
    // writer, both would read 15:04:06.
    clock.Advance(std::chrono::seconds(1));
    LogLine("second");
    // Dated when logged and shown to the sink at once, but not yet written.
    EXPECT_THAT(Lines(), ElementsAre("2006/01/02 15:04:05.123456 first", "2006/01/02 15:04:06.123456 second"));
    EXPECT_EQ(ReadFile(path, 1 << 16).value(), "");
  }
  // Comes after the hold's scope has ended, because the writer has to run for the lines to reach
  // the file.
  FlushLog();
  EXPECT_EQ(ReadFile(path, 1 << 16).value(),
            "2006/01/02 15:04:05.123456 first\n2006/01/02 15:04:06.123456 second\n");
}

TEST_F(LogTest, LinesReachTheFileThenStandardErrorWithTheSameBytes) {
  const std::string path = dir_.Join("vastolin.log");
  ASSERT_FALSE(SetLogFile(path));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  // Every line that shows on standard error is in the file already.
  std::string seen;
  int early = 0;
  // Ends when read returns 0, which needs every write end of the pipe closed. The original one is
  // closed above, and putting the saved standard error back closes the other.
  std::thread reader([&] {
    char buf[4096];
    std::string pending;
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        // A read may bring half a line or several, so only complete lines are looked up. A file
        // that can't be read counts as empty and so as early.
        if (ReadFile(path, 16 << 20).value_or("").find(line) == std::string::npos) ++early;
        seen += line;
      }
    }
    seen += pending;
  });

  SetLogToStderr(true);
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("worker={} seq={}", t, i);
    });
  for (auto& l : loggers) l.join();
  SetLogToStderr(false);  // writes what was logged under the old setting
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  CloseLogFile();

  EXPECT_EQ(early, 0) << "lines reached standard error before the file";
  const std::string file = ReadFile(path, 16 << 20).value();
  EXPECT_EQ(seen, file);
  // 4 workers times 100 lines, plus the empty piece after the last newline.
  EXPECT_EQ(Split(file, "\n").size(), 401u);
}

}  // namespace
}  // namespace vastolin::base
