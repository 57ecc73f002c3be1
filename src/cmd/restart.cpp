/*
 * Picks the platform's commands for restarting the service, runs them through a caller-supplied
 * runner, and reports success only once the health URL answers. Control passes from runRestart
 * through restartService to restartAndVerify, and the first error that is not tolerated ends the
 * chain. The home being released is what permits a second command to start a new instance.
 */
#include "cmd/restart.h"

#include <unistd.h>

#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/dispatch.h"
#include "cmd/health_wait.h"
#include "cmd/listen.h"
#include "cmd/live_service.h"
#include "cmd/service_layouts.h"
#include "cmd/service_units.h"

namespace vastolin::cmd {

using base::Error;
using base::Errorf;

namespace {

// Joins the words with single blanks and no quoting, so the result suits error text only; the
// runner gets program and arguments separately.
std::string shownCommand(const commandLine& c) {
  std::vector<std::string> words = {c.program};
  words.insert(words.end(), c.args.begin(), c.args.end());
  return base::JoinStrings(words, " ");
}

}  // namespace

// Only the macOS target uses uid, e.g. 501 gives "gui/501/" plus the label. A system name that
// matches neither test gets the systemd command.
std::vector<commandLine> serviceRestartCmds(const std::string& system, uint32_t uid) {
  if (system == "darwin")
    return {{"launchctl", {"kickstart", "-k", fmt::format("gui/{}/{}", uid, kLaunchAgentLabel)}}};
  if (system == "windows") {
    const std::string task(kWindowsTaskName);
    return {{"schtasks", {"/End", "/TN", task}}, {"schtasks", {"/Run", "/TN", task}}};
  }
  return {{"systemctl", {"--user", "restart", std::string(kSystemdUnitName)}}};
}

Error restartAndVerify(const cmdRunner& run, const std::vector<commandLine>& cmds, const std::string& home,
                       base::Duration stopWait, const std::string& url, base::Duration timeout) {
  for (size_t i = 0; i < cmds.size(); ++i) {
    // With a single command this wait is skipped. On Windows it falls between /End and /Run, and a
    // timeout returns with /Run not issued.
    if (i > 0)
      if (Error held = waitReleased(home, stopWait))
        return Errorf("the stopped service still holds the home, not starting a second instance: {}", held);
    if (Error err = run(cmds[i].program, cmds[i].args)) {
      // Only the /End failure is passed over; the release wait still follows, and a failing /Run
      // is returned.
      if (i == 0 && cmds.size() >= 2 && cmds[0].program == "schtasks") continue;
      return Errorf("{}: {}", shownCommand(cmds[i]), err);
    }
  }
  Error unhealthy = waitHealthy(url, timeout);
  if (!unhealthy) return {};
  // Asked only after the health wait has failed, to replace its error with one naming the address
  // conflict.
  if (answeredByAnother(url))
    return Error::New(fmt::format("{} is answered by a service that is not Vastolin, so the restarted service could not take the address: free it or change gateway_addr (see vastolin.log for the start failure)",
                                  url));
  return unhealthy;
}

Error restartService(const cmdRunner& run, const std::string& system, uint32_t uid, const std::string& home,
                     base::Duration stopWait, base::Duration timeout, const std::string& url) {
  if (system == "windows") endRecordedService(run, home);
  return restartAndVerify(run, serviceRestartCmds(system, uid), home, stopWait, url, timeout);
}

Error runRestart(const std::string& home, const std::string& listen, base::Duration timeout, std::ostream& out) {
  const std::string url = healthURL(listen);
  if (Error err = restartService(execRunner, runningSystem(), static_cast<uint32_t>(::getuid()), home, defaultStopOn,
                                 timeout, url))
    return Errorf("restart failed: {}", err);
  out << "restarted: " << url << " answers\n";
  return flushed(out);
}

}  // namespace vastolin::cmd
