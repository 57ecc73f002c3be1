/*
 * Turns the facts in a serviceEnv into a serviceLayout: a destination for the executable and
 * closures that drive schtasks, launchctl or systemctl. platformInstall gathers the facts of the
 * running process and hands them to serviceFor, which checks what the chosen layout needs before
 * building it. Building runs no platform command; that waits until an operation is invoked. The
 * closures hold their own copies of the runner, names and paths, so a layout does not depend on
 * the env it came from. The stop operations drop the command's result and report success, while
 * start and registration pass failures on.
 */
#include "cmd/service_layouts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/scope_guard.h"
#include "cmd/home.h"
#include "cmd/instance.h"
#include "cmd/service_units.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

// registerWindowsTask puts this at the front of its error on the one path where the old task is
// deleted and neither the new one nor the export could be created.
const Error errNoTask = Error::New("the host has no Vastolin task");

namespace {

constexpr const char* kInstalledName = "vastolin";
constexpr const char* kInstalledWindowsName = "vastolin.exe";
// While this file exists, the per-user agent refuses to register, so the system daemon and the
// agent are not both set up.
constexpr const char* kSystemDaemonFile = "/Library/LaunchDaemons/com.plim.vastolin.plist";

// dir and the names after it, with the system's separator.
template <class... Names>
std::string joinPath(const std::string& dir, const Names&... names) {
  // Names must be relative: with /=, an absolute one would replace everything before it.
  std::filesystem::path p(dir);
  ((p /= names), ...);
  return p.string();
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Unset and empty both read as "", so callers need only test empty(); a std::string must not be
// built from a null pointer.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Removes path; a missing file is no failure.
Error removeIfThere(const std::string& path) {
  Error err = base::RemoveFile(path);
  // ENOENT is judged after the attempt rather than by looking first, so a file that disappears in
  // between is no failure either.
  if (err && base::ErrnoOf(err) != ENOENT) return err;
  return {};
}

std::vector<std::string> taskArgs(std::initializer_list<std::string> first) {
  return std::vector<std::string>(first);
}

// register of the Windows layout: the launcher and the task definition
// beside exe, then the task; an existing task that this user cannot
// overwrite is exported, deleted and created anew, and put back from the
// export when the new one cannot be created.
Error registerWindowsTask(const cmdRunner& run, const std::string& exe) {
  // A string_view does not convert to std::string implicitly, so the name is copied once for the
  // argument lists.
  const std::string task(kWindowsTaskName);
  const std::string dir = folderOf(exe);
  const std::string launcher = joinPath(dir, kWindowsLauncherFile);
  // VASTOLIN_HOME is fixed in the launcher at registration. When it is empty the launcher gets no
  // --home at all, unlike the other two systems, which write out serviceHome's default.
  if (Error err = writeUnit(launcher, windowsLauncherText(exe, envText("VASTOLIN_HOME"))))
    return Errorf("write {}: {}", launcher, err);
  const std::string definition = joinPath(dir, kWindowsTaskFile);
  // The XML declares itself UTF-16, so its bytes have to be converted to match.
  if (Error err = writeUnit(definition, utf16Text(windowsTaskXML(launcher, windowsUser()))))
    return Errorf("write {}: {}", definition, err);
  // The definition is only input for schtasks and is removed on return, except on the last path,
  // whose message tells the user to register from that very file.
  bool keepDefinition = false;
  base::ScopeGuard dropDefinition([&] {
    if (!keepDefinition) (void)removeIfThere(definition);
  });

  const auto create = [&](const std::string& xml) {
    return run("schtasks", taskArgs({"/Create", "/TN", task, "/XML", xml, "/F"}));
  };
  // An Error tests true on failure, so this is the success case. /F lets the create overwrite an
  // existing task, and the steps below run only when that was refused.
  if (!create(definition)) return {};

  const std::string previous = joinPath(dir, kWindowsPreviousTaskFile);
  // Set before the export runs, so that a partly written file is removed too.
  base::ScopeGuard dropExport([&] { (void)removeIfThere(previous); });
  std::string quotedPrevious;
  // Inside a PowerShell single-quoted string a quote is written twice: a folder named it's becomes
  // it''s.
  for (char c : previous) quotedPrevious += c == '\'' ? std::string("''") : std::string(1, c);
  // The explicit exit hands on the status of schtasks; otherwise a failed query could pass as an
  // export because Out-File still wrote a file. A failed export does not stop the registration, it
  // only leaves nothing to restore.
  const bool exported =
      !run("powershell",
           taskArgs({"-NoProfile", "-Command",
                     fmt::format("schtasks /Query /TN {} /XML | Out-File -Encoding Unicode -FilePath '{}'; exit $LASTEXITCODE",
                                 task, quotedPrevious)}));
  // From a successful delete until a create succeeds the system has no task, so the export has to
  // come before this step.
  if (Error err = run("schtasks", taskArgs({"/Delete", "/TN", task, "/F"})))
    return Errorf("an existing Vastolin task cannot be replaced by this user; run once from an administrator prompt: schtasks /Delete /TN {} /F, then install again: {}",
                  task, err);
  Error created = create(definition);
  if (!created) return {};
  // exported is tested first, so the old definition is tried only if there is one. A restored task
  // is still reported as an error, because the new one was not registered, but without errNoTask.
  if (exported && !create(previous))
    return Errorf("register the Vastolin task for this user failed, previous Vastolin task restored (if Windows demands administrator rights here, stop: install needs none): {}",
                  created);
  keepDefinition = true;
  return Errorf("{}: register it with schtasks /Create /TN {} /XML {} /F, or run install again: {}", errNoTask, task,
                definition, created.Message());
}

// Can be repeated after a failure: a launcher already removed counts as success, and so does a
// task that the query does not find.
Error unregisterWindowsTask(const cmdRunner& run, const std::string& exe) {
  const std::string launcher = joinPath(folderOf(exe), kWindowsLauncherFile);
  if (Error err = removeIfThere(launcher)) return Errorf("remove {}: {}", launcher, err);
  const std::string task(kWindowsTaskName);
  if (run("schtasks", taskArgs({"/Query", "/TN", task}))) return {};  // no task
  if (Error err = run("schtasks", taskArgs({"/Delete", "/TN", task, "/F"})))
    return Errorf("delete the Vastolin task (/Delete): {}", err);
  return {};
}

serviceLayout launchAgentService(const serviceEnv& env, const cmdRunner& run) {
  // For uid 501 the domain is gui/501 and the target gui/501/ followed by the label. bootstrap
  // takes the domain and the plist; the other launchctl calls take the target.
  const std::string domain = fmt::format("gui/{}", env.uid);
  const std::string target = domain + "/" + std::string(kLaunchAgentLabel);
  const std::string agent = joinPath(env.userHome, "Library", "LaunchAgents", kLaunchAgentFile);
  const std::string home = serviceHome(env);

  serviceLayout l;
  l.dst = joinPath(env.userHome, ".local", "bin", kInstalledName);
  l.ops.files = {agent};
  // The agent is unloaded rather than killed, since its KeepAlive would make launchd start a
  // killed process again. After a stop, registerService has to load it before start can work.
  l.ops.stop = [run, target] {
    (void)run("launchctl", taskArgs({"bootout", target}));
    return Error();
  };
  // -k ends a running instance first, so start also serves as a restart onto a replaced
  // executable.
  l.ops.start = [run, target] { return run("launchctl", taskArgs({"kickstart", "-k", target})); };
  l.ops.registerService = [run, domain, target, agent, home](const std::string& exe) -> Error {
    if (base::Exists(kSystemDaemonFile))
      return Error::New("the Vastolin LaunchDaemon is installed; remove it first with: sudo sh deploy/uninstall-service-macos-daemon.sh");
    // The plist is written before bootstrap reads it. The bootout between them clears an agent
    // loaded earlier, because launchd does not load a label twice; on a first install it fails,
    // which is expected.
    if (Error err = writeUnit(agent, launchAgentText(exe, home))) return Errorf("write {}: {}", agent, err);
    (void)run("launchctl", taskArgs({"bootout", target}));
    if (Error err = run("launchctl", taskArgs({"bootstrap", domain, agent}))) return err;
    return run("launchctl", taskArgs({"enable", target}));
  };
  l.ops.unregister = [run, target]() -> Error {
    Error err = run("launchctl", taskArgs({"bootout", target}));
    // A failed bootout counts only if print still finds the agent, so unregistering one that was
    // never loaded succeeds.
    if (err && !run("launchctl", taskArgs({"print", target}))) return Errorf("unload {}: {}", kLaunchAgentLabel, err);
    return {};
  };
  return l;
}

serviceLayout systemdService(const serviceEnv& env, const cmdRunner& run) {
  // With userHome /home/u and no XDG_CONFIG_HOME, the unit is
  // /home/u/.config/systemd/user/vastolin.service.
  const std::string config = env.xdgConfig.empty() ? joinPath(env.userHome, ".config") : env.xdgConfig;
  const std::string unitName(kSystemdUnitName);
  const std::string unit = joinPath(config, "systemd", "user", unitName);
  const std::string home = serviceHome(env);

  serviceLayout l;
  l.dst = joinPath(env.userHome, ".local", "bin", kInstalledName);
  l.ops.files = {unit};
  l.ops.stop = [run, unitName] {
    (void)run("systemctl", taskArgs({"--user", "stop", unitName}));
    return Error();
  };
  // restart also starts a unit that is stopped, so this covers both a first start and a replaced
  // executable.
  l.ops.start = [run, unitName] { return run("systemctl", taskArgs({"--user", "restart", unitName})); };
  l.ops.registerService = [run, unitName, unit, home](const std::string& exe) -> Error {
    // The text is built first, so a path that a unit cannot hold is refused before the disk is
    // touched.
    auto text = systemdUnitText(exe, home);
    if (!text) return Errorf("write {}: {}", unit, text.error());
    if (Error err = writeUnit(unit, *text)) return Errorf("write {}: {}", unit, err);
    // The manager keeps units in memory; without the reload a later start could use the previous
    // text. enable only arranges the automatic start and leaves starting to ops.start.
    if (Error err = run("systemctl", taskArgs({"--user", "daemon-reload"}))) return err;
    return run("systemctl", taskArgs({"--user", "enable", unitName}));
  };
  l.ops.unregister = [run, unitName, unit]() -> Error {
    (void)run("systemctl", taskArgs({"--user", "stop", unitName}));
    Error err = run("systemctl", taskArgs({"--user", "disable", unitName}));
    // With the unit file gone there is nothing left to disable, so the error matters only while
    // the file exists.
    if (err && base::Exists(unit)) return Errorf("disable {}: {}", unitName, err);
    return {};
  };
  return l;
}

}  // namespace

// Decided at compile time; serviceFor refuses "unknown".
std::string runningSystem() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

serviceEnv currentServiceEnv(const std::string& goos) {
  return serviceEnv{
      .goos = goos,
      .userHome = userHomeDir(),
      .localAppData = envText("LOCALAPPDATA"),
      .xdgConfig = envText("XDG_CONFIG_HOME"),
      .uid = static_cast<uint32_t>(::getuid()),
  };
}

// The suffix is appended to the folder's text, not joined as a name: /home/u/.local/bin/vastolin
// gives /home/u/.local/bin.rollback, and rollbackCopy adds /vastolin to that.
std::string rollbackFolder(const std::string& dst) { return folderOf(dst) + ".rollback"; }

std::string rollbackCopy(const std::string& dst) {
  return joinPath(rollbackFolder(dst), std::filesystem::path(dst).filename().string());
}

// Reads the process environment besides env. The layouts call it while being built, so a later
// change of the variable does not reach their units.
std::string serviceHome(const serviceEnv& env) {
  if (std::string home = envText("VASTOLIN_HOME"); !home.empty()) return home;
  return joinPath(env.userHome, ".local", "share", "vastolin");
}

// ops.files stays empty because unregister removes the launcher itself. endRecorded is set in this
// layout alone, since ending the task leaves the serve process running.
base::Result<serviceLayout> windowsService(const serviceEnv& env, const cmdRunner& run) {
  if (env.localAppData.empty()) return base::Fail(Error::New("LOCALAPPDATA is not set"));
  const std::string task(kWindowsTaskName);
  serviceLayout l;
  l.dst = joinPath(env.localAppData, "Programs", "Vastolin", kInstalledWindowsName);
  l.ops.stop = [run, task] {
    (void)run("schtasks", taskArgs({"/End", "/TN", task}));
    return Error();
  };
  l.ops.start = [run, task] { return run("schtasks", taskArgs({"/Run", "/TN", task})); };
  l.ops.endRecorded = [run](const std::string& home) { endRecordedService(run, home); };
  l.ops.registerService = [run](const std::string& exe) { return registerWindowsTask(run, exe); };
  // dst is copied here, so it must be set above. The launcher is looked for beside dst, while
  // registration writes it beside the exe it is given; both must name the same folder.
  l.ops.unregister = [run, exe = l.dst] { return unregisterWindowsTask(run, exe); };
  return l;
}

base::Result<serviceLayout> serviceFor(const serviceEnv& env, const cmdRunner& run) {
  if (env.goos == "windows") return windowsService(env, run);
  if (env.goos != "darwin" && env.goos != "linux")
    return base::Fail(Error::New(fmt::format("vastolin install does not support {}", env.goos)));
  // Checked after the Windows branch, which builds its paths from localAppData and needs no home.
  if (env.userHome.empty()) return base::Fail(Error::New("cannot resolve the user's home directory"));
  return env.goos == "darwin" ? launchAgentService(env, run) : systemdService(env, run);
}

base::Result<serviceLayout> platformInstall(const cmdRunner& run) {
  return serviceFor(currentServiceEnv(runningSystem()), run);
}

void endRecordedService(const cmdRunner& run, const std::string& home) {
  auto text = base::ReadFile(joinPath(home, kInstanceFile), 64 << 10);
  if (!text) return;
  auto rec = decodeInstanceRecord(*text);
  // Skips a missing or unusable record and this very process, so an install cannot end itself. The
  // image name filter below covers a recorded pid that the system has since given to another
  // program.
  if (!rec || rec->pid <= 0 || rec->pid == static_cast<int64_t>(::getpid())) return;
  (void)run("taskkill", taskArgs({"/PID", std::to_string(rec->pid), "/FI", "IMAGENAME eq vastolin.exe", "/F"}));
}

}  // namespace vastolin::cmd
