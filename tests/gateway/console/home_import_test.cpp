#include "gateway/console/home_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_age.h"
#include "base/files.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using vastolin::testing::AgeFile;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

constexpr const char* kImportedCatalog = "providers:\n  - name: a\n    base_url: http://a/v1\n";
constexpr const char* kImportedKeys = "A_KEY=sk-from\n";

class HomeImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(from(), 0700));
    write(from("ai.yaml"), kImportedCatalog);
    write(from("keys.env"), kImportedKeys);
  }
  std::string from(const std::string& name = "") const { return dir_.Join("from") + (name.empty() ? "" : "/" + name); }
  std::string to(const std::string& name = "") const { return dir_.Join("to") + (name.empty() ? "" : "/" + name); }
  static void write(const std::string& path, const std::string& text, uint32_t mode = 0600) {
    ASSERT_FALSE(base::WriteFileAtomic(path, text, mode));
  }
  static std::string read(const std::string& path) { return base::ReadFile(path, 1 << 20).value_or("<missing>"); }
  std::vector<std::string> destination() const {
    return base::ListFiles(to(), "*").value_or(std::vector<std::string>{});
  }

  TempDir dir_;
  vastolin::testing::LogCapture log_;
};

TEST_F(HomeImportTest, ANewHomeGetsOwnerOnlyCopiesAndALogLineWithoutKeys) {
  ASSERT_FALSE(Import(from(), to("nested"), "", false, {}));
  EXPECT_EQ(read(to("nested/ai.yaml")), kImportedCatalog);
  EXPECT_EQ(read(to("nested/keys.env")), kImportedKeys);
  EXPECT_EQ(ModeOf(to("nested/ai.yaml")), 0600u);
  EXPECT_EQ(ModeOf(to("nested/keys.env")), 0600u);
  EXPECT_EQ(ModeOf(to("nested")), 0700u);
  EXPECT_FALSE(base::Exists(to("nested/ai.yaml.lock")));
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_THAT(log_.Lines()[0],
              EndsWith("imported catalog and machine keys into " + to("nested") + "; key values were not printed"));
  EXPECT_EQ(log_.Lines()[0].find("sk-from"), std::string::npos);
}

