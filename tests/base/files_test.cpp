/*
 * Checks the file helpers against a real folder: reading with a limit, replacing a file as a
 * whole, creating, listing, and retrying when a file is held by someone else. A replace writes a
 * temporary file beside the target, closes it and renames it over the target, so a reader meets
 * either the old contents or the new. The options and hooks of ReplaceFile let the tests look in
 * between those steps or make one of them fail. After a test has acted it lists the folder, which
 * reveals a temporary file left behind.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file_age.h"
#include "base/temp_dir.h"

namespace vastolin::base {
namespace {

using ::testing::ElementsAre;
using vastolin::testing::AgeFile;
using vastolin::testing::TempDir;

// Gives each test a folder of its own, since gtest builds a new fixture object for every test.
class FilesTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // The names in sorted order, including those that begin with a dot; the default temporary files
  // have such names, so a leftover would show up here.
  std::vector<std::string> Entries() const { return ListFiles(dir_.path(), "*").value(); }
  uint32_t ModeOf(const std::string& path) const { return Stat(path).value().mode; }

  TempDir dir_;
};

TEST(SplitPathTest, TheFolderAndTheLastName) {
  struct tc {
    std::string path, dir, name;
  };
  // A bare name lies in ".", a file in the root keeps "/" as its folder, and a trailing slash
  // gives an empty name.
  for (const tc& c : std::vector<tc>{
           {"ai.yaml", ".", "ai.yaml"},
           {"/ai.yaml", "/", "ai.yaml"},
           {"/home/u/.local/ai.yaml", "/home/u/.local", "ai.yaml"},
           {"rel/ai.yaml", "rel", "ai.yaml"},
           {"/home/u/", "/home/u", ""},
       }) {
    SCOPED_TRACE(c.path);
    const PathParts got = SplitPath(c.path);
    EXPECT_EQ(got.dir, c.dir);
    EXPECT_EQ(got.name, c.name);
  }
}

TEST_F(FilesTest, ReadFileHonoursTheLimit) {
  const std::string p = Path("f");
  ASSERT_FALSE(WriteFileAtomic(p, "0123456789"));
  // The limit is inclusive: 10 bytes pass with a limit of 10. With a limit of 9 the read fails as
  // a whole and does not return a shortened text.
  EXPECT_EQ(ReadFile(p, 10).value(), "0123456789");
  EXPECT_EQ(ReadFile(p, 1 << 20).value(), "0123456789");

  auto over = ReadFile(p, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrFileTooLarge));
  EXPECT_EQ(over.error().Message(), "read " + p + ": file too large");

  ASSERT_FALSE(WriteFileAtomic(Path("empty"), ""));
  EXPECT_EQ(ReadFile(Path("empty"), 0).value(), "");
}

TEST_F(FilesTest, ReadFileLargerThanOneChunk) {
  std::string big(200 * 1024 + 7, 'x');
  // Puts a changing letter at every 997th byte, so that a chunk lost, repeated or out of place
  // would alter the contents. The 7 extra bytes make the last chunk a partial one.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(WriteFileAtomic(Path("big"), big));
  EXPECT_EQ(ReadFile(Path("big"), big.size()).value(), big);
  EXPECT_TRUE(ReadFile(Path("big"), big.size() - 1).error().Is(ErrFileTooLarge));
}

TEST_F(FilesTest, ReadFileErrorsKeepErrno) {
  auto missing = ReadFile(Path("missing"), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(ReadFile(dir_.path(), 100).error()), EISDIR);
}

TEST_F(FilesTest, PermissionDeniedReadsLikeTheOS) {
  if (geteuid() == 0) GTEST_SKIP() << "root is never denied";
  // Mode 0000 does not hinder the write itself: the data goes through a descriptor that is already
  // open, and a rename needs rights on the folder, not on the file.
  ASSERT_FALSE(WriteFileAtomic(Path("locked"), "x", 0000));
  auto got = ReadFile(Path("locked"), 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(ErrnoOf(got.error()), EACCES);
  EXPECT_EQ(got.error().Message(), "open " + Path("locked") + ": permission denied");
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndSetsTheExactMode) {
  const std::string p = Path("config.json");
  ASSERT_FALSE(WriteFileAtomic(p, "old"));
  EXPECT_EQ(ModeOf(p), 0600u);
  const auto first = Stat(p).value();

  // The umask does not narrow the mode asked for.
  const mode_t old_mask = ::umask(077);
  // The mask of 077 would cut 0644 down to 0600. The result is kept in err and checked after the
  // mask is restored, because a failed ASSERT returns at once and would leave the mask set for
  // later tests.
  Error err = WriteFileAtomic(p, "new contents", 0644);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(p, 100).value(), "new contents");
  EXPECT_EQ(ModeOf(p), 0644u);
  // A new file took the old one's place.
  EXPECT_FALSE(SameFile(first, Stat(p).value()));
  EXPECT_THAT(Entries(), ElementsAre("config.json"));
}

TEST_F(FilesTest, WriteFileAtomicRelativePath) {
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  Error err = WriteFileAtomic("plain", "data");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked; later tests must not start in a folder that is about to go.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(Path("plain"), 10).value(), "data");
  EXPECT_THAT(Entries(), ElementsAre("plain"));
}

TEST_F(FilesTest, WriteFileAtomicFailureLeavesNoTemporaryFile) {
  // Renaming a file over a directory fails after the data was written.
  ASSERT_FALSE(MkdirAll(Path("target")));
  Error err = WriteFileAtomic(Path("target"), "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), EISDIR);
  EXPECT_THAT(Entries(), ElementsAre("target"));

  // The parent folder is not created on the way; a caller that needs it runs MkdirAll first.
  Error missing_dir = WriteFileAtomic(Path("nope/file"), "data");
  EXPECT_EQ(ErrnoOf(missing_dir), ENOENT);
  EXPECT_TRUE(ErrnoOf(WriteFileAtomic(Path("trailing/"), "x")) != 0);
}

TEST_F(FilesTest, ConcurrentAtomicWritersNeverMixContents) {
  const std::string p = Path("shared");
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  // Large enough that a shared or torn write would show as mixed letters.
  auto payload = [](int writer, int round) {
    // 65,536 copies of the writer's letter, then the round number, so the text alone shows who
    // wrote it and when.
    return std::string(64 * 1024, static_cast<char>('a' + writer)) + std::to_string(round);
  };
  ASSERT_FALSE(WriteFileAtomic(p, payload(0, 0)));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto got = ReadFile(p, 1 << 20);
      // A failed read counts as bad too: the rename swaps the file in one step, so the name is
      // never missing while the writers run.
      if (!got) {
        ++bad_reads;
        continue;
      }
      const std::string& s = *got;
      const size_t body = 64 * 1024;
      // The first character that differs from s[0] must be the round number at index 65,536. An
      // earlier one means that two writers' letters were mixed, and a text without the number was
      // cut short.
      if (s.size() <= body || s.find_first_not_of(s[0]) != body) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value, since w changes while the threads run.
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r)
        if (WriteFileAtomic(p, payload(w, r))) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader goes on reading through all their rounds.
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
  const std::string last = ReadFile(p, 1 << 20).value();
  std::set<std::string> possible;
  // Whichever rename came last, it was the final round of its writer: round 24, with any of the
  // four letters.
  for (int w = 0; w < kWriters; ++w) possible.insert(payload(w, kRounds - 1));
  EXPECT_TRUE(possible.count(last)) << "final contents are not one writer's last write";
  EXPECT_THAT(Entries(), ElementsAre("shared"));
}

TEST_F(FilesTest, ReplaceFileNamesEachTemporaryFileByItsPattern) {
  struct Case {
    const char* name;
    ReplaceOptions options;
    const char* temp;  // pattern of the temporary file's name in the folder
  };
  const Case cases[] = {
      {"default", {}, R"(\.state\.json\.tmp-[a-z0-9]{12})"},
      {"after the target", {.temp_prefix = "state.json.", .temp_suffix = ".tmp"}, R"(state\.json\.[a-z0-9]{12}\.tmp)"},
      {"a prefix of its own", {.temp_prefix = ".provider-capabilities-"}, R"(\.provider-capabilities-[a-z0-9]{12})"},
  };
  const std::string p = Path("state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> temps;
    // A copy, because the cases are const and each one needs a hook that records into its own
    // list.
    ReplaceOptions options = c.options;
    // The hook runs between closing the temporary file and renaming it. The name is pushed first,
    // so the size of the list is the number of the present round: on the first call the temporary
    // file holds "round 1" and the target does not yet.
    options.closed = [&](const std::string& tmp) {
      temps.push_back(tmp);
      // Complete and closed before it takes the name.
      EXPECT_EQ(ReadFile(tmp, 100).value_or(""), "round " + std::to_string(temps.size()));
      EXPECT_NE(ReadFile(p, 100).value_or(""), "round " + std::to_string(temps.size()));
    };
    for (const char* data : {"round 1", "round 2"}) {
      ReplaceOutcome out = ReplaceFile(p, data, options);
      ASSERT_FALSE(out.error) << out.error.Message();
      EXPECT_EQ(out.failed, ReplaceStep::none);
      EXPECT_EQ(ReadFile(p, 100).value(), data);
    }
    ASSERT_EQ(temps.size(), 2u);
    EXPECT_NE(temps[0], temps[1]) << "each write draws a name of its own";
    for (const std::string& tmp : temps) EXPECT_THAT(tmp, ::testing::MatchesRegex(dir_.path() + "/" + c.temp));
    EXPECT_THAT(Entries(), ElementsAre("state.json"));
    // Clears the target so that the next case starts again from an empty folder.
    ASSERT_FALSE(RemoveFile(p));
  }
}

// A writer that died before its rename left a copy of the data beside the
// target. The next replace of that target, whatever naming its writer uses,
// takes those copies once they are too old to be a write under way, and
// nothing else.
TEST_F(FilesTest, AReplaceSweepsTheStaleTemporaryFilesOfItsTarget) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    ReplaceOptions options;
    std::vector<std::string> stale;  // older than a write takes: go
    std::string young;               // may be a write under way: stays
    std::vector<std::string> kept;   // not this target's: stay, however old
  };
  // The kept names come close to matching: the temporary file of state.json.sig, one made under
  // another naming, or a name that lacks just the final dash. In the default case the stale name
  // with nothing after the dash goes as well.
  const Case cases[] = {
      {"default",
       {},
       {".state.json.tmp-a1b2c3d4e5f6", ".state.json.tmp-"},
       ".state.json.tmp-young",
       {".state.json.sig.tmp-a1b2c3d4e5f6", "state.json.a1b2c3d4e5f6.tmp", ".state.json.tmp"}},
      {"after the target",
       {.temp_prefix = "state.json.", .temp_suffix = ".tmp"},
       {"state.json.a1b2c3d4e5f6.tmp"},
       "state.json.young.tmp",
       {".state.json.tmp-a1b2c3d4e5f6", "state.json.old", "keys.env.a1b2c3d4e5f6.tmp"}},
      {"a prefix of its own",
       {.temp_prefix = ".provider-capabilities-"},
       {".provider-capabilities-a1b2c3d4e5f6"},
       ".provider-capabilities-young",
       {".state.json.tmp-a1b2c3d4e5f6", "provider-capabilities.json"}},
      // A prefix that is the target's own name never sweeps the target.
      {"the target's name as prefix", {.temp_prefix = "state.json"}, {"state.jsonx1"}, "state.jsony2", {"xstate.json1"}},
  };
  const std::string p = Path("state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plant = [&](const std::string& name, Duration age) {
      ASSERT_FALSE(WriteFileAtomic(Path(name), "a copy"));
      AgeFile(Path(name), age);
    };
    plant("state.json", 60min);
    // Stale files are 11 minutes old and the young one 9, so the age limit has to lie between the
    // two.
    for (const std::string& name : c.stale) plant(name, 11min);
    for (const std::string& name : c.kept) plant(name, 11min);
    plant(c.young, 9min);
    // Builds the expected listing: everything but the stale files, sorted because Entries() is
    // sorted.
    std::vector<std::string> left = c.kept;
    left.push_back(c.young);
    left.push_back("state.json");
    std::sort(left.begin(), left.end());

    ReplaceOutcome out = ReplaceFile(p, "new", c.options);
    ASSERT_FALSE(out.error) << out.error.Message();
    EXPECT_EQ(ReadFile(p, 100).value(), "new");
    EXPECT_EQ(Entries(), left);

    // The sweep alone, as an owner runs it at start, takes the same ones.
    for (const std::string& name : c.stale) plant(name, 11min);
    // The replace above made the target new again. Ageing it makes sure that it survives the sweep
    // because of its name, not because of its youth.
    AgeFile(p, 60min);
    RemoveStaleReplaceTemps(p, c.options);
    EXPECT_EQ(Entries(), left);
    for (const std::string& name : Entries()) ASSERT_FALSE(RemoveFile(Path(name)));
  }

  // Pattern characters in a name match only themselves.
  ASSERT_FALSE(WriteFileAtomic(Path(".k*.tmp-a1"), "a copy"));
  ASSERT_FALSE(WriteFileAtomic(Path(".kk.tmp-a1"), "a copy"));
  AgeFile(Path(".k*.tmp-a1"), 11min);
  AgeFile(Path(".kk.tmp-a1"), 11min);
  // Read as a pattern, the star in the target's name would also match ".kk.tmp-a1", and the sweep
  // would delete the temporary file of another target named "kk".
  RemoveStaleReplaceTemps(Path("k*"));
  EXPECT_THAT(Entries(), ElementsAre(".kk.tmp-a1"));
}

TEST_F(FilesTest, ReplaceFileSetsTheExactModeBeforeRestrictingTheEmptyFile) {
  // This mask takes away even the owner's write bit: a file created with 0600 would get 0400. The
  // modes below come out exact only if they are set explicitly after creation.
  const mode_t old_mask = ::umask(0277);
  // The last mode, 0400, is read-only for the owner too, yet the data still gets in through the
  // descriptor opened before the mode was set.
  for (uint32_t mode : {0600u, 0644u, 0400u}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> seen;  // size and mode when the restriction ran
    ReplaceOutcome out = ReplaceFile(Path("secret"), "key material",
                                     {.mode = mode, .restrict = [&](const std::string& tmp) {
                                        // A size of 0 shows that the restriction runs before any
                                        // data is written, so the contents are never on disk under
                                        // wider access.
                                        seen.push_back(std::to_string(Stat(tmp).value().size));
                                        seen.push_back(std::to_string(ModeOf(tmp)));
                                        return Error();
                                      }});
    EXPECT_FALSE(out.error) << out.error.Message();
    // The modes are compared as decimal text, so 0600 appears as "384".
    EXPECT_THAT(seen, ElementsAre("0", std::to_string(mode)));
    EXPECT_EQ(ModeOf(Path("secret")), mode);
    EXPECT_EQ(ReadFile(Path("secret"), 100).value_or(""), "key material");
  }
  ::umask(old_mask);
}

TEST_F(FilesTest, ReplaceFileNeverWritesThroughALinkAtTheTarget) {
  const std::string outside = Path("outside");
  ASSERT_FALSE(WriteFileAtomic(outside, "not yours"));
  ASSERT_EQ(::symlink(outside.c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);

  // A replace puts a file of its own where the link was.
  ASSERT_FALSE(ReplaceFile(Path("link"), "new").error);
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and could not tell whether the link
  // is still there.
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(Path("link"), 100).value(), "new");
  EXPECT_EQ(ReadFile(outside, 100).value(), "not yours");

  // A creation finds the name taken, even by a link to nothing, and makes
  // nothing at the link's destination.
  ReplaceOutcome created = ReplaceFile(Path("dangling"), "new", {.keep_existing = true});
  EXPECT_EQ(created.failed, ReplaceStep::rename);
  EXPECT_EQ(ErrnoOf(created.error), EEXIST);
  EXPECT_FALSE(Exists(Path("nowhere")));
  EXPECT_THAT(Entries(), ElementsAre("dangling", "link", "outside"));
}

TEST_F(FilesTest, ReplaceFileFailuresNameTheirStepAndLeaveTheTarget) {
  struct Case {
    const char* name;
    std::string target;
    ReplaceOptions options;
    ReplaceStep failed;
    int err;  // the error number, 0 where the error is the restriction's own
    // Tells whether the clean-up of the temporary file failed, which is not the same as a file
    // being there. In the last case the hook has already removed it, so the clean-up finds nothing
    // and the flag is true although the folder holds no leftover.
    bool temp_left;
  };
  ASSERT_FALSE(MkdirAll(Path("folder")));
  ASSERT_FALSE(WriteFileAtomic(Path("kept"), "old"));
  const Case cases[] = {
      {"no folder", Path("none/file"), {}, ReplaceStep::create, ENOENT, false},
      {"restriction refused", Path("kept"),
       {.restrict = [](const std::string&) { return Error::New("denied"); }}, ReplaceStep::write, 0, false},
      {"target is a folder", Path("folder"), {}, ReplaceStep::rename, EISDIR, false},
      {"name already taken", Path("kept"), {.keep_existing = true}, ReplaceStep::rename, EEXIST, false},
      {"temporary file vanished", Path("kept"),
       {.closed = [](const std::string& tmp) { (void)RemoveFile(tmp); }}, ReplaceStep::rename, ENOENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceOutcome out = ReplaceFile(c.target, "new", c.options);
    EXPECT_EQ(out.failed, c.failed);
    EXPECT_FALSE(out.Replaced());
    EXPECT_EQ(out.temp_left, c.temp_left);
    if (c.err != 0) {
      EXPECT_EQ(ErrnoOf(out.error), c.err) << out.error.Message();
    } else {
      // The restriction's own error comes back as it was, with no path or step put before it; the
      // step is in out.failed.
      EXPECT_EQ(out.error.Message(), "denied");
    }
    EXPECT_EQ(ReadFile(Path("kept"), 100).value(), "old");
    EXPECT_THAT(Entries(), ElementsAre("folder", "kept"));
  }
}

TEST_F(FilesTest, ReplaceFileRetriesARenameRefusedForSharing) {
  // The seam stands in for an OS whose rename fails while another process
  // holds the target; here a folder in the way plays that part until the
  // first wait clears it.
  const std::string p = Path("held");
  int waits = 0;
  // The hook makes a folder at the target just before the rename, which then fails with EISDIR.
  // The first function calls that a sharing error, the second removes the folder in place of
  // waiting, and the next attempt succeeds: one wait in all.
  ReplaceOptions options{
      .closed = [&](const std::string&) { ASSERT_FALSE(MkdirAll(p)); },
      .sharing = {[](const Error& e) { return ErrnoOf(e) == EISDIR; },
                  [&](Duration) {
                    ++waits;
                    std::filesystem::remove(p);
                  }},
  };
  ReplaceOutcome out = ReplaceFile(p, "data", options);
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(ReadFile(p, 100).value(), "data");
  EXPECT_THAT(Entries(), ElementsAre("held"));
}

TEST_F(FilesTest, WriteFileExclusiveRefusesExistingFiles) {
  const std::string p = Path("key");
  ASSERT_FALSE(WriteFileExclusive(p, "first"));
  EXPECT_EQ(ModeOf(p), 0600u);
  Error again = WriteFileExclusive(p, "second");
  EXPECT_EQ(ErrnoOf(again), EEXIST);
  // The message names the open of the target itself: the file is created directly under its own
  // name, and a taken name is refused before anything is written.
  EXPECT_EQ(again.Message(), "open " + p + ": file exists");
  EXPECT_EQ(ReadFile(p, 100).value(), "first");

  ASSERT_FALSE(WriteFileExclusive(Path("pub"), "x", 0644));
  EXPECT_EQ(ModeOf(Path("pub")), 0644u);
}

TEST_F(FilesTest, MkdirAllCreatesOwnerOnlyParents) {
  // The doubled slash and the one at the end add no folder of their own: three are made, each with
  // mode 0700.
  const std::string deep = Path("a/b//c/");
  ASSERT_FALSE(MkdirAll(deep));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    auto info = Stat(Path(d)).value();
    EXPECT_TRUE(info.is_dir) << d;
    EXPECT_EQ(info.mode, 0700u) << d;
  }
  // Existing directories are fine and keep their mode.
  ASSERT_FALSE(Chmod(Path("a"), 0750));
  EXPECT_FALSE(MkdirAll(Path("a/b/c")));
  EXPECT_EQ(ModeOf(Path("a")), 0750u);

  ASSERT_FALSE(WriteFileAtomic(Path("file"), "x"));
  // A file in the way gives ENOTDIR, whether it is the last part of the path or one in the middle.
  EXPECT_EQ(ErrnoOf(MkdirAll(Path("file"))), ENOTDIR);
  EXPECT_EQ(ErrnoOf(MkdirAll(Path("file/sub"))), ENOTDIR);
  EXPECT_TRUE(MkdirAll(""));
}

TEST_F(FilesTest, RemoveRenameExists) {
  const std::string a = Path("a"), b = Path("b");
  ASSERT_FALSE(WriteFileAtomic(a, "x"));
  EXPECT_TRUE(Exists(a));
  ASSERT_FALSE(Rename(a, b));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(ReadFile(b, 10).value(), "x");

  Error rename_missing = Rename(a, b);
  EXPECT_EQ(ErrnoOf(rename_missing), ENOENT);
  EXPECT_EQ(rename_missing.Message(), "rename " + a + " " + b + ": no such file or directory");

  ASSERT_FALSE(RemoveFile(b));
  EXPECT_FALSE(Exists(b));
  Error gone = RemoveFile(b);
  EXPECT_EQ(ErrnoOf(gone), ENOENT);
  EXPECT_EQ(gone.Message(), "remove " + b + ": no such file or directory");
  // A directory is not removed as a file.
  EXPECT_TRUE(RemoveFile(dir_.path()));
  EXPECT_TRUE(Exists(dir_.path()));
}

TEST_F(FilesTest, StatDescribesTheFile) {
  const std::string p = Path("s");
  // The margin of 5 s on both sides allows for file times that are coarser than the clock or
  // slightly off from it.
  const Time before = Now() - std::chrono::seconds(5);
  ASSERT_FALSE(WriteFileAtomic(p, "12345", 0640));
  auto info = Stat(p).value();
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_FALSE(info.is_dir);
  EXPECT_GE(info.mtime, before);
  EXPECT_LE(info.mtime, Now() + std::chrono::seconds(5));

  ASSERT_EQ(::link(p.c_str(), Path("hard").c_str()), 0);
  // A hard link is a second name for the same file, so the two match. The file below has equal
  // contents, size and mode and still counts as another one.
  EXPECT_TRUE(SameFile(info, Stat(Path("hard")).value()));
  ASSERT_FALSE(WriteFileAtomic(Path("other"), "12345", 0640));
  EXPECT_FALSE(SameFile(info, Stat(Path("other")).value()));

  EXPECT_TRUE(Stat(dir_.path()).value().is_dir);
  EXPECT_EQ(ErrnoOf(Stat(Path("none")).error()), ENOENT);
}

TEST_F(FilesTest, ListFilesMatchesAndSorts) {
  for (const char* n : {"b.json", "a.json", "c.txt", ".hidden.json", "vastolin.log", "vastolin.log.1"})
    ASSERT_FALSE(WriteFileAtomic(Path(n), "x"));
  // The star also matches a leading dot, unlike in a shell, and the dot sorts before the letters.
  EXPECT_THAT(ListFiles(dir_.path(), "*.json").value(), ElementsAre(".hidden.json", "a.json", "b.json"));
  EXPECT_THAT(ListFiles(dir_.path(), "vastolin.log*").value(), ElementsAre("vastolin.log", "vastolin.log.1"));
  EXPECT_THAT(ListFiles(dir_.path(), "[ab].*").value(), ElementsAre("a.json", "b.json"));
  // A pattern without a match gives an empty list, while a folder that does not exist is an error.
  EXPECT_TRUE(ListFiles(dir_.path(), "*.yaml").value().empty());
  EXPECT_EQ(ErrnoOf(ListFiles(Path("none"), "*").error()), ENOENT);
}

// The seam stands in for an OS that reports sharing violations.
class RetrySharingTest : public ::testing::Test {
 protected:
  // Builds a SharingRetry with the given test for sharing errors and a wait that records its
  // length without sleeping, so the tests run at full speed and can count the waits.
  SharingRetry Seam(std::function<bool(const Error&)> is_sharing) {
    return SharingRetry{std::move(is_sharing), [this](Duration d) { sleeps.push_back(d); }};
  }
  std::vector<Duration> sleeps;
  int calls = 0;
};

TEST_F(RetrySharingTest, RunsOnceOnThisPlatform) {
  // EIO, EPIPE and EDOM carry the numbers of sharing errors elsewhere; here
  // they are ordinary failures.
  for (int e : {5, 32, 33, EACCES, EBUSY}) {
    calls = 0;
    Error err = RetrySharing([&] {
      ++calls;
      return OSError("rename a b", e);
    });
    EXPECT_EQ(calls, 1) << e;
    EXPECT_EQ(ErrnoOf(err), e);
  }
  calls = 0;
  EXPECT_FALSE(RetrySharing([&] {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 1);
}

TEST_F(RetrySharingTest, RetriesTenMoreTimesThenGivesUp) {
  const Error sharing = Error::New("sharing violation");
  Error err = RetrySharing(
      [&] {
        ++calls;
        // The sharing error is wrapped on purpose: the test for it uses Is, which finds it below
        // the added text.
        return Errorf("replace x: {}", sharing);
      },
      Seam([&](const Error& e) { return e.Is(sharing); }));
  // The first attempt and then the retries. There is a wait before each retry and none after the
  // last failure, so the waits equal the retries. The last error is returned as it came.
  EXPECT_EQ(calls, 1 + kSharingRetries);
  EXPECT_TRUE(err.Is(sharing));
  ASSERT_EQ(sleeps.size(), static_cast<size_t>(kSharingRetries));
  // The waits do not grow: ten of 40 ms put at most 400 ms of waiting on a caller.
  for (Duration d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(40));
}

TEST_F(RetrySharingTest, StopsAtSuccessOrAnotherError) {
  const Error sharing = Error::New("sharing violation");
  const Error other = Error::New("disk full");
  auto is_sharing = [&](const Error& e) { return e.Is(sharing); };

  // Two sharing errors and then success: three calls, with a wait between each pair.
  EXPECT_FALSE(RetrySharing([&] { return ++calls < 3 ? sharing : Error(); }, Seam(is_sharing)));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sleeps.size(), 2u);

  calls = 0;
  // The second call fails for another reason, which ends the loop at once and is returned
  // unchanged.
  Error err = RetrySharing([&] { return ++calls < 2 ? sharing : other; }, Seam(is_sharing));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(err.SameAs(other));
}

TEST_F(RetrySharingTest, DefaultWaitSleepsTheThread) {
  const Error sharing = Error::New("sharing violation");
  const auto start = std::chrono::steady_clock::now();
  // Without a wait function the thread really sleeps. Success on the third call means two waits of
  // 40 ms, hence the lower bound of 80 ms.
  EXPECT_FALSE(RetrySharing([&] { return ++calls < 3 ? sharing : Error(); },
                           SharingRetry{[&](const Error& e) { return e.Is(sharing); }, nullptr}));
  EXPECT_EQ(calls, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

}  // namespace
}  // namespace vastolin::base
