/*
 * Runs the serve command's start-up steps in-process against temporary homes and judges them by
 * files, modes, log lines and returned errors. The cooldown tests pass callbacks to
 * serveWithCooldowns, so a test can look at the router and the saved file while "serving" is still
 * under way. The preflight tests give one home several faults and remove them one at a time, which
 * shows the order of the checks. The save period and the open file limit belong to the whole
 * process, so a test that changes one has to put it back for the tests after it.
 */
#include "cmd/serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/cooldown_state.h"
#include "ai/router.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "base/time_format.h"
#include "cmd/instance.h"
#include "base/log_capture.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

class ServeWithCooldownsTest : public ::testing::Test {
 protected:
  // The period is a global that two of these tests shorten to 20ms and 10ms. Restoring it in the
  // destructor covers a test that left early on a failed ASSERT too.
  ~ServeWithCooldownsTest() override { cooldownSaveEvery = std::chrono::seconds(60); }
  std::string file() const { return home_.Join("cooldowns.json"); }

  TempDir home_;
  std::shared_ptr<ai::LLMRouter> router_ = ai::NewLLMRouter({}, {});
  vastolin::testing::LogCapture log_;
};

TEST_F(ServeWithCooldownsTest, RestoresThenProbesThenServesAndSavesOnExit) {
  // Whole seconds, so the time read back from the file can be compared for equality below.
  const auto until = std::chrono::floor<std::chrono::seconds>(base::Now() + 1h);
  ASSERT_FALSE(base::WriteFileAtomic(file(), ai::EncodeCooldownFile({{"p|m", until, "quota"}}), 0600));

  const Error served = Error::New("serve ended");
  std::vector<std::string> steps;
  Error err = serveWithCooldowns(
      *router_, home_.path(), [&] { steps.push_back("probe"); },
      [&] {
        steps.push_back("serve");
        EXPECT_FALSE(router_->RouteUsable("p", "m")) << "restored before serving";
        // A cooldown set while serving reaches the save on exit.
        router_->CoolRoute("q", "n", 1h, "rate-limited");
        return served;
      });
  EXPECT_TRUE(err.SameAs(served)) << "serve's error is returned unchanged";
  EXPECT_THAT(steps, ElementsAre("probe", "serve"));
  // The match is exact, so a periodic save during this short run would fail it: one restore, then
  // one save on exit.
  EXPECT_THAT(log_.take(), ElementsAre("cooldowns restored=1", "cooldown state saved path=" + file()));

  auto records = ai::DecodeCooldownFile(base::ReadFile(file(), 1 << 20).value_or(""));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], (ai::cooldownRecord{"p|m", until, "quota"}));
  EXPECT_EQ((*records)[1].key, "q|n");
}

TEST_F(ServeWithCooldownsTest, SavesEveryPeriodWhileServing) {
  // Short enough for many saves within the deadline below. It must be set before the call, as the
  // saver runs while the callback does.
  cooldownSaveEvery = 20ms;
  bool sawSave = false;
  Error err = serveWithCooldowns(*router_, home_.path(), nullptr, [&] {
    router_->CoolRoute("p", "m", 1h, "quota");
    // Only the saver can write the file while serve runs.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!sawSave && std::chrono::steady_clock::now() < deadline) {
      auto text = base::ReadFile(file(), 1 << 20);
      // A save may land before CoolRoute has run and hold no record, so the file merely existing
      // proves nothing; the loop waits for the key itself.
      sawSave = text && text->find("\"p|m\"") != std::string::npos;
      if (!sawSave) std::this_thread::sleep_for(10ms);
    }
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(sawSave);
  auto lines = log_.take();
  ASSERT_FALSE(lines.empty());
  // The number of periodic saves depends on timing, so only the last line is fixed: the save on
  // exit.
  EXPECT_EQ(lines.back(), "cooldown state saved path=" + file());
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(StartsWith("cooldown state not saved"))) << l;
}

