/*
 * Checks how the service is installed, started, stopped and removed on Linux, macOS and Windows,
 * all on one POSIX host, because the system is an argument and not the platform of the build. A
 * layout is built for a system name, its callbacks are called, and the commands they issue are
 * compared in order with a log. The commands go either to fake programs on the search path, which
 * log calls and answer by rule, or to a scripted runner inside the test, for cases where
 * successive identical calls need different answers. Rules and logs last through a test, so later
 * steps build on earlier ones unless they are cleared.
 */
#include "cmd/service_layouts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/fake_tools.h"
#include "cmd/instance.h"
#include "cmd/live_service.h"
#include "cmd/service_units.h"
#include "cmd/uninstall.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::fakeTools;
using testutil::scopedEnv;
using vastolin::testing::TempDir;
using namespace std::chrono_literals;

// A user of the test's own: home, configuration and run folders in a
// temporary folder, and only the fake programs on the search path.
class ServiceLayoutTest : public ::testing::Test {
 protected:
  ServiceLayoutTest()
      : tools_(dir_.path(), {"systemctl", "launchctl", "schtasks", "powershell", "taskkill"}),
        env_({{"PATH", tools_.bin()},
              {"HOME", dir_.Join("user")},
              {"XDG_RUNTIME_DIR", dir_.Join("run")},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"VASTOLIN_HOME", std::nullopt}}) {}

  // Describes a machine of the given system without looking at the real one. The uid 501 is what
  // shows up as gui/501 in the launchctl calls.
  serviceEnv system(const std::string& goos) const {
    return serviceEnv{.goos = goos,
                      .userHome = dir_.Join("user"),
                      .localAppData = dir_.Join("appdata"),
                      .xdgConfig = "",
                      .uid = 501};
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On
  // failure the error text is recorded and an empty layout comes back, so the caller goes on with
  // empty callbacks and no files. The error is read only when the check fails.
  serviceLayout layout(const std::string& goos) const {
    auto l = serviceFor(system(goos), execRunner);
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return l.value_or(serviceLayout{});
  }

  // The order of these members matters: the folder must exist before the fake programs are put in
  // it, and the search path is taken from tools_. Destruction runs backwards, so the environment
  // is restored before the folder goes.
  TempDir dir_;
  fakeTools tools_;
  scopedEnv env_;
};

TEST_F(ServiceLayoutTest, WhereEachSystemKeepsTheService) {
  struct tc {
    std::string goos, dst;
    std::vector<std::string> files;
  };
  for (const tc& c : std::vector<tc>{
           {"linux", dir_.Join("user/.local/bin/vastolin"), {dir_.Join("user/.config/systemd/user/vastolin.service")}},
           {"darwin",
            dir_.Join("user/.local/bin/vastolin"),
            {dir_.Join("user/Library/LaunchAgents/com.plim.vastolin.plist")}},
           {"windows", dir_.Join("appdata/Programs/Vastolin/vastolin.exe"), {}},
       }) {
    SCOPED_TRACE(c.goos);
    serviceLayout l = layout(c.goos);
    EXPECT_EQ(l.dst, c.dst);
    EXPECT_EQ(l.ops.files, c.files);
    EXPECT_TRUE(l.ops.stop && l.ops.registerService && l.ops.start && l.ops.unregister);
    // Only Windows has a callback that ends the process named in the instance record; elsewhere it
    // stays empty, so a caller has to test it before calling.
    EXPECT_EQ(static_cast<bool>(l.ops.endRecorded), c.goos == "windows");
  }
  // A configuration folder given in the environment replaces user/.config as the parent of
  // systemd/user; the binary's place does not depend on it.
  serviceEnv xdg = system("linux");
  xdg.xdgConfig = dir_.Join("cfg");
  EXPECT_EQ(serviceFor(xdg, execRunner)->ops.files, std::vector<std::string>{dir_.Join("cfg/systemd/user/vastolin.service")});
  // The rollback folder sits beside the binary's folder, not inside it: user/.local/bin gives
  // user/.local/bin.rollback, and the copy keeps the file name.
  EXPECT_EQ(rollbackFolder(dir_.Join("user/.local/bin/vastolin")), dir_.Join("user/.local/bin.rollback"));
  EXPECT_EQ(rollbackCopy(dir_.Join("user/.local/bin/vastolin")), dir_.Join("user/.local/bin.rollback/vastolin"));

  struct bad {
    serviceEnv env;
    std::string message;
  };
  // Each system is refused for the value it depends on. Windows fails although a home is given,
  // since its paths start at localAppData, and plan9 fails although its home is fine.
  for (const bad& b : std::vector<bad>{
           {{.goos = "plan9", .userHome = "/u"}, "vastolin install does not support plan9"},
           {{.goos = "linux"}, "cannot resolve the user's home directory"},
           {{.goos = "darwin"}, "cannot resolve the user's home directory"},
           {{.goos = "windows", .userHome = "/u"}, "LOCALAPPDATA is not set"},
       }) {
    auto l = serviceFor(b.env, execRunner);
    // Fatal, because the next line reads the error, which exists only when there is no layout.
    ASSERT_FALSE(l.has_value()) << b.message;
    EXPECT_EQ(l.error().Message(), b.message);
  }
}

