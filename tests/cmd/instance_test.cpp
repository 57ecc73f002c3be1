#include "cmd/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/time_format.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using base::Error;
using net::testing::FakeConn;
using net::testing::FakeServer;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

TEST(InstanceRecordTest, CompactInDeclaredOrderAndReadLeniently) {
  instanceRecord rec{42, "127.0.0.1:8788", "2024-01-02T03:04:05Z"};
  EXPECT_EQ(encodeInstanceRecord(rec), R"({"pid":42,"listen":"127.0.0.1:8788","started":"2024-01-02T03:04:05Z"})");

  auto back = decodeInstanceRecord(R"({"PID":7,"Listen":"[::1]:1","started":null,"extra":[1,2]})");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->pid, 7);
  EXPECT_EQ(back->listen, "[::1]:1");
  EXPECT_EQ(back->started, "");

  for (const char* bad : {R"({"pid":"7","listen":"x"})", R"({"pid":1.5})", R"({"listen":3})", "[]", "{", ""}) {
    EXPECT_FALSE(decodeInstanceRecord(bad).has_value()) << bad;
  }
}

class InstanceFileTest : public ::testing::Test {
 protected:
  std::string path() const { return home_.Join("instance.json"); }
  void record(int64_t pid, const std::string& listen) {
    ASSERT_FALSE(base::WriteFileAtomic(path(), encodeInstanceRecord({pid, listen, "2024-01-02T03:04:05Z"}), 0600));
  }
  TempDir home_;
};

