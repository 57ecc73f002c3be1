/*
 * Checks the install of a new build over an earlier one, including the way back when it fails, and
 * the trial run of a candidate before that. installBinary works on real files in a temporary
 * folder, while the service operations only note their names and fail on request; the recorded
 * steps show how far an install got, and the file contents show what it left behind. The trial run
 * gets a starter that launches no process and records what it was handed. One test does run a real
 * program, to restore a file while it is being executed.
 */
#include "cmd/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/exec_runner.h"
#include "cmd/fake_tools.h"
#include "cmd/health_wait.h"
#include "cmd/instance.h"
#include "gateway/config/coding_ranking.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// A file that cannot be read turns into the text <missing>, so tests can expect its absence, and a
// failed read shows up in the comparison.
std::string contentOf(const std::string& path) { return base::ReadFile(path, 1 << 20).value_or("<missing>"); }

// installBinary over files of the test's own, with operations that record
// what they were asked in order.
class InstallBinaryTest : public ::testing::Test {
 protected:
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the call must succeed.
  // The inst folder is not created here: a first install has to make it itself.
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(dir_.Join("build"), 0700));
    ASSERT_FALSE(base::MkdirAll(dir_.Join("home"), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(src(), "new build", 0755));
  }
  std::string src() const { return dir_.Join("build/vastolin"); }
  std::string dst() const { return dir_.Join("inst/bin/vastolin"); }
  std::string kept() const { return dir_.Join("inst/bin.rollback/vastolin"); }
  // Without this call a test starts as a first install, with nothing to go back to.
  void havePrevious() {
    ASSERT_FALSE(base::MkdirAll(dir_.Join("inst/bin"), 0755));
    ASSERT_FALSE(base::WriteFileAtomic(dst(), "previous build", 0755));
  }

  // The callbacks capture this fixture, so a plan must not outlive the test. Tests may replace
  // single callbacks before the install. The installed content is read during registration, which
  // proves that the swap comes before it.
  installPlan plan() {
    installPlan p;
    p.src = src();
    p.dst = dst();
    p.home = dir_.Join("home");
    p.stopWait = 300ms;
    p.ops.stop = [this] { return note("stop"); };
    p.ops.registerService = [this](const std::string& exe) {
      EXPECT_EQ(exe, dst());
      seenAtRegister = contentOf(dst());
      return note("register");
    };
    p.ops.start = [this] { return note("start"); };
    p.ops.endRecorded = [this](const std::string&) { (void)note("endRecorded"); };
    p.preflight = [this] { return note("preflight"); };
    p.portCheck = [this] { return note("portCheck"); };
    p.verify = [this] { return note("verify"); };
    return p;
  }
  // Records step; fails it when a failure was set for it.
  base::Error note(const std::string& step) {
    // Noted before the lookup, so a failing step is listed too. A step without an entry returns
    // the empty Error, which counts as success.
    steps.push_back(step);
    auto it = failures.find(step);
    return it == failures.end() ? base::Error() : it->second;
  }

  TempDir dir_;
  std::vector<std::string> steps;
  // Keeps its entries from one install to the next, so a block that does not assign it runs with
  // the failure of the block before.
  std::map<std::string, base::Error> failures;
  std::string seenAtRegister;
};

TEST_F(InstallBinaryTest, AFirstInstallSwapsRegistersStartsAndVerifies) {
  // The ranking file lies beside the new build and has to arrive beside the installed one.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("build/coding-ranking.json"), "{}", 0644));
  ASSERT_FALSE(installBinary(plan()));
  // There is no stop step, as the home holds no record of a running service.
  EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "register", "start", "verify"));
  EXPECT_EQ(seenAtRegister, "new build");
  EXPECT_EQ(contentOf(dst()), "new build");
  EXPECT_EQ(ModeOf(dst()), 0755u);
  EXPECT_EQ(contentOf(dir_.Join("inst/bin/coding-ranking.json")), "{}");
  // The new build is staged under this name and renamed into place, so nothing may remain there.
  EXPECT_FALSE(base::Exists(dst() + ".new"));
  EXPECT_FALSE(base::Exists(dir_.Join("inst/bin.rollback")));
}

