#include "gateway/secrets/owner_only_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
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

}  // namespace
}  // namespace vastolin::gateway
