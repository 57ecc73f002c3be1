/*
 * Checks how icacls listings are read and which icacls commands follow, without running the tool.
 * The first test gives canned text straight to aclViolations. The later ones build an
 * accessListRestrict around a fake icaclsRun, which keeps every argument list and returns prepared
 * output, so both the resulting text and the exact order of commands can be compared. The last
 * test passes such an object to checkSecretFiles and narrowSecretCopies over real files in a
 * temporary home.
 */
#include "cmd/access_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/secret_files.h"

namespace vastolin::cmd {
namespace {

using ::testing::ElementsAre;

// The path has a colon of its own, as does every entry between principal and rights, so
// aclViolations is given the path along with the listing.
constexpr const char* kPath = R"(C:\Users\ann\AppData\Local\Vastolin\keys.env)";
constexpr const char* kUser = R"(HOST\ann)";

// icacls prints the path before the first entry and pads the entries below
// it to the same column; a summary line ends the listing.
std::string listing(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i)
    out += (i == 0 ? std::string(kPath) + " " : std::string(std::string_view(kPath).size() + 1, ' ')) + entries[i] +
           "\r\n";
  return out + "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n";
}

TEST(AclViolationsTest, ReadsTheListingsOfIcacls) {
  struct tc {
    const char* name;
    std::string out;
    // Principals as spelled in the listing, in its order and once per offending entry: two entries
    // for HOST\bob give two results. A deny entry gives none, since it grants nothing.
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {"only the allowed principals, in any letter case",
       listing({"host\\ANN:(F)", "nt authority\\system:(I)(F)", "BUILTIN\\ADMINISTRATORS:(I)(F)",
                "Creator Owner:(OI)(CI)(IO)(F)"}),
       {}},
      {"an inherited read of the users group",
       listing({"HOST\\ann:(F)", "BUILTIN\\Users:(I)(RX)", "NT AUTHORITY\\SYSTEM:(F)"}),
       {"BUILTIN\\Users"}},
      {"a foreign deny entry alone", listing({"HOST\\ann:(F)", "Everyone:(DENY)(W)"}), {}},
      {"the first entry on the path's line is foreign", listing({"Everyone:(R)", "HOST\\ann:(F)"}), {"Everyone"}},
      {"an unresolved identifier and a principal with two entries",
       listing({"S-1-5-21-1004336348-1177238915-682003330-1001:(R)", "HOST\\bob:(R)", "HOST\\bob:(OI)(W)"}),
       {"S-1-5-21-1004336348-1177238915-682003330-1001", "HOST\\bob", "HOST\\bob"}},
      {"another user of the same name in another domain", listing({"OTHER\\ann:(F)"}), {"OTHER\\ann"}},
      {"no entries at all", "\r\nSuccessfully processed 0 files; Failed processing 1 files\r\n", {}},
      {"line feeds only, blanks around the entries", std::string(kPath) + "   HOST\\eve :(RX)\n\n", {"HOST\\eve"}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aclViolations(c.out, kPath, kUser), c.want);
  }
}

// A recording icaclsRun: every call's arguments, answered from a queue
// (the listing of kPath once the queue is empty).
struct recordingIcacls {
  std::vector<std::vector<std::string>> calls{};
  std::vector<icaclsOutput> answers{};
  // The reply once answers is empty, to any command and without an error. Left unset, it is empty
  // output that still counts as success.
  std::string listed{};
  // The lambda captures this, so the recorder must stay in place and outlive the object returned
  // here.
  accessListRestrict restrict() {
    return accessListRestrict({
        .icaclsRun =
            [this](const std::vector<std::string>& args) {
              // Recorded before the answer is chosen, so a call that fails is counted too.
              calls.push_back(args);
              if (!answers.empty()) {
                icaclsOutput a = answers.front();
                answers.erase(answers.begin());
                return a;
              }
              return icaclsOutput{listed, {}};
            },
        .user = [] { return std::string(kUser); },
    });
  }
};

TEST(AccessListRestrictTest, TheProblemSentenceNamesTheOthersAndTheFix) {
  recordingIcacls icacls{.listed = listing({"HOST\\ann:(F)", "BUILTIN\\Users:(I)(RX)", "Everyone:(R)"})};
  EXPECT_EQ(icacls.restrict().AccessProblem(kPath),
            std::string(kPath) + " is readable by BUILTIN\\Users, Everyone. Fix: icacls \"" + kPath +
                "\" /inheritance:r /grant:r \"HOST\\ann:(F)\" \"NT AUTHORITY\\SYSTEM:(F)\" "
                "\"BUILTIN\\Administrators:(F)\"");
  // One call with the path alone: the check reads the list and changes nothing.
  EXPECT_THAT(icacls.calls, ElementsAre(std::vector<std::string>{kPath}));

  // An empty string means no problem, even though the Administrators entry is absent; only
  // additional readers are reported.
  recordingIcacls clean{.listed = listing({"HOST\\ann:(F)", "NT AUTHORITY\\SYSTEM:(F)"})};
  EXPECT_EQ(clean.restrict().AccessProblem(kPath), "");

  // A listing that cannot be read is reported as a problem, not taken for a clean one. The
  // sentence carries the error and leaves out the tool's own output.
  recordingIcacls broken{.answers = {{"The system cannot find the file specified.", base::Error::New("exit status 2")}}};
  EXPECT_EQ(broken.restrict().AccessProblem(kPath),
            std::string("could not read the access list of ") + kPath + ": exit status 2");
}

TEST(AccessListRestrictTest, MakeOwnerOnlyGrantsFirstThenRemovesEveryOtherAllowEntry) {
  recordingIcacls icacls{
      .listed = listing({"HOST\\ann:(F)", "S-1-5-21-1-2-3-1001:(R)", "BUILTIN\\Users:(RX)", "Guest:(DENY)(R)"})};
  EXPECT_FALSE(icacls.restrict().MakeOwnerOnly(kPath));
  using args = std::vector<std::string>;
  // The grant comes first, so if it fails the inherited entries still stand and the owner keeps
  // access. The list is read after inheritance is cut, leaving only explicit entries to remove.
  // icacls takes a numeric identifier only with a leading asterisk, and /remove:g drops grants
  // alone, so Guest's deny entry stays.
  EXPECT_THAT(icacls.calls,
              ElementsAre(args{kPath, "/grant:r", "HOST\\ann:(F)", "NT AUTHORITY\\SYSTEM:(F)",
                               "BUILTIN\\Administrators:(F)"},
                          args{kPath, "/inheritance:r"}, args{kPath}, args{kPath, "/remove:g", "*S-1-5-21-1-2-3-1001"},
                          args{kPath, "/remove:g", "BUILTIN\\Users"}));
}

TEST(AccessListRestrictTest, MakeOwnerOnlyStopsAtTheFirstFailingStep) {
  const base::Error denied = base::Error::New("exit status 5");
  struct tc {
    const char* name;
    std::vector<icaclsOutput> answers;
    std::string want;
    // Calls made up to and including the failing one; a step attempted after the failure would
    // raise the count.
    size_t calls;
  };
  // The tool's text is trimmed before it joins the error: "  Access is denied.\r\n" becomes
  // "Access is denied.", while empty text leaves "exit status 5: " with its trailing blank. In the
  // last case grant, inheritance and listing succeed, the removal of Everyone is call 4 and fails,
  // and HOST\bob is never tried.
  const std::vector<tc> cases = {
      {"the grant", {{"  Access is denied.\r\n", denied}}, "exit status 5: Access is denied.", 1},
      {"the inheritance", {{"", {}}, {"Access is denied.", denied}}, "exit status 5: Access is denied.", 2},
      {"the listing", {{"", {}}, {"", {}}, {"", denied}}, "exit status 5: ", 3},
      {"a removal",
       {{"", {}}, {"", {}}, {listing({"Everyone:(R)", "HOST\\bob:(R)"}), {}}, {"Access is denied.\n", denied}},
       "remove Everyone: exit status 5: Access is denied.",
       4},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    recordingIcacls icacls{.answers = c.answers};
    base::Error err = icacls.restrict().MakeOwnerOnly(kPath);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("make ") + kPath + " owner-only: " + c.want);
    EXPECT_EQ(icacls.calls.size(), c.calls);
  }
}

