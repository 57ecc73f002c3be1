#include "cmd/secret_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/log_capture.h"

namespace vastolin::cmd {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::TempDir;

// Tests run as root in CI, where every file is readable anyway: the checks
// are tested on the mode and owner bits themselves.
class SecretFilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return home_.Join(name); }

  void write(const std::string& name, uint32_t mode, std::string_view data = "secret\n") const {
    ASSERT_FALSE(base::WriteFileAtomic(path(name), data, mode));
  }
  uint32_t mode(const std::string& name) const { return vastolin::testing::ModeOf(path(name)); }

  // A restriction under which the file at p belongs to another user: as
  // root the file is handed to uid 4242; otherwise the gateway pretends to
  // run as a user other than the file's owner. Returns the owner's uid.
  uint32_t makeForeign(const std::string& p) {
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(p.c_str(), kForeignUID, static_cast<gid_t>(-1)), 0);
      return kForeignUID;
    }
    const uint32_t self = static_cast<uint32_t>(::geteuid());
    restrict_ = PosixConsoleRestrict({.uid = [self] { return self + 1; }});
    return self;
  }
  uint32_t runningUID() const { return ::geteuid() == 0 ? 0 : static_cast<uint32_t>(::geteuid()) + 1; }

  static constexpr uint32_t kForeignUID = 4242;
  TempDir home_;
  PosixConsoleRestrict restrict_;
  vastolin::testing::LogCapture log_;
};

TEST_F(SecretFilesTest, ListInCheckOrder) {
  EXPECT_THAT(secretFiles, ElementsAre("keys.env", "ai.yaml", "gateway.agent.key", "release-signing.key",
                                       "acceptance.key", "operator.key"));
}

