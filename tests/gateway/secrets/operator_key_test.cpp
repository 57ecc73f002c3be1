/*
 * Exercises the operator key file against a real temporary directory: reading it, creating it when
 * absent, replacing it, and failing partway. EnsureOperatorKey returns a key that is already there
 * and otherwise makes one, while writeOperatorKey replaces whatever key is stored. Both report an
 * error inside the result, with the key left empty. Each test checks the returned result against
 * what is then on disk.
 */
#include "gateway/secrets/operator_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using ::testing::MatchesRegex;
using vastolin::testing::TempDir;

TEST(OperatorKeyTest, WrittenOwnerOnlyReadTrimmedAndKeptUntilRotated) {
  TempDir dir;
  const std::string home = dir.Join("home");
  std::vector<std::string> restricted;
  restrictFunc restrict = [&](const std::string& p) {
    restricted.push_back(p);
    return base::Error();
  };

  // A home that does not exist yet and an empty home path both read as an empty key, so callers
  // see "no key" and not an error.
  EXPECT_EQ(readOperatorKey(home), "");
  EXPECT_EQ(readOperatorKey(""), "");
  operatorKeyResult made = EnsureOperatorKey(home, restrict);
  ASSERT_FALSE(made.err) << made.err.Message();
  EXPECT_THAT(made.key, MatchesRegex("^vln_op_[A-Za-z0-9_-]{43}$"));
  EXPECT_EQ(made.path, home + "/operator.key");
  // The new file is restricted before it takes the key file's place.
  ASSERT_EQ(restricted.size(), 1u);
  EXPECT_THAT(restricted[0], MatchesRegex("^" + home + "/operator\\.key\\..*\\.tmp$"));
  auto text = base::ReadFile(made.path, 4096);
  ASSERT_TRUE(text.has_value());
  // 7 characters of "vln_op_", 43 random ones and the newline make 51.
  EXPECT_EQ(text->size(), 51u);
  EXPECT_EQ(*text, made.key + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(made.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Ensure keeps a key written by hand, read trimmed.
  ASSERT_FALSE(base::WriteFileAtomic(made.path, "  hand-made \n", 0600));
  EXPECT_EQ(readOperatorKey(home), "hand-made");
  EXPECT_EQ(EnsureOperatorKey(home).key, "hand-made");

  // The empty restriction is allowed: the write then goes ahead without a callback.
  operatorKeyResult rotated = writeOperatorKey(home, {});
  ASSERT_FALSE(rotated.err);
  EXPECT_NE(rotated.key, made.key);
  EXPECT_EQ(readOperatorKey(home), rotated.key);
}

TEST(OperatorKeyTest, FailuresLeaveTheOldKey) {
  TempDir dir;
  // A regular file stands where the home directory should be, so the write fails before any key
  // exists.
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("plain"), "x", 0600));
  operatorKeyResult r = writeOperatorKey(dir.Join("plain"), {});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), ::testing::StartsWith("create Vastolin home: "));
  EXPECT_EQ(r.key, "");

  const std::string home = dir.Join("home");
  operatorKeyResult first = writeOperatorKey(home, {});
  ASSERT_FALSE(first.err);
  r = writeOperatorKey(home, [](const std::string&) { return base::Error::New("no access list"); });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "write operator key: no access list");
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(readOperatorKey(home), first.key);
  auto left = base::ListFiles(home, "*");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, std::vector<std::string>{"operator.key"}) << "no temporary file stays behind";
}

}  // namespace
}  // namespace vastolin::gateway
