// `provider add` and `import` run as the built executable, alone and as
// several processes writing one catalog at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/child_process.h"

namespace vastolin::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Child;
using testutil::childEnvironment;
using vastolin::testing::ModeOf;
using vastolin::testing::TempDir;

// Comments stand before, inside and after the list, so a writer that reformatted the file or
// dropped them would fail the exact comparisons below.
constexpr const char* kCommandCatalog =
    "# my providers\n"
    "providers:\n"
    "  - name: alpha\n"
    "    base_url: http://127.0.0.1:9/v1  # local\n"
    "    enabled: true\n"
    "# the end\n";

// Every test gets its own temporary directory. Entry files and captured output lie beside the
// home, not in it, so a test can demand that the home holds nothing but ai.yaml.
class CatalogCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(home(), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(catalog(), kCommandCatalog, 0600));
  }
  std::string home() const { return dir_.Join("home"); }
  std::string catalog() const { return home() + "/ai.yaml"; }
  // A failed read yields "<missing>", which matches no expected catalog, so the comparison fails
  // with a readable value.
  std::string readCatalog() const { return base::ReadFile(catalog(), 1 << 20).value_or("<missing>"); }

  // An entry file for the provider called name.
  std::string entryFile(const std::string& name) const {
    const std::string path = dir_.Join(name + ".yaml");
    // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(base::WriteFileAtomic(path, "- name: " + name + "\n  base_url: http://" + name + ".test/v1\n", 0600));
    return path;
  }
  // The tag names the output files, so children of one test need different tags or they would
  // truncate each other's output.
  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& tag,
                               const std::string& stdinPath = "/dev/null") const {
    return std::make_unique<Child>(VASTOLIN_EXE, args, childEnvironment({{"VASTOLIN_HOME", home()}}), dir_.path(),
                                   tag, std::nullopt, stdinPath);
  }
  std::unique_ptr<Child> add(const std::string& name) const {
    return start({"provider", "add", "--file", entryFile(name)}, name);
  }

  TempDir dir_;
};

TEST_F(CatalogCommandsTest, ProviderAddWritesTheEntryAndSaysWhenItTakesEffect) {
  auto child = add("gamma");
  ASSERT_EQ(child->wait(), 0) << child->err();
  EXPECT_EQ(child->out(), "provider added; restart the service to use it\n");
  EXPECT_EQ(child->err(), "");
  // The new entry goes after the last provider and before the closing comment; every other byte is
  // unchanged.
  EXPECT_EQ(readCatalog(),
            "# my providers\n"
            "providers:\n"
            "  - name: alpha\n"
            "    base_url: http://127.0.0.1:9/v1  # local\n"
            "    enabled: true\n"
            "  - name: gamma\n"
            "    base_url: http://gamma.test/v1\n"
            "# the end\n");
  EXPECT_EQ(ModeOf(catalog()), 0600u);

  // From standard input, into a home named by flag.
  const std::string other = dir_.Join("other");
  ASSERT_FALSE(base::MkdirAll(other, 0700));
  ASSERT_FALSE(base::WriteFileAtomic(other + "/ai.yaml", kCommandCatalog, 0600));
  // VASTOLIN_HOME still points at the fixture's home here, so finding delta in the other catalog
  // shows that the flag wins over the variable.
  auto piped = start({"provider", "add", "--file", "-", "--home", other}, "piped", entryFile("delta"));
  ASSERT_EQ(piped->wait(), 0) << piped->err();
  EXPECT_THAT(base::ReadFile(other + "/ai.yaml", 1 << 20).value_or(""),
              HasSubstr("    enabled: true\n  - name: delta\n    base_url: http://delta.test/v1\n# the end\n"));

  const std::string before = readCatalog();
  // Differs from the stored gamma only in letter case and still counts as a duplicate.
  auto again = add("Gamma");
  ASSERT_EQ(again->wait(), 1);
  EXPECT_EQ(again->out(), "");
  EXPECT_EQ(again->err(), "vastolin: provider \"Gamma\" already exists\n");
  EXPECT_EQ(readCatalog(), before);
  // Neither a lock nor a temporary file is left behind, after success or refusal.
  EXPECT_THAT(base::ListFiles(home(), "*").value_or(std::vector<std::string>{}), ::testing::ElementsAre("ai.yaml"));
}

