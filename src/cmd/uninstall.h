// The uninstall command: stops the live service, makes the system forget
// it and removes the rollback folder, the unit files and the installed
// executable, leaving the machine home untouched. It goes on after a failed
// step and reports every problem together, so that one run removes as much
// as it can; only a service that will not stop ends it before anything is
// removed.
//
// Thread safety: runs on one thread; keeps no state.
#pragma once

#include <iosfwd>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "cmd/live_service.h"
#include "cmd/service_layouts.h"

namespace vastolin::cmd {

struct uninstallPlan {
  std::string dst{};   // the installed executable
  std::string home{};  // the machine home (never modified)
  serviceOps ops{};
  base::Duration stopWait = defaultStopOn;
};

// "uninstall incomplete, the machine is not clean: %s" with every problem,
// joined by "; ", when anything stays.
base::Error uninstallService(const uninstallPlan& plan);

// `vastolin uninstall`: the plan of the running system; the result line
// goes to out.
base::Error runUninstall(const std::string& home, std::ostream& out);

}  // namespace vastolin::cmd
