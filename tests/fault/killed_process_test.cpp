// SIGKILL, which no clean-up survives. cooldowns.json under it: the
// router's real save, looped by a helper process on a home, killed at
// random moments; whatever moment the kill lands on, the file must be one
// whole generation, old or new, and a restart must restore every record of
// it. The gateway under it: killed with streams in flight, it must start
// again on the same home and go on with a whole usage ledger.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/cooldown_state.h"
#include "ai/router.h"
#include "base/files.h"
#include "base/temp_dir.h"
#include "cmd/child_process.h"
#include "fault/fault_gateway.h"
#include "support/fake_upstream.h"

namespace vastolin::fault {
namespace {

using namespace std::chrono_literals;
using cmd::testutil::Child;

// Enough records that writing the file takes a moment, few enough that a
// round takes well under a second on an instrumented build.
constexpr int kSavedRecords = 2000;
constexpr std::string_view kTempPrefix = ".cooldowns.json.tmp-";

// The names of the temporary files of saves in home.
std::vector<std::string> saveTempFiles(const std::string& home) {
  std::vector<std::string> out;
  DIR* d = ::opendir(home.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(kTempPrefix)) out.push_back(home + "/" + name);
  }
  ::closedir(d);
  return out;
}

// Removes the temporary files a killed save left behind; how many there were.
int sweepSaveDebris(const std::string& home) {
  auto files = saveTempFiles(home);
  for (const auto& f : files) ::unlink(f.c_str());
  return static_cast<int>(files.size());
}

size_t countSaves(const std::string& out) {
  size_t n = 0;
  for (size_t at = 0; (at = out.find("saved ", at)) != std::string::npos; at += 6) ++n;
  return n;
}

TEST(CooldownFileUnderKill, KilledSavesLeaveTheOldOrTheNewFileWhole) {
  vastolin::testing::TempDir dir;
  const std::string home = dir.Join("home");
  ASSERT_FALSE(base::MkdirAll(home, 0700));
  const std::string file = home + "/cooldowns.json";
  const auto env = cmd::testutil::childEnvironment({});

  // The kill moments are drawn from a seed that a failure prints;
  // VASTOLIN_TEST_SEED replays it.
  const char* given = std::getenv("VASTOLIN_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {} (replay with VASTOLIN_TEST_SEED={})", seed, seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  int rounds = 0;
  int killedMidSave = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  // At least 16 rounds, and on until a few kills have landed inside a
  // file write (a temporary file left beside the target shows one did).
  while (rounds < 16 || (killedMidSave < 3 && std::chrono::steady_clock::now() < deadline)) {
    SCOPED_TRACE(fmt::format("round {}", rounds));
    Child saver(COOLDOWN_SAVE_LOOP_EXE, {home, std::to_string(kSavedRecords)}, env, dir.path(), "saver");
    // One whole save first, so that the kill falls into a later one (or
    // between two).
    const auto firstLimit = std::chrono::steady_clock::now() + 60s;
    while (countSaves(saver.out()) < 1 && std::chrono::steady_clock::now() < firstLimit && !saver.wait(0ms))
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(countSaves(saver.out()), 1u) << saver.err();
    if (rounds % 2 == 0) {
      // Any moment: mostly while the next save encodes, sometimes while it
      // writes.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(rng)));
    } else {
      // The moment the next save's temporary file appears: the kill lands
      // while the file is written, synced or renamed.
      const auto watchLimit = std::chrono::steady_clock::now() + 30s;
      while (saveTempFiles(home).empty() && std::chrono::steady_clock::now() < watchLimit)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    saver.signal(SIGKILL);
    ASSERT_TRUE(saver.wait(30s).has_value()) << "the killed saver was not reaped";
    ++rounds;
    if (sweepSaveDebris(home) > 0) ++killedMidSave;

    auto text = base::ReadFile(file, ai::kMaxCooldownFileBytes);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto records = ai::DecodeCooldownFile(*text);
    ASSERT_TRUE(records.has_value()) << "torn cooldowns.json (" << text->size()
                                     << " bytes): " << records.error().Message();
    ASSERT_EQ(records->size(), static_cast<size_t>(kSavedRecords));
    // One generation: every record carries that generation's reason.
    std::set<std::string> reasons, keys;
    for (const auto& r : *records) {
      reasons.insert(r.reason);
      keys.insert(r.key);
    }
    EXPECT_EQ(reasons.size(), 1u) << "records of two saves in one file";
    EXPECT_TRUE(reasons.count("timeout") == 1 || reasons.count("quota") == 1);
    EXPECT_EQ(keys.size(), static_cast<size_t>(kSavedRecords));

    // A restart restores all of it.
    auto router = ai::NewLLMRouter({}, {});
    auto restored = router->LoadCooldownState(file);
    ASSERT_TRUE(restored.has_value()) << restored.error().Message();
    EXPECT_EQ(*restored, kSavedRecords);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Without a kill inside a file write the rounds above prove little.
  EXPECT_GE(killedMidSave, 1) << "no kill of " << rounds << " landed while the file was written";
  RecordProperty("rounds", rounds);
  RecordProperty("killed_mid_save", killedMidSave);
}

TEST(KilledGateway, StartsAgainOnItsHomeWithAWholeLedger) {
  auto up = support::FakeUpstream::Start();
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  support::FakeUpstream& upstream = **up;
  upstream.setRoute("ok", support::UpstreamBehaviour{});
  support::UpstreamBehaviour slow;
  slow.events = 200;
  slow.eventGap = 200ms;
  upstream.setRoute("slow", slow);
  const std::string refused = support::FakeUpstream::refusedURL();

  faultGateway gateway;
  ASSERT_TRUE(gateway.start({
      {.name = "ok", .baseURL = upstream.baseURL("ok"), .model = "ok", .priority = 1, .modelsURL = refused},
      {.name = "slow", .baseURL = upstream.baseURL("slow"), .model = "slow", .priority = 1, .modelsURL = refused},
  })) << gateway.logText();

  for (int i = 0; i < 5; ++i) {
    auto r = gateway.chat(chatBody("ok", i % 2 == 1));
    ASSERT_TRUE(r.answered);
    ASSERT_EQ(r.reply.status, 200) << r.reply.body;
  }
  // Streams under way when the kill comes.
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<net::servertest::RawClient>> streams;
  const std::string body = chatBody("slow", true);
  for (int i = 0; i < kStreams; ++i) {
    auto c = std::make_unique<net::servertest::RawClient>(gateway.addr());
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(gateway.postHead("/v1/chat/completions", body.size()) + body));
    ASSERT_THAT(c->ReadRaw(12, 30s), ::testing::StartsWith("HTTP/1.1 200"));
    streams.push_back(std::move(c));
  }
  // The rows of the answered requests are written behind them.
  std::vector<nlohmann::json> before;
  ASSERT_TRUE(eventually([&] {
    before = gateway.ledgerRows();
    return before.size() >= 5;
  }, 30s));
  ASSERT_EQ(before.size(), 5u);

  gateway.kill();
  for (auto& c : streams) EXPECT_TRUE(c->WaitClosed(30s)) << "a stream outlived its gateway";
  // The upstream streams of the dead process end with it.
  EXPECT_TRUE(eventually([&] { return upstream.cancelled("slow") == kStreams; }, 30s));
  EXPECT_TRUE(base::Exists(gateway.home() + "/instance.json")) << "nothing ran at the kill, so the record stays";

  // The record of a dead process does not hold the home.
  ASSERT_TRUE(gateway.launch()) << gateway.logText();
  EXPECT_THAT(gateway.child()->err(), ::testing::Not(::testing::HasSubstr("not restored")));
  auto r = gateway.chat(chatBody("ok", false));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.reply.status, 200) << r.reply.body;

  // Every line of the ledger is a row, the old ones as they were, and ids
  // go on after the kill.
  std::vector<nlohmann::json> after;
  ASSERT_TRUE(eventually([&] {
    after = gateway.ledgerRows();
    return after.size() >= before.size() + 1;
  }, 30s));
  ASSERT_EQ(after.size(), before.size() + 1);
  std::set<std::string> ids;
  for (size_t i = 0; i < after.size(); ++i) {
    ids.insert(after[i].value("id", ""));
    if (i < before.size()) {
      EXPECT_EQ(after[i], before[i]);
    }
  }
  EXPECT_EQ(ids.size(), after.size()) << "a row id was given twice";
  EXPECT_EQ(after.back().value("id", ""), std::to_string(before.size() + 1));

  auto code = gateway.stop();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << gateway.child()->err();
  EXPECT_FALSE(base::Exists(gateway.home() + "/instance.json"));
}

}  // namespace
}  // namespace vastolin::fault
