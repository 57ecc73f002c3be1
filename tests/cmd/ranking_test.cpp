/*
 * Checks the ranking command and the ways a signed ranking reaches a home: installing it by hand,
 * adopting it from beside the executable, and carrying it along to a newly installed executable.
 * Each test signs small rankings with its own key and passes the matching public key text, so
 * acceptance depends on signature and version alone. Results are compared through printed text,
 * captured log lines and the full contents of a directory, which also reveals stray files. Where
 * no key is passed, the embedded release key applies and the test signer must be refused.
 */
#include "cmd/ranking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/executable_path.h"
#include "cmd/flag_set.h"
#include "base/log_capture.h"
#include "gateway/config/config.h"
#include "gateway/config/ranking_signer.h"

namespace vastolin::cmd {
namespace {

using gateway::embeddedRanking;
using gateway::testutil::RankingSigner;
using gateway::testutil::rankingJSON;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vastolin::testing::TempDir;

class RankingCommandTest : public ::testing::Test {
 protected:
  // The key file format allows comment lines; the Base64 line holds the public half of the
  // signer's key.
  std::string keyText() const { return "# test release key\n" + base::Base64Encode(signer_.publicKey()) + "\n"; }

  struct Outcome {
    std::string error;
    std::string out;
    std::string err;
  };
  Outcome ranking(std::vector<std::string> args, const std::string& key = "") {
    std::ostringstream out, err;
    // An empty key argument stands for the signer's own key, so these tests cannot pass a truly
    // empty key text. home_ is the default home that a --home flag overrides.
    base::Error e = runRanking(args, out, err, home_.path(), key.empty() ? keyText() : key);
    return {e.Message(), out.str(), err.str()};
  }

  // Writes a signed ranking of version into dir and answers its path.
  std::string signedRanking(const TempDir& dir, int version, std::string_view note = "") const {
    // The file name is fixed, so a second call for the same directory replaces the earlier ranking
    // and its signature.
    const std::string p = dir.Join("coding-ranking.json");
    signer_.writeSigned(p, rankingJSON(version, note));
    return p;
  }

  // Names and contents of the files in dir.
  static std::map<std::string, std::string> files(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With the error_code overload a directory that cannot be opened gives an empty map instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out[e.path().filename().string()] = *base::ReadFile(e.path().string(), 1 << 20);
    return out;
  }

  std::string embeddedShow() const {
    // Built from the embedded ranking itself, so a new built-in version needs no change in these
    // tests.
    return fmt::format("ranking version={} source=embedded families={}\n", embeddedRanking().Version,
                       embeddedRanking().Families.size());
  }

