/*
 * Runs the locked edit of ai.yaml against real files in a temporary home. The lock tests drive
 * lockCatalog alone, using file ages and short waits in place of a second program. The frame tests
 * hand mutateCatalog a build callback, which returns the next text together with a check on the
 * configuration parsed from it. Results are judged by the message, the bytes of ai.yaml and the
 * names left beside it, so a stray lock or temporary file fails a test too. The fixture's resolver
 * answers from a function, so look-ups through it need no network.
 */
#include "gateway/console/catalog_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file_age.h"
#include "base/files.h"
#include "gateway/config/host_resolver.h"
#include "gateway/config/config.h"
#include "gateway/console/catalog_home.h"

namespace vastolin::gateway {
namespace {

using namespace internal;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testutil::catalogHome;
using vastolin::testing::AgeFile;

// The base text of most edits here. None of its providers is called acceptance, so no destination
// look-up is due, and it ends with a line feed after a top-level key, so a test can append "mode:
// on" and still have valid YAML.
constexpr const char* kFrameCatalog =
    "# catalog\n"
    "providers:\n"
    "  - name: alpha\n"
    "    base_url: http://127.0.0.1:9/v1\n"
    "    enabled: true\n"
    "walk_budget_sec: 20\n";

// Creation is exclusive, so a lock file already in place fails the test instead of being reused.
// The assertion ends this helper only; the calling test runs on.
void touchFile(const std::string& path) { ASSERT_FALSE(base::WriteFileExclusive(path, "", 0600)); }

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An edit that replaces the whole text and passes its check.
catalogBuild replaceWith(std::string text, catalogCheck check = {}) {
  // The captured text and check are copied on each call rather than moved out, so one catalogBuild
  // can be called repeatedly. An empty check adds no condition of its own: edits built without one
  // succeed below.
  return [text = std::move(text), check = std::move(check)](std::string_view, const Config&) {
    return base::Result<catalogChange>(catalogChange{text, check});
  };
}

TEST(CatalogLockTest, TheLockFileStandsExactlyWhileTheLockIsHeld) {
  catalogHome h(kFrameCatalog);
  {
    auto hold = lockCatalog(h.home());
    ASSERT_TRUE(hold.has_value()) << hold.error().Message();
    EXPECT_EQ(vastolin::testing::ModeOf(h.path("ai.yaml.lock")), 0600u);
    hold->release();
    EXPECT_FALSE(base::Exists(h.path("ai.yaml.lock")));
    hold->release();  // a second release does nothing
  }
  // By now hold has been released twice and destroyed. A process lock still held after that would
  // block this call, and a lock file removed late would fail the last expectation.
  auto again = lockCatalog(h.home());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(base::Exists(h.path("ai.yaml.lock")));
}

TEST(CatalogLockTest, WritersOfOneProcessWaitForEachOther) {
  catalogHome h(kFrameCatalog);
  auto first = lockCatalog(h.home());
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> secondHeld{false};
  std::thread second([&] {
    // Waits on the process lock, not on the file: no wait limit applies.
    auto hold = lockCatalog(h.home(), {.wait = 0s});
    secondHeld = hold.has_value();
  });
  // Gives the second thread time to reach the lock. If it starts late the test still passes, since
  // secondHeld stays false until first is released.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondHeld);
  first->release();
  // The join comes before the last two checks because the second thread's own lock goes when its
  // lambda ends; checked earlier, the lock file could still be there.
  second.join();
  EXPECT_TRUE(secondHeld);
  EXPECT_THAT(h.leftovers(), IsEmpty());
}

TEST(CatalogLockTest, ALiveLockFileOfAnotherWriterMakesTheWriterGiveUp) {
  catalogHome h(kFrameCatalog);
  touchFile(h.path("ai.yaml.lock"));
  // Ten seconds is too young for a takeover, while the 31 seconds of the next test are enough. The
  // age must be set, as a test cannot wait that long.
  AgeFile(h.path("ai.yaml.lock"), 10s);
  const auto started = std::chrono::steady_clock::now();
  auto hold = lockCatalog(h.home(), {.wait = 150ms});
  ASSERT_FALSE(hold.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(hold.error().Message(), "another writer holds the catalog lock; try again. Nothing was written");
  EXPECT_THAT(h.leftovers(), ElementsAre("ai.yaml.lock"));
}

TEST(CatalogLockTest, AStaleLockFileIsTakenOverAtOnce) {
  catalogHome h(kFrameCatalog);
  touchFile(h.path("ai.yaml.lock"));
  AgeFile(h.path("ai.yaml.lock"), 31s);
  auto hold = lockCatalog(h.home(), {.wait = 0s});
  ASSERT_TRUE(hold.has_value()) << hold.error().Message();
  EXPECT_THAT(h.leftovers(), ElementsAre("ai.yaml.lock"));
  auto info = base::Stat(h.path("ai.yaml.lock"));
  ASSERT_TRUE(info.has_value());
  // The file touched above was aged to 31 seconds, so a modification time under 10 seconds old
  // shows that the lock was created anew and the stale file was not simply adopted.
  EXPECT_LT(base::Now() - info->mtime, std::chrono::seconds(10)) << "a lock file of its own";
  hold->release();
  EXPECT_THAT(h.leftovers(), IsEmpty());
}

// Two writers find the same stale file; the faster one takes it over and
// holds a fresh lock file by the time the slower one acts. The slower one
// must leave that fresh file in place instead of taking it too.
TEST(CatalogLockTest, AFreshLockThatReplacedAStaleOneIsNotTakenOver) {
  catalogHome h(kFrameCatalog);
  const std::string lock = h.path("ai.yaml.lock");
  touchFile(lock);
  AgeFile(lock, 31s);
  ino_t fresh = 0;
  // The hook plays the faster writer: it removes the stale file, creates a new one and only then
  // records its inode. From there on the slower call faces a live lock, so it waits its 100 ms and
  // gives up.
  auto hold = lockCatalog(h.home(), {.wait = 100ms, .staleSeen = [&] {
                                       ASSERT_FALSE(base::RemoveFile(lock));
                                       touchFile(lock);
                                       fresh = inodeOf(lock);
                                     }});
  ASSERT_FALSE(hold.has_value());
  EXPECT_EQ(hold.error().Message(), "another writer holds the catalog lock; try again. Nothing was written");
  // Both the initial value and a failed stat are 0, so this shows that the hook ran. Without it
  // the inode comparison below could not be trusted to mean anything.
  EXPECT_NE(fresh, 0u);
  EXPECT_EQ(inodeOf(lock), fresh);
  EXPECT_THAT(h.leftovers(), ElementsAre("ai.yaml.lock"));
}

TEST(CatalogLockTest, AHomeWithoutAFolderCannotBeLocked) {
  catalogHome h;
  auto hold = lockCatalog(h.path("missing"));
  ASSERT_FALSE(hold.has_value());
  EXPECT_EQ(hold.error().Message(), "cannot take the catalog lock: open " + h.path("missing") +
                                        "/ai.yaml.lock: no such file or directory");
}

// The writes of these tests resolve destinations through one resolver that
// counts its look-ups per name, as the running service's writes share its
// resolver.
class CatalogFrameTest : public ::testing::Test {
 protected:
  // Declared before resolved_, whose resolver writes to it through the captured this; the map
  // therefore exists first and is destroyed last.
  std::map<std::string, int> lookups_;
  const catalogWriteSettings resolved_{.resolver = std::make_shared<const hostResolver>(
                                           [this](const std::string& host) {
                                             ++lookups_[host];
                                             // An empty list stands for a name that does not
                                             // resolve. Other names get one fixed address that
                                             // differs from the acceptance provider's loopback
                                             // address, so such a destination is accepted.
                                             return host.ends_with(".unresolvable.test")
                                                        ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"10.1.2.3"};
                                           })};
};

TEST_F(CatalogFrameTest, EveryRefusalLeavesTheCatalogAsItWas) {
  const base::Error buildRefusal = base::Error::New("provider \"x\" already exists");
  const std::string acceptance =
      "providers:\n"
      "  - name: acceptance\n"
      "    base_url: http://127.0.0.1:7/v1\n"
      "    enabled: true\n";
  struct tc {
    std::string name;
    std::string catalog;
    catalogBuild build;
    std::string message;
  };
  // The rows move from the text on disk, through the build result and the new text, to the check
  // and the destinations. The first row's replacement is valid, so only the old text can cause its
  // refusal. A build refusal comes back word for word, while a check refusal gains "Nothing was
  // written". In the last row the new provider has no address at all, and that is refused just as
  // a match would be.
  for (const tc& c : std::vector<tc>{
           {"already unparseable", "walk_budget_sec: some-secret\n", replaceWith(kFrameCatalog),
            "{path} is already unparseable, nothing was written: line 1: cannot unmarshal !!str `<value>` into int"},
           {"build refusal", kFrameCatalog,
            [&](std::string_view, const Config&) { return base::Result<catalogChange>(base::Fail(buildRefusal)); },
            "provider \"x\" already exists"},
           {"two documents", kFrameCatalog, replaceWith(std::string(kFrameCatalog) + "---\nmode: on\n"),
            "the file would not be a single YAML document after the change, nothing was written"},
           {"no document", kFrameCatalog, replaceWith("# nothing but a comment\n"),
            "the file would not be a single YAML document after the change, nothing was written"},
           {"would not parse", kFrameCatalog, replaceWith("walk_budget_sec: other-secret\n"),
            "the file would not parse after the change, nothing was written: line 1: cannot unmarshal !!str "
            "`<value>` into int"},
           {"check refusal", kFrameCatalog,
            replaceWith(kFrameCatalog, [](const Config&) { return base::Error::New("the edit did not take effect"); }),
            "the edit did not take effect. Nothing was written"},
           {"unresolvable destination beside the acceptance provider", acceptance,
            replaceWith(acceptance + "  - name: New\n    base_url: http://api.unresolvable.test/v1\n"),
            "the destination of \"New\" does not resolve, so it cannot be shown not to reach the acceptance server. "
            "Nothing was written"},
       }) {
    SCOPED_TRACE(c.name);
    catalogHome h(c.catalog);
    base::Error err = mutateCatalog(h.home(), {}, c.build, resolved_);
    ASSERT_TRUE(err);
    std::string want = c.message;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, h.path());
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(h.read(), c.catalog);
    EXPECT_THAT(h.leftovers(), IsEmpty());
    // Two rows carry a value ending in "secret" where a number belongs; the message may name the
    // line and the types but not the value.
    EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  }

