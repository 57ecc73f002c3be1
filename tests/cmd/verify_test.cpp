/*
 * Checks that a file verifies only with a matching Ed25519 signature in the .sig file beside it,
 * and pins the exact message of each kind of failure. The fixture writes such pairs into a
 * temporary folder and signs with its own key. The first tests call verifyArtifact with the raw
 * public key, for the signature and file rules. The last one calls runVerify with a key text, for
 * arguments, output and unusable keys.
 */
#include "cmd/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/flag_set.h"
#include "gateway/config/ranking_signer.h"

namespace vastolin::cmd {
namespace {

using namespace std::string_literals;
using gateway::testutil::RankingSigner;
using vastolin::testing::TempDir;

class VerifyTest : public ::testing::Test {
 protected:
  // The signature text is written exactly as given, so a case can pass a malformed one. With the
  // default name, each call replaces both files of the call before.
  std::string artifact(std::string_view data, const std::string& sigText, const std::string& name = "vastolin.tar") {
    const std::string p = dir_.Join(name);
    EXPECT_FALSE(base::WriteFileAtomic(p, data, 0644));
    EXPECT_FALSE(base::WriteFileAtomic(p + ".sig", sigText, 0644));
    return p;
  }
  // A release key text over the signer's public key.
  std::string keyText() const {
    // The comment lines in front make each successful run also show that the key reader skips
    // them.
    return "# Ed25519 public verification key: base64 of 32 bytes.\n# Never a private key.\n" +
           base::Base64Encode(signer_.publicKey()) + "\n";
  }

  TempDir dir_;
  RankingSigner signer_;
};

TEST_F(VerifyTest, ArtifactChecks) {
  // The s suffix keeps the zero byte and what follows it; a plain literal would end after the 13
  // bytes of "release bytes".
  const std::string data = "release bytes\x00\xff with nul"s;
  const std::string good = base::Base64Encode(signer_.sign(data));
  RankingSigner stranger;
  struct Case {
    std::string name;
    std::string data;
    std::string sigText;
    std::string error;  // after "artifact <path>"; empty: verifies
  };
  // The cases fall into two groups. A text that does not decode to exactly 64 bytes is rejected
  // for its form, with 63 and 65 testing both sides. A well-formed signature that does not fit the
  // data or the key fails verification. Blanks are accepted around the base64 but not inside it,
  // and the huge file is one byte over the limit.
  const std::vector<Case> cases = {
      {"good", data, good, ""},
      {"good with blanks around", data, "\n  " + good + "\r\n\n", ""},
      {"empty artifact", "", base::Base64Encode(signer_.sign("")), ""},
      {"tampered", data + "!", good, ": signature does not verify against the shipped release key"},
      {"other key", data, base::Base64Encode(stranger.sign(data)),
       ": signature does not verify against the shipped release key"},
      {"other bytes", data, base::Base64Encode(signer_.sign("other")),
       ": signature does not verify against the shipped release key"},
      {"63 bytes", data, base::Base64Encode(signer_.sign(data).substr(0, 63)),
       ": signature file is not a base64 ed25519 signature"},
      {"65 bytes", data, base::Base64Encode(signer_.sign(data) + "x"),
       ": signature file is not a base64 ed25519 signature"},
      {"not base64", data, "not*base64", ": signature file is not a base64 ed25519 signature"},
      {"blank inside", data, good.substr(0, 10) + " " + good.substr(10),
       ": signature file is not a base64 ed25519 signature"},
      {"empty signature file", data, "", ": signature file is not a base64 ed25519 signature"},
      {"huge signature file", data, std::string(kMaxSignatureFileBytes + 1, 'A'),
       ": signature file is not a base64 ed25519 signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = artifact(c.data, c.sigText);
    base::Error err = verifyArtifact(p, signer_.publicKey());
    // A successful check has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(err.Message(), c.error.empty() ? "" : "artifact " + p + c.error);
  }
}

TEST_F(VerifyTest, MissingFilesAreNamed) {
  const std::string lone = dir_.Join("unsigned.bin");
  ASSERT_FALSE(base::WriteFileAtomic(lone, "data", 0644));
  base::Error err = verifyArtifact(lone, signer_.publicKey());
  EXPECT_EQ(err.Message(),
            "artifact " + lone + " has no signature file: open " + lone + ".sig: no such file or directory");
  // The error number must survive the added text, so that callers can still recognise a missing
  // file.
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);

  // Here both the artifact and its signature are missing, and the artifact is the one reported.
  const std::string none = dir_.Join("none.bin");
  err = verifyArtifact(none, signer_.publicKey());
  EXPECT_EQ(err.Message(), "read artifact " + none + ": open " + none + ": no such file or directory");
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
}

struct Outcome {
  std::string error;
  std::string out;
  std::string err;
};
// Each call gets fresh streams, so its output can be compared whole. The returned error is kept
// apart from what was printed to err.
Outcome runVerifyWith(std::vector<std::string> args, std::string_view key) {
  std::ostringstream out, err;
  base::Error e = runVerify(args, out, err, key);
  return {e.Message(), out.str(), err.str()};
}

TEST_F(VerifyTest, CommandArgumentsAndKey) {
  const std::string usage = "usage: vastolin verify <artifact>   (expects <artifact>.sig beside it)";
  // A correctly signed pair, so each failure below comes from the arguments or the key.
  const std::string p = artifact("bytes", signer_.signatureText("bytes"));

  Outcome r = runVerifyWith({p}, keyText());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "verified: " + p + "\n");

  EXPECT_EQ(runVerifyWith({}, keyText()).error, usage);
  // Exactly one artifact is taken; a second is refused, not ignored.
  EXPECT_EQ(runVerifyWith({p, p}, keyText()).error, usage);
  // "--" ends the flags and is not counted as an argument.
  EXPECT_EQ(runVerifyWith({"--", p}, keyText()).out, "verified: " + p + "\n");
  // The command has no flags of its own.
  r = runVerifyWith({"--home", "/x", p}, keyText());
  EXPECT_EQ(r.error, "flag provided but not defined: --home");
  EXPECT_THAT(r.err, ::testing::HasSubstr("Usage of verify:"));
  EXPECT_EQ(r.out, "");

  // A broken key text fails before any file is read.
  EXPECT_EQ(runVerifyWith({p}, base::Base64Encode(std::string(64, 's'))).error,
            "release key file holds a 64-byte value: that is a PRIVATE key. Remove it from the repository and rotate it");
  // A text with nothing but comments counts as having no key, and that is an error rather than a
  // skipped check.
  EXPECT_EQ(runVerifyWith({p}, "# nothing\n").error,
            "no release verification key is shipped in this binary; refusing to verify against nothing");

  // Under the embedded release key, a file signed by anybody else fails.
  r = runVerifyWith({p}, gateway::releasePublicKeyFile());
  // The same file verified under the fixture's key above, so the key alone makes the difference.
  EXPECT_EQ(r.error, "artifact " + p + ": signature does not verify against the shipped release key");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vastolin::cmd