TEST_F(HomeImportTest, WithoutForceExistingFilesAreKept) {
  // A home with a catalog: nothing is copied.
  ASSERT_FALSE(base::MkdirAll(to(), 0700));
  write(to("ai.yaml"), "mine\n");
  EXPECT_EQ(Import(from(), to(), "", false, {}).Message(), to("ai.yaml") + " already exists; use --force to replace it");
  EXPECT_EQ(read(to("ai.yaml")), "mine\n");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml"));

  // A home with keys only: the catalog is copied, then the keys refused.
  ASSERT_FALSE(base::RemoveFile(to("ai.yaml")));
  write(to("keys.env"), "MINE=1\n");
  EXPECT_EQ(Import(from(), to(), "", false, {}).Message(), to("keys.env") + " already exists; use --force to replace it");
  EXPECT_EQ(read(to("ai.yaml")), kImportedCatalog);
  EXPECT_EQ(read(to("keys.env")), "MINE=1\n");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml", "keys.env"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A file that the copies replace, whatever others could do with it, ends
// owner-only.
TEST_F(HomeImportTest, ForceReplacesExistingFilesAndNarrowsThem) {
  ASSERT_FALSE(base::MkdirAll(to(), 0700));
  write(to("ai.yaml"), "a much longer catalog than the one that replaces it\n", 0644);
  write(to("keys.env"), "OLD=1\n", 0666);
  ASSERT_FALSE(Import(from(), to(), "", true, {}));
  EXPECT_EQ(read(to("ai.yaml")), kImportedCatalog);
  EXPECT_EQ(read(to("keys.env")), kImportedKeys);
  EXPECT_EQ(ModeOf(to("ai.yaml")), 0600u);
  EXPECT_EQ(ModeOf(to("keys.env")), 0600u);
  EXPECT_THAT(destination(), ElementsAre("ai.yaml", "keys.env"));
}

// The import dies with a copy whole on disk but not yet under its name:
// the target it was for is still the old file, whole, and a copy made
// before it stands.
// The copy the killed import left (every provider key, for keys.env) goes
// at the next import once it is stale.
TEST_F(HomeImportTest, ACrashDuringACopyLeavesThatTargetWhole) {
  using namespace std::chrono_literals;
  struct Case {
    const char* crashAt;  // the base name whose copy dies before its rename
    std::string catalog, keys;  // the destination afterwards
  };
  const Case cases[] = {
      {"ai.yaml", "old catalog\n", "OLD=1\n"},
      {"keys.env", kImportedCatalog, "OLD=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crashAt);
    const std::string home = to(std::string("crash-") + c.crashAt);
    ASSERT_FALSE(base::MkdirAll(home, 0700));
    write(home + "/ai.yaml", "old catalog\n");
    write(home + "/keys.env", "OLD=1\n");
    const std::string dying = home + "/" + c.crashAt + ".";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)Import(from(), home, "", true, {}, {.beforeRename = [&](const std::string& tmp) {
                     if (tmp.starts_with(dying)) ::_exit(7);
                   }});
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(read(home + "/ai.yaml"), c.catalog);
    EXPECT_EQ(read(home + "/keys.env"), c.keys);

    const std::string pattern = std::string(c.crashAt) + ".*.tmp";
    const std::vector<std::string> left = base::ListFiles(home, pattern).value();
    ASSERT_EQ(left.size(), 1u);
    AgeFile(home + "/" + left[0], 11min);
    // The killed import's catalog lock is taken over once it is stale too.
    if (base::Exists(home + "/ai.yaml.lock")) AgeFile(home + "/ai.yaml.lock", 31s);
    const base::Error again = Import(from(), home, "", true, {});
    ASSERT_FALSE(again) << again.Message();
    EXPECT_EQ(read(home + "/keys.env"), kImportedKeys);
    EXPECT_THAT(base::ListFiles(home, pattern).value(), IsEmpty());
  }
}

// Each copy is restricted while it is still empty, and a copy that cannot
// be restricted leaves its target as it was and no file behind.
TEST_F(HomeImportTest, EachCopyIsRestrictedBeforeItHoldsAnything) {
  std::vector<std::string> restricted;  // each path and its size then
  const restrictFunc note = [&](const std::string& tmp) {
    auto info = base::Stat(tmp);
    restricted.push_back(tmp + " " + (info ? std::to_string(info->size) : "missing"));
    return base::Error();
  };
  ASSERT_FALSE(Import(from(), to(), "", false, note));
  EXPECT_THAT(restricted, ElementsAre(MatchesRegex("^" + to() + "/ai\\.yaml\\..+\\.tmp 0$"),
                                      MatchesRegex("^" + to() + "/keys\\.env\\..+\\.tmp 0$")));

  write(to("keys.env"), "OLD=1\n");
  const restrictFunc refuseKeys = [&](const std::string& tmp) {
    return tmp.starts_with(to("keys.env.")) ? base::Error::New("denied") : base::Error();
  };
  EXPECT_EQ(Import(from(), to(), "", true, refuseKeys).Message(), "write " + to("keys.env") + ": denied");
  EXPECT_EQ(read(to("keys.env")), "OLD=1\n");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml", "keys.env"));
}

// A link found where a copy goes is replaced by the home's own file: the
// keys never land outside the destination home through it.
TEST_F(HomeImportTest, ALinkAtATargetIsReplacedNotWrittenThrough) {
  ASSERT_FALSE(base::MkdirAll(to(), 0700));
  write(dir_.Join("elsewhere.env"), "ELSEWHERE=1\n", 0644);
  ASSERT_EQ(::symlink(dir_.Join("elsewhere.env").c_str(), to("keys.env").c_str()), 0);
  ASSERT_FALSE(Import(from(), to(), "", true, {}));
  EXPECT_EQ(read(dir_.Join("elsewhere.env")), "ELSEWHERE=1\n");
  EXPECT_EQ(ModeOf(dir_.Join("elsewhere.env")), 0644u);
  struct stat st {};
  ASSERT_EQ(::lstat(to("keys.env").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read(to("keys.env")), kImportedKeys);
  EXPECT_EQ(ModeOf(to("keys.env")), 0600u);
}

TEST_F(HomeImportTest, TheKeysSourceFallsBackToTheSourceHomesKeys) {
  write(dir_.Join("llms.env"), "LLM=1\n");
  ASSERT_FALSE(Import(from(), to("a"), "  " + dir_.Join("llms.env") + " ", false, {}));
  EXPECT_EQ(read(to("a/keys.env")), "LLM=1\n");

  ASSERT_FALSE(Import(from(), to("b"), dir_.Join("missing.env"), false, {}));
  EXPECT_EQ(read(to("b/keys.env")), kImportedKeys);

  ASSERT_FALSE(base::RemoveFile(from("keys.env")));
  EXPECT_EQ(Import(from(), to("c"), dir_.Join("missing.env"), false, {}).Message(),
            "source file " + from("keys.env") + ": stat " + from("keys.env") + ": no such file or directory");
  EXPECT_EQ(read(to("c/ai.yaml")), kImportedCatalog);
  EXPECT_FALSE(base::Exists(to("c/keys.env")));
}

TEST_F(HomeImportTest, RefusalsBeforeAnyCopy) {
  EXPECT_EQ(Import(" ", to(), "", false, {}).Message(), "source and destination homes are required");
  EXPECT_EQ(Import(from(), "", "", false, {}).Message(), "source and destination homes are required");
  EXPECT_EQ(Import(dir_.Join("nowhere"), to(), "", false, {}).Message(),
            "source file " + dir_.Join("nowhere/ai.yaml") + ": stat " + dir_.Join("nowhere/ai.yaml") +
                ": no such file or directory");
  EXPECT_THAT(destination(), IsEmpty());

  write(dir_.Join("file"), "");
  EXPECT_THAT(Import(from(), dir_.Join("file/home"), "", false, {}).Message(),
              ::testing::StartsWith("create Vastolin home: mkdir " + dir_.Join("file")));

  // Another writer holds the destination's catalog lock.
  ASSERT_FALSE(base::WriteFileExclusive(to("ai.yaml.lock"), "", 0600));
  EXPECT_EQ(Import(from(), to(), "", false, {}).Message(),
            "another writer holds the catalog lock; try again. Nothing was written");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml.lock"));
}

}  // namespace
}  // namespace vastolin::gateway