  catalogHome missing;
  base::Error err = mutateCatalog(missing.home(), {}, replaceWith(kFrameCatalog));
  EXPECT_EQ(err.Message(),
            "read " + missing.path() + ": open " + missing.path() + ": no such file or directory");
  EXPECT_THAT(missing.leftovers(), IsEmpty());
}

TEST_F(CatalogFrameTest, BuildAndCheckRefusalsKeepTheirIdentity) {
  catalogHome h(kFrameCatalog);
  const base::Error sentinel = base::Error::New("the provider is still present");
  // The check's error is wrapped, since its message gains a sentence, so Is has to find the
  // sentinel inside it. The build's error below is passed on untouched, which the stricter SameAs
  // shows.
  EXPECT_TRUE(mutateCatalog(h.home(), {}, replaceWith(kFrameCatalog, [&](const Config&) { return sentinel; }))
                  .Is(sentinel));
  EXPECT_TRUE(mutateCatalog(h.home(), {},
                            [&](std::string_view, const Config&) {
                              return base::Result<catalogChange>(base::Fail(sentinel));
                            })
                  .SameAs(sentinel));
}

TEST_F(CatalogFrameTest, OnlyChangedProvidersHaveTheirDestinationLookedUp) {
  const std::string old =
      "providers:\n"
      "  - name: acceptance\n"
      "    base_url: http://127.0.0.1:7/v1\n"
      "  - name: kept\n"
      "    base_url: http://kept.unresolvable.test/v1\n"
      "    enabled: true\n";
  catalogHome h(old);
  const std::string next = old + "  - name: added\n    base_url: http://added.resolvable.test/v1\n";
  // The edit succeeds although "kept" does not resolve: its entry is the same in both texts, so it
  // is skipped, and only "added" costs a look-up.
  ASSERT_FALSE(mutateCatalog(h.home(), {}, replaceWith(next), resolved_));
  EXPECT_EQ(h.read(), next);
  EXPECT_EQ(lookups_["kept.unresolvable.test"], 0);
  EXPECT_EQ(lookups_["added.resolvable.test"], 1);

  // A changed enabled flag makes the entry a new one.
  std::string disabled = next;
  // The first "enabled: true" in the text belongs to "kept", as the acceptance entry has no such
  // key. The 13 is the length of that string. With the flag changed, the destination of "kept" is
  // looked up and the edit refused.
  disabled.replace(disabled.find("enabled: true"), 13, "enabled: false");
  EXPECT_EQ(mutateCatalog(h.home(), {}, replaceWith(disabled), resolved_).Message(),
            "the destination of \"kept\" does not resolve, so it cannot be shown not to reach the acceptance "
            "server. Nothing was written");
  EXPECT_EQ(lookups_["kept.unresolvable.test"], 1);
  EXPECT_EQ(h.read(), next);

  // Without an acceptance provider nothing is looked up.
  catalogHome plain(kFrameCatalog);
  ASSERT_FALSE(mutateCatalog(
      plain.home(), {},
      replaceWith(std::string(kFrameCatalog) + "mode: on\nproviders2: [http://x.unresolvable.test]\n"), resolved_));
  // The two names are "kept" and "added". A look-up of the host under providers2 would make it
  // three.
  EXPECT_EQ(lookups_.size(), 2u);
}

TEST_F(CatalogFrameTest, ASuccessReplacesTheCatalogWithAnOwnerOnlyFile) {
  catalogHome h(kFrameCatalog);
  // Widened first, so that the 0600 found afterwards must come from the replacement file and not
  // from the old one's mode.
  ASSERT_FALSE(base::Chmod(h.path(), 0644));
  std::vector<std::string> restricted;
  std::string seenOld;
  const std::string next = std::string(kFrameCatalog) + "mode: on\n";
  base::Error err = mutateCatalog(
      h.home(),
      [&](const std::string& path) {
        restricted.push_back(path);
        return base::Error();
      },
      [&](std::string_view old, const Config& cfg) {
        // Copied into a string because the view is only known to be good during the callback. The
        // build sees the old text and its configuration while the lock file stands, so no other
        // writer that honours the lock can change the catalog between this read and the rename.
        seenOld = old;
        EXPECT_EQ(cfg.settings().Providers.size(), 1u);
        EXPECT_TRUE(base::Exists(h.path("ai.yaml.lock")));
        return base::Result<catalogChange>(catalogChange{next, [](const Config& n) {
                                                           EXPECT_EQ(n.settings().Mode, "on");
                                                           return base::Error();
                                                         }});
      });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seenOld, kFrameCatalog);
  EXPECT_EQ(h.read(), next);
  EXPECT_EQ(vastolin::testing::ModeOf(h.path()), 0600u);
  ASSERT_EQ(restricted.size(), 1u);
  // The path handed to the restriction is the temporary one, so access is narrowed before the text
  // appears under the name ai.yaml.
  EXPECT_THAT(restricted[0], MatchesRegex("^" + h.home() + "/ai\\.yaml\\..+\\.tmp$"));
  EXPECT_THAT(h.leftovers(), IsEmpty());