TEST_F(InstallBinaryTest, AVerifiedInstallDropsTheRollbackCopy) {
  havePrevious();
  ASSERT_FALSE(installBinary(plan()));
  EXPECT_EQ(contentOf(dst()), "new build");
  // Only a verified install drops the copy; after a failed one it stays at kept().
  EXPECT_FALSE(base::Exists(dir_.Join("inst/bin.rollback")));
}

TEST_F(InstallBinaryTest, ChecksChangeNothing) {
  havePrevious();
  struct tc {
    std::string failing;
    std::string message;
    std::vector<std::string> steps;
  };
  for (const tc& c : std::vector<tc>{
           {"preflight",
            "the candidate cannot serve, so the installed binary and the live service were left alone: boom",
            {"preflight"}},
           {"portCheck", "nothing was swapped: boom", {"preflight", "portCheck"}},
           {"preflight stopped",
            "the install was stopped, so the installed binary and the live service were left alone: "
            "http://127.0.0.1:1/healthz: the wait was stopped by a signal",
            {"preflight"}},
       }) {
    SCOPED_TRACE(c.failing);
    steps.clear();
    // This label is not a step. Its failure is filed under preflight and wraps errWaitStopped, so
    // the message must speak of a stopped install and not of a candidate that cannot serve.
    if (c.failing == "preflight stopped")
      failures = {{"preflight", base::Errorf("http://127.0.0.1:1/healthz: {}", errWaitStopped)}};
    else
      failures = {{c.failing, base::Error::New("boom")}};
    base::Error err = installBinary(plan());
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(steps, c.steps);
    // A refused check must leave no trace: same executable, and no rollback folder yet.
    EXPECT_EQ(contentOf(dst()), "previous build");
    EXPECT_FALSE(base::Exists(dir_.Join("inst/bin.rollback")));
  }

  // The installed executable itself, under another name.
  steps.clear();
  failures.clear();
  // A hard link gives the installed file a second path, so comparing the paths would not notice
  // that both are the same file. The check comes ahead of the preflight, which is why no step is
  // recorded.
  ASSERT_EQ(::link(dst().c_str(), dir_.Join("build/again").c_str()), 0);
  installPlan p = plan();
  p.src = dir_.Join("build/again");
  EXPECT_EQ(installBinary(p).Message(),
            "the running binary is already the installed one; run install from the new build");
  EXPECT_THAT(steps, IsEmpty());
}