// While the test holds the lock both writers wait; once it is free they
// take turns, and each one's entry survives the other's write.
TEST_F(CatalogCommandsTest, TwoWritersAtOnceTakeTurns) {
  const std::string lock = home() + "/ai.yaml.lock";
  // The test plays a writer that holds the lock, since the lock is simply this file's existence.
  ASSERT_FALSE(base::WriteFileExclusive(lock, "", 0600));
  auto first = add("first");
  auto second = add("second");
  // Time for both children to start and reach the lock. A slower child has not written yet either,
  // so a loaded machine cannot make the next check fail.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readCatalog(), kCommandCatalog) << "nobody writes while the lock is held";
  ASSERT_FALSE(base::RemoveFile(lock));
  ASSERT_EQ(first->wait(), 0) << first->err();
  ASSERT_EQ(second->wait(), 0) << second->err();
  const std::string text = readCatalog();
  // Each entry is looked for separately because either writer may go first.
  EXPECT_THAT(text, HasSubstr("  - name: first\n    base_url: http://first.test/v1\n"));
  EXPECT_THAT(text, HasSubstr("  - name: second\n    base_url: http://second.test/v1\n"));
  EXPECT_FALSE(base::Exists(lock));
}

// A lock file left by a writer that died is taken over by one writer at a
// time, however many find it stale together.
TEST_F(CatalogCommandsTest, WritersThatFindAStaleLockTogetherStillTakeTurns) {
  const std::string lock = home() + "/ai.yaml.lock";
  ASSERT_FALSE(base::WriteFileExclusive(lock, "", 0600));
  // Both file times are set 31 seconds back, so the lock looks abandoned without the test having
  // to wait.
  const timespec old{::time(nullptr) - 31, 0};
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);

  const std::vector<std::string> names = {"w1", "w2", "w3", "w4"};
  std::vector<std::unique_ptr<Child>> writers;
  // All four are started before any is waited for, so that they can meet the old lock together.
  for (const std::string& name : names) writers.push_back(add(name));
  // EXPECT, so one failing writer does not hide the results of the others.
  for (auto& w : writers) EXPECT_EQ(w->wait(), 0) << w->err();
  const std::string text = readCatalog();
  for (const std::string& name : names) EXPECT_THAT(text, HasSubstr("  - name: " + name + "\n")) << text;
  // The stale lock is gone, and so is anything the takeover itself may have created.
  EXPECT_THAT(base::ListFiles(home(), "*").value_or(std::vector<std::string>{}), ::testing::ElementsAre("ai.yaml"));
}

TEST_F(CatalogCommandsTest, ImportCopiesOnceAndReplacesOnlyWithForce) {
  const std::string source = dir_.Join("source");
  ASSERT_FALSE(base::MkdirAll(source, 0700));
  ASSERT_FALSE(base::WriteFileAtomic(source + "/ai.yaml", "providers: []\n", 0600));
  ASSERT_FALSE(base::WriteFileAtomic(source + "/keys.env", "K=sk-imported\n", 0600));
  // Starts out as 0644 so that the 0600 expected at the end proves the import sets the mode and
  // does not keep the old one.
  ASSERT_FALSE(base::WriteFileAtomic(home() + "/keys.env", "K=old\n", 0644));
  // No llms.env in the default place: the source home's keys.env serves.
  const std::vector<std::string> env = childEnvironment({{"OneDrive", dir_.Join("onedrive")}});

  Child refused(VASTOLIN_EXE, {"import", "--from", source, "--home", home()}, env, dir_.path(), "refused");
  ASSERT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.err(), "vastolin: " + catalog() + " already exists; use --force to replace it\n");
  // The refusal comes before any write to the catalog.
  EXPECT_EQ(readCatalog(), kCommandCatalog);

  Child forced(VASTOLIN_EXE, {"import", "--from", source, "--home", home(), "--force"}, env, dir_.path(), "forced");
  ASSERT_EQ(forced.wait(), 0) << forced.err();
  EXPECT_EQ(forced.out(), "");
  // The success message goes to standard error and standard output stays empty. The imported key
  // must not appear in that message, which the next check confirms.
  EXPECT_THAT(forced.err(),
              HasSubstr("imported catalog and machine keys into " + home() + "; key values were not printed\n"));
  EXPECT_EQ(forced.err().find("sk-imported"), std::string::npos);
  EXPECT_EQ(readCatalog(), "providers: []\n");
  EXPECT_EQ(base::ReadFile(home() + "/keys.env", 1024).value_or(""), "K=sk-imported\n");
  EXPECT_EQ(ModeOf(catalog()), 0600u);
  EXPECT_EQ(ModeOf(home() + "/keys.env"), 0600u);
}

}  // namespace
}  // namespace vastolin::cmd