// The access-list form behind the start-up check and the narrowing of
// copies: the secret file is refused with the fix, never changed; the copy
// is narrowed.
TEST(AccessListRestrictTest, ServesTheSecretFileChecks) {
  vastolin::testing::TempDir home;
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("keys.env"), "K=v\n", 0600));
  ASSERT_FALSE(base::WriteFileAtomic(home.Join("keys.env.bak"), "K=v\n", 0600));
  std::vector<std::vector<std::string>> calls;
  const accessListRestrict restrict({
      .icaclsRun =
          [&](const std::vector<std::string>& args) {
            calls.push_back(args);
            // Repeating args[0] as the path lets one reply fit either file. The reply never
            // changes, so Everyone is still listed after the narrowing and only the recorded calls
            // show what was done.
            return icaclsOutput{args[0] + " HOST\\ann:(F)\r\n  Everyone:(I)(R)\r\n", {}};
          },
      .user = [] { return std::string(kUser); },
  });
  base::Error err = checkSecretFiles(home.path(), restrict);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to start: " + home.Join("keys.env") + " is readable by Everyone. Fix: icacls \"" +
                               home.Join("keys.env") +
                               "\" /inheritance:r /grant:r \"HOST\\ann:(F)\" \"NT AUTHORITY\\SYSTEM:(F)\" "
                               "\"BUILTIN\\Administrators:(F)\"");
  // A single listing: the .bak copy is not examined by the start-up check, and no changing command
  // follows the refusal.
  EXPECT_EQ(calls.size(), 1u);

  calls.clear();
  narrowSecretCopies(home.path(), restrict);
  const std::string copy = home.Join("keys.env.bak");
  using args = std::vector<std::string>;
  // The first listing finds the problem, and the four calls after it are the MakeOwnerOnly
  // sequence with its own fresh listing. keys.env does not appear, so the narrowing leaves it
  // alone.
  EXPECT_THAT(calls, ElementsAre(args{copy},
                                 args{copy, "/grant:r", "HOST\\ann:(F)", "NT AUTHORITY\\SYSTEM:(F)",
                                      "BUILTIN\\Administrators:(F)"},
                                 args{copy, "/inheritance:r"}, args{copy}, args{copy, "/remove:g", "Everyone"}));
}

}  // namespace
}  // namespace vastolin::cmd