TEST_F(SecretFilesTest, StartRefusedWhileASecretFileIsOpenToOthers) {
  struct Case {
    uint32_t mode;
    std::string want;  // empty: the start goes on
  };
  const std::string p = path("ai.yaml");
  const std::vector<Case> cases = {
      {0600, ""},
      {0400, ""},
      {0700, ""},
      {0644, "refusing to start: " + p + " is readable by group, others (mode 0644). Fix: chmod 600 '" + p + "'"},
      {0640, "refusing to start: " + p + " is readable by group (mode 0640). Fix: chmod 600 '" + p + "'"},
      {0604, "refusing to start: " + p + " is readable by others (mode 0604). Fix: chmod 600 '" + p + "'"},
      {0620, "refusing to start: " + p + " is writable by group (mode 0620). Fix: chmod 600 '" + p + "'"},
      {0601, "refusing to start: " + p + " is accessible by others (mode 0601). Fix: chmod 600 '" + p + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    write("ai.yaml", c.mode);
    Error err = checkSecretFiles(home_.path(), restrict_);
    EXPECT_EQ(err.Message(), c.want);
    // The operator fixes secret files; the check never changes them.
    EXPECT_EQ(mode("ai.yaml"), c.mode);
  }
  EXPECT_THAT(log_.take(), IsEmpty());
}

// Start-up lets through exactly the key files the cache's protector uses
// (the protector's tests go through the same cases), and names the fix.
TEST_F(SecretFilesTest, TheCredentialKeyIsCheckedByTheProtectorsRule) {
  const std::string p = path("credential-cache.key");
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  EXPECT_FALSE(checkCredentialKey(p, self)) << "a missing key is made on first use";
  EXPECT_FALSE(checkCredentialKey("", self));
  write("credential-cache.key", 0600);
  EXPECT_FALSE(checkCredentialKey(p, self));
  write("credential-cache.key", 0400);
  EXPECT_FALSE(checkCredentialKey(p, self));
  write("credential-cache.key", 0640);
  EXPECT_EQ(checkCredentialKey(p, self).Message(),
            "refusing to start: credential key " + p + " is readable by group (mode 0640). Fix: chmod 600 '" + p + "'");
  EXPECT_EQ(mode("credential-cache.key"), 0640u);
  write("credential-cache.key", 0600);
  EXPECT_EQ(checkCredentialKey(p, self + 1).Message(),
            fmt::format("refusing to start: credential key {} belongs to uid {}, not to uid {} that runs the gateway. "
                        "Fix: sudo chown {} '{}'",
                        p, self, self + 1, self + 1, p));
  EXPECT_THAT(log_.take(), IsEmpty());
}

TEST_F(SecretFilesTest, PlatformRestrictRefusesAHandMadeCatalog) {
  // What serve start-up uses: the restriction of this platform.
  write("ai.yaml", 0644);
  const std::string p = path("ai.yaml");
  EXPECT_EQ(checkSecretFiles(home_.path()).Message(),
            "refusing to start: " + p + " is readable by group, others (mode 0644). Fix: chmod 600 '" + p + "'");
  EXPECT_EQ(fileAccessProblem(p), p + " is readable by group, others (mode 0644). Fix: chmod 600 '" + p + "'");
  ASSERT_FALSE(base::Chmod(p, 0600));
  EXPECT_FALSE(checkSecretFiles(home_.path()));
  EXPECT_EQ(fileAccessProblem(p), "");
}

TEST_F(SecretFilesTest, FilesAreVisitedInOrderAndMissingOnesSkipped) {
  EXPECT_FALSE(checkSecretFiles(home_.path(), restrict_));  // an empty home
  EXPECT_FALSE(checkSecretFiles(home_.Join("not-there"), restrict_));

  write("operator.key", 0644);
  write("gateway.agent.key", 0640);
  write("keys.env", 0600);
  // gateway.agent.key comes before operator.key in the list.
  EXPECT_THAT(checkSecretFiles(home_.path(), restrict_).Message(),
              ::testing::StartsWith("refusing to start: " + path("gateway.agent.key") + " is readable by group"));
  ASSERT_FALSE(base::Chmod(path("gateway.agent.key"), 0600));
  EXPECT_THAT(checkSecretFiles(home_.path(), restrict_).Message(),
              ::testing::StartsWith("refusing to start: " + path("operator.key") + " is readable"));
  ASSERT_FALSE(base::Chmod(path("operator.key"), 0600));
  EXPECT_FALSE(checkSecretFiles(home_.path(), restrict_));
  // Copies are not secret files: the check ignores them.
  write("keys.env.bak", 0644);
  EXPECT_FALSE(checkSecretFiles(home_.path(), restrict_));
}

TEST_F(SecretFilesTest, LinksAreJudgedByWhatTheyLeadTo) {
  TempDir elsewhere;
  const std::string target = elsewhere.Join("real-keys.env");
  ASSERT_FALSE(base::WriteFileAtomic(target, "K=v\n", 0600));
  ASSERT_EQ(::symlink(target.c_str(), path("keys.env").c_str()), 0);
  EXPECT_FALSE(checkSecretFiles(home_.path(), restrict_));

  ASSERT_FALSE(base::Chmod(target, 0644));
  EXPECT_THAT(checkSecretFiles(home_.path(), restrict_).Message(),
              ::testing::StartsWith("refusing to start: " + path("keys.env") + " is readable by group, others"));

  // A dangling link is an entry that exists, and cannot be checked.
  ASSERT_FALSE(base::RemoveFile(target));
  EXPECT_EQ(checkSecretFiles(home_.path(), restrict_).Message(),
            "refusing to start: could not read the access list of " + path("keys.env") +
                ": stat: no such file or directory");
}

TEST_F(SecretFilesTest, ForeignOwnerIsReportedWithTheFix) {
  write("acceptance.key", 0600);
  const uint32_t owner = makeForeign(path("acceptance.key"));
  const std::string p = path("acceptance.key");
  EXPECT_EQ(checkSecretFiles(home_.path(), restrict_).Message(),
            fmt::format("refusing to start: {} is readable by uid {} (its owner) (mode 0600). Fix: sudo chown {} '{}' "
                        "&& chmod 600 '{}'",
                        p, owner, runningUID(), p, p));
  ASSERT_FALSE(base::Chmod(p, 0644));
  EXPECT_THAT(restrict_.AccessProblem(p),
              ::testing::StartsWith(fmt::format("{} is readable by uid {} (its owner), group, others", p, owner)));
}

TEST_F(SecretFilesTest, ShellQuotingOfTheFix) {
  write("ai.yaml", 0600);
  const std::string odd = home_.Join("it's here");
  ASSERT_FALSE(base::WriteFileAtomic(odd, "x", 0644));
  EXPECT_EQ(restrict_.AccessProblem(odd),
            odd + " is readable by group, others (mode 0644). Fix: chmod 600 '" + home_.path() + "/it'\\''s here'");
}

TEST_F(SecretFilesTest, MakeOwnerOnlyNarrowsRegularFilesOnly) {
  write("keys.env.bak", 04755, "K=v\n");
  EXPECT_FALSE(restrict_.MakeOwnerOnly(path("keys.env.bak")));
  EXPECT_EQ(mode("keys.env.bak"), 0600u);
  EXPECT_EQ(*base::ReadFile(path("keys.env.bak"), 100), "K=v\n");
  EXPECT_EQ(restrict_.AccessProblem(path("keys.env.bak")), "");

  // A file its owner may not even read is narrowed too.
  write("ai.yaml.tmp", 0222);
  EXPECT_FALSE(restrict_.MakeOwnerOnly(path("ai.yaml.tmp")));
  EXPECT_EQ(mode("ai.yaml.tmp"), 0600u);

  // A link is never followed: its target keeps its mode.
  TempDir elsewhere;
  const std::string target = elsewhere.Join("target");
  ASSERT_FALSE(base::WriteFileAtomic(target, "x", 0644));
  ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
  EXPECT_EQ(restrict_.MakeOwnerOnly(path("link")).Message(),
            "make " + path("link") + " owner-only: open: too many levels of symbolic links");
  EXPECT_EQ(base::Stat(target)->mode, 0644u);

  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  EXPECT_EQ(restrict_.MakeOwnerOnly(path("dir")).Message(), "make " + path("dir") + " owner-only: not a regular file");
  EXPECT_EQ(mode("dir"), 0755u);

  // A FIFO neither blocks the open nor gets its mode changed.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(restrict_.MakeOwnerOnly(path("fifo")).Message(), "make " + path("fifo") + " owner-only: not a regular file");
  EXPECT_EQ(mode("fifo"), 0644u);

  EXPECT_EQ(restrict_.MakeOwnerOnly(path("missing")).Message(),
            "make " + path("missing") + " owner-only: open: no such file or directory");
  EXPECT_EQ(base::ErrnoOf(restrict_.MakeOwnerOnly(path("missing"))), ENOENT);
}

TEST_F(SecretFilesTest, NarrowingCopies) {
  TempDir elsewhere;
  const std::string outside = elsewhere.Join("outside");
  ASSERT_FALSE(base::WriteFileAtomic(outside, "x", 0644));

  write("keys.env.2024-01-01.bak", 0644);
  write("ai.yaml.lock", 0664);
  write("credential-cache.bin", 0640);
  write("operator.key.", 0604);
  write("ai.yaml.tmp-1", 0600);  // already owner-only: left alone, not logged
  write("keys.env", 0644);       // a secret file itself is never a copy
  write("keys.envx", 0644);      // continues the name without a dot
  write("credential-cache.bin.old", 0644);
  write("unrelated.txt", 0644);
  ASSERT_EQ(::mkdir(path("operator.key.d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), path("ai.yaml.link").c_str()), 0);

  narrowSecretCopies(home_.path(), restrict_);

  EXPECT_THAT(log_.take(), ElementsAre("narrowed ai.yaml.lock to owner-only",
                                       "narrowed credential-cache.bin to owner-only",
                                       "narrowed keys.env.2024-01-01.bak to owner-only",
                                       "narrowed operator.key. to owner-only"));
  for (const char* name : {"keys.env.2024-01-01.bak", "ai.yaml.lock", "credential-cache.bin", "operator.key.",
                           "ai.yaml.tmp-1"})
    EXPECT_EQ(mode(name), 0600u) << name;
  for (const char* name : {"keys.env", "keys.envx", "credential-cache.bin.old", "unrelated.txt"})
    EXPECT_EQ(mode(name), 0644u) << name;
  EXPECT_EQ(mode("operator.key.d"), 0755u);
  EXPECT_EQ(base::Stat(outside)->mode, 0644u);

  // A second pass finds nothing to do.
  narrowSecretCopies(home_.path(), restrict_);
  EXPECT_THAT(log_.take(), IsEmpty());
}

TEST_F(SecretFilesTest, CopiesThatCannotBeNarrowedAreLoggedAndLeft) {
  write("keys.env.old", 0644);
  const uint32_t owner = makeForeign(path("keys.env.old"));
  narrowSecretCopies(home_.path(), restrict_);
  EXPECT_THAT(log_.take(), ElementsAre(fmt::format("could not narrow keys.env.old: make {} owner-only: it belongs "
                                                   "to uid {}, not to uid {}",
                                                   path("keys.env.old"), owner, runningUID())));
  // The mode is narrowed as far as it goes; the owner stays.
  EXPECT_EQ(mode("keys.env.old"), 0600u);

  // A home that cannot be listed is no failure.
  narrowSecretCopies(home_.Join("missing"), restrict_);
  EXPECT_THAT(log_.take(), IsEmpty());
}

}  // namespace
}  // namespace vastolin::cmd