TEST_F(ServiceLayoutTest, TheServiceHomeIsVastolinHomeAsItStands) {
  EXPECT_EQ(serviceHome(system("linux")), dir_.Join("user/.local/share/vastolin"));
  // The surrounding and inner spaces must come back unchanged: the variable is used without
  // trimming, and it wins over the default below the user's home.
  scopedEnv home("VASTOLIN_HOME", " /srv/v home ");
  EXPECT_EQ(serviceHome(system("linux")), " /srv/v home ");
}

TEST_F(ServiceLayoutTest, TheRunnerReportsAFailureWithTheProgramsOutput) {
  // The spaces around the output are there to show that the runner trims it before joining it to
  // the status.
  tools_.answer("systemctl --user daemon-reload", 4, "  Failed to connect to bus: No medium found  ");
  base::Error err = execRunner("systemctl", {"--user", "daemon-reload"});
  // A base::Error is true when it holds a failure, so ASSERT_TRUE expects a failure and
  // ASSERT_FALSE a success throughout these tests.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 4: Failed to connect to bus: No medium found");
  // No shell stands between the runner and the program: the lone quote does no harm and $HOME
  // arrives unexpanded. The log joins arguments with spaces, so it cannot show that "a b" was one
  // argument.
  EXPECT_FALSE(execRunner("systemctl", {"--user", "it's", "a b", "$HOME"}));
  EXPECT_THAT(tools_.calls(), ElementsAre("systemctl --user daemon-reload", "systemctl --user it's a b $HOME"));
  // A program that cannot be started gives a "start ..." error in place of an exit status.
  err = execRunner("no-such-program", {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("start no-such-program: no such file or directory"));
}

TEST_F(ServiceLayoutTest, SystemdUserUnit) {
  serviceLayout l = layout("linux");
  const std::string unit = l.ops.files[0];
  ASSERT_FALSE(l.ops.registerService(l.dst));
  EXPECT_EQ(*base::ReadFile(unit, 1 << 16), *systemdUnitText(l.dst, dir_.Join("user/.local/share/vastolin")));
  EXPECT_EQ(vastolin::testing::ModeOf(unit), 0600u);
  ASSERT_FALSE(l.ops.start());
  ASSERT_FALSE(l.ops.unregister());
  // The first two calls come from registerService: systemd has to reload before it can enable a
  // unit file just written. Start is a restart, and unregister makes its own stop before the
  // disable.
  EXPECT_THAT(tools_.calls(),
              ElementsAre("systemctl --user daemon-reload", "systemctl --user enable vastolin.service",
                          "systemctl --user restart vastolin.service", "systemctl --user stop vastolin.service",
                          "systemctl --user disable vastolin.service"));

  // Failures: a stop that fails is no failure; a disable that fails matters
  // only while the unit file is still there.
  tools_.answer("systemctl --user stop", 5, "Unit vastolin.service not loaded.");
  tools_.answer("systemctl --user disable", 1, "Failed to disable unit");
  tools_.answer("systemctl --user daemon-reload", 1, "Failed to connect to bus");
  // The rule above makes systemctl fail with status 5, yet stop reports success.
  EXPECT_FALSE(l.ops.stop());
  base::Error err = l.ops.unregister();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disable vastolin.service: exit status 1: Failed to disable unit");
  // The disable rule still answers with status 1; removing the file is the only change, and it
  // alone turns the same failure into success.
  ASSERT_FALSE(base::RemoveFile(unit));
  EXPECT_FALSE(l.ops.unregister());
  err = l.ops.registerService(l.dst);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 1: Failed to connect to bus");

  // A path that would add a line to the unit is refused before it is written.
  ASSERT_FALSE(base::RemoveFile(unit));
  // Written as it stands, the line break would end the program's line and open a second [Install]
  // section.
  err = l.ops.registerService("/opt/x\n[Install]/vastolin");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("write " + unit + ": a unit line cannot hold "));
  // This proves something only because the unit was removed just before; a file left by the
  // earlier registrations would hide whether the refused one wrote anything.
  EXPECT_FALSE(base::Exists(unit));
}