// After the swap: the four ends of a failed install.
TEST_F(InstallBinaryTest, AFailureAfterTheSwapEndsInOneOfFourStates) {
  const base::Error cause = base::Error::New("http://127.0.0.1:1/healthz is not Vastolin 2 within 1s: nothing");
  {
    SCOPED_TRACE("no previous executable");
    failures = {{"verify", cause}};
    base::Error err = installBinary(plan());
    EXPECT_EQ(err.Message(), "the new binary did not answer and there was no previous one to restore: " + cause.Message());
    EXPECT_TRUE(err.Is(cause));
    // No stop follows the failed verify: with nothing to restore, the new build stays where it is.
    EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "register", "start", "verify"));
    EXPECT_EQ(contentOf(dst()), "new build");
  }
  // Writes the old content over the new build left by the first block. Every later block that
  // restores ends with this content again, so the blocks depend on their order.
  havePrevious();
  {
    SCOPED_TRACE("restored and started");
    steps.clear();
    base::Error err = installBinary(plan());
    EXPECT_EQ(err.Message(), "the new binary did not answer, previous binary restored: " + cause.Message());
    // The last stop and start belong to the way back: the new service is ended, the old file put
    // in place and started. It is not registered again, as the path has not changed.
    EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "register", "start", "verify", "stop", "start"));
    EXPECT_EQ(contentOf(dst()), "previous build");
    // The copy outlives the restore, so the following blocks begin with a rollback folder already
    // present.
    EXPECT_EQ(contentOf(kept()), "previous build");
    EXPECT_FALSE(base::Exists(dst() + ".new"));
  }
  {
    SCOPED_TRACE("stopped by a signal, restored and started");
    steps.clear();
    // A stop during verify takes the same way back as a failure; only the wording differs, since
    // the new build was not shown to be bad.
    failures = {{"verify", base::Errorf("http://127.0.0.1:1/healthz: {}", errWaitStopped)}};
    base::Error err = installBinary(plan());
    EXPECT_EQ(err.Message(),
              "the install was stopped before the new binary answered, previous binary restored: "
              "http://127.0.0.1:1/healthz: the wait was stopped by a signal");
    EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "register", "start", "verify", "stop", "start"));
    EXPECT_EQ(contentOf(dst()), "previous build");
  }
  {
    SCOPED_TRACE("restored without a task to start it");
    steps.clear();
    failures = {{"register", base::Errorf("{}: register it by hand", errNoTask)}};
    base::Error err = installBinary(plan());
    EXPECT_EQ(err.Message(),
              "the previous binary is back in place but nothing will start it: the host has no Vastolin task: register "
              "it by hand");
    // register fails, so the first start and verify are skipped. After the restore no start is
    // tried either, because there is no task that could do it.
    EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "register", "stop"));
    EXPECT_EQ(contentOf(dst()), "previous build");
  }
  {
    SCOPED_TRACE("not restorable");
    steps.clear();
    failures = {{"start", cause}};
    installPlan p = plan();
    // Registration runs after the swap, when the staging name is free again. The restore stages
    // its file under the same name, so a folder there, with something inside, makes its open fail.
    p.ops.registerService = [&](const std::string&) {
      // Something takes the staging name, so the previous one cannot come back.
      EXPECT_FALSE(base::MkdirAll(dst() + ".new/busy", 0755));
      return note("register");
    };
    base::Error err = installBinary(p);
    EXPECT_EQ(err.Message(), fmt::format("the new binary did not answer ({}) and the previous one could not be restored "
                                         "(kept at {}): open {}.new: is a directory",
                                         cause.Message(), kept(), dst()));
    // The new build stays installed and the old one stays in the rollback folder, where the
    // message tells the user to find it.
    EXPECT_EQ(contentOf(dst()), "new build");
    EXPECT_EQ(contentOf(kept()), "previous build");
  }
}

// The previous executable comes back even while the new one runs: it is
// staged and renamed over it, since a running executable cannot be written.
TEST_F(InstallBinaryTest, ThePreviousBinaryComesBackOverARunningOne) {
  havePrevious();
  // The new build has to be a program that really runs, and sleep with 30 seconds lasts well
  // beyond the test. The read limit, 16 << 20, is 16 MiB.
  ASSERT_FALSE(base::WriteFileAtomic(src(), base::ReadFile("/bin/sleep", 16 << 20).value(), 0755));
  std::shared_ptr<childProcess> running;
  installPlan p = plan();
  // Called twice: the first call runs the new build, the second follows the restore, when the file
  // holds only text and could not be run. The plan's stop just notes its name, so the child is
  // still alive while the old file returns.
  p.ops.start = [&] {
    if (running) return base::Error();  // the start after the restore
    auto child = childProcess::Start(dst(), {"30"}, {});
    EXPECT_TRUE(child.has_value()) << child.error().Message();
    if (child) running = *child;
    return base::Error();
  };
  p.verify = [] { return base::Error::New("not this version"); };
  base::Error err = installBinary(p);
  ASSERT_TRUE(running);
  // An empty result from a wait of 0ms means the child has not ended. The rename gave the path
  // another file, and the process goes on with the one it was started from.
  EXPECT_FALSE(running->Wait(0ms).has_value());  // still running from the replaced file
  running->Kill();
  EXPECT_EQ(err.Message(), "the new binary did not answer, previous binary restored: not this version");
  EXPECT_EQ(contentOf(dst()), "previous build");
}

