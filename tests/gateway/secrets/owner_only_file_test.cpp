#include "gateway/secrets/owner_only_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file_age.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
using vastolin::testing::AgeFile;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

TEST(OwnerOnlyFileTest, TheNewFileIsRestrictedWhileEmptyAndReplacesTheTarget) {
  TempDir dir;
  const std::string target = dir.Join("ai.yaml");
  ASSERT_FALSE(base::WriteFileAtomic(target, "old\n", 0644));
  std::vector<std::string> seen;  // path and size at restriction time
  base::Error err = replaceOwnerOnly(target, "new secret\n", [&](const std::string& path) {
    seen.push_back(path);
    auto info = base::Stat(path);
    seen.push_back(info ? std::to_string(info->size) : "missing");
    seen.push_back(std::to_string(ModeOf(path)));
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[0], MatchesRegex("^" + dir.path() + "/ai\\.yaml\\..+\\.tmp$"));
  EXPECT_EQ(seen[1], "0");
  EXPECT_EQ(seen[2], std::to_string(0600));
  EXPECT_EQ(base::ReadFile(target, 1024).value_or(""), "new secret\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_THAT(base::ListFiles(dir.path(), "*").value_or(std::vector<std::string>{}), ElementsAre("ai.yaml"));
}

TEST(OwnerOnlyFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.Join("operator.key");
  ASSERT_FALSE(base::WriteFileAtomic(target, "old\n", 0600));

  base::Error err = replaceOwnerOnly(target, "new\n", [](const std::string&) { return base::Error::New("denied"); });
  EXPECT_EQ(err.Message(), "denied");
  EXPECT_EQ(base::ReadFile(target, 1024).value_or(""), "old\n");
  EXPECT_THAT(base::ListFiles(dir.path(), "*").value_or(std::vector<std::string>{}), ElementsAre("operator.key"));

  // A target that is a directory cannot be renamed over.
  ASSERT_FALSE(base::MkdirAll(dir.Join("folder"), 0700));
  err = replaceOwnerOnly(dir.Join("folder"), "x", {});
  EXPECT_TRUE(err);
  EXPECT_THAT(base::ListFiles(dir.path(), "*").value_or(std::vector<std::string>{}),
              ElementsAre("folder", "operator.key"));

  err = replaceOwnerOnly(dir.Join("missing/file"), "x", {});
  EXPECT_THAT(err.Message(),
              MatchesRegex("^open " + dir.path() + "/missing/file\\..+\\.tmp: no such file or directory$"));
}

// Without a restriction the file is still owner-only, and exactly so: a
// umask that takes the owner's read bit must not leave a key file that its
// owner cannot read back.
TEST(OwnerOnlyFileTest, TheModeIsExactlyOwnerReadWriteWhateverTheUmask) {
  TempDir dir;
  const mode_t oldMask = ::umask(0477);
  base::Error replaced = replaceOwnerOnly(dir.Join("operator.key"), "key\n", {});
  base::Error created = createOwnerOnly(dir.Join("cache.key"), "key\n", {});
  ::umask(oldMask);
  ASSERT_FALSE(replaced) << replaced.Message();
  ASSERT_FALSE(created) << created.Message();
  EXPECT_EQ(ModeOf(dir.Join("operator.key")), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("cache.key")), 0600u);
}

// A writer that died before its rename left a copy of the secret beside
// it. The sweep takes only such copies of its own target, and only once
// they are too old to be a write still under way.
TEST(OwnerOnlyFileTest, TheSweepRemovesOnlyOldTemporaryFilesOfItsTarget) {
  TempDir dir;
  struct Case {
    std::string name;
    std::chrono::minutes age;
    bool removed;
  };
  const Case cases[] = {
      {"credential-cache.key.a1b2.tmp", 11min, true},
      {"credential-cache.key..tmp", 60min, true},
      {"credential-cache.key.young.tmp", 9min, false},
      {"credential-cache.key", 60min, false},         // the target itself
      {"credential-cache.key.old", 60min, false},     // not a temporary file
      {"credential-cache.keyX.a1b2.tmp", 60min, false},  // another target's
      {"credential-cache.bin.a1b2.tmp", 60min, false},
      {"xcredential-cache.key.a1b2.tmp", 60min, false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(dir.Join(c.name), "secret", 0600));
    AgeFile(dir.Join(c.name), c.age);
  }
  removeStaleOwnerOnlyTemps(dir.Join("credential-cache.key"));
  for (const Case& c : cases) EXPECT_EQ(base::Exists(dir.Join(c.name)), !c.removed) << c.name;

  // A name with pattern characters matches only itself.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("k*.a1b2.tmp"), "secret", 0600));
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("kk.a1b2.tmp"), "secret", 0600));
  AgeFile(dir.Join("k*.a1b2.tmp"), 11min);
  AgeFile(dir.Join("kk.a1b2.tmp"), 11min);
  removeStaleOwnerOnlyTemps(dir.Join("k*"));
  EXPECT_FALSE(base::Exists(dir.Join("k*.a1b2.tmp")));
  EXPECT_TRUE(base::Exists(dir.Join("kk.a1b2.tmp")));
}

}  // namespace
}  // namespace vastolin::gateway