TEST_F(ServiceLayoutTest, LaunchAgent) {
  serviceLayout l = layout("darwin");
  const std::string agent = l.ops.files[0];
  tools_.answer("launchctl bootout", 36, "Boot-out failed: 36: Operation now in progress");
  // A failing print tells unregister that the service is not loaded, which is what excuses the
  // failed bootout.
  tools_.answer("launchctl print", 113, "Could not find service");
  // Registration first boots out an older agent and goes on when that fails, here with status 36,
  // since on a first install there is nothing to unload.
  ASSERT_FALSE(l.ops.registerService(l.dst));
  EXPECT_EQ(*base::ReadFile(agent, 1 << 16), launchAgentText(l.dst, dir_.Join("user/.local/share/vastolin")));
  ASSERT_FALSE(l.ops.start());
  EXPECT_FALSE(l.ops.stop());
  // A failed bootout of a service that is gone anyway is no failure.
  EXPECT_FALSE(l.ops.unregister());
  EXPECT_THAT(tools_.calls(),
              ElementsAre("launchctl bootout gui/501/com.plim.vastolin",
                          "launchctl bootstrap gui/501 " + agent, "launchctl enable gui/501/com.plim.vastolin",
                          "launchctl kickstart -k gui/501/com.plim.vastolin",
                          "launchctl bootout gui/501/com.plim.vastolin", "launchctl bootout gui/501/com.plim.vastolin",
                          "launchctl print gui/501/com.plim.vastolin"));
}

TEST_F(ServiceLayoutTest, LaunchAgentFailures) {
  serviceLayout l = layout("darwin");
  // No rule is set for "launchctl print", so it succeeds, and unregister takes that as a service
  // still loaded. That is the only difference from the test above, where the failed bootout was
  // forgiven.
  tools_.answer("launchctl bootout", 5, "Boot-out failed: 5: Input/output error");
  tools_.answer("launchctl bootstrap", 5, "Bootstrap failed: 5: Input/output error");
  base::Error err = l.ops.registerService(l.dst);
  ASSERT_TRUE(err);
  // Both commands fail with status 5; the text shows that the bootstrap's failure is reported and
  // the bootout's is dropped.
  EXPECT_EQ(err.Message(), "exit status 5: Bootstrap failed: 5: Input/output error");
  // Still loaded after a failed bootout.
  err = l.ops.unregister();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unload com.plim.vastolin: exit status 5: Boot-out failed: 5: Input/output error");
}

// Calls answered from a script: the first unused entry whose prefix begins
// the call answers it; every other call succeeds.
struct scriptedRunner {
  std::vector<std::string> calls{};
  std::vector<std::pair<std::string, base::Error>> script{};
  // The returned function keeps a pointer to this object, so the object must outlive it and must
  // not be moved while it is in use.
  cmdRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const std::string& a : args) line += " " + a;
      calls.push_back(line);
      for (auto it = script.begin(); it != script.end(); ++it) {
        if (line.starts_with(it->first)) {
          // The error is copied out before the erase, which destroys the entry. Using entries up
          // lets two with the same prefix answer the first and the second such call differently.
          base::Error err = it->second;
          script.erase(it);
          return err;
        }
      }
      return base::Error();
    };
  }
};

