/*
 * Takes an installed service off the machine in a fixed order: stop, unregister, rollback copy,
 * unit files, executable. A failed stop returns at once, while each later problem becomes a note,
 * and the notes are joined into one error at the end. runUninstall builds the plan from the
 * platform's layout and prints its result line only when that error is empty.
 */
#include "cmd/uninstall.h"

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "cmd/dispatch.h"
#include "cmd/exec_runner.h"

namespace vastolin::cmd {

using base::Error;

namespace {

// Whether anything, a dangling link included, is at path.
bool pathPresent(const std::string& path) {
  // ec only keeps the call from throwing: a path whose status cannot be determined comes back as
  // type none, which exists() takes as absent.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

Error uninstallService(const uninstallPlan& plan) {
  if (Error err = stopLiveService(plan.home, plan.stopWait, plan.ops)) return err;

  std::vector<std::string> notes;
  if (plan.ops.unregister)
    if (Error err = plan.ops.unregister()) notes.push_back("unregister: " + err.Message());

  std::error_code ec;
  const std::string rollback = rollbackFolder(plan.dst);
  // remove_all does not count a missing folder as an error, so a machine without a rollback copy
  // adds no note.
  std::filesystem::remove_all(rollback, ec);
  if (ec)
    notes.push_back(fmt::format("remove the rollback copy: {}", base::OSError(fmt::format("remove {}", rollback), ec.value())));

  std::vector<std::string> paths = plan.ops.files;
  paths.push_back(plan.dst);
  for (const std::string& path : paths) {
    // ENOENT passes as success, so a second run does not stumble over files an earlier one already
    // removed.
    if (Error err = base::RemoveFile(path); err && base::ErrnoOf(err) != ENOENT) {
      notes.push_back(fmt::format("remove {}: {}", path, err));
      continue;
    }
    if (pathPresent(path)) notes.push_back(fmt::format("{} is still there after removal", path));
  }
  if (notes.empty()) return {};
  return Error::New(
      fmt::format("uninstall incomplete, the machine is not clean: {}", base::JoinStrings(notes, "; ")));
}

Error runUninstall(const std::string& home, std::ostream& out) {
  auto layout = platformInstall(execRunner);
  if (!layout) return layout.error();
  uninstallPlan plan{.dst = layout->dst, .home = home, .ops = layout->ops, .stopWait = defaultStopOn};
  if (Error err = uninstallService(plan)) return err;
  out << fmt::format("uninstalled the service and removed {}; the machine home {} was left alone\n", plan.dst, home);
  return flushed(out);
}

}  // namespace vastolin::cmd