TEST_F(InstanceFileTest, RecordIsOwnerOnlyAndItsCleanUpRemovesIt) {
  const base::Time at = base::Time(std::chrono::seconds(1'700'000'000)) + 250ms;
  auto cleanUp = recordInstance(home_.path(), "127.0.0.1:9", at);
  auto text = base::ReadFile(path(), 4096);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, fmt::format(R"({{"pid":{},"listen":"127.0.0.1:9","started":"2023-11-14T22:13:20Z"}})", ::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  cleanUp();
  EXPECT_FALSE(base::Exists(path()));
  cleanUp();  // a second run finds nothing to remove and says nothing

  // A home that cannot hold the record: nothing reported, nothing removed.
  const std::string notADir = home_.Join("file");
  ASSERT_FALSE(base::WriteFileAtomic(notADir, "x", 0600));
  recordInstance(notADir, "127.0.0.1:9")();
  EXPECT_TRUE(base::Exists(notADir));
}

TEST_F(InstanceFileTest, OnlyALiveOtherInstanceBlocks) {
  FakeServer healthy(FakeServer::Reply(net::testing::Response(200, R"({"status":"ok","version":"x"})")));
  FakeServer unhealthy(FakeServer::Reply(net::testing::Response(503, "starting")));
  // Accepts and reads but never answers: the check gives up after its own
  // limit.
  FakeServer silent([](FakeConn& c) {
    if (c.ReadRequest()) c.WaitPeerClosed(30s);
  });
  const int64_t other = static_cast<int64_t>(::getpid()) + 1;

  record(other, fmt::format("127.0.0.1:{}", healthy.Port()));
  Error err = checkInstance(home_.path());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(errAlreadyRunning));
  EXPECT_EQ(err.Message(),
            fmt::format("already running: Vastolin pid {}, listening on 127.0.0.1:{}, started 2024-01-02T03:04:05Z, "
                        "owns {}; stop it (vastolin restart / stop the Vastolin service) or use another --home",
                        other, healthy.Port(), home_.path()));
  ASSERT_FALSE(healthy.Requests().empty());
  EXPECT_EQ(healthy.Requests().front().method, "GET");
  EXPECT_EQ(healthy.Requests().front().target, "/healthz");

  // An unspecified host is reached on 127.0.0.1.
  record(other, fmt::format("0.0.0.0:{}", healthy.Port()));
  EXPECT_TRUE(checkInstance(home_.path()).Is(errAlreadyRunning));

  struct tc {
    const char* name;
    std::optional<std::string> file;  // nullopt: no instance.json
  };
  for (const tc& c : {
           tc{"no record", std::nullopt},
           tc{"not json", "pid=1"},
           tc{"empty listen", encodeInstanceRecord({other, "", "x"})},
           tc{"this process", encodeInstanceRecord({::getpid(), fmt::format("127.0.0.1:{}", healthy.Port()), "x"})},
           tc{"other status", encodeInstanceRecord({other, fmt::format("127.0.0.1:{}", unhealthy.Port()), "x"})},
           tc{"no answer", encodeInstanceRecord({other, fmt::format("127.0.0.1:{}", silent.Port()), "x"})},
           tc{"nobody listening", encodeInstanceRecord({other, "127.0.0.1:1", "x"})},
       }) {
    SCOPED_TRACE(c.name);
    std::remove(path().c_str());
    if (c.file) {
      ASSERT_FALSE(base::WriteFileAtomic(path(), *c.file, 0600));
    }
    EXPECT_FALSE(checkInstance(home_.path()));
  }
}

// Another process that holds a write lock on the whole of path until the
// object goes away. POSIX locks never conflict within one process, so the
// holder must be a process of its own; it only makes system calls.
class lockHolder {
 public:
  explicit lockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock l{};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~lockHolder() {
    if (release_ >= 0) ::close(release_);
    int st = 0;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
  }
  lockHolder(const lockHolder&) = delete;
  lockHolder& operator=(const lockHolder&) = delete;

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(InstanceFileTest, LockIsExclusiveAndItsRefusalNamesTheHolder) {
  const std::string lockPath = home_.Join("instance.lock");
  {
    auto holder = std::make_unique<lockHolder>(lockPath);
    ASSERT_TRUE(holder->locked());
    const std::string unnamed = fmt::format(
        "already running: Vastolin pid {} holds {}, owns {}; stop it (vastolin restart / stop the Vastolin service) "
        "or use another --home",
        holder->pid(), lockPath, home_.path());

    // No record yet, or one left by a process that no longer serves: the
    // refusal names the holder of the lock.
    auto r = lockInstance(home_.path(), 0ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errAlreadyRunning));
    EXPECT_EQ(r.error().Message(), unnamed);
    record(static_cast<int64_t>(holder->pid()) + 1, "127.0.0.1:9");
    r = lockInstance(home_.path(), 200ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), unnamed);

    // The holder's own record: checkInstance's refusal, without waiting
    // for the limit.
    record(holder->pid(), "127.0.0.1:9");
    r = lockInstance(home_.path(), 1h);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errAlreadyRunning));
    EXPECT_EQ(r.error().Message(),
              fmt::format("already running: Vastolin pid {}, listening on 127.0.0.1:9, started 2024-01-02T03:04:05Z, "
                          "owns {}; stop it (vastolin restart / stop the Vastolin service) or use another --home",
                          holder->pid(), home_.path()));
  }

  // Once the holder has ended, the lock is this process's; the file stays
  // (owner-only) when the lock is released, so every start locks the same
  // file.
  struct stat before {};
  ASSERT_EQ(::stat(lockPath.c_str(), &before), 0);
  {
    auto mine = lockInstance(home_.path(), 0ms);
    ASSERT_TRUE(mine.has_value()) << mine.error().Message();
    EXPECT_TRUE(mine->held());
  }
  struct stat after {};
  ASSERT_EQ(::stat(lockPath.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  lockHolder next(lockPath);
  EXPECT_TRUE(next.locked()) << "a released lock is free for the next process";

  // A home that cannot hold the file.
  auto none = lockInstance(home_.Join("missing"), 0ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().Is(errAlreadyRunning));
  EXPECT_EQ(base::ErrnoOf(none.error()), ENOENT);
}

TEST_F(InstanceFileTest, AlreadyRunningIsLoggedAtMostOnceAnHour) {
  const base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  const std::string last = home_.Join("already-running.last");
  const Error running = base::Errorf("{}: Vastolin pid 1", errAlreadyRunning);

  // Other failures are always logged and leave the file alone.
  EXPECT_TRUE(logStartFailure(Error::New("listen x: in use"), home_.path(), now));
  EXPECT_FALSE(base::Exists(last));

  struct tc {
    const char* name;
    std::optional<std::string> file;
    bool logged;
  };
  for (const tc& c : {
           tc{"never before", std::nullopt, true},
           tc{"a minute ago", base::FormatRFC3339(now - 1min), false},
           tc{"just under an hour, blanks around", "\n " + base::FormatRFC3339(now - 59min) + " \n", false},
           tc{"an hour ago", base::FormatRFC3339(now - 1h), true},
           tc{"a day ago", base::FormatRFC3339(now - 24h), true},
           // A time ahead of the clock would otherwise silence the log
           // until long after it: it counts as stale.
           tc{"in the future", base::FormatRFC3339(now + 10min), true},
           tc{"not a time", "yesterday", true},
       }) {
    SCOPED_TRACE(c.name);
    std::remove(last.c_str());
    if (c.file) {
      ASSERT_FALSE(base::WriteFileAtomic(last, *c.file, 0600));
    }
    EXPECT_EQ(logStartFailure(running, home_.path(), now), c.logged);
    auto text = base::ReadFile(last, 4096);
    ASSERT_TRUE(text.has_value());
    if (c.logged) {
      EXPECT_EQ(*text, "2023-11-14T22:13:20Z");
      struct stat st {};
      ASSERT_EQ(::stat(last.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(*text, *c.file) << "a silenced failure leaves the file alone";
    }
  }
}

}  // namespace
}  // namespace vastolin::cmd
