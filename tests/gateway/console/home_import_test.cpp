#include "gateway/console/home_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"

namespace vastolin::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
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
  ASSERT_FALSE(Import(from(), to("nested"), "", false));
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
  EXPECT_EQ(Import(from(), to(), "", false).Message(), to("ai.yaml") + " already exists; use --force to replace it");
  EXPECT_EQ(read(to("ai.yaml")), "mine\n");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml"));

  // A home with keys only: the catalog is copied, then the keys refused.
  ASSERT_FALSE(base::RemoveFile(to("ai.yaml")));
  write(to("keys.env"), "MINE=1\n");
  EXPECT_EQ(Import(from(), to(), "", false).Message(), to("keys.env") + " already exists; use --force to replace it");
  EXPECT_EQ(read(to("ai.yaml")), kImportedCatalog);
  EXPECT_EQ(read(to("keys.env")), "MINE=1\n");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml", "keys.env"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// The copies are written in place, yet a file they replace that others
// could read ends owner-only too.
TEST_F(HomeImportTest, ForceReplacesExistingFilesAndNarrowsThem) {
  ASSERT_FALSE(base::MkdirAll(to(), 0700));
  write(to("ai.yaml"), "a much longer catalog than the one that replaces it\n", 0644);
  write(to("keys.env"), "OLD=1\n", 0666);
  ASSERT_FALSE(Import(from(), to(), "", true));
  EXPECT_EQ(read(to("ai.yaml")), kImportedCatalog);
  EXPECT_EQ(read(to("keys.env")), kImportedKeys);
  EXPECT_EQ(ModeOf(to("ai.yaml")), 0600u);
  EXPECT_EQ(ModeOf(to("keys.env")), 0600u);
  EXPECT_THAT(destination(), ElementsAre("ai.yaml", "keys.env"));
}

TEST_F(HomeImportTest, TheKeysSourceFallsBackToTheSourceHomesKeys) {
  write(dir_.Join("llms.env"), "LLM=1\n");
  ASSERT_FALSE(Import(from(), to("a"), "  " + dir_.Join("llms.env") + " ", false));
  EXPECT_EQ(read(to("a/keys.env")), "LLM=1\n");

  ASSERT_FALSE(Import(from(), to("b"), dir_.Join("missing.env"), false));
  EXPECT_EQ(read(to("b/keys.env")), kImportedKeys);

  ASSERT_FALSE(base::RemoveFile(from("keys.env")));
  EXPECT_EQ(Import(from(), to("c"), dir_.Join("missing.env"), false).Message(),
            "source file " + from("keys.env") + ": stat " + from("keys.env") + ": no such file or directory");
  EXPECT_EQ(read(to("c/ai.yaml")), kImportedCatalog);
  EXPECT_FALSE(base::Exists(to("c/keys.env")));
}

TEST_F(HomeImportTest, RefusalsBeforeAnyCopy) {
  EXPECT_EQ(Import(" ", to(), "", false).Message(), "source and destination homes are required");
  EXPECT_EQ(Import(from(), "", "", false).Message(), "source and destination homes are required");
  EXPECT_EQ(Import(dir_.Join("nowhere"), to(), "", false).Message(),
            "source file " + dir_.Join("nowhere/ai.yaml") + ": stat " + dir_.Join("nowhere/ai.yaml") +
                ": no such file or directory");
  EXPECT_THAT(destination(), IsEmpty());

  write(dir_.Join("file"), "");
  EXPECT_THAT(Import(from(), dir_.Join("file/home"), "", false).Message(),
              ::testing::StartsWith("create Vastolin home: mkdir " + dir_.Join("file")));

  // Another writer holds the destination's catalog lock.
  ASSERT_FALSE(base::WriteFileExclusive(to("ai.yaml.lock"), "", 0600));
  EXPECT_EQ(Import(from(), to(), "", false).Message(),
            "another writer holds the catalog lock; try again. Nothing was written");
  EXPECT_THAT(destination(), ElementsAre("ai.yaml.lock"));
}

}  // namespace
}  // namespace vastolin::gateway