TEST_F(InstallBinaryTest, FailuresBeforeTheSwapLeaveTheInstalledBinary) {
  havePrevious();
  {
    SCOPED_TRACE("the rollback copy");
    // A plain file where the rollback folder belongs makes the copy fail. It is removed at the end
    // of the block so that the next ones get past this point.
    ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("inst/bin.rollback"), "a file in the way", 0600));
    base::Error err = installBinary(plan());
    EXPECT_THAT(err.Message(), StartsWith("keep the previous binary: "));
    EXPECT_EQ(contentOf(dst()), "previous build");
    ASSERT_FALSE(base::RemoveFile(dir_.Join("inst/bin.rollback")));
  }
  {
    SCOPED_TRACE("the new build");
    installPlan p = plan();
    p.src = dir_.Join("build/missing");
    EXPECT_THAT(installBinary(p).Message(), HasSubstr("no such file or directory"));
    EXPECT_EQ(contentOf(dst()), "previous build");
  }
  {
    SCOPED_TRACE("the rename");
    ASSERT_FALSE(base::RemoveFile(dst()));
    // A file cannot be renamed over a folder, so this install gets as far as the rename itself and
    // fails there.
    ASSERT_FALSE(base::MkdirAll(dst() + "/inside", 0755));
    base::Error err = installBinary(plan());
    EXPECT_THAT(err.Message(), StartsWith("place the binary: rename " + dst() + ".new " + dst() + ": "));
    // The staged file must be cleared away when the rename fails.
    EXPECT_FALSE(base::Exists(dst() + ".new"));
  }
  // steps is not cleared between the blocks: three installs each passed both checks, and none got
  // to register.
  EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "preflight", "portCheck", "preflight", "portCheck"));
}

TEST_F(InstallBinaryTest, ALiveServiceThatKeepsTheHomeStopsTheInstall) {
  havePrevious();
  net::testing::FakeServer live(net::testing::FakeServer::Reply(net::testing::Response(200, R"({"version":"1"})")));
  // The record names the port of a server that goes on answering, so the service looks alive even
  // after stop has reported success. endRecorded only notes its name here, so the pid 1 in the
  // record does no harm.
  ASSERT_FALSE(base::WriteFileAtomic(
      dir_.Join("home/instance.json"), encodeInstanceRecord({1, fmt::format("127.0.0.1:{}", live.Port()), "x"}), 0600));
  base::Error err = installBinary(plan());
  EXPECT_TRUE(err.Is(errServiceStillLive));
  EXPECT_THAT(err.Message(), StartsWith("the service is still live after stop, so nothing was replaced or removed: "
                                        "already running: Vastolin pid 1"));
  // A service that survives stop gets endRecorded as a second attempt; if it still answers, the
  // install ends before any file is swapped.
  EXPECT_THAT(steps, ElementsAre("preflight", "portCheck", "stop", "endRecorded"));
  EXPECT_EQ(contentOf(dst()), "previous build");

  steps.clear();
  // A stop that fails itself is reported with its own error and not as a service that is still
  // live.
  failures = {{"stop", base::Error::New("refused")}};
  EXPECT_EQ(installBinary(plan()).Message(), "stop the live service: refused");
}

TEST(PlaceholderEnvTest, EveryKeySlotOfEveryProviderGetsThePlaceholder) {
  TempDir dir;
  const std::string path = dir.Join("ai.yaml");
  EXPECT_THAT(placeholderEnv(path).value(), IsEmpty());  // no file
  ASSERT_FALSE(base::WriteFileAtomic(path, "providers: [\n", 0600));
  EXPECT_THAT(placeholderEnv(path).value(), IsEmpty());  // not YAML
  // Only a and e give a name. b is blank after trimming, c has no entry, the plain word is not a
  // mapping, and d holds a list; these are passed over without an error.
  ASSERT_FALSE(base::WriteFileAtomic(path,
                                     "providers:\n"
                                     "  - name: a\n    api_key_env: \" A_KEY \"\n"
                                     "  - name: b\n    api_key_env: '  '\n"
                                     "  - name: c\n"
                                     "  - just a word\n"
                                     "  - name: d\n    api_key_env: [X]\n"
                                     "  - name: e\n    api_key_env: A_KEY\n",
                                     0600));
  auto env = placeholderEnv(path);
  ASSERT_TRUE(env.has_value());
  // Two providers with 32 slots each make 64 entries. A slot list is the bare name followed by _2
  // up to _32, so index 31 is A_KEY_32 and index 32 starts the list of e. The repeated name is not
  // merged.
  ASSERT_EQ(env->size(), 64u);
  EXPECT_EQ((*env)[0], "A_KEY=vastolin-preflight-placeholder");
  EXPECT_EQ((*env)[1], "A_KEY_2=vastolin-preflight-placeholder");
  EXPECT_EQ((*env)[31], "A_KEY_32=vastolin-preflight-placeholder");
  EXPECT_EQ((*env)[32], "A_KEY=vastolin-preflight-placeholder");
  EXPECT_EQ(kPlaceholderKey.size(), 30u);

  // A path that exists but cannot be read as a file is an error, unlike a missing file or broken
  // YAML, which give an empty list.
  ASSERT_FALSE(base::MkdirAll(dir.Join("dir.yaml"), 0700));
  EXPECT_FALSE(placeholderEnv(dir.Join("dir.yaml")).has_value());
}