TEST_F(ServiceLayoutTest, WindowsTaskRegisteredAtOnce) {
  serviceLayout l = layout("windows");
  const std::string dir = dir_.Join("appdata/Programs/Vastolin");
  ASSERT_FALSE(l.ops.registerService(l.dst));
  // When the first create succeeds, nothing is exported or deleted: an existing task is dealt with
  // only after a refusal.
  EXPECT_THAT(tools_.calls(),
              ElementsAre("schtasks /Create /TN Vastolin /XML " + dir + "/vastolin-task.xml /F"));
  // With VASTOLIN_HOME unset the launcher passes no --home.
  EXPECT_EQ(*base::ReadFile(dir + "/vastolin-hidden.vbs", 4096), windowsLauncherText(l.dst, ""));
  // The definition is needed only while schtasks reads it, so a successful registration leaves
  // just the launcher behind.
  EXPECT_FALSE(base::Exists(dir + "/vastolin-task.xml"));
  ASSERT_FALSE(l.ops.start());
  EXPECT_FALSE(l.ops.stop());
  EXPECT_THAT(tools_.calls(), ::testing::Contains("schtasks /Run /TN Vastolin"));
  EXPECT_THAT(tools_.calls(), ::testing::Contains("schtasks /End /TN Vastolin"));

  // Registering again rewrites the launcher, so a changed home takes effect; the backslash and the
  // space must survive.
  scopedEnv home("VASTOLIN_HOME", "D:\\v home");
  ASSERT_FALSE(l.ops.registerService(l.dst));
  EXPECT_EQ(*base::ReadFile(dir + "/vastolin-hidden.vbs", 4096), windowsLauncherText(l.dst, "D:\\v home"));
}

TEST_F(ServiceLayoutTest, WindowsTaskReplacedOrRestored) {
  const base::Error denied = base::Error::New("exit status 1: ERROR: Access is denied.");
  struct tc {
    const char* name;
    std::vector<std::pair<std::string, base::Error>> script;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    // Covers two results that go together: the error is errNoTask, and the definition file stays
    // on disk because the message tells the user to register from it.
    bool keepsDefinition;
  };
  TempDir appdata;
  scopedEnv user({{"USERDOMAIN", "CORP"}, {"USERNAME", "ann"}});
  // A quote in the folder is doubled inside the PowerShell text.
  const std::string dir = appdata.Join("it's/Programs/Vastolin");
  const std::string def = dir + "/vastolin-task.xml";
  const std::string prev = dir + "/vastolin-task-previous.xml";
  std::string quotedPrev = prev;
  quotedPrev.replace(quotedPrev.find('\''), 1, "''");
  const std::string create = "schtasks /Create /TN Vastolin /XML " + def + " /F";
  // The explicit exit passes on the status of schtasks; without it a failed query could be hidden
  // behind the Out-File that ends the pipeline.
  const std::string exportCall =
      "powershell -NoProfile -Command schtasks /Query /TN Vastolin /XML | Out-File -Encoding Unicode -FilePath '" +
      quotedPrev + "'; exit $LASTEXITCODE";
  const std::string restore = "schtasks /Create /TN Vastolin /XML " + prev + " /F";
  const std::string del = "schtasks /Delete /TN Vastolin /F";
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  // Each case starts with a refused create. In "restored" the second create uses up the second
  // entry, while the restore names the previous file, matches no entry and succeeds. In "gone" the
  // export failed, so no restore is tried after the second refusal. "Not deletable" stops at the
  // delete, with the old task still in place.
  const std::vector<tc> cases = {
      {"replaced", {{create, denied}}, "", {create, exportCall, del, create}, false},
      {"not deletable",
       {{create, denied}, {del, denied}},
       "an existing Vastolin task cannot be replaced by this user; run once from an administrator prompt: schtasks "
       "/Delete /TN Vastolin /F, then install again: exit status 1: ERROR: Access is denied.",
       {create, exportCall, del},
       false},
      {"restored",
       {{create, denied}, {create, denied}},
       "register the Vastolin task for this user failed, previous Vastolin task restored (if Windows demands "
       "administrator rights here, stop: install needs none): exit status 1: ERROR: Access is denied.",
       {create, exportCall, del, create, restore},
       false},
      {"gone",
       {{create, denied}, {"powershell", denied}, {create, denied}},
       "the host has no Vastolin task: register it with schtasks /Create /TN Vastolin /XML " + def +
           " /F, or run install again: exit status 1: ERROR: Access is denied.",
       {create, exportCall, del, create},
       true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveFile(def);
    scriptedRunner run{.script = c.script};
    serviceEnv env = system("windows");
    env.localAppData = appdata.Join("it's");
    auto l = windowsService(env, run.runner());
    ASSERT_TRUE(l.has_value());
    // The scripted export writes nothing, so the test puts the file there itself. In "gone" it
    // exists although the export failed, which shows that the export's status decides about a
    // restore, not the file. It must be gone afterwards in all the cases.
    ASSERT_FALSE(base::WriteFileAtomic(prev, "left by the export", 0600));
    base::Error err = l->ops.registerService(l->dst);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(err.Is(errNoTask), c.keepsDefinition);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(base::Exists(def), c.keepsDefinition);
    EXPECT_FALSE(base::Exists(prev));
  }
  // The definition kept for the manual command is the task for this user.
  auto kept = base::ReadFile(def, 1 << 16);
  // Relies on "gone" being the last case, as each pass begins by removing the definition.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, utf16Text(windowsTaskXML(dir + "/vastolin-hidden.vbs", "CORP\\ann")));
}

TEST_F(ServiceLayoutTest, WindowsTaskUnregistered) {
  const std::string launcher = dir_.Join("appdata/Programs/Vastolin/vastolin-hidden.vbs");
  serviceLayout l = layout("windows");
  ASSERT_FALSE(writeUnit(launcher, "x"));
  // Unregister queries first and takes a failing query to mean that there is no task; the launcher
  // is removed all the same.
  tools_.answer("schtasks /Query", 1, "ERROR: The system cannot find the file specified.");
  EXPECT_FALSE(l.ops.unregister());  // no task: nothing to delete
  EXPECT_FALSE(base::Exists(launcher));
  EXPECT_FALSE(l.ops.unregister());  // no launcher either

  // The query has no entry and succeeds, so the task counts as present and the refused delete is a
  // real failure.
  scriptedRunner run{.script = {{"schtasks /Delete", base::Error::New("exit status 1: ERROR: Access is denied.")}}};
  auto w = windowsService(system("windows"), run.runner());
  base::Error err = w->ops.unregister();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "delete the Vastolin task (/Delete): exit status 1: ERROR: Access is denied.");
  EXPECT_THAT(run.calls, ElementsAre("schtasks /Query /TN Vastolin", "schtasks /Delete /TN Vastolin /F"));
}

