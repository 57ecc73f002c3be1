/*
 * Exercises how a signed ranking file is read, checked, chosen and installed, using real files in
 * temporary directories. A ranking is a JSON file whose signature lies beside it under the same
 * path plus ".sig". The installed pair and a ".prev" backup pair live in a home directory, and a
 * new pair comes from a separate source directory. To be used, a file must pass the size,
 * signature and content checks and have a version above the built-in one, which is 2 here, so the
 * version numbers in the cases are chosen around 2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "gateway/config/coding_ranking.h"
#include "gateway/config/ranking_signer.h"

namespace vastolin::gateway {
namespace {

using testutil::RankingSigner;
using testutil::rankingJSON;
using vastolin::testing::TempDir;

// Gives each test its own home and source directory and one signing key, so no test sees files
// left by another.
class RankingFileTest : public ::testing::Test {
 protected:
  std::string installed() const { return home_.Join("coding-ranking.json"); }
  std::string backup() const { return home_.Join("coding-ranking.json.prev"); }
  std::string source() const { return src_.Join("coding-ranking.json"); }

  // The assertion returns from this helper only, not from the calling test, which runs on with the
  // failure recorded.
  void write(const std::string& path, std::string_view data) const {
    ASSERT_FALSE(base::WriteFileAtomic(path, data, 0644));
  }
  std::string read(const std::string& path) const {
    // The 4 MiB bound lies above the 1 MiB ranking limit, so oversized test files can still be
    // read back. A failed read yields the error text in angle brackets, which then shows up in the
    // failed comparison.
    auto got = base::ReadFile(path, 4 << 20);
    return got ? *got : "<" + got.error().Message() + ">";
  }
  // The names and contents of every file in the home.
  std::map<std::string, std::string> homeFiles() const {
    // The map sorts by name, so the unspecified order of directory iteration doesn't affect
    // comparisons. Comparing the whole map also catches stray files, such as a temporary one left
    // behind.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(home_.path()))
      files[e.path().filename().string()] = e.is_regular_file() ? read(e.path().string()) : "<dir>";
    return files;
  }
  uint32_t mode(const std::string& path) const {
    auto info = base::Stat(path);
    // A failed stat gives 0, which can't equal the modes the tests expect.
    return info ? info->mode : 0;
  }

  TempDir home_;
  TempDir src_;
  RankingSigner signer_;
  // Must stay declared after signer_: members are initialised in declaration order, and this one
  // is built from the signer.
  RankingVerifier verify_ = signer_.verifier();
};

// The limit is inclusive: 1048576 bytes are returned in full and 1048577 are refused. The reader
// looks at size only, so a run of x's will do as content.
TEST_F(RankingFileTest, ReadIsBoundedAtOneMebibyte) {
  write(installed(), std::string(MaxRankingBytes, 'x'));
  auto exact = readRankingFile(installed());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), MaxRankingBytes);

  write(installed(), std::string(MaxRankingBytes + 1, 'x'));
  auto over = readRankingFile(installed());
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(errRankingTooLarge));
  EXPECT_EQ(over.error().Message(), "ranking file is too large (more than 1048576 bytes)");

  auto missing = readRankingFile(home_.Join("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().Message(), "open " + home_.Join("nothing") + ": no such file or directory");
}

TEST_F(RankingFileTest, LoadSignedMessages) {
  // Nothing is installed yet, but the error names the verifier and not the absent file, so the
  // verifier is checked first.
  EXPECT_EQ(loadSigned(installed(), nullptr).error().Message(), "no verifier");

  write(installed(), rankingJSON(5));
  auto unsignedFile = loadSigned(installed(), verify_);
  ASSERT_FALSE(unsignedFile);
  EXPECT_EQ(unsignedFile.error().Message(), "no signature file: unsigned");
  EXPECT_TRUE(unsignedFile.error().Is(errRankingUnsigned));
  // One error answers to both the unsigned sentinel and the ENOENT beneath it, so callers can test
  // for either.
  EXPECT_EQ(base::ErrnoOf(unsignedFile.error()), ENOENT);

  // The signature is genuine here, so the refusal can only come from the content.
  signer_.writeSigned(installed(), R"({"version": 0, "families": []})");
  auto invalid = loadSigned(installed(), verify_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(),
            "invalid: coding ranking: needs a version of at least 1 and at least one family");
  EXPECT_TRUE(invalid.error().Is(errRankingInvalid));

  // Surrounding white space of the signature text is ignored.
  write(installed(), rankingJSON(5));
  write(installed() + ".sig", " \n\t" + signer_.signatureText(rankingJSON(5)) + "\r\n\n");
  auto good = loadSigned(installed(), verify_);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->Version, 5);
  EXPECT_EQ(good->Source, "installed");
  EXPECT_EQ(good->Families.at(0).Name, "Alpha One");
}

TEST_F(RankingFileTest, RefusalCategories) {
  const std::string sig = installed() + ".sig";
  RankingSigner stranger;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  // An empty result means there is nothing to report: either no file is installed or it can be
  // used. Version 3 passes because it is above the built-in 2, while 2 and 1 both give
  // "not_newer".
  const std::vector<Case> cases = {
      {"no file", [] {}, ""},
      {"newer", [&] { signer_.writeSigned(installed(), rankingJSON(3)); }, ""},
      {"ranking exactly at the limit",
       [&] {
         std::string padded = rankingJSON(3);
         // Trailing spaces keep the JSON valid, and they are signed too, so size is the only thing
         // that differs between this case and the next.
         padded.resize(MaxRankingBytes, ' ');
         signer_.writeSigned(installed(), padded);
       },
       ""},
      {"ranking too large",
       [&] {
         std::string padded = rankingJSON(3);
         padded.resize(MaxRankingBytes + 1, ' ');
         signer_.writeSigned(installed(), padded);
       },
       "too_large"},
      {"signature too large",
       [&] {
         signer_.writeSigned(installed(), rankingJSON(3));
         // Outer white space of a signature is normally ignored, but the size limit applies to the
         // raw file, so this padding is refused before any trimming could help.
         write(sig, signer_.signatureText(rankingJSON(3)) + std::string(MaxRankingBytes, ' '));
       },
       "too_large"},
      {"no signature", [&] { write(installed(), rankingJSON(3)); }, "unsigned"},
      {"signature not base64",
       [&] {
         write(installed(), rankingJSON(3));
         write(sig, "not base64!");
       },
       "signature"},
      {"signature of other bytes",
       [&] {
         write(installed(), rankingJSON(3));
         // A genuine signature by the right key, but made over version 4 while the file holds
         // version 3.
         write(sig, signer_.signatureText(rankingJSON(4)));
       },
       "signature"},
      {"signature by another key", [&] { stranger.writeSigned(installed(), rankingJSON(3)); }, "signature"},
      {"signature of 63 bytes",
       [&] {
         write(installed(), rankingJSON(3));
         // Proper base64 of a signature one byte short, so decoding works and the refusal comes
         // from the signature itself.
         write(sig, base::Base64Encode(signer_.sign(rankingJSON(3)).substr(0, 63)));
       },
       "signature"},
      {"invalid", [&] { signer_.writeSigned(installed(), R"({"version": 3})"); }, "invalid"},
      {"not json", [&] { signer_.writeSigned(installed(), "version 3"); }, "invalid"},
      {"not newer", [&] { signer_.writeSigned(installed(), rankingJSON(2)); }, "not_newer"},
      {"older", [&] { signer_.writeSigned(installed(), rankingJSON(1)); }, "not_newer"},
      {"a directory",
       [&] {
         std::filesystem::create_directory(installed());
         // The signature file is there so that the result can't be put down to a missing
         // signature.
         write(sig, signer_.signatureText(""));
       },
       "unreadable"},
  };
  for (const Case& c : cases) {
    // Clears whatever the previous case left at both paths, be it a file, a directory or nothing,
    // so that each case starts from the same state.
    std::filesystem::remove_all(installed());
    std::filesystem::remove_all(sig);
    c.arrange();
    EXPECT_EQ(RankingRefusal(home_.path(), verify_), c.want) << c.name;
  }

  // The backup plays no part; a missing verifier is "unreadable".
  std::filesystem::remove_all(installed());
  signer_.writeSigned(backup(), "broken");
  EXPECT_EQ(RankingRefusal(home_.path(), verify_), "");
  // The same pair gives "" with a verifier, as the "newer" case shows, so the null verifier alone
  // accounts for the result.
  signer_.writeSigned(installed(), rankingJSON(3));
  EXPECT_EQ(RankingRefusal(home_.path(), nullptr), "unreadable");
}

TEST_F(RankingFileTest, ResolveChoosesInstalledThenBackupThenBuiltIn) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int64_t version;
    std::string source;
  };
  // A ranking taken from the backup also reports "installed" as its source. With version 2
  // installed and 4 in the backup, 2 is not above the built-in 2, so 4 is chosen. With an unsigned
  // 9 and a backup of 1, neither qualifies and the built-in 2 serves.
  const std::vector<Case> cases = {
      {"empty home", [] {}, 2, "embedded"},
      {"installed newer", [&] { signer_.writeSigned(installed(), rankingJSON(3)); }, 3, "installed"},
      {"installed equal, no backup", [&] { signer_.writeSigned(installed(), rankingJSON(2)); }, 2, "embedded"},
      {"installed equal, backup newer",
       [&] {
         signer_.writeSigned(installed(), rankingJSON(2));
         signer_.writeSigned(backup(), rankingJSON(4));
       },
       4, "installed"},
      {"installed unsigned, backup newer",
       [&] {
         write(installed(), rankingJSON(9));
         signer_.writeSigned(backup(), rankingJSON(4));
       },
       4, "installed"},
      // The first file that qualifies wins, not the highest version.
      {"installed newer, backup newer still",
       [&] {
         signer_.writeSigned(installed(), rankingJSON(5));
         signer_.writeSigned(backup(), rankingJSON(8));
       },
       5, "installed"},
      {"both refused",
       [&] {
         write(installed(), rankingJSON(9));
         signer_.writeSigned(backup(), rankingJSON(1));
       },
       2, "embedded"},
  };
  for (const Case& c : cases) {
    // The signatures must go as well: one left from the case before would turn the unsigned case
    // into one with a wrong signature.
    for (const std::string& p : {installed(), backup()}) {
      std::filesystem::remove(p);
      std::filesystem::remove(p + ".sig");
    }
    c.arrange();
    const CodingRanking got = ResolveRanking(home_.path(), verify_);
    EXPECT_EQ(got.Version, c.version) << c.name;
    EXPECT_EQ(got.Source, c.source) << c.name;
  }
  // Without a verifier only the built-in ranking can serve.
  signer_.writeSigned(installed(), rankingJSON(3));
  EXPECT_EQ(ResolveRanking(home_.path(), nullptr), embeddedRanking());
}

TEST_F(RankingFileTest, InstallIntoFreshHomeCreatesItOwnerOnly) {
  // Neither "a" nor "b" exists yet, so the install has to create the parent directory too.
  const std::string home = home_.Join("a/b");
  signer_.writeSigned(source(), rankingJSON(3));
  auto got = InstallRanking(home, source(), verify_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Version, 3);
  EXPECT_EQ(got->Source, "installed");
  EXPECT_EQ(mode(home), 0700u);
  EXPECT_EQ(mode(home + "/coding-ranking.json"), 0600u);
  EXPECT_EQ(mode(home + "/coding-ranking.json.sig"), 0600u);
  EXPECT_EQ(read(home + "/coding-ranking.json"), read(source()));
  EXPECT_EQ(read(home + "/coding-ranking.json.sig"), read(source() + ".sig"));
  // There was no earlier pair to keep, so no backup appears.
  EXPECT_FALSE(base::Exists(home + "/coding-ranking.json.prev"));
  EXPECT_EQ(ResolveRanking(home, verify_).Version, 3);
}

TEST_F(RankingFileTest, InstallOverValidPairMovesItToTheBackupPair) {
  // The second argument makes the contents differ, so the comparison below can tell the three
  // rankings apart.
  signer_.writeSigned(backup(), rankingJSON(1, "old backup"));
  signer_.writeSigned(installed(), rankingJSON(3, "in use"));
  // Taken before the install, which moves these files away.
  const std::string inUse = read(installed());
  const std::string inUseSig = read(installed() + ".sig");

  signer_.writeSigned(source(), rankingJSON(4, "new"));
  auto got = InstallRanking(home_.path(), source(), verify_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Version, 4);
  // Version 3 and its signature have replaced the old backup of version 1, and the home holds
  // exactly these two pairs. Only one earlier ranking is kept.
  EXPECT_EQ(homeFiles(), (std::map<std::string, std::string>{
                             {"coding-ranking.json", read(source())},
                             {"coding-ranking.json.sig", read(source() + ".sig")},
                             {"coding-ranking.json.prev", inUse},
                             {"coding-ranking.json.prev.sig", inUseSig},
                         }));
  EXPECT_EQ(ResolveRanking(home_.path(), verify_).Version, 4);
}

TEST_F(RankingFileTest, InstallOverRefusedFileOverwritesWithoutBackup) {
  // Signed and valid but of a lower version: still backed up.
  signer_.writeSigned(installed(), rankingJSON(1));
  // Version 1 is installed but the built-in 2 is in use, so 3 is high enough. Being backed up
  // depends on a valid signature and content, not on being the ranking in use.
  signer_.writeSigned(source(), rankingJSON(3));
  ASSERT_TRUE(InstallRanking(home_.path(), source(), verify_));
  EXPECT_EQ(read(backup()), rankingJSON(1));

  // Unsigned: overwritten, and the earlier backup stays as it was.
  write(installed(), rankingJSON(7, "unsigned"));
  // The install above left a signature for version 3 here; it has to go for the file to count as
  // unsigned.
  std::filesystem::remove(installed() + ".sig");
  signer_.writeSigned(source(), rankingJSON(4));
  // The unsigned 7 doesn't count as the version in use, and the backup of 1 is below the built-in
  // 2. The new 4 is therefore measured against 2 and accepted.
  ASSERT_TRUE(InstallRanking(home_.path(), source(), verify_));
  EXPECT_EQ(homeFiles(), (std::map<std::string, std::string>{
                             {"coding-ranking.json", rankingJSON(4)},
                             {"coding-ranking.json.sig", signer_.signatureText(rankingJSON(4))},
                             {"coding-ranking.json.prev", rankingJSON(1)},
                             {"coding-ranking.json.prev.sig", signer_.signatureText(rankingJSON(1))},
                         }));
}

TEST_F(RankingFileTest, RefusedInstallsLeaveTheHomeUntouched) {
  // Version 3 is the one to beat: the cases with 9 would be high enough and fail for other
  // reasons.
  signer_.writeSigned(installed(), rankingJSON(3));
  const auto before = homeFiles();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    // Null where the refusal is about the version; those cases are checked by message alone.
    const base::Error* sentinel;
  };
  const std::vector<Case> cases = {
      {"same version", [&] { signer_.writeSigned(source(), rankingJSON(3, "other")); },
       "ranking not installed: version 3 is not higher than the version 3 in use", nullptr},
      {"lower version", [&] { signer_.writeSigned(source(), rankingJSON(2)); },
       "ranking not installed: version 2 is not higher than the version 3 in use", nullptr},
      {"unsigned", [&] { write(source(), rankingJSON(9)); }, "ranking not installed: no signature file: unsigned",
       &errRankingUnsigned},
      {"bad signature",
       [&] {
         write(source(), rankingJSON(9));
         write(source() + ".sig", signer_.signatureText(rankingJSON(8)));
       },
       "ranking not installed: signature does not verify against the shipped release key", &errRankingSignature},
      {"invalid", [&] { signer_.writeSigned(source(), R"({"version": 9, "families": [{"name": "x"}]})"); },
       "ranking not installed: invalid: coding ranking: family 1 has no name or no match", &errRankingInvalid},
      {"too large",
       [&] {
         std::string padded = rankingJSON(9);
         padded.resize(MaxRankingBytes + 1, ' ');
         signer_.writeSigned(source(), padded);
       },
       "ranking not installed: ranking file is too large (more than 1048576 bytes)", &errRankingTooLarge},
  };
  for (const Case& c : cases) {
    // Both files go, since the unsigned case would otherwise find the signature written by the
    // case before it.
    std::filesystem::remove(source());
    std::filesystem::remove(source() + ".sig");
    c.arrange();
    auto got = InstallRanking(home_.path(), source(), verify_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(got.error().Is(*c.sentinel)) << c.name;
    }
    // Compared after each case, so a refused install that wrote or moved something is pinned to
    // the case that did it.
    EXPECT_EQ(homeFiles(), before) << c.name;
  }

  // On an empty home the built-in ranking is the one in use.
  TempDir empty;
  signer_.writeSigned(source(), rankingJSON(2));
  auto got = InstallRanking(empty.path(), source(), verify_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ranking not installed: version 2 is not higher than the version 2 in use");
  // A refused install leaves nothing behind, not even a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

// The file is replaced by another validly signed ranking between the check
// and the write: the version compared must be the version written.
TEST_F(RankingFileTest, InstallRefusesAFileReplacedDuringTheInstall) {
  signer_.writeSigned(installed(), rankingJSON(3));
  const auto before = homeFiles();
  signer_.writeSigned(source(), rankingJSON(4));

  int calls = 0;
  // The verifier serves as a hook into the middle of the install. It judges the original bytes
  // first and swaps the source afterwards, so the first check passes for version 4 and a later
  // read finds 50. This relies on the first call being for the source file: otherwise the swap
  // would come before the source was read, and nothing would change midway.
  RankingVerifier swapping = [&](std::string_view file, std::string_view signature) {
    const bool ok = verify_(file, signature);
    if (++calls == 1) signer_.writeSigned(source(), rankingJSON(50, "swapped in"));
    return ok;
  };
  auto got = InstallRanking(home_.path(), source(), swapping);
  ASSERT_FALSE(got);
  // Version 50 is validly signed and higher than 3, so it would pass on its own. It is refused
  // because it is not what was checked first.
  EXPECT_EQ(got.error().Message(), "ranking not installed: the file changed while being installed");
  EXPECT_EQ(homeFiles(), before);

  // A signature that no longer verifies is refused the same way.
  signer_.writeSigned(source(), rankingJSON(4));
  // Both hooks share this counter, so it must be reset or the second one would never fire.
  calls = 0;
  RankingVerifier breaking = [&](std::string_view file, std::string_view signature) {
    const bool ok = verify_(file, signature);
    // Only the signature changes this time; the ranking bytes stay as they were checked.
    if (++calls == 1) write(source() + ".sig", "AAAA");
    return ok;
  };
  got = InstallRanking(home_.path(), source(), breaking);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ranking not installed: the file changed while being installed");
  EXPECT_EQ(homeFiles(), before);
}

TEST_F(RankingFileTest, FailedBackupKeepsTheRankingInUse) {
  signer_.writeSigned(installed(), rankingJSON(3));
  const std::string inUse = read(installed());
  signer_.writeSigned(source(), rankingJSON(4));

  // A non-empty directory where the backup of the signature goes: the
  // ranking file is moved back.
  std::filesystem::create_directories(backup() + ".sig/x");
  auto got = InstallRanking(home_.path(), source(), verify_);
  ASSERT_FALSE(got);
  // Only the start is compared, because the rest carries temporary paths and the system's own
  // error text.
  EXPECT_TRUE(got.error().Message().starts_with("ranking not installed: backup of the signature in use failed: rename "))
      << got.error().Message();
  EXPECT_EQ(read(installed()), inUse);
  EXPECT_FALSE(base::Exists(backup()));
  // Getting 3 shows that the signature is still in place too; without it the file would be refused
  // and the built-in 2 returned.
  EXPECT_EQ(ResolveRanking(home_.path(), verify_).Version, 3);

  // Clears the first obstacle so that the next failure can come only from moving the ranking file,
  // the earlier of the two steps. Nothing has been moved by then, so there is nothing to put back.
  std::filesystem::remove_all(backup() + ".sig");
  std::filesystem::create_directories(backup() + "/x");
  got = InstallRanking(home_.path(), source(), verify_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("ranking not installed: backup of the ranking in use failed: rename "))
      << got.error().Message();
  EXPECT_EQ(read(installed()), inUse);
  EXPECT_EQ(ResolveRanking(home_.path(), verify_).Version, 3);
}

}  // namespace
}  // namespace vastolin::gateway
