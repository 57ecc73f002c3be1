// The serve command: turns a machine home into a running gateway and stops
// it in order on an interrupt or terminate signal.
//
// Start-up, in order (the first failing step ends the command): the serve
// flags; a listen:/gateway_addr: conflict in ai.yaml; the console (Windows
// only: nothing here); the log file; the open file limit; then, with every
// later failure also offered to the start-failure logging, the listen
// address; preflight
// (loopback rule, the home's instance lock, no live instance on the home,
// owner-only secret files, stale temporary files of interrupted replaces
// removed, secret copies narrowed); instance.json; the configuration with the
// fields the command line owns; the local client key; the "starting" log
// line; the usage ledger; the coding ranking; the stop context; then
// serveWithCooldowns around the HTTP server.
//
// The stop runs in the reverse order of set-up: the server's shutdown
// (5 s grace), the last cooldown save, the signal watch, the usage ledger,
// instance.json, the instance lock, and the "start failed:" line when the
// command failed.
//
// Thread safety: runServe runs on the process's main thread until the
// server returns. cooldownSaveEvery is a process-wide setting, replaced
// only before serving (tests).
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/instance.h"

namespace vastolin::ai {
class LLMRouter;
}

namespace vastolin::cmd {

class FlagSet;

inline constexpr const char* kCooldownFile = "cooldowns.json";
// What ConsoleTrusted says about the catalog.
inline constexpr const char* kConsoleTrusted =
    "ai.yaml is routing configuration, not an authentication source: it names providers and their key "
    "variables, and nobody is admitted by what it says";

// The period of the cooldown saver.
extern base::Duration cooldownSaveEvery;

// The serve flags. The machine home's default comes from the environment
// and is set by runServe; the help text lists the flags without it.
struct serveFlags {
  std::string home{};
  std::string listen{};
  bool allowRemote = false;
  bool hideConsole = false;
};

// Defines the serve flags on fs, filling f; f's values are the defaults.
void defineServeFlags(FlagSet& fs, serveFlags& f);

// `vastolin serve [flags]` (and `vastolin` alone, with no words): args are
// the words after "serve"; flag-parse output goes to err. nil after an
// orderly stop.
base::Error runServe(std::span<const std::string> args, std::ostream& err);

// Restores the router's cooldowns from <home>/cooldowns.json, calls
// startProbe, saves the cooldowns every cooldownSaveEvery while serve runs
// and once more when it has returned, and returns serve's error.
base::Error serveWithCooldowns(ai::LLMRouter& router, const std::string& home, const std::function<void()>& startProbe,
                               const std::function<base::Error()>& serve);

// checkListen, lockInstance, checkInstance, the secret-file check, then the
// sweep of stale temporary files (removeStaleHomeTemps) and the narrowing of
// secret copies; the lock on success, for the caller to hold
// while it serves.
base::Result<instanceLock> preflight(const std::string& home, const std::string& listen, bool allowRemote);

// Raises the soft limit of open files to the hard one and logs the limit
// once ("open file limit=N", with the figure it was raised from when it
// was). Every connection takes a descriptor, an upstream request in flight
// three more, and the usual soft limit of 1024 is soon spent.
void raiseOpenFileLimit();

// Detaches a Windows process from its console; there is no console window
// to hide on this platform, so it does nothing.
void hideConsoleWindow();

}  // namespace vastolin::cmd