TEST_F(ServiceLayoutTest, EndRecordedServiceKillsOnlyAnotherRecordedProcess) {
  TempDir home;
  scriptedRunner run;
  endRecordedService(run.runner(), home.path());  // no record
  // The record is rewritten for each pid. Zero names no process to end, and the test's own pid
  // would make the caller kill itself, so only 4242 leads to a call.
  for (int64_t pid : {int64_t{0}, static_cast<int64_t>(::getpid()), int64_t{4242}}) {
    ASSERT_FALSE(base::WriteFileAtomic(home.Join("instance.json"), encodeInstanceRecord({pid, "127.0.0.1:1", ""}), 0600));
    endRecordedService(run.runner(), home.path());
  }
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("instance.json"), "{not json", 0600));
  endRecordedService(run.runner(), home.path());
  // The image name filter protects a process that has since taken over the recorded pid: taskkill
  // ends it only if it is also a vastolin.exe. The broken record adds no call.
  EXPECT_THAT(run.calls, ElementsAre("taskkill /PID 4242 /FI IMAGENAME eq vastolin.exe /F"));
}

// A live instance on a home: instance.json names another process whose
// address answers /healthz.
class liveInstance {
 public:
  explicit liveInstance(const std::string& home)
      : server_(net::testing::FakeServer::Reply(net::testing::Response(200, R"({"version":"x"})"))) {
    // EXPECT because a constructor cannot hold a fatal ASSERT. The server is a member and so is
    // already listening when its port is written into the record.
    EXPECT_FALSE(base::WriteFileAtomic(home + "/instance.json",
                                       encodeInstanceRecord({1, fmt::format("127.0.0.1:{}", server_.Port()), "2024-01-02T03:04:05Z"}), 0600));
  }

 private:
  // Answers for as long as this object lives, so a test keeps it in scope until the uninstall has
  // returned.
  net::testing::FakeServer server_;
};