// preflightCandidate with candidates of the test's own making.
class PreflightCandidateTest : public ::testing::Test {
 protected:
  // Sends temporary files into a folder of the test's own, so tmpEntries() shows whatever a
  // preflight failed to remove.
  PreflightCandidateTest() : tmp_("TMPDIR", dir_.Join("tmp")) {}
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(dir_.Join("tmp"), 0700));
    ASSERT_FALSE(base::MkdirAll(dir_.Join("home"), 0700));
  }
  std::vector<std::string> tmpEntries() const { return base::ListFiles(dir_.Join("tmp"), "*").value(); }

  // Filled by the starter and read after the preflight. The catalog's text and mode are taken at
  // the start, because the candidate's home is gone by the time the test looks.
  struct started {
    std::string exe{}, home{}, listen{};
    std::vector<std::string> env{};
    std::string catalog{};
    uint32_t catalogMode = 0;
    bool stopped = false;
    bool waited = false;
  };
  // A candidate that never answers; with exitAt it ends after that many
  // looks at it.
  candidateStarter starter(started& s, int exitAt = -1) {
    // The returned callbacks refer to s, so it must outlive the preflight. With exitAt 1 the first
    // look counts to 1 and finds the candidate running; the second counts to 2, which is above 1,
    // and reports exit status 1. With -1 it never ends unless stopped.
    return [&s, exitAt](const std::string& exe, const std::string& home, const std::string& listen,
                        const std::vector<std::string>& env) -> base::Result<candidate> {
      s.exe = exe;
      s.home = home;
      s.listen = listen;
      s.env = env;
      s.catalog = contentOf(home + "/ai.yaml");
      s.catalogMode = ModeOf(home + "/ai.yaml");
      // Shared, since the callback outlives this call and its copies must count together.
      auto looks = std::make_shared<int>(0);
      return candidate{
          .stop = [&s] { s.stopped = true; },
          .exited = [&s, looks, exitAt](base::Duration wait) -> std::optional<base::Error> {
            // After stop the same callback is used to wait for the end. A wait of zero would give
            // the process no time to go, so it must be positive.
            if (s.stopped) {
              EXPECT_GT(wait, base::Duration::zero());
              s.waited = true;
              return base::Error::New("signal 9");
            }
            if (exitAt >= 0 && ++*looks > exitAt) return base::Error::New("exit status 1");
            return std::nullopt;
          },
      };
    };
  }

  TempDir dir_;
  // Declared after dir_, which its initialiser uses. Members are destroyed in reverse order, so
  // TMPDIR has its old value back before the folder's owner goes.
  testutil::scopedEnv tmp_;
};

