// Where the per-user service lives on each system and the platform commands
// that stop, register, start and unregister it: a Windows logon task run
// through a hidden launcher, a macOS launch agent, a Linux systemd user
// unit. The three layouts are built on every system; serviceFor picks one
// from the facts of a system, platformInstall the one of the running
// system. Every platform command runs through the cmdRunner it is given.
//
// Thread safety: the functions keep no state. The operations of one layout
// are meant for one command at a time: they write and remove the unit
// files of the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/exec_runner.h"

namespace vastolin::cmd {

// "the host has no Vastolin task": a Windows registration that left the
// system without the task (the previous executable then has nothing to
// start it).
extern const base::Error errNoTask;

// The facts about a system that the layouts depend on.
struct serviceEnv {
  std::string goos{};          // "windows", "darwin" or "linux"
  std::string userHome{};      // empty when it cannot be found
  std::string localAppData{};  // LOCALAPPDATA, untrimmed
  std::string xdgConfig{};     // XDG_CONFIG_HOME, untrimmed
  uint32_t uid = 0;            // no meaning on Windows
};

// The system this executable was built for, as serviceEnv names it.
std::string runningSystem();

// The facts of the running process, for the system goos.
serviceEnv currentServiceEnv(const std::string& goos);

// The operations of one layout; a missing one is not called.
struct serviceOps {
  std::function<base::Error()> stop{};
  // Writes the unit or launcher for the installed executable and makes the
  // system know it. (`register` is a word of the language.)
  std::function<base::Error(const std::string& exe)> registerService{};
  std::function<base::Error()> start{};
  // Makes the system forget the service and removes what registerService
  // wrote, apart from the files.
  std::function<base::Error()> unregister{};
  // Unit files that uninstall removes.
  std::vector<std::string> files{};
  // Ends the serving process that home's instance.json records.
  std::function<void(const std::string& home)> endRecorded{};
};

struct serviceLayout {
  std::string dst;  // the installed executable
  serviceOps ops;
};

// The rollback folder of an installed executable: its folder's path and
// ".rollback", a sibling folder; and the copy of the previous executable in
// it, under the executable's own name.
std::string rollbackFolder(const std::string& dst);
std::string rollbackCopy(const std::string& dst);

// VASTOLIN_HOME unchanged when not empty, else the user's home joined with
// .local/share/vastolin: the machine home the macOS and Linux units serve.
std::string serviceHome(const serviceEnv& env);

// The layout of env's system. Fails with "vastolin install does not support
// %s" for another system, on macOS and Linux with "cannot resolve the user's
// home directory", on Windows with "LOCALAPPDATA is not set".
base::Result<serviceLayout> serviceFor(const serviceEnv& env, const cmdRunner& run);
base::Result<serviceLayout> windowsService(const serviceEnv& env, const cmdRunner& run);
// serviceFor on the running system.
base::Result<serviceLayout> platformInstall(const cmdRunner& run);

// Ends the serve process recorded in home's instance.json (when it is not
// this process) with taskkill, limited to an image named vastolin.exe; the
// result is ignored. Ending a task does not end the process it started.
void endRecordedService(const cmdRunner& run, const std::string& home);

}  // namespace vastolin::cmd