TEST_F(ServiceLayoutTest, UninstallRemovesEverythingButTheHome) {
  TempDir home;
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("ai.yaml"), "providers: []\n", 0600));
  serviceLayout l = layout("linux");
  const uninstallPlan plan{.dst = l.dst, .home = home.path(), .ops = l.ops, .stopWait = 1s};
  // Nothing installed: a disable that fails for a unit that is not there is
  // no problem.
  tools_.answer("systemctl --user disable", 1, "Failed to disable unit: Unit file vastolin.service does not exist.");
  EXPECT_FALSE(uninstallService(plan));

  ASSERT_FALSE(l.ops.registerService(l.dst));
  ASSERT_FALSE(base::MkdirAll(dir_.Join("user/.local/bin"), 0700));
  ASSERT_FALSE(base::WriteFileAtomic(l.dst, "binary", 0755));
  // The nested folder makes sure that the rollback folder is removed with its contents, not only
  // when it is empty.
  ASSERT_FALSE(base::MkdirAll(rollbackFolder(l.dst) + "/deeper", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(rollbackCopy(l.dst), "previous", 0755));
  tools_.clearCalls();
  // The failing disable must be forgotten here: with the unit file now present it would count as a
  // real problem.
  tools_.clearRules();
  EXPECT_FALSE(uninstallService(plan));
  for (const std::string& gone : {l.dst, l.ops.files[0], rollbackFolder(l.dst)})
    EXPECT_FALSE(base::Exists(gone)) << gone;
  EXPECT_TRUE(base::Exists(home.Join("ai.yaml")));
  // Nothing is live on this home, so the single stop is the one unregister makes itself.
  EXPECT_THAT(tools_.calls(),
              ElementsAre("systemctl --user stop vastolin.service", "systemctl --user disable vastolin.service"));
}

TEST_F(ServiceLayoutTest, UninstallReportsEveryProblemTogether) {
  TempDir home;
  const std::string dst = dir_.Join("bin-dir/vastolin");
  ASSERT_FALSE(base::MkdirAll(dst + "/inside", 0755));  // a folder cannot be removed as a file
  const std::string unit = dir_.Join("units/vastolin.service");
  ASSERT_FALSE(writeUnit(unit, "x"));
  // Only unregister is filled in; with no live service the uninstall does not need the other
  // callbacks. The second file does not exist, and its absence is not reported.
  serviceOps ops{.unregister = [] { return base::Error::New("disable vastolin.service: exit status 1"); },
                 .files = {unit, dir_.Join("units/missing.plist")}};
  base::Error err = uninstallService({.dst = dst, .home = home.path(), .ops = ops, .stopWait = 1s});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "uninstall incomplete, the machine is not clean: unregister: disable vastolin.service: exit status 1; "
            "remove " + dst + ": remove " + dst + ": is a directory");
  // The failed unregister did not end the work: the later removals were still tried, and the
  // problems were joined with "; ".
  EXPECT_FALSE(base::Exists(unit));
}

TEST_F(ServiceLayoutTest, UninstallRemovesNothingWhileTheServiceStaysLive) {
  TempDir home;
  // Declared before the uninstall and never stopped, so the service goes on answering whatever the
  // fake systemctl reports.
  liveInstance live(home.path());
  serviceLayout l = layout("linux");
  ASSERT_FALSE(l.ops.registerService(l.dst));
  ASSERT_FALSE(base::MkdirAll(dir_.Join("user/.local/bin"), 0700));
  ASSERT_FALSE(base::WriteFileAtomic(l.dst, "binary", 0755));
  tools_.clearCalls();
  int ended = 0;
  // The Linux layout has no such callback; this one is added to show that it is called once, with
  // the plan's home, when stopping alone does not end the service.
  l.ops.endRecorded = [&](const std::string& h) {
    EXPECT_EQ(h, home.path());
    ++ended;
  };
  // The wait is bound to run out here, so a short limit keeps the test quick.
  base::Error err = uninstallService({.dst = l.dst, .home = home.path(), .ops = l.ops, .stopWait = 300ms});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(errServiceStillLive));
  EXPECT_THAT(err.Message(), StartsWith("the service is still live after stop, so nothing was replaced or removed: "
                                        "already running: Vastolin pid 1"));
  EXPECT_EQ(ended, 1);
  // No disable follows the stop: the uninstall gives up before unregister, so the unit stays
  // enabled and its files stay in place.
  EXPECT_THAT(tools_.calls(), ElementsAre("systemctl --user stop vastolin.service"));
  EXPECT_TRUE(base::Exists(l.dst));
  EXPECT_TRUE(base::Exists(l.ops.files[0]));
}

}  // namespace
}  // namespace vastolin::cmd
