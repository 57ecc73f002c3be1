/*
 * Runs the sweep command against a fake provider and checks which models are probed, with which
 * key, and what is left in the home. The fixture writes a catalog and a key file, and the fake
 * server notes the model and authorization of each probe for the tests to compare. The cases cover
 * the built-in ranking, one installed in the home, a home held by a live service, and bad flags or
 * a missing catalog. One failure case goes through run; the others call runSweep with a release
 * key made from the fixture's signer.
 */
#include "cmd/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/fake_upstream.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"
#include "cmd/dispatch.h"
#include "cmd/instance.h"
#include "gateway/capabilities/capabilities.h"
#include "gateway/capabilities/capabilities_file.h"
#include "gateway/config/ranking_signer.h"
#include "net/fake_server.h"

namespace vastolin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using vastolin::testing::TempDir;

// A completion that answers with a call of the tool instead of text; the first test expects it to
// be recorded as support for tools.
constexpr std::string_view kToolCallAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
    R"("function":{"name":"vastolin_probe","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":31,"completion_tokens":6}})";

// A home whose one provider lists a free model, a model of the family
// "alpha 1", one of no family and an embedding model, and calls the tool
// for every model it is asked.
class SweepCommandTest : public ::testing::Test {
 protected:
  SweepCommandTest()
      : upstream_([this](net::ResponseWriter& w, const ai::testing::SeenRequest& seen) {
          // Model listings are answered before anything is noted, so asked_ holds probes only.
          if (seen.path.ends_with("/models")) {
            ai::testing::WriteReply(w, 200, "application/json",
                                    R"({"data":[{"id":"vendor/alpha-1"},{"id":"unranked-model"},)"
                                    R"({"id":"text-embedding-3"},{"id":"vendor/x:free"}]})");
            return;
          }
          // Parsing without exceptions gives a discarded value for a bad body. That is no object,
          // so it is noted as "?" and fails the comparison in the test instead of throwing inside
          // the handler.
          auto body = nlohmann::json::parse(seen.body, nullptr, false);
          {
            std::lock_guard lock(mu_);
            asked_.push_back(body.is_object() ? body.value("model", "") + " " + seen.headers.Get("Authorization")
                                              : "?");
          }
          ai::testing::WriteReply(w, 200, "application/json", kToolCallAnswer);
        }) {}

  // The catalog can only be written now, since base_url needs the address of the running server.
  // It names LAB_KEY, and keys.env gives the value, which is how "Bearer lab-secret" reaches the
  // provider.
  void SetUp() override {
    const std::string yaml = fmt::format(
        "probe_min_interval_ms: -1\nproviders:\n  - name: lab\n    base_url: {}\n    api_key_env: LAB_KEY\n"
        "    enabled: true\n",
        upstream_.URL("/v1"));
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join("ai.yaml"), yaml, 0600));
    ASSERT_FALSE(base::WriteFileAtomic(home_.Join("keys.env"), "LAB_KEY=lab-secret\n", 0600));
  }

  // The key belongs to signer_, so a ranking signed by signer_ verifies against it.
  std::string keyText() const { return "# test release key\n" + base::Base64Encode(signer_.publicKey()) + "\n"; }

  // Both streams start empty for each sweep, but asked_ keeps growing: a test that sweeps twice
  // must clear it in between. The fixture's home is passed as the one to use when no --home is
  // given.
  base::Error sweep(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return runSweep(args, out_, err_, home_.path(), keyText());
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Reads the file into a new object, so the tests see what was saved and not what the command
  // held in memory.
  std::unique_ptr<gateway::toolCapabilities> recorded() {
    auto caps = std::make_unique<gateway::toolCapabilities>(home_.Join(std::string(gateway::kCapabilitiesFileName)));
    EXPECT_FALSE(caps->load());
    return caps;
  }

  vastolin::testing::LogCapture log_;
  TempDir home_;
  gateway::testutil::RankingSigner signer_;
  std::ostringstream out_, err_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  // Declared last on purpose of order: its handler uses mu_ and asked_, which are therefore built
  // before it and destroyed after it.
  ai::testing::FakeUpstream upstream_;
};

