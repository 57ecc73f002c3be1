// The Windows form of the owner-only restriction: access lists read and
// changed with icacls.exe. A secret file may carry allow entries for the
// signed-in user, the system account, the administrators and the creator
// owner only; the test names every other principal and the icacls command
// that fixes the file, and the restriction grants the three full control,
// drops inherited entries and removes every other allow entry.
//
// Built on every system, so the listing parser and the steps are tested
// anywhere through a recording icaclsRun; the Windows build uses it as its
// platform restriction.
//
// Thread safety: an accessListRestrict holds only its seams and may be used
// from any thread when they may; aclViolations is pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/secret_files.h"

namespace vastolin::cmd {

inline constexpr std::string_view kSystemPrincipal = "NT AUTHORITY\\SYSTEM";
inline constexpr std::string_view kAdministratorsPrincipal = "BUILTIN\\Administrators";
inline constexpr std::string_view kCreatorOwnerPrincipal = "CREATOR OWNER";

// What one run of icacls.exe gave: its standard output and standard error
// together, and a start failure or a non-zero exit status.
struct icaclsOutput {
  std::string output;
  base::Error err;
};
using icaclsRunner = std::function<icaclsOutput(const std::vector<std::string>& args)>;

// Runs icacls.exe with exactly args.
icaclsOutput runIcacls(const std::vector<std::string>& args);

// The principals of icaclsOut (the listing of `icacls <path>`) with allow
// entries that are none of user, the system account, the administrators and
// the creator owner (letter case ignored), once per entry in listing order.
// A line's leading path is removed before its principal is read; deny
// entries and lines without ":(" are skipped.
std::vector<std::string> aclViolations(std::string_view icaclsOut, std::string_view path, std::string_view user);

// USERDOMAIN, a backslash and USERNAME (either may be empty): the user as
// the access lists of this Part name it.
std::string accessListUser();

class accessListRestrict final : public ConsoleRestrict {
 public:
  struct Seams {
    icaclsRunner icaclsRun{};             // empty runs icacls.exe
    std::function<std::string()> user{};  // empty reads accessListUser()
  };
  accessListRestrict() = default;
  explicit accessListRestrict(Seams seams) : seams_(std::move(seams)) {}

  // "could not read the access list of %s: %v" when icacls fails; else
  // empty, or "%s is readable by %s. Fix: icacls ..." with the command that
  // leaves the file to the user, the system account and the administrators.
  std::string AccessProblem(const std::string& path) const override;
  // Grants the three full control, then drops inheritance, then lists the
  // entries and removes every other allow entry (an unresolved "S-1-"
  // identifier with "*" before it). The grant comes first, so the user
  // never loses the file in between.
  base::Error MakeOwnerOnly(const std::string& path) const override;

 private:
  icaclsOutput run(const std::vector<std::string>& args) const;
  std::string user() const;
  Seams seams_;
};

}  // namespace vastolin::cmd