  TempDir home_;
  TempDir src_;
  RankingSigner signer_;
  vastolin::testing::LogCapture log_;
};

TEST_F(RankingCommandTest, UsageLines) {
  const std::string usage = "usage: vastolin ranking install <file> | show";
  const std::string installUsage = "usage: vastolin ranking install <file>   (expects <file>.sig beside it)";
  const std::string file = signedRanking(src_, 9);
  // The verb must come first and match in exact case, so "--home" in its place is an unknown verb.
  // Install wants exactly one file: in the "--home" row the path is the flag's value, which leaves
  // no file.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, usage},
      {{"frob"}, usage},
      {{"Show"}, usage},
      {{"--home", home_.path()}, usage},
      {{"install"}, installUsage},
      {{"install", "--home", home_.path()}, installUsage},
      {{"install", file, file}, installUsage},
      // Flags end at the file: what follows it is not read as flags.
      {{"install", file, "--home", home_.path()}, installUsage},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = ranking(args);
    EXPECT_EQ(r.error, want);
    EXPECT_EQ(r.out, "");
  }
  // None of the wrong calls may leave anything in the home, although some of them named a validly
  // signed file.
  EXPECT_THAT(files(home_.path()), IsEmpty());
}

TEST_F(RankingCommandTest, FlagAndKeyErrors) {
  Outcome r = ranking({"show", "--bogus"});
  EXPECT_EQ(r.error, "flag provided but not defined: --bogus");
  EXPECT_THAT(r.err, ::testing::HasSubstr("Usage of ranking show:\n  --home string\n        Vastolin machine home"));
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(ranking({"install", "-h"}).error, "flag: help requested");

  // The verifier is built before the verb is looked at.
  const std::string privateKey = base::Base64Encode(std::string(64, 'p'));
  // The decoded length gives it away: a 64-byte value is taken for a private key, whatever its
  // bytes. show would otherwise have worked.
  EXPECT_EQ(ranking({"show"}, privateKey).error,
            "release key file holds a 64-byte value: that is a PRIVATE key. Remove it from the repository and rotate it");
  // "frob" alone would give the usage line, so the key error proves which check comes first.
  EXPECT_EQ(ranking({"frob"}, "# only a comment\n").error,
            "no release verification key is shipped in this binary; refusing to verify against nothing");
  EXPECT_THAT(ranking({"show"}, "PRIVATE KEY\n").error, ::testing::HasSubstr("looks like PRIVATE key material"));
}

TEST_F(RankingCommandTest, ShowAndInstall) {
  // A fresh home shows the built-in ranking; further words are ignored.
  EXPECT_EQ(ranking({"show"}).out, embeddedShow());
  EXPECT_EQ(ranking({"show", "extra", "words"}).out, embeddedShow());

  const std::string file = signedRanking(src_, 7);
  Outcome r = ranking({"install", "--home", home_.path(), file});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "ranking version 7 installed\n");
  const auto installed = files(home_.path());
  // Ranking and signature arrive together and unchanged. The signature covers the exact bytes, so
  // reformatting the JSON on the way would break it.
  EXPECT_EQ(installed, (std::map<std::string, std::string>{
                           {"coding-ranking.json", rankingJSON(7)},
                           {"coding-ranking.json.sig", signer_.signatureText(rankingJSON(7))},
                       }));
  EXPECT_EQ(ranking({"show"}).out, "ranking version=7 source=installed families=1\n");
  // The flag parser also takes a single dash and the = form.
  EXPECT_EQ(ranking({"show", "-home=" + home_.path()}).out, "ranking version=7 source=installed families=1\n");

  // The same version again: refused, the home unchanged.
  const std::string again = signedRanking(src_, 7, "rewritten");
  r = ranking({"install", again});
  // The rewritten ranking is validly signed and differs in content, but only a higher version
  // number is accepted.
  EXPECT_EQ(r.error, "ranking not installed: version 7 is not higher than the version 7 in use");
  // Comparing names and contents also shows that the refused attempt left no backup or temporary
  // file.
  EXPECT_EQ(files(home_.path()), installed);

  // Unsigned and badly signed files are refused.
  TempDir other;
  const std::string unsignedFile = other.Join("coding-ranking.json");
  ASSERT_FALSE(base::WriteFileAtomic(unsignedFile, rankingJSON(8), 0644));
  EXPECT_THAT(ranking({"install", unsignedFile}).error,
              ::testing::StartsWith("ranking not installed: no signature file: "));
  RankingSigner stranger;
  // Writes the same path again, now with a signature that is well formed but comes from another
  // key, so the check gets past the missing-file case.
  stranger.writeSigned(unsignedFile, rankingJSON(8));
  EXPECT_EQ(ranking({"install", unsignedFile}).error,
            "ranking not installed: signature does not verify against the shipped release key");
  EXPECT_EQ(files(home_.path()), installed);

  // A newer one moves the installed pair to the backup.
  r = ranking({"install", signedRanking(src_, 8)});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.out, "ranking version 8 installed\n");
  // Version 8 has taken the main name, and version 7 lives on under .prev.
  EXPECT_EQ(files(home_.path()).at("coding-ranking.json.prev"), rankingJSON(7));
  EXPECT_EQ(ranking({"show"}).out, "ranking version=8 source=installed families=1\n");

  // Under the embedded release key the test signer's ranking is not trusted.
  EXPECT_EQ(ranking({"show"}, std::string(gateway::releasePublicKeyFile())).out, embeddedShow());
}

