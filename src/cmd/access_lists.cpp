/*
 * Drives icacls.exe and parses its text listing to check or narrow who may open a file. Both
 * public operations go through run() and user(), which prefer the injected seams, and both judge a
 * listing with aclViolations, so the check and the restriction agree on which principals may stay.
 * Failures come back as text or an Error that includes the path.
 */
#include "cmd/access_lists.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/exec_runner.h"

namespace vastolin::cmd {

using base::Error;

namespace {

// Full control for the system account and the administrators.
constexpr const char* kSystemFullControl = "NT AUTHORITY\\SYSTEM:(F)";
constexpr const char* kAdministratorsFullControl = "BUILTIN\\Administrators:(F)";

bool allowedPrincipal(std::string_view principal, std::string_view user) {
  for (std::string_view allowed : {user, kSystemPrincipal, kAdministratorsPrincipal, kCreatorOwnerPrincipal})
    if (base::EqualFold(principal, allowed)) return true;
  return false;
}

// An unset variable gives a null pointer, which must not reach the std::string constructor, so it
// becomes an empty string.
std::string aclEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

icaclsOutput runIcacls(const std::vector<std::string>& args) {
  runOutput r = runCollecting("icacls.exe", args);
  return {std::move(r.output), std::move(r.err)};
}

std::vector<std::string> aclViolations(std::string_view icaclsOut, std::string_view path, std::string_view user) {
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(icaclsOut, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // The listing puts the path before its first entry. Left in place, "C:\a BUILTIN\Users:(RX)"
    // would yield the principal "C:\a BUILTIN\Users", which matches no allowed name.
    if (!path.empty() && line.starts_with(path)) line = base::TrimSpace(line.substr(path.size()));
    const size_t at = line.find(":(");
    if (at == std::string_view::npos) continue;
    const std::string_view principal = base::TrimSpace(line.substr(0, at));
    // Keeps the opening parenthesis: "BUILTIN\Users:(I)(RX)" splits at 13 into "BUILTIN\Users" and
    // "(I)(RX)", so the "(DENY)" search sees whole groups.
    const std::string_view rights = line.substr(at + 1);
    if (rights.find("(DENY)") != std::string_view::npos) continue;
    if (!allowedPrincipal(principal, user)) out.emplace_back(principal);
  }
  return out;
}

std::string accessListUser() { return aclEnv("USERDOMAIN") + "\\" + aclEnv("USERNAME"); }

icaclsOutput accessListRestrict::run(const std::vector<std::string>& args) const {
  return seams_.icaclsRun ? seams_.icaclsRun(args) : runIcacls(args);
}

std::string accessListRestrict::user() const { return seams_.user ? seams_.user() : accessListUser(); }

std::string accessListRestrict::AccessProblem(const std::string& path) const {
  icaclsOutput listed = run({path});
  if (listed.err) return fmt::format("could not read the access list of {}: {}", path, listed.err);
  const std::string who = user();
  const std::vector<std::string> others = aclViolations(listed.output, path, who);
  if (others.empty()) return "";
  return fmt::format("{} is readable by {}. Fix: icacls \"{}\" /inheritance:r /grant:r \"{}:(F)\" \"{}\" \"{}\"", path,
                     base::JoinStrings(others, ", "), path, who, kSystemFullControl, kAdministratorsFullControl);
}

Error accessListRestrict::MakeOwnerOnly(const std::string& path) const {
  const std::string who = user();
  const std::vector<std::vector<std::string>> steps = {
      {path, "/grant:r", who + ":(F)", kSystemFullControl, kAdministratorsFullControl},
      {path, "/inheritance:r"},
      {path},
  };
  // Declared outside the loop because the output of the last step, the bare path that only lists,
  // is parsed below. That step must stay last, after inherited entries are gone.
  icaclsOutput listed;
  for (const auto& args : steps) {
    listed = run(args);
    // Stops at the first failure; steps already applied are not rolled back.
    if (listed.err)
      return Error::New(
          fmt::format("make {} owner-only: {}: {}", path, listed.err, base::TrimSpace(listed.output)));
  }
  for (std::string principal : aclViolations(listed.output, path, who)) {
    // icacls takes a numeric identifier only with a leading "*", though its listing prints it
    // without one.
    if (principal.starts_with("S-1-")) principal = "*" + principal;
    icaclsOutput removed = run({path, "/remove:g", principal});
    if (removed.err)
      return Error::New(fmt::format("make {} owner-only: remove {}: {}: {}", path, principal, removed.err,
                                    base::TrimSpace(removed.output)));
  }
  return {};
}

}  // namespace vastolin::cmd