TEST_F(PreflightCandidateTest, TheCandidateServesACopyWithPlaceholdersOnAFreePort) {
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("home/ai.yaml"), "providers:\n  - api_key_env: UP_KEY\n", 0644));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("home/keys.env"), "UP_KEY=real\n", 0600));
  // A variable of this process with the name of a slot: it shows that the environment is passed on
  // and that the placeholders are added behind it, not in its place.
  testutil::scopedEnv key("UP_KEY_3", "a real key");
  started s;
  base::Error err = preflightCandidate("/opt/vastolin", dir_.Join("home"), 700ms, starter(s));
  ASSERT_TRUE(err);
  // 700ms was passed, but the message says 500ms: it quotes the limit of the health wait inside,
  // not that of the whole preflight.
  EXPECT_THAT(err.Message(), StartsWith("http://" + s.listen + "/healthz did not answer healthz within 500ms: "));
  EXPECT_EQ(s.exe, "/opt/vastolin");
  EXPECT_THAT(s.home, StartsWith(dir_.Join("tmp/vastolin-preflight-")));
  EXPECT_THAT(s.listen, StartsWith("127.0.0.1:"));
  EXPECT_EQ(s.catalog, "providers:\n  - api_key_env: UP_KEY\n");
  // The catalog was written with mode 0644, but its copy must be readable by the owner only.
  EXPECT_EQ(s.catalogMode, 0600u);
  // The inherited entries first, the placeholders after them.
  ASSERT_GE(s.env.size(), 32u);
  // One key name gives 32 placeholders, which fill the last 32 places: UP_KEY at size - 32,
  // UP_KEY_3 at size - 30, UP_KEY_32 at the end. The size check before this keeps the index from
  // wrapping below zero.
  EXPECT_EQ(s.env[s.env.size() - 32], "UP_KEY=vastolin-preflight-placeholder");
  EXPECT_THAT(s.env, ::testing::Contains("UP_KEY_3=a real key"));
  EXPECT_EQ(s.env.back(), "UP_KEY_32=vastolin-preflight-placeholder");
  // Ended and waited for before its home went.
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.waited);
  EXPECT_THAT(tmpEntries(), IsEmpty());
}

// A stop signal during the candidate's start ends the preflight of any
// length, and the candidate and its home go as after any failure.
TEST_F(PreflightCandidateTest, AStopEndsThePreflight) {
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the 24h limit must not matter. The candidate is started all the
  // same and therefore has to be stopped and waited for.
  cancel();
  started s;
  base::Error err = preflightCandidate("/opt/vastolin", dir_.Join("home"), 24h, starter(s), waitClock{.stop = stop});
  EXPECT_TRUE(err.Is(errWaitStopped)) << err.Message();
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.waited);
  EXPECT_THAT(tmpEntries(), IsEmpty());
}

TEST_F(PreflightCandidateTest, ACandidateThatEndsOrCannotStartFails) {
  started s;
  // The second look reports the exit, which must end the preflight without using up the 30s.
  base::Error err = preflightCandidate("/opt/vastolin", dir_.Join("home"), 30s, starter(s, 1));
  EXPECT_EQ(err.Message(), "the candidate exited before answering healthz: exit status 1");
  EXPECT_EQ(s.catalog, "<missing>");  // no catalog, no copy
  EXPECT_THAT(tmpEntries(), IsEmpty());

  auto refused = [](const std::string&, const std::string&, const std::string&,
                    const std::vector<std::string>&) -> base::Result<candidate> {
    return base::Fail(base::Error::New("start /opt/vastolin: permission denied"));
  };
  EXPECT_EQ(preflightCandidate("/opt/vastolin", dir_.Join("home"), 30s, refused).Message(),
            "start the candidate: start /opt/vastolin: permission denied");

  // A folder in place of the catalog cannot be read. The error is about the read although the
  // starter would refuse as well, so the catalog is copied before anything is started.
  ASSERT_FALSE(base::MkdirAll(dir_.Join("home/ai.yaml"), 0700));
  EXPECT_THAT(preflightCandidate("/opt/vastolin", dir_.Join("home"), 30s, refused).Message(),
              StartsWith("preflight: read " + dir_.Join("home/ai.yaml") + ": "));
  // Also covers the refused start above: the temporary home has to go even when no candidate ever
  // ran.
  EXPECT_THAT(tmpEntries(), IsEmpty());
}

}  // namespace
}  // namespace vastolin::cmd