TEST_F(SweepCommandTest, SweepsTheHomesProvidersOnceWithTheBuiltInRanking) {
  ASSERT_FALSE(sweep({}));
  EXPECT_EQ(out_.str(), "sweep finished: 1 probe calls\n");
  // Only the free model is a candidate of the built-in ranking.
  EXPECT_THAT(asked(), UnorderedElementsAre("vendor/x:free Bearer lab-secret"));
  auto caps = recorded();
  EXPECT_TRUE(caps->verdicts().isKnownSupported("lab", "vendor/x:free"));
  EXPECT_TRUE(caps->probes().lastSweep().has_value());
  EXPECT_TRUE(caps->probes().nextSweep().has_value());
}

TEST_F(SweepCommandTest, SweepsTheCandidatesOfTheRankingInstalledInTheHome) {
  // With this ranking vendor/alpha-1 becomes a candidate beside the free model, hence two probes.
  // The model of no family and the embedding model are still left out.
  signer_.writeSigned(home_.Join("coding-ranking.json"), gateway::testutil::rankingJSON(50));
  const std::string other = home_.path() + "/elsewhere";
  ASSERT_FALSE(base::MkdirAll(other, 0700));
  // Only the catalog and the key are copied, not the ranking. A sweep of this home therefore makes
  // one probe instead of two, which tells the homes apart.
  for (const char* f : {"ai.yaml", "keys.env"}) {
    auto text = base::ReadFile(home_.Join(f), 1 << 20);
    ASSERT_TRUE(text.has_value());
    ASSERT_FALSE(base::WriteFileAtomic(other + "/" + f, *text, 0600));
  }
  ASSERT_FALSE(sweep({"--home", home_.path()}));
  EXPECT_EQ(out_.str(), "sweep finished: 2 probe calls\n");
  EXPECT_THAT(asked(), UnorderedElementsAre("vendor/alpha-1 Bearer lab-secret", "vendor/x:free Bearer lab-secret"));

  // The home named by --home is the one swept.
  {
    std::lock_guard lock(mu_);
    asked_.clear();
  }
  // home_ is still passed as the fallback here, so the single probe proves that --home wins over
  // it.
  ASSERT_FALSE(runSweep(std::vector<std::string>{"--home", other}, out_, err_, home_.path(), keyText()));
  EXPECT_THAT(asked(), UnorderedElementsAre("vendor/x:free Bearer lab-secret"));
}

// Another process registered in instance.json answers /healthz: the sweep
// still probes and says what it found, and writes nothing into the home.
TEST_F(SweepCommandTest, ASweepOfAHomeALiveServiceHoldsRecordsNothing) {
  net::testing::FakeServer live(
      net::testing::FakeServer::Reply(net::testing::Response(200, R"({"status":"ok","version":"x"})")));
  // The record carries the fake server's port, so a health check of the registered service gets a
  // live answer.
  ASSERT_FALSE(base::WriteFileAtomic(
      home_.Join(std::string(kInstanceFile)),
      encodeInstanceRecord({.pid = 1, .listen = fmt::format("127.0.0.1:{}", live.Port()), .started = "x"}), 0600));
  // Listed after instance.json is written, so that file belongs to the expected state.
  const auto before = base::ListFiles(home_.path(), "*");
  ASSERT_TRUE(before.has_value());

  ASSERT_FALSE(sweep({}));
  EXPECT_EQ(out_.str(),
            "sweep finished: 1 probe calls\n"
            "not recorded: the running service records its own probes; provider-capabilities.json is unchanged\n");
  EXPECT_THAT(asked(), UnorderedElementsAre("vendor/x:free Bearer lab-secret"));
  // If the listing failed, the empty fallback would differ from the earlier list, which has files
  // in it.
  EXPECT_EQ(base::ListFiles(home_.path(), "*").value_or(std::vector<std::string>{}), *before);
  EXPECT_FALSE(base::Exists(home_.Join(std::string(gateway::kCapabilitiesFileName))));
}

TEST_F(SweepCommandTest, FailuresOfTheFlagsAndTheHomeEndTheCommand) {
  EXPECT_FALSE(sweep({"--bogus"}).Message().empty());
  EXPECT_THAT(err_.str(), HasSubstr("Usage of"));

  TempDir empty;
  std::ostringstream out, err;
  // This goes through run with the command's name in front, so the dispatch to sweep is covered
  // too. The folder has no ai.yaml, and the command must stop there with nothing printed to out
  // and no provider asked.
  const std::vector<std::string> args = {"sweep", "--home", empty.path()};
  base::Error e = run(args, out, err);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("read provider catalog " + empty.Join("ai.yaml")));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(asked().empty());
}

}  // namespace
}  // namespace vastolin::cmd