TEST_F(RankingCommandTest, InstallCreatesAMissingHome) {
  const std::string nested = home_.Join("a/b");
  Outcome r = ranking({"install", "--home", nested, signedRanking(src_, 5)});
  ASSERT_EQ(r.error, "");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // Masks off the file type bits that stat returns along with the permissions. The missing parent
  // a is created on the way.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::Stat(nested + "/coding-ranking.json")->mode, 0600u);
}

TEST_F(RankingCommandTest, UseRankingFromSetsTheSourceAndTheRankingInUse) {
  {
    // An installed ranking that is not newer than the built-in one is
    // refused with a log line; the built-in one serves.
    signer_.writeSigned(home_.Join("coding-ranking.json"), rankingJSON(static_cast<int>(embeddedRanking().Version)));
    gateway::Config cfg;
    cfg.ConsoleHome = home_.path();
    // A refused ranking is not an error to the caller: the call succeeds and the refusal appears
    // only in the log.
    ASSERT_FALSE(useRankingFrom(cfg, home_.path(), keyText()));
    EXPECT_THAT(log_.take(), ElementsAre(fmt::format("installed ranking refused (not_newer); using version={} "
                                                     "source=embedded",
                                                     embeddedRanking().Version)));
    ASSERT_TRUE(cfg.rankings->source());
    auto inUse = cfg.rankings->inUse(cfg.ConsoleHome, cfg.seams.nowSeam);
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->Source, "embedded");
    EXPECT_EQ(inUse->Version, embeddedRanking().Version);
  }
  {
    signer_.writeSigned(home_.Join("coding-ranking.json"), rankingJSON(40));
    gateway::Config cfg;
    // ConsoleHome is left unset in this cfg, so the version 40 found below comes from the home
    // handed to useRankingFrom.
    ASSERT_FALSE(useRankingFrom(cfg, home_.path(), keyText()));
    EXPECT_THAT(log_.take(), IsEmpty());
    auto inUse = cfg.rankings->inUse(cfg.ConsoleHome, cfg.seams.nowSeam);
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->Version, 40);
    EXPECT_EQ(inUse->Source, "installed");
    // The source answers what the home holds at each call.
    signer_.writeSigned(home_.Join("coding-ranking.json"), rankingJSON(41));
    // The first call fetches the stored function and the second runs it. It reads the home anew,
    // so version 41 appears without another useRankingFrom.
    EXPECT_EQ(cfg.rankings->source()().Version, 41);
  }
  {
    // Only a broken release key fails, and then nothing is set.
    gateway::Config cfg;
    EXPECT_EQ(useRankingFrom(cfg, home_.path(), "# none\n").Message(),
              "no release verification key is shipped in this binary; refusing to verify against nothing");
    EXPECT_FALSE(cfg.rankings->source());
    EXPECT_FALSE(cfg.rankings->inUse(cfg.ConsoleHome, cfg.seams.nowSeam));
  }
}

TEST_F(RankingCommandTest, AdoptionBesideTheExecutable) {
  auto verify = releaseVerifier(keyText());
  ASSERT_TRUE(verify);

  // Nothing beside the executable: nothing happens.
  adoptRanking(src_.path(), home_.path(), *verify);
  EXPECT_THAT(log_.take(), IsEmpty());
  EXPECT_THAT(files(home_.path()), IsEmpty());

  signedRanking(src_, 12);
  adoptRanking(src_.path(), home_.path(), *verify);
  EXPECT_THAT(log_.take(), ElementsAre("ranking version 12 adopted from beside the binary"));
  // Resolving from the home alone gives 12, so adoption really installed the file there and did
  // not just log it.
  EXPECT_EQ(gateway::ResolveRanking(home_.path(), *verify).Version, 12);

  // The next start finds the same file not newer.
  adoptRanking(src_.path(), home_.path(), *verify);
  EXPECT_THAT(log_.take(), ElementsAre("ranking beside the binary not adopted: ranking not installed: version 12 "
                                       "is not higher than the version 12 in use"));

  // An unsigned ranking is logged as not adopted.
  TempDir bare;
  ASSERT_FALSE(base::WriteFileAtomic(bare.Join("coding-ranking.json"), rankingJSON(20), 0644));
  // Version 20 is higher than 12, so the missing signature is the only reason left to refuse it.
  adoptRanking(bare.path(), home_.path(), *verify);
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ranking beside the binary not adopted: ranking not installed: no "
                                              "signature file: "));
  EXPECT_EQ(gateway::ResolveRanking(home_.path(), *verify).Version, 12);
}