  // A failing restriction writes nothing.
  err = mutateCatalog(
      h.home(), [](const std::string&) { return base::Error::New("cannot restrict"); }, replaceWith(kFrameCatalog));
  EXPECT_EQ(err.Message(), "cannot restrict");
  EXPECT_EQ(h.read(), next);
  EXPECT_THAT(h.leftovers(), IsEmpty());
}

// The writer dies after the new text is on disk but before the rename: the
// catalog is still the old one, whole, and the lock file it left behind is
// taken over once it is stale.
TEST_F(CatalogFrameTest, ACrashBetweenWriteAndRenameLeavesTheOldCatalogWhole) {
  catalogHome h(kFrameCatalog);
  const std::string next = std::string(kFrameCatalog) + "mode: on\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child dies through _exit, which runs no destructors: the lock file stays, and the child's
  // copy of h does not delete the home that the parent still needs. Status 7 means the hook was
  // reached, 1 that mutateCatalog returned.
  if (pid == 0) {
    catalogWriteSettings crash;
    crash.replace.beforeRename = [](const std::string&) { ::_exit(7); };
    (void)mutateCatalog(h.home(), {}, replaceWith(next), crash);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(h.read(), kFrameCatalog);
  std::vector<std::string> left = h.leftovers();
  ASSERT_EQ(left.size(), 2u);
  std::erase(left, "ai.yaml.lock");
  ASSERT_EQ(left.size(), 1u) << "the lock file stays behind";
  EXPECT_THAT(left[0], MatchesRegex("^ai\\.yaml\\..+\\.tmp$"));
  EXPECT_EQ(base::ReadFile(h.path(left[0]), 1 << 20).value_or(""), next) << "the new text was whole on disk";

  // The dead writer's lock file is still young, so it blocks like a live one until it is aged past
  // the limit below.
  EXPECT_EQ(mutateCatalog(h.home(), {}, replaceWith(next), {.lock = {.wait = 50ms}}).Message(),
            "another writer holds the catalog lock; try again. Nothing was written");
  AgeFile(h.path("ai.yaml.lock"), 31s);
  ASSERT_FALSE(mutateCatalog(h.home(), {}, replaceWith(next), {.lock = {.wait = 0s}}));
  EXPECT_EQ(h.read(), next);
}

TEST(CatalogTextTest, YAMLErrorsAreCleanedOfValues) {
  struct tc {
    const char* in;
    const char* out;
  };
  for (const tc& c : std::vector<tc>{
           {"yaml: line 3: cannot unmarshal !!str `sk-live-1` into int",
            "line 3: cannot unmarshal !!str `<value>` into int"},
           {"yaml: line 2: mapping key `a` already defined at line 1 and `b`",
            "line 2: mapping key `<value>` already defined at line 1 and `<value>`"},
           {"line 1: did not find expected key", "line 1: did not find expected key"},
           {"yaml:line 1: ``", "yaml:line 1: `<value>`"},
           {"yaml: an unclosed ` quote", "an unclosed ` quote"},
       }) {
    EXPECT_EQ(cleanYAMLError(base::Error::New(c.in)), c.out) << c.in;
  }
}

TEST(CatalogTextTest, DocumentsAreCounted) {
  struct tc {
    const char* text;
    int count;
  };
  // A document counts once it has content: comments alone give 0, a leading "---" adds nothing to
  // the one it opens, and "..." ends a document without starting another. Three "---" lines, each
  // with a value, give 3.
  for (const tc& c : std::vector<tc>{
           {"", 0}, {"# comment only\n", 0}, {"a: 1\n", 1}, {"---\na: 1\n", 1}, {"a: 1\n---\nb: 2\n", 2},
           {"a: 1\n...\n", 1}, {"--- 1\n--- 2\n--- 3\n", 3},
       }) {
    auto n = countDocuments(c.text);
    ASSERT_TRUE(n.has_value()) << c.text;
    EXPECT_EQ(*n, c.count) << c.text;
  }
  // Text that does not parse gives an error and not 0, so a caller can tell it from an empty file.
  EXPECT_FALSE(countDocuments("a: [1\n").has_value());
}

}  // namespace
}  // namespace vastolin::gateway