TEST_F(ServeWithCooldownsTest, UnreadableStateStartsCleanAndFailedSavesAreLogged) {
  ASSERT_FALSE(base::WriteFileAtomic(file(), "{not json", 0600));
  EXPECT_FALSE(serveWithCooldowns(*router_, home_.path(), nullptr, [] { return Error(); }));
  auto lines = log_.take();
  // An unreadable file still counts as a restore of zero records, and the save on exit then
  // replaces it. Serve's result stays free of error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("cooldown state not restored (starting clean): cooldown state unreadable: "));
  EXPECT_EQ(lines[1], "cooldowns restored=0");
  EXPECT_EQ(lines[2], "cooldown state saved path=" + file());

  // A home that is a file: nothing restores, every save fails and says so.
  const std::string notADir = home_.Join("plain");
  ASSERT_FALSE(base::WriteFileAtomic(notADir, "x", 0600));
  // A 10ms period against a callback of 100ms leaves room for several failing saves besides the
  // one on exit.
  cooldownSaveEvery = 10ms;
  router_->CoolRoute("p", "m", 1h, "quota");
  EXPECT_FALSE(serveWithCooldowns(*router_, notADir, nullptr, [] {
    std::this_thread::sleep_for(100ms);
    return Error();
  }));
  lines = log_.take();
  // Two lines come from the restore and at least one from a failed save. How many more there are
  // depends on scheduling, hence the lower bound and the loop.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("cooldown state not restored (starting clean): "));
  EXPECT_EQ(lines[1], "cooldowns restored=0");
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith("cooldown state not saved: ")) << i;
}

class PreflightTest : public ::testing::Test {
 protected:
  void write(const std::string& name, uint32_t mode) {
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join(name), "x: 1\n", mode));
  }
  uint32_t modeOf(const std::string& name) const { return vastolin::testing::ModeOf(home_.Join(name)); }
  TempDir home_;
  vastolin::testing::LogCapture log_;
};

TEST_F(PreflightTest, ChecksListenThenInstanceThenSecretFiles) {
  net::testing::FakeServer live(net::testing::FakeServer::Reply(net::testing::Response(200, "{}")));
  // The record names a process other than this one and the address of a live server, so the
  // instance check has something to ask and gets an answer.
  ASSERT_FALSE(base::WriteFileAtomic(
      home_.Join("instance.json"),
      encodeInstanceRecord({static_cast<int64_t>(::getpid()) + 1, fmt::format("127.0.0.1:{}", live.Port()), "x"}),
      0600));
  // The third fault of this home: a catalog that others can read. All three are present for the
  // first call, so the error returned tells which check ran first.
  write("ai.yaml", 0644);

  auto r = preflight(home_.path(), "0.0.0.0:1", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("--listen \"0.0.0.0:1\" is not a loopback address"));
  EXPECT_TRUE(live.Requests().empty()) << "the address is refused before the instance is asked";

  r = preflight(home_.path(), "127.0.0.1:1", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errAlreadyRunning)) << r.error().Message();

  // With the record gone and the address accepted, only the file mode is left to refuse the start.
  std::remove(home_.Join("instance.json").c_str());
  r = preflight(home_.path(), "127.0.0.1:1", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("refusing to start: "));
  EXPECT_EQ(modeOf("ai.yaml"), 0644u);
}

TEST_F(PreflightTest, PassingHomeHasItsSecretCopiesNarrowed) {
  write("ai.yaml", 0600);
  write("keys.env", 0600);
  // Unlike ai.yaml with the same mode in the test above, a wide backup copy does not stop the
  // start; its mode is cut to 0600.
  write("keys.env.bak", 0644);
  auto lock = preflight(home_.path(), "127.0.0.1:8788", false);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(modeOf("keys.env.bak"), 0600u);
}

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardOneAndLoggedOnce) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(saved.rlim_max, RLIM_INFINITY) << "the test expects a finite hard limit";
  rlimit usual = saved;
  // The soft limit may not exceed the hard one, or setrlimit fails. With a hard limit of 4096 this
  // sets 1024 and the log must say "open file limit=4096 (raised from 1024)"; with a hard limit of
  // 512 it sets 512, nothing is raised, and the line is "open file limit=512".
  usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  vastolin::testing::LogCapture log;

  raiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  const std::string expected = saved.rlim_max > usual.rlim_cur
                                   ? fmt::format("open file limit={} (raised from {})", saved.rlim_max, usual.rlim_cur)
                                   : fmt::format("open file limit={}", usual.rlim_cur);
  EXPECT_THAT(log.take(), ElementsAre(expected));

  // At the hard limit already: the figure alone.
  raiseOpenFileLimit();
  EXPECT_THAT(log.take(), ElementsAre(fmt::format("open file limit={}", saved.rlim_max)));
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace vastolin::cmd