TEST_F(RankingCommandTest, AdoptionBesideThisExecutableUsesTheEmbeddedKey) {
  // The running executable is this test binary: a ranking placed beside it
  // is found, and judged under the embedded release key, which the test
  // signer's signature does not satisfy.
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  const std::string dir = std::filesystem::path(*exe).parent_path().string();
  // Cleans up on every way out of the test, including a failed ASSERT, so no ranking stays beside
  // the binary for later runs. It is set up before the files are written, and the error_code form
  // keeps the destructor from throwing.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(dir + "/coding-ranking.json", ec);
      std::filesystem::remove(dir + "/coding-ranking.json.sig", ec);
    }
  } remove{dir};
  signer_.writeSigned(dir + "/coding-ranking.json", rankingJSON(30));

  // Takes no key argument, so the embedded key decides. The logged refusal also proves that the
  // file beside the binary was found.
  adoptRankingBesideBinary(home_.path());
  EXPECT_THAT(log_.take(), ElementsAre("ranking beside the binary not adopted: ranking not installed: signature "
                                       "does not verify against the shipped release key"));
  EXPECT_THAT(files(home_.path()), IsEmpty());
}

TEST_F(RankingCommandTest, CarryRankingToTheInstalledExecutable) {
  TempDir dst;
  // Neither executable is ever created: the paths only tell carryRanking which two directories to
  // use.
  const std::string srcExe = src_.Join("vastolin");
  const std::string dstExe = dst.Join("vastolin");

  // No ranking: nothing is copied.
  carryRanking(srcExe, dstExe);
  EXPECT_THAT(files(dst.path()), IsEmpty());

  // A ranking without a signature: only the ranking.
  ASSERT_FALSE(base::WriteFileAtomic(src_.Join("coding-ranking.json"), rankingJSON(3), 0600));
  carryRanking(srcExe, dstExe);
  EXPECT_EQ(files(dst.path()), (std::map<std::string, std::string>{{"coding-ranking.json", rankingJSON(3)}}));
  // The source has mode 0600, so 0644 is set by the copy and not taken over from the source.
  EXPECT_EQ(base::Stat(dst.Join("coding-ranking.json"))->mode, 0644u);

  // Both, byte for byte.
  signedRanking(src_, 4);
  carryRanking(srcExe, dstExe);
  // Version 4 overwrites the version 3 copied before, and its signature now comes along.
  EXPECT_EQ(files(dst.path()), files(src_.path()));
  EXPECT_EQ(base::Stat(dst.Join("coding-ranking.json.sig"))->mode, 0644u);

  // A destination that cannot be written is ignored.
  carryRanking(srcExe, dst.Join("missing/vastolin"));
}

TEST_F(RankingCommandTest, StatusVerifierDefaultsToTheEmbeddedKey) {
  auto verify = statusRankingVerifier();
  ASSERT_TRUE(verify) << verify.error().Message();
  // The signature is genuine but made with the test key, so the default hook must answer false.
  EXPECT_FALSE((*verify)("data", signer_.sign("data")));
  auto shipped = releaseVerifier();
  ASSERT_TRUE(shipped);
}

}  // namespace
}  // namespace vastolin::cmd
